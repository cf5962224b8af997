#include "layers.h"

#include <zelIOStub/memfs.h>

#include "fold.h"

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <new>
#include <unordered_map>

#include "../common/shared.h"

namespace searchfs {

namespace {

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

// Names by their folding, kept for one folder each while a stamp stays:
// a folder layer's folder stamps, the in-memory files' generation. Names
// folding alike: the first in byte order.
class KeptNames {
public:
    // What list gave for folder, kept while stamp stays (0: not kept);
    // Unknown where list failed. May throw std::bad_alloc.
    template <class List>
    Layer::Child find(const std::string &folder, uint64_t stamp, const std::string &key, std::string &own, List list) {
        std::lock_guard<std::mutex> hold(lock_);
        auto found = kept_.find(folder);
        if (found == kept_.end() || stamp == 0 || found->second.stamp != stamp) {
            std::vector<Listed> names;
            if (list(folder, names) != 0) {
                return Layer::Child::Unknown;
            }
            Kept fresh{stamp, {}};
            for (const Listed &listed : names) {
                std::string &best = fresh.byFold[folded(listed.name)];
                if (best.empty() || listed.name < best) {
                    best = listed.name;
                }
            }
            if (kept_.size() >= kKept) {
                kept_.clear(); // the simplest bound: start again
            }
            found = kept_.insert_or_assign(folder, std::move(fresh)).first;
        }
        const auto name = found->second.byFold.find(key);
        const bool has = name != found->second.byFold.end();
        if (has) {
            own = name->second;
        }
        if (stamp == 0) {
            kept_.erase(found); // too fresh to keep: answered, then dropped
        }
        return has ? Layer::Child::Has : Layer::Child::Lacks;
    }

private:
    struct Kept {
        uint64_t stamp; // cppcheck-suppress unusedStructMember ; compared as found->second.stamp
        std::unordered_map<std::string, std::string> byFold;
    };
    static constexpr size_t kKept = 64; // folders kept at once
    std::mutex lock_;
    std::unordered_map<std::string, Kept> kept_;
};

class MemoryLayer final : public Layer {
public:
    using Layer::Layer;
    // The in-memory files' names by their folding, kept while no name
    // changes (memfsGeneration), so a name they lack costs no listing.
    Child foldedChild(const std::string &folder, const std::string &key, std::string &own) override {
        return kept_.find(folder, memfsGeneration(), key, own,
                          [this](const std::string &at, std::vector<Listed> &out) { return list(at, out); });
    }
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
    KeptNames kept_;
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
    FolderLayer(std::string point, int32_t id, int64_t order, confineFolder *folder)
        : Layer(std::move(point), id, order), folder_(folder) {}
    ~FolderLayer() override { confineFolderClose(folder_); }
    bool systemFolds() const override { return confineFoldsNames() != 0; }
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

    // Each folder's names by their folding, kept while its stamp stays, so
    // a name it lacks costs a stamp and a lookup, not a listing.
    Child foldedChild(const std::string &folder, const std::string &key, std::string &own) override {
        uint64_t stamp = 0;
        if (confineFolderStamp(folder_, folder.c_str(), &stamp) != 0) {
            return Child::Unknown; // no such folder as spelt
        }
        return kept_.find(folder, stamp, key, own,
                          [this](const std::string &at, std::vector<Listed> &out) { return list(at, out); });
    }

private:
    confineFolder *folder_;
    KeptNames kept_;
};

class ArchiveLayer final : public Layer {
public:
    ArchiveLayer(std::string point, int32_t id, int64_t order, zipfsArchive *archive)
        : Layer(std::move(point), id, order), archive_(archive) {}
    const zipfsArchive *archive() const override { return archive_; }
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
        return zipfs::statName(archive_, name, folder, size);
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
    PairLayer(std::string point, int32_t id, int64_t order, zelCreateStubFn create, zelDeleteStubFn del)
        : Layer(std::move(point), id, order), create_(create), del_(del) {}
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
    bool lists() const override { return false; }
    int list(const std::string &, std::vector<Listed> &) override { return ENOTSUP; }

private:
    zelCreateStubFn create_;
    zelDeleteStubFn del_;
};

} // namespace

std::shared_ptr<Layer> memoryLayer(std::string point, int32_t id, int64_t order) {
    return std::make_shared<MemoryLayer>(std::move(point), id, order);
}

std::shared_ptr<Layer> folderLayer(std::string point, int32_t id, int64_t order, confineFolder *folder) {
    try {
        return std::make_shared<FolderLayer>(std::move(point), id, order, folder);
    } catch (...) {
        confineFolderClose(folder);
        throw;
    }
}

std::shared_ptr<Layer> archiveLayer(std::string point, int32_t id, int64_t order, zipfsArchive *archive) {
    try {
        return std::make_shared<ArchiveLayer>(std::move(point), id, order, archive);
    } catch (...) {
        zipfsClose(archive);
        throw;
    }
}

std::shared_ptr<Layer> pairLayer(std::string point, int32_t id, int64_t order, zelCreateStubFn create,
                                 zelDeleteStubFn del) {
    return std::make_shared<PairLayer>(std::move(point), id, order, create, del);
}

} // namespace searchfs
