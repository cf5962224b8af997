// The search path: an ordered list of layers behind one shared lock, taken
// only to find a layer and copy its reference; each stub is a record that
// forwards to the layer's own stub and keeps the layer alive, so a layer
// unmounted under open stubs closes with the last of them. Nothing may
// throw out of a C function.
#include <zelIOStub/confine.h>
#include <zelIOStub/memfs.h>
#include <zelIOStub/searchfs.h>
#include <zelIOStub/zipfs.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <vector>

#define ZEL_PAIRS_CODES
#include "../common/shared.h" // the last-error codes

namespace {

void setCause(int cause) {
#ifdef _WIN32
    SetLastError(zelPairsCodeOf(cause)); // what a host on another C runtime reads
#endif
    errno = cause;
}

// One name of a layer's listing. A blocked one is there but refused (a
// link in a folder layer): it hides the names of the layers behind it and
// is not listed itself.
struct Listed {
    std::string name;
    bool folder;
    int64_t size;
    int32_t layer;
    size_t rank = 0; // the layer's place in the search order
    bool blocked = false;
};

// A layer's own names: "" is its top. Every call answers 0 or a cause;
// ENOENT means "not here, look further".
class Layer {
public:
    Layer(std::string point, int32_t id) : point_(std::move(point)), id_(id) {}
    virtual ~Layer() = default;
    Layer(const Layer &) = delete;
    Layer &operator=(const Layer &) = delete;

    const std::string &point() const { return point_; }
    int32_t id() const { return id_; }

    virtual bool writable() const { return false; }
    virtual zelStub *open(const std::string &name, int32_t mode, int &cause) = 0;
    virtual void close(zelStub *stub) = 0;
    virtual int stat(const std::string &name, bool &folder, int64_t &size) = 0;
    // ENOTSUP: this layer cannot list.
    virtual int list(const std::string &folder, std::vector<Listed> &out) = 0;
    virtual int makeFolder(const std::string &) { return EROFS; }
    virtual int remove(const std::string &) { return EROFS; }
    virtual int rename(const std::string &, const std::string &) { return EROFS; }
    virtual int setReaders(int32_t) { return EINVAL; } // archives alone read through several stubs

private:
    std::string point_;
    int32_t id_;
};

// What a pair's listing callback hands over, collected.
struct Collect {
    std::vector<Listed> *out;
    int32_t layer;
};

int ZEL_CALL collect(void *context, const char *name, int32_t isFolder, int64_t size) {
    auto *c = static_cast<Collect *>(context);
    try {
        Listed listed{name, isFolder > 0, isFolder < 0 ? 0 : size, c->layer};
        listed.blocked = isFolder < 0;
        c->out->push_back(std::move(listed));
    } catch (const std::bad_alloc &) {
        return 1;
    }
    return 0;
}

class MemoryLayer final : public Layer {
public:
    using Layer::Layer;
    bool writable() const override { return true; }
    // A folder here opens nothing, and no code makes a file of its name:
    // the in-memory pair alone would. Nor beneath one of its files.
    zelStub *open(const std::string &name, int32_t mode, int &cause) override {
        int32_t isFolder = 0;
        if (name.empty() || (memfsStat(name.c_str(), &isFolder, nullptr) == 0 && isFolder != 0)) {
            cause = EISDIR;
            return nullptr;
        }
        errno = 0;
        zelStub *stub = memfsStubCreate(name.c_str(), mode);
        cause = stub != nullptr ? 0 : missing(name, errno);
        return stub;
    }
    void close(zelStub *stub) override { memfsStubDelete(stub); }
    int stat(const std::string &name, bool &folder, int64_t &size) override {
        int32_t isFolder = 0;
        if (memfsStat(name.c_str(), &isFolder, &size) != 0) {
            return missing(name, errno);
        }
        folder = isFolder != 0;
        return 0;
    }
    int list(const std::string &folder, std::vector<Listed> &out) override {
        Collect c{&out, id()};
        return memfsList(folder.c_str(), collect, &c) == 0 ? 0 : missing(folder, errno);
    }
    int makeFolder(const std::string &name) override { return memfsMakeFolder(name.c_str()) == 0 ? 0 : errno; }
    int remove(const std::string &name) override { return memfsRemove(name.c_str()) == 0 ? 0 : errno; }
    int rename(const std::string &from, const std::string &to) override {
        return memfsRename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
    }

private:
    // A name the pair does not have (cause ENOENT) beneath one of its
    // files: ENOTDIR, as a folder layer answers.
    static int missing(const std::string &name, int cause) {
        if (cause != ENOENT) {
            return cause;
        }
        return zelpairs::causeBeneath(name, [](const std::string &above, bool &isFolder) {
            int32_t folder = 0;
            const bool there = memfsStat(above.c_str(), &folder, nullptr) == 0;
            isFolder = folder != 0;
            return there;
        });
    }
};

// A folder with the confined pair's rules: the layer's names are the
// folder's own, "" the folder itself.
class FolderLayer final : public Layer {
public:
    FolderLayer(std::string point, int32_t id, confineFolder *folder) : Layer(std::move(point), id), folder_(folder) {}
    ~FolderLayer() override { confineFolderClose(folder_); }
    bool writable() const override { return true; }
    zelStub *open(const std::string &name, int32_t mode, int &cause) override {
        errno = 0;
        zelStub *stub = name.empty() ? nullptr : confineFolderStubCreate(folder_, name.c_str(), mode);
        cause = stub != nullptr ? 0 : (name.empty() ? EISDIR : errno);
        return stub;
    }
    void close(zelStub *stub) override { confineStubDelete(stub); }
    int stat(const std::string &name, bool &folder, int64_t &size) override {
        int32_t isFolder = 0;
        if (confineFolderStat(folder_, name.c_str(), &isFolder, &size) != 0) {
            return errno;
        }
        folder = isFolder != 0;
        return 0;
    }
    int list(const std::string &folder, std::vector<Listed> &out) override {
        Collect c{&out, id()};
        return confineFolderListAll(folder_, folder.c_str(), collect, &c) == 0 ? 0 : errno;
    }
    int makeFolder(const std::string &name) override {
        return confineFolderMakeFolder(folder_, name.c_str()) == 0 ? 0 : errno;
    }
    int remove(const std::string &name) override { return confineFolderRemove(folder_, name.c_str()) == 0 ? 0 : errno; }
    int rename(const std::string &from, const std::string &to) override {
        return confineFolderRename(folder_, from.c_str(), to.c_str()) == 0 ? 0 : errno;
    }

private:
    confineFolder *folder_;
};

class ArchiveLayer final : public Layer {
public:
    ArchiveLayer(std::string point, int32_t id, zipfsArchive *archive) : Layer(std::move(point), id), archive_(archive) {}
    ~ArchiveLayer() override { zipfsClose(archive_); }
    zelStub *open(const std::string &name, int32_t mode, int &cause) override {
        errno = 0;
        zelStub *stub = name.empty() ? nullptr : zipfsOpenEntry(archive_, name.c_str(), mode);
        cause = stub != nullptr ? 0 : (name.empty() ? EISDIR : errno);
        return stub;
    }
    void close(zelStub *stub) override { zipfsStubDelete(stub); }
    int setReaders(int32_t readers) override {
        return zipfsArchiveSetReaders(archive_, readers) == 0 ? 0 : errno;
    }
    int stat(const std::string &name, bool &folder, int64_t &size) override {
        int32_t isFolder = 0;
        if (zipfsStatArchive(archive_, name.c_str(), &isFolder, &size) != 0) {
            return errno;
        }
        folder = isFolder != 0;
        return 0;
    }
    int list(const std::string &folder, std::vector<Listed> &out) override {
        Collect c{&out, id()};
        return zipfsListArchiveAll(archive_, folder.c_str(), collect, &c) == 0 ? 0 : errno;
    }

private:
    zipfsArchive *archive_;
};

class PairLayer final : public Layer {
public:
    PairLayer(std::string point, int32_t id, zelCreateStubFn create, zelDeleteStubFn del)
        : Layer(std::move(point), id), create_(create), del_(del) {}
    zelStub *open(const std::string &name, int32_t mode, int &cause) override {
        errno = 0;
        zelStub *stub = name.empty() ? nullptr : create_(name.c_str(), mode);
        cause = stub != nullptr ? 0 : (name.empty() ? EISDIR : (errno != 0 ? errno : ENOENT));
        return stub;
    }
    void close(zelStub *stub) override { del_(stub); }
    // What an open finds: a file, and its size from a seek to its end.
    int stat(const std::string &name, bool &folder, int64_t &size) override {
        if (name.empty()) {
            folder = true; // its mount point
            size = 0;
            return 0;
        }
        int cause = 0;
        zelStub *stub = open(name, 0, cause);
        if (stub == nullptr) {
            return cause;
        }
        folder = false;
        size = stub->seek(stub->handle, 0, SEEK_END) == 0 ? stub->tell(stub->handle) : -1;
        del_(stub);
        return size < 0 ? EIO : 0;
    }
    int list(const std::string &, std::vector<Listed> &) override { return ENOTSUP; }

private:
    zelCreateStubFn create_;
    zelDeleteStubFn del_;
};

std::shared_mutex layersLock;
std::vector<std::shared_ptr<Layer>> layers; // in search order
std::shared_ptr<Layer> writeLayer;
int32_t lastId = 0;

// The layer numbered id, or layers.end(); with layersLock held.
std::vector<std::shared_ptr<Layer>>::iterator layerNumbered(int32_t id) {
    return std::find_if(layers.begin(), layers.end(), [id](const std::shared_ptr<Layer> &l) { return l->id() == id; });
}

// A name as the layers get it, without leading or trailing '/': 0, or why
// it is refused. One rule for every layer, the confined pair's: so no
// layer is asked for a name outside itself ('\\', a drive, "..") and every
// layer answers a name alike, whatever it would take on its own.
int cleaned(const char *path, std::string &out) {
    if (path == nullptr) {
        return EINVAL;
    }
    std::string name(path);
    const size_t first = name.find_first_not_of('/');
    if (first == std::string::npos) {
        out.clear();
        return 0;
    }
    name.erase(0, first);
    name.erase(name.find_last_not_of('/') + 1);
    if (name.size() > SEARCHFS_NAME_MAX) {
        return ENAMETOOLONG;
    }
    if (const int cause = confineNameCause(name.c_str())) {
        return cause;
    }
    out = std::move(name);
    return 0;
}

// Whether a layer's listed name is one the rule above takes as the last
// component of folder: only those are listed, as only those open.
bool listable(const std::string &folder, const std::string &name) {
    return !name.empty() && name.find('/') == std::string::npos &&
           folder.size() + 1 + name.size() <= SEARCHFS_NAME_MAX && confineNameCause(name.c_str()) == 0;
}

using zelpairs::Lies;
using zelpairs::liesAt;

std::vector<std::shared_ptr<Layer>> snapshot() {
    std::shared_lock<std::shared_mutex> hold(layersLock);
    return layers;
}

int32_t add(const std::shared_ptr<Layer> &layer, int32_t atFront) {
    std::unique_lock<std::shared_mutex> hold(layersLock);
    layers.insert(atFront != 0 ? layers.begin() : layers.end(), layer);
    return layer->id();
}

int32_t nextId() {
    std::unique_lock<std::shared_mutex> hold(layersLock);
    return ++lastId;
}

std::string pointOf(const char *mountPoint, bool &good) {
    std::string point;
    good = cleaned(mountPoint != nullptr ? mountPoint : "", point) == 0;
    return point;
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
    const unsigned code = static_cast<unsigned>(mode) & 7u;
    return code >= 1u && code <= 5u;
}

// Whether layer rank's ENOTDIR for name (a file of it above name) is
// hidden: a layer in front has that file's name as a folder, which decides
// what the name is, so names beneath it are looked for further on.
bool hiddenFile(const std::vector<std::shared_ptr<Layer>> &all, size_t rank, const std::string &name) {
    const int before = errno;
    Layer &layer = *all[rank];
    bool folder = true;
    // (The components of a mount point are folders of its layer.)
    const size_t length = zelpairs::nearestAbove(
        name,
        [&layer](const std::string &above, bool &isFolder) {
            std::string rest;
            int64_t size = 0;
            const Lies lies = liesAt(layer.point(), above, rest);
            isFolder = true;
            return lies == Lies::Above || (lies == Lies::Inside && layer.stat(rest, isFolder, size) == 0);
        },
        folder);
    bool hidden = false;
    if (length != 0 && !folder) {
        const std::string file = name.substr(0, length);
        for (size_t front = 0; front < rank && !hidden; ++front) {
            std::string rest;
            int64_t size = 0;
            const Lies lies = liesAt(all[front]->point(), file, rest);
            hidden = lies == Lies::Above ||
                     (lies == Lies::Inside && all[front]->stat(rest, folder, size) == 0 && folder);
        }
    }
    errno = before;
    return hidden;
}

// The first layer that has name, what it is and its size: 0, or a cause.
int find(const std::vector<std::shared_ptr<Layer>> &all, const std::string &name, std::shared_ptr<Layer> &found,
         bool &folder, int64_t &size) {
    for (size_t rank = 0; rank < all.size(); ++rank) {
        const auto &layer = all[rank];
        std::string rest;
        const Lies lies = liesAt(layer->point(), name, rest);
        if (lies == Lies::Apart) {
            continue;
        }
        if (lies == Lies::Above) {
            found = layer;
            folder = true;
            size = 0;
            return 0;
        }
        const int cause = layer->stat(rest, folder, size);
        if (cause == ENOENT || (cause == ENOTDIR && hiddenFile(all, rank, name))) {
            continue;
        }
        if (cause == 0) {
            found = layer;
        }
        return cause;
    }
    return ENOENT;
}

// The write layer's own name for name: 0, or EROFS (none, or it lies
// outside it).
int inWriteLayer(const std::string &name, std::shared_ptr<Layer> &layer, std::string &rest) {
    {
        std::shared_lock<std::shared_mutex> hold(layersLock);
        layer = writeLayer;
    }
    if (layer == nullptr || liesAt(layer->point(), name, rest) != Lies::Inside) {
        return EROFS;
    }
    return 0;
}

// Whether the write layer may take name, asked of the layers in the search
// order as an open asks them. The first layer that answers decides: where
// it refuses the name, that cause stands for every call, though the write
// layer behind it has the name; where it has the name, the write takes the
// write layer's copy if there is one, else EROFS (a read-only copy; a
// folder is taken where folderOk). 0 where the write may go on.
int mayWrite(const std::string &name, const std::shared_ptr<Layer> &layer, bool folderOk) {
    std::vector<std::shared_ptr<Layer>> all = snapshot();
    if (std::find(all.begin(), all.end(), layer) == all.end()) {
        all.push_back(layer); // unmounted since it was taken: it still answers
    }
    const int before = errno; // the layers' answers are not the caller's failure
    bool readHas = false, readFolder = true;
    int answer = 0;
    for (size_t rank = 0; rank < all.size(); ++rank) {
        const auto &candidate = all[rank];
        std::string rest;
        const Lies lies = liesAt(candidate->point(), name, rest);
        if (lies == Lies::Apart || (readHas && candidate != layer)) {
            continue;
        }
        bool folder = true;
        int64_t size = 0;
        int cause = lies == Lies::Above ? 0 : candidate->stat(rest, folder, size);
        if (cause == ENOTDIR && hiddenFile(all, rank, name)) {
            cause = ENOENT;
        }
        if (candidate == layer) {
            if (cause != ENOENT) {
                answer = cause; // its copy, or its own refusal
                readHas = false;
                break;
            }
            if (readHas) {
                break;
            }
            continue;
        }
        if (cause == ENOENT) {
            continue;
        }
        if (cause != 0) {
            answer = cause;
            break;
        }
        readHas = true;
        readFolder = folder;
    }
    errno = before;
    if (answer != 0) {
        return answer;
    }
    return readHas && !(readFolder && folderOk) ? EROFS : 0;
}

} // namespace

extern "C" {

int32_t ZEL_CALL searchfsMountArchive(const char *archive, zelCreateStubFn create, zelDeleteStubFn del,
                                      const char *mountPoint, int32_t atFront) {
    try {
        bool good = false;
        const std::string point = pointOf(mountPoint, good);
        if (!good) {
            setCause(EINVAL);
            return -1;
        }
        zipfsArchive *opened = zipfsOpen(archive, create, del);
        if (opened == nullptr) {
            return -1; // zipfsOpen's cause
        }
        std::shared_ptr<Layer> layer;
        try {
            layer = std::make_shared<ArchiveLayer>(point, nextId(), opened);
        } catch (const std::bad_alloc &) {
            zipfsClose(opened);
            throw;
        }
        return add(layer, atFront);
    } catch (const std::bad_alloc &) {
        setCause(ENOMEM);
        return -1;
    }
}

int32_t ZEL_CALL searchfsMountFolder(const char *folder, const char *mountPoint, int32_t atFront) {
    try {
        bool good = false;
        const std::string point = pointOf(mountPoint, good);
        if (!good) {
            setCause(EINVAL);
            return -1;
        }
        confineFolder *opened = confineFolderOpen(folder);
        if (opened == nullptr) {
            return -1; // confineFolderOpen's cause
        }
        std::shared_ptr<Layer> layer;
        try {
            layer = std::make_shared<FolderLayer>(point, nextId(), opened);
        } catch (const std::bad_alloc &) {
            confineFolderClose(opened);
            throw;
        }
        return add(layer, atFront);
    } catch (const std::bad_alloc &) {
        setCause(ENOMEM);
        return -1;
    }
}

int32_t ZEL_CALL searchfsMountMemory(const char *mountPoint, int32_t atFront) {
    try {
        bool good = false;
        const std::string point = pointOf(mountPoint, good);
        if (!good) {
            setCause(EINVAL);
            return -1;
        }
        return add(std::make_shared<MemoryLayer>(point, nextId()), atFront);
    } catch (const std::bad_alloc &) {
        setCause(ENOMEM);
        return -1;
    }
}

int32_t ZEL_CALL searchfsMountPair(zelCreateStubFn create, zelDeleteStubFn del, const char *mountPoint,
                                   int32_t atFront) {
    try {
        bool good = false;
        const std::string point = pointOf(mountPoint, good);
        if (!good || create == nullptr || del == nullptr) {
            setCause(EINVAL);
            return -1;
        }
        return add(std::make_shared<PairLayer>(point, nextId(), create, del), atFront);
    } catch (const std::bad_alloc &) {
        setCause(ENOMEM);
        return -1;
    }
}

int ZEL_CALL searchfsUnmount(int32_t layer) {
    std::shared_ptr<Layer> gone; // let go after the lock
    {
        std::unique_lock<std::shared_mutex> hold(layersLock);
        const auto found = layerNumbered(layer);
        if (found == layers.end()) {
            setCause(ENOENT);
            return -1;
        }
        gone = std::move(*found);
        layers.erase(found);
        if (writeLayer == gone) {
            writeLayer.reset();
        }
    }
    return 0;
}

void ZEL_CALL searchfsUnmountAll(void) {
    std::vector<std::shared_ptr<Layer>> gone;
    std::shared_ptr<Layer> write;
    std::unique_lock<std::shared_mutex> hold(layersLock);
    gone.swap(layers);
    write.swap(writeLayer);
}

int ZEL_CALL searchfsSetWriteLayer(int32_t layer) {
    std::unique_lock<std::shared_mutex> hold(layersLock);
    if (layer == 0) {
        writeLayer.reset();
        return 0;
    }
    const auto found = layerNumbered(layer);
    if (found == layers.end()) {
        setCause(ENOENT);
        return -1;
    }
    if (!(*found)->writable()) {
        setCause(EINVAL);
        return -1;
    }
    writeLayer = *found;
    return 0;
}

int ZEL_CALL searchfsSetArchiveReaders(int32_t layer, int32_t readers) {
    std::shared_ptr<Layer> found;
    {
        std::shared_lock<std::shared_mutex> hold(layersLock);
        const auto at = layerNumbered(layer);
        if (at != layers.end()) {
            found = *at;
        }
    }
    if (found == nullptr) {
        setCause(ENOENT);
        return -1;
    }
    if (const int cause = found->setReaders(readers)) {
        setCause(cause);
        return -1;
    }
    return 0;
}

zelStub *ZEL_CALL searchfsStubCreate(const char *path, int32_t mode) {
    try {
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
            std::string rest;
            if (inWriteLayer(name, layer, rest) != 0) {
                setCause(EROFS);
                return nullptr;
            }
            // Not in the write layer, but in a read layer: a read-only copy.
            if (const int refused = mayWrite(name, layer, false)) {
                setCause(refused);
                return nullptr;
            }
            inner = layer->open(rest, mode, cause);
        } else {
            const std::vector<std::shared_ptr<Layer>> all = snapshot();
            for (size_t rank = 0; rank < all.size(); ++rank) {
                const auto &candidate = all[rank];
                std::string rest;
                const Lies lies = liesAt(candidate->point(), name, rest);
                if (lies == Lies::Apart) {
                    continue;
                }
                if (lies == Lies::Above) {
                    cause = EISDIR;
                    break;
                }
                inner = candidate->open(rest, mode, cause);
                if (inner != nullptr) {
                    layer = candidate;
                    break;
                }
                if (cause == ENOTDIR && hiddenFile(all, rank, name)) {
                    cause = ENOENT;
                }
                if (cause != ENOENT) {
                    break;
                }
            }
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
    if (stub == nullptr || stub->read != forwardRead || &searchOf(stub->handle)->record != stub) {
        return;
    }
    SearchStub *search = searchOf(stub->handle);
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
        const std::vector<std::shared_ptr<Layer>> all = snapshot();
        std::vector<Listed> listed;
        std::vector<size_t> unlisted; // layers in front that cannot say what they have
        bool found = false;
        for (size_t rank = 0; rank < all.size(); ++rank) {
            Layer &layer = *all[rank];
            std::string rest;
            const Lies lies = liesAt(layer.point(), name, rest);
            const size_t before = listed.size();
            if (lies == Lies::Above) {
                listed.push_back({rest, true, 0, layer.id()});
                found = true;
            } else if (lies == Lies::Inside) {
                const int cause = layer.list(rest, listed);
                if (cause == ENOMEM) {
                    throw std::bad_alloc();
                }
                if (cause == ENOTSUP) {
                    unlisted.push_back(rank);
                    found = found || rest.empty(); // its top is there, listed or not
                } else if (cause == 0) {
                    found = true;
                } else if (cause != ENOENT && !found && !(cause == ENOTDIR && hiddenFile(all, rank, name))) {
                    // The first layer that has the name decides: a file
                    // (ENOTDIR) or a name it refuses is not listed from
                    // the layers behind it, as it would not open there.
                    setCause(cause);
                    return -1;
                }
            }
            for (size_t i = before; i < listed.size(); ++i) {
                listed[i].rank = rank;
            }
        }
        if (!found && !name.empty()) { // the top is there, whatever is mounted
            setCause(ENOENT);
            return -1;
        }
        // Only names the rule takes, as only those open.
        listed.erase(std::remove_if(listed.begin(), listed.end(),
                                    [&name](const Listed &entry) { return !listable(name, entry.name); }),
                     listed.end());
        // In byte order, each once: the copy of the first layer that has it.
        std::sort(listed.begin(), listed.end(), [](const Listed &a, const Listed &b) {
            return a.name != b.name ? a.name < b.name : a.rank < b.rank;
        });
        listed.erase(std::unique(listed.begin(), listed.end(),
                                 [](const Listed &a, const Listed &b) { return a.name == b.name; }),
                     listed.end());
        const std::string prefix = name.empty() ? std::string() : name + "/";
        for (Listed &entry : listed) {
            // A host pair in front may have the name: asked, as an open asks it.
            for (const size_t rank : unlisted) {
                if (rank >= entry.rank || entry.blocked) {
                    break;
                }
                std::string rest;
                liesAt(all[rank]->point(), prefix + entry.name, rest);
                bool isFolder = false;
                int64_t size = 0;
                const int cause = all[rank]->stat(rest, isFolder, size);
                if (cause != ENOENT) {
                    entry = {entry.name, isFolder, size, all[rank]->id(), rank, cause != 0};
                    break;
                }
            }
            if (entry.blocked) {
                continue;
            }
            if (fn(context, entry.name.c_str(), entry.folder ? 1 : 0, entry.size, entry.layer) != 0) {
                break;
            }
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
        std::shared_ptr<Layer> found;
        bool folder = false;
        int64_t bytes = 0;
        const int cause = find(snapshot(), name, found, folder, bytes);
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
        std::string name, rest;
        std::shared_ptr<Layer> layer;
        if (const int refused = cleaned(path, name)) {
            setCause(refused);
            return -1;
        }
        if (name.empty()) {
            setCause(EINVAL);
            return -1;
        }
        if (const int cause = inWriteLayer(name, layer, rest)) {
            setCause(cause);
            return -1;
        }
        if (const int cause = mayWrite(name, layer, true)) {
            setCause(cause);
            return -1;
        }
        if (const int cause = layer->makeFolder(rest)) {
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
        std::string name, rest;
        std::shared_ptr<Layer> layer;
        if (const int refused = cleaned(path, name)) {
            setCause(refused);
            return -1;
        }
        if (name.empty()) {
            setCause(EINVAL);
            return -1;
        }
        if (const int cause = inWriteLayer(name, layer, rest)) {
            setCause(cause);
            return -1;
        }
        // Only in a read layer: not the write layer's to remove.
        int cause = mayWrite(name, layer, false);
        if (cause == 0) {
            cause = layer->remove(rest);
        }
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
        std::string source, target, sourceRest, targetRest;
        std::shared_ptr<Layer> layer, targetLayer;
        int refused = cleaned(from, source);
        refused = refused != 0 ? refused : cleaned(to, target);
        if (refused == 0 && (source.empty() || target.empty())) {
            refused = EINVAL;
        }
        if (refused != 0) {
            setCause(refused);
            return -1;
        }
        if (const int cause = inWriteLayer(source, layer, sourceRest)) {
            setCause(cause);
            return -1;
        }
        if (inWriteLayer(target, targetLayer, targetRest) != 0 || targetLayer != layer) {
            setCause(EXDEV);
            return -1;
        }
        // Over a read layer's copy is copy on write; over a name a layer
        // refuses, refused as an open would be.
        int cause = mayWrite(source, layer, false);
        if (cause == 0) {
            cause = mayWrite(target, layer, false);
            cause = cause == EROFS ? 0 : cause;
        }
        if (cause == 0) {
            cause = layer->rename(sourceRest, targetRest);
        }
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
