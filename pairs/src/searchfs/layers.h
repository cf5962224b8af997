// The search path's layers: each answers names beneath its mount point
// as its own ("" its top). Every call answers 0 or a cause; ENOENT means
// "not here, look further".
#ifndef ZELIOSTUB_SEARCHFS_LAYERS_H
#define ZELIOSTUB_SEARCHFS_LAYERS_H

#include <zelIOStub/confine.h>
#include <zelIOStub/zipfs.h>

#include "../zipfs/names.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace searchfs {

// One name of a layer's listing. A blocked one is there but refused (a
// link in a folder layer, an archive's entry that never opens): it hides
// the names of the layers behind it and is not listed itself.
struct Listed {
    std::string name;
    bool folder;
    int64_t size;
    int32_t layer;
    int64_t order = 0; // the layer's place in the search order
    bool blocked = false;
};

class Layer;
using zipfs::NameKind;

// An indexed layer's name (index.h).
struct Name {
    const std::string *key; // the archive's copy, beneath its mount point
    uintptr_t owner;        // the Layer, with the kind in its low bits
    Name *next;             // the next in its ring: the one behind, or from the back the front

    // (The kind rides in the pointer's low bits, so a Name is three words.)
    Layer *layer() const { return reinterpret_cast<Layer *>(owner & ~uintptr_t{3}); } // NOLINT(performance-no-int-to-ptr)
    NameKind kind() const { return static_cast<NameKind>(owner & 3); }
};


// order: the layer's place in the search order, fixed while it is mounted
// (lower is in front), so that the index and the table agree on it
// whatever is mounted later.
class Layer : public std::enable_shared_from_this<Layer> {
public:
    Layer(std::string point, int32_t id, int64_t order) : point_(std::move(point)), id_(id), order_(order) {}
    virtual ~Layer() = default;
    Layer(const Layer &) = delete;
    Layer &operator=(const Layer &) = delete;

    const std::string &point() const { return point_; }
    int32_t id() const { return id_; }
    int64_t order() const { return order_; }

    virtual bool writable() const { return false; }
    // Whether it can list its names (every layer but a host pair's).
    virtual bool lists() const { return true; }
    // Whether the system answers its names without regard to case,
    // whatever the search path's option (a folder on Windows).
    virtual bool systemFolds() const { return false; }
    // An archive's names never change while it is mounted: the index holds
    // them (names(), filled when it is indexed, emptied when taken out).
    virtual const zipfsArchive *archive() const { return nullptr; }
    std::vector<Name> &names() { return names_; }

    virtual zelStub *open(const std::string &name, int32_t mode, int &cause) = 0;
    virtual void close(zelStub *stub) = 0;
    virtual int stat(const std::string &name, bool &folder, int64_t &size) = 0;
    // ENOTSUP: this layer cannot list.
    virtual int list(const std::string &folder, std::vector<Listed> &out) = 0;
    virtual int makeFolder(const std::string &) { return EROFS; }
    virtual int remove(const std::string &) { return EROFS; }
    virtual int rename(const std::string &, const std::string &) { return EROFS; }
    virtual int setReaders(int32_t) { return EINVAL; } // archives alone read through several stubs
    // Where names fold: the name in folder that folds to key (folded), the
    // first in byte order of those that do (Has); Lacks where folder is a
    // folder with none; Unknown where it is not one, or the layer cannot
    // list or has its names in the index. May throw std::bad_alloc.
    enum class Child { Has, Lacks, Unknown };
    virtual Child foldedChild(const std::string &, const std::string &, std::string &) { return Child::Unknown; }

private:
    std::string point_;
    int32_t id_;
    int64_t order_;
    std::vector<Name> names_;
};

// Each takes what it is given (closed on a throw: std::bad_alloc).
std::shared_ptr<Layer> memoryLayer(std::string point, int32_t id, int64_t order);
std::shared_ptr<Layer> folderLayer(std::string point, int32_t id, int64_t order, confineFolder *folder);
std::shared_ptr<Layer> archiveLayer(std::string point, int32_t id, int64_t order, zipfsArchive *archive);
std::shared_ptr<Layer> pairLayer(std::string point, int32_t id, int64_t order, zelCreateStubFn create,
                                 zelDeleteStubFn del);

} // namespace searchfs

#endif
