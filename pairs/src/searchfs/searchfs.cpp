// The search path's C functions: each takes a view of what is mounted for
// the whole call (mounts.h), and nothing may throw out of one. A stub is a
// record that forwards to its layer's own stub and keeps the layer alive,
// so a layer unmounted under open stubs closes with the last of them.
#define ZEL_PAIRS_CODES
#include "../common/shared.h" // the last-error codes: first, before the headers that take it without them

#include <zelIOStub/confine.h>
#include <zelIOStub/searchfs.h>
#include <zelIOStub/zipfs.h>

#include "layers.h"
#include "mounts.h"
#include "search.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <new>
#include <string>


using namespace searchfs;

namespace {

void setCause(int cause) {
#ifdef _WIN32
    SetLastError(zelPairsCodeOf(cause)); // what a host on another C runtime reads
#endif
    errno = cause;
}

// Mounts a layer that make builds from (id, order): its number, or -1
// with the cause set. make takes what it opens, and closes it on a throw.
template <class Make>
int32_t mount(const char *mountPoint, bool atFront, Make make) {
    try {
        std::string point;
        if (cleaned(mountPoint != nullptr ? mountPoint : "", point) != 0) {
            setCause(EINVAL);
            return -1;
        }
        std::shared_ptr<Layer> layer;
        {
            Change change;
            layer = make(point, change.nextId(), change.nextOrder(atFront));
            if (layer == nullptr) {
                return -1; // the cause of what it opened
            }
            std::unique_ptr<Mounts> next = change.now().with(layer);
            if (layer->archive() != nullptr) {
                change.editIndex([&layer](Index &index) { index.add(*layer); });
            }
            change.publish(std::move(next));
        }
        return layer->id();
    } catch (const std::bad_alloc &) {
        setCause(ENOMEM);
        return -1;
    }
}

// The stub handed to the host: it forwards to the layer's stub.
struct SearchStub {
    zelStub record;
    zelStub *inner;
    std::shared_ptr<Layer> layer;
};

SearchStub *searchOf(void *handle) {
    return static_cast<SearchStub *>(handle);
}

int32_t ZEL_CALL forwardRead(void *handle, void *buffer, int32_t length) {
    // The inner stub's functions expect its own handle; the one passed in is a SearchStub. The
    // other forwarders do the same, and none takes a lock.
    zelStub *inner = searchOf(handle)->inner;
    return inner->read(inner->handle, buffer, length);
}
int32_t ZEL_CALL forwardWrite(void *handle, const void *data, int32_t length) {
    zelStub *inner = searchOf(handle)->inner;
    return inner->write(inner->handle, data, length);
}
int32_t ZEL_CALL forwardTell(void *handle) {
    zelStub *inner = searchOf(handle)->inner;
    return inner->tell(inner->handle);
}
int32_t ZEL_CALL forwardSeek(void *handle, int32_t offset, int32_t origin) {
    zelStub *inner = searchOf(handle)->inner;
    return inner->seek(inner->handle, offset, origin);
}
int32_t ZEL_CALL forwardEof(void *handle) {
    zelStub *inner = searchOf(handle)->inner;
    return inner->eof(inner->handle);
}

bool writes(int32_t mode) {
    // Only the low three bits count: 1 to 5 can write, while 0, 6 and 7 read. So 13 is taken as 5
    // and goes to the write layer. Code 3 belongs here too, although it creates nothing.
    const unsigned code = static_cast<unsigned>(mode) & 7u;
    return code >= 1u && code <= 5u;
}

// The write layer a name goes to (of those whose mount point holds it,
// the deepest) and its own name for it: 0, or EROFS (none holds it).
int inWriteLayer(const View &view, const std::string &name, Layer *&layer, std::string &rest) {
    const std::vector<Layer *> &layers = view.mounts().writes;
    const auto holds = std::find_if(layers.begin(), layers.end(), [&](const Layer *write) {
        return locate(view.mounts().fold, write->point(), name, rest) == zelpairs::Lies::Inside;
    });
    layer = holds != layers.end() ? *holds : nullptr;
    return layer != nullptr ? 0 : EROFS;
}

// Makes layer a write layer (on), or not; alone: the only one (or none,
// for 0).
int setWriting(int32_t layer, bool on, bool alone) {
    try {
        Change change;
        Layer *found = nullptr;
        if (layer != 0 || !alone) {
            found = change.now().numbered(layer);
            if (found == nullptr) {
                setCause(ENOENT);
                return -1;
            }
            if (!found->writable()) {
                setCause(EINVAL);
                return -1;
            }
        }
        std::unique_ptr<Mounts> next;
        if (alone) {
            next = change.now().copy();
            next->writes.clear();
            if (found != nullptr) {
                next->writes.push_back(found);
            }
        } else {
            next = change.now().writing(found, on);
        }
        change.publish(std::move(next));
        return 0;
    } catch (const std::bad_alloc &) {
        setCause(ENOMEM);
        return -1;
    }
}

// What every writing call of one name starts with: the name cleaned (EINVAL
// for the top), the write layer and its own name for it, and the layers in
// front asked whether it may be written (folderOk: a folder a read layer
// has may be). 0, or the cause.
int toWrite(const View &view, const char *path, bool folderOk, std::string &name, Layer *&layer,
            std::string &rest) {
    int cause = cleaned(path, name);
    cause = cause == 0 && name.empty() ? EINVAL : cause;
    cause = cause != 0 ? cause : inWriteLayer(view, name, layer, rest);
    cause = cause != 0 ? cause : mayWrite(view, name, *layer, folderOk);
    if (cause == 0) {
        rest = ownSpelling(view, *layer, rest); // where names fold: the one it has, if any
    }
    return cause;
}

} // namespace

extern "C" {

int32_t ZEL_CALL searchfsMountArchive(const char *archive, zelCreateStubFn create, zelDeleteStubFn del,
                                      const char *mountPoint, int32_t atFront) {
    return mount(mountPoint, atFront != 0, [&](const std::string &point, int32_t id, int64_t order) {
        zipfsArchive *opened = zipfsOpen(archive, create, del);
        return opened == nullptr ? nullptr : archiveLayer(point, id, order, opened);
    });
}

int32_t ZEL_CALL searchfsMountFolder(const char *folder, const char *mountPoint, int32_t atFront) {
    return mount(mountPoint, atFront != 0, [&](const std::string &point, int32_t id, int64_t order) {
        confineFolder *opened = confineFolderOpen(folder);
        return opened == nullptr ? nullptr : folderLayer(point, id, order, opened);
    });
}

int32_t ZEL_CALL searchfsMountMemory(const char *mountPoint, int32_t atFront) {
    return mount(mountPoint, atFront != 0, [](const std::string &point, int32_t id, int64_t order) {
        return memoryLayer(point, id, order);
    });
}

int32_t ZEL_CALL searchfsMountPair(zelCreateStubFn create, zelDeleteStubFn del, const char *mountPoint,
                                   int32_t atFront) {
    if (create == nullptr || del == nullptr) {
        setCause(EINVAL);
        return -1;
    }
    return mount(mountPoint, atFront != 0, [&](const std::string &point, int32_t id, int64_t order) {
        return pairLayer(point, id, order, create, del);
    });
}

int ZEL_CALL searchfsUnmount(int32_t layer) {
    try {
        Change change;
        std::unique_ptr<Mounts> next = change.now().without(layer);
        if (next == nullptr) {
            setCause(ENOENT);
            return -1;
        }
        Layer *gone = change.now().numbered(layer);
        if (gone->archive() != nullptr) {
            change.editIndex([gone](Index &index) { index.remove(*gone); });
        }
        change.publish(std::move(next));
        return 0;
    } catch (const std::bad_alloc &) {
        setCause(ENOMEM);
        return -1;
    }
}

void ZEL_CALL searchfsUnmountAll(void) {
    Change change;
    change.editIndex([](Index &index) { index.clear(); });
    change.publish(nullptr);
}

int ZEL_CALL searchfsSetFoldCase(int32_t fold) {
    try {
        if (fold != 0 && fold != 1) {
            setCause(EINVAL);
            return -1;
        }
        Change change;
        if (!change.now().layers.empty()) {
            setCause(EBUSY);
            return -1;
        }
        std::unique_ptr<Mounts> next = change.now().copy();
        next->fold = fold != 0;
        change.setFold(fold != 0);
        change.publish(std::move(next));
        return 0;
    } catch (const std::bad_alloc &) {
        setCause(ENOMEM);
        return -1;
    }
}

int ZEL_CALL searchfsSetWriteLayer(int32_t layer) {
    return setWriting(layer, layer != 0, true);
}

int ZEL_CALL searchfsSetWritable(int32_t layer, int32_t on) {
    if (on != 0 && on != 1) {
        setCause(EINVAL);
        return -1;
    }
    return setWriting(layer, on == 1, false);
}

int ZEL_CALL searchfsSetArchiveReaders(int32_t layer, int32_t readers) {
    try {
        const View view;
        Layer *found = view.mounts().numbered(layer);
        if (found == nullptr) {
            setCause(ENOENT);
            return -1;
        }
        if (const int cause = found->setReaders(readers)) {
            setCause(cause);
            return -1;
        }
        return 0;
    } catch (const std::bad_alloc &) {
        setCause(ENOMEM);
        return -1;
    }
}

zelStub *ZEL_CALL searchfsStubCreate(const char *path, int32_t mode) {
    try {
        const View view;
        std::string name;
        if (const int refused = cleaned(path, name)) {
            setCause(refused);
            return nullptr;
        }
        if (name.empty()) {
            setCause(EISDIR); // the top
            return nullptr;
        }
        std::shared_ptr<Layer> layer;
        zelStub *inner = nullptr;
        int cause = ENOENT;
        if (writes(mode)) {
            Layer *write = nullptr;
            std::string rest;
            // Not in the write layer, but in a read layer: a read-only copy.
            if (const int refused = toWrite(view, path, false, name, write, rest)) {
                setCause(refused);
                return nullptr;
            }
            layer = write->shared_from_this();
            inner = layer->open(rest, mode, cause);
        } else {
            inner = openToRead(view, name, mode, layer, cause);
        }
        if (inner == nullptr) {
            setCause(cause);
            return nullptr;
        }
        try {
            auto *stub = new SearchStub{{forwardRead, forwardWrite, forwardTell, forwardSeek, forwardEof, nullptr},
                                        inner, layer};
            stub->record.handle = stub;
            return &stub->record;
        } catch (const std::bad_alloc &) {
            layer->close(inner);
            throw;
        }
    } catch (const std::bad_alloc &) {
        setCause(ENOMEM);
        return nullptr;
    }
}

void ZEL_CALL searchfsStubDelete(zelStub *stub) {
    // A stub of another pair is ignored: its read differs, and the test stops before its handle is
    // taken for a SearchStub. A copy of a record at another address fails the last test.
    if (stub == nullptr || stub->read != forwardRead || &searchOf(stub->handle)->record != stub) {
        return;
    }
    SearchStub *search = searchOf(stub->handle);
    // The inner stub goes first: deleting the record may drop the last reference to the layer, and
    // with it the archive or folder the inner stub came from.
    search->layer->close(search->inner);
    delete search;
}

int ZEL_CALL searchfsList(const char *folder, searchfsListFn fn, void *context) {
    try {
        std::string name;
        if (fn == nullptr) {
            setCause(EINVAL);
            return -1;
        }
        if (const int refused = cleaned(folder != nullptr ? folder : "", name)) {
            setCause(refused);
            return -1;
        }
        const View view;
        if (list(view, name, fn, context) != 0) {
            setCause(errno);
            return -1;
        }
        return 0;
    } catch (const std::bad_alloc &) {
        setCause(ENOMEM);
        return -1;
    }
}

int ZEL_CALL searchfsStat(const char *path, int32_t *isFolder, int64_t *size, int32_t *layer) {
    try {
        std::string name;
        if (const int refused = cleaned(path, name)) {
            setCause(refused);
            return -1;
        }
        const View view;
        Layer *found = nullptr;
        bool folder = false;
        int64_t bytes = 0;
        const int cause = find(view, name, found, folder, bytes);
        if (cause != 0 && !(cause == ENOENT && name.empty())) { // the top is there, whatever is mounted
            setCause(cause);
            return -1;
        }
        if (found == nullptr) {
            folder = true;
        }
        if (isFolder != nullptr) {
            *isFolder = folder ? 1 : 0;
        }
        if (size != nullptr) {
            *size = bytes;
        }
        if (layer != nullptr) {
            *layer = found != nullptr ? found->id() : 0;
        }
        return 0;
    } catch (const std::bad_alloc &) {
        setCause(ENOMEM);
        return -1;
    }
}

int ZEL_CALL searchfsMakeFolder(const char *path) {
    try {
        const View view;
        std::string name, rest;
        Layer *layer = nullptr;
        int cause = toWrite(view, path, true, name, layer, rest);
        cause = cause != 0 ? cause : layer->makeFolder(rest);
        if (cause != 0) {
            setCause(cause);
            return -1;
        }
        return 0;
    } catch (const std::bad_alloc &) {
        setCause(ENOMEM);
        return -1;
    }
}

int ZEL_CALL searchfsRemove(const char *path) {
    try {
        const View view;
        std::string name, rest;
        Layer *layer = nullptr;
        // Only in a read layer: not the write layer's to remove.
        int cause = toWrite(view, path, false, name, layer, rest);
        cause = cause != 0 ? cause : layer->remove(rest);
        if (cause != 0) {
            setCause(cause);
            return -1;
        }
        return 0;
    } catch (const std::bad_alloc &) {
        setCause(ENOMEM);
        return -1;
    }
}

int ZEL_CALL searchfsRename(const char *from, const char *to) {
    try {
        const View view;
        std::string source, target, sourceRest, targetRest;
        int cause = cleaned(from, source);
        cause = cause != 0 ? cause : cleaned(to, target);
        if (cause == 0 && (source.empty() || target.empty())) {
            cause = EINVAL;
        }
        Layer *layer = nullptr, *targetLayer = nullptr;
        cause = cause != 0 ? cause : inWriteLayer(view, source, layer, sourceRest);
        // Into another write layer, or none: no rename moves a file there.
        if (cause == 0 && (inWriteLayer(view, target, targetLayer, targetRest) != 0 || targetLayer != layer)) {
            cause = EXDEV;
        }
        // Over a read layer's copy is copy on write; over a name a layer
        // refuses, refused as an open would be.
        cause = cause != 0 ? cause : mayWrite(view, source, *layer, false);
        if (cause == 0) {
            cause = mayWrite(view, target, *layer, false);
            cause = cause == EROFS ? 0 : cause;
        }
        if (cause == 0) {
            sourceRest = ownSpelling(view, *layer, sourceRest);
            targetRest = ownSpelling(view, *layer, targetRest);
        }
        cause = cause != 0 ? cause : layer->rename(sourceRest, targetRest);
        if (cause != 0) {
            setCause(cause);
            return -1;
        }
        return 0;
    } catch (const std::bad_alloc &) {
        setCause(ENOMEM);
        return -1;
    }
}

} // extern "C"
