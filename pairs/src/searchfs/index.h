// One index over the names of every archive layer, whose names are fixed
// while it is mounted: a name leads to the front-most archive that has it,
// whatever the number of archives.
//
// Per mount point, an open-addressed table of the names beneath it; each
// slot holds a ring of the archives' Names for that name, in the search
// order. The strings stay in the archives: a Name points at its archive's
// own copy. Costs, per name an archive has: its Name (three pointers) and,
// per distinct name at a mount point, a slot (16 bytes on 64-bit targets)
// in a table at most 7/8 full.
//
// Not thread-safe: the mounts' guard (mounts.h) keeps lookups apart from
// changes.
#ifndef ZELIOSTUB_SEARCHFS_INDEX_H
#define ZELIOSTUB_SEARCHFS_INDEX_H

#include "../zipfs/names.h"
#include "layers.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace searchfs {

// An indexed layer that has a name, what it is there, and the layer's own
// spelling of it beneath its mount point.
struct Front {
    Layer *layer = nullptr; // null: none has it
    NameKind kind = NameKind::Folder;
    const std::string *key = nullptr;
};

// A name as lookups take it: as given, and as the index keys it (folded,
// where names match without regard to case). The two have their '/' alike.
class Query {
public:
    Query(const std::string &name, bool fold);
    ~Query();
    Query(const Query &) = delete;
    Query &operator=(const Query &) = delete;

    const std::string &name() const { return name_; }
    const std::string &key() const { return *key_; }
    // Where the key's prefix of the same components as the name's first
    // length bytes ends (length: the name's size, or a '/' of it).
    size_t keyLength(size_t length) const;

private:
    const std::string &name_;
    std::string folded_;
    const std::string *key_;
};

class Index {
public:
    Index();
    ~Index();
    Index(const Index &) = delete;
    Index &operator=(const Index &) = delete;

    // Adds an archive layer's names: in front of every indexed layer or
    // behind them, as its order says (a layer is mounted at one end), in
    // time linear in its names. Throws std::bad_alloc, leaving the index
    // as it was.
    void add(Layer &layer);
    // Takes them out again, allocating nothing: linear in its names and
    // the rings they lie in.
    void remove(Layer &layer) noexcept;
    void clear() noexcept;

    // Names match without regard to case (Unicode's simple folding), or
    // byte for byte; set while the index is empty.
    void setFold(bool fold) { fold_ = fold; }
    bool folds() const { return fold_; }

    // The front-most archive that has name (its first length bytes: the
    // whole, or a folder above it) beneath a mount point at or above it.
    // Where names fold and it has several that fold alike, the one spelt
    // as asked, else the first in byte order.
    Front front(const Query &name) const { return front(name, name.name().size()); }
    Front front(const Query &name, size_t length) const;
    // Every archive that has name, each with what it is there, in the
    // search order.
    void each(const Query &name, std::vector<Front> &out) const;
    // Whether an archive in front of order has name as a folder.
    bool folderBefore(const Query &name, int64_t order) const;
    bool empty() const { return points_.empty(); }
    // Whether some name is a folder in one archive and not in another:
    // only then may a name one archive has lie beneath another's file.
    bool mixed() const { return mixed_ != 0; }
    // What the index holds, in bytes, beyond the archives' own names.
    size_t bytes() const;

private:
    class Names;
    // Each mount point of an indexed layer, with its names.
    std::unordered_map<std::string, std::unique_ptr<Names>> points_;
    const Names *top_ = nullptr; // points_[""], asked by every lookup
    size_t deepest_ = 0; // components of the deepest such point ("" has none)
    size_t nameBytes_ = 0;
    size_t mixed_ = 0;   // slots whose names are folders in some archives and not in others
    zipfs::KeyedHash hash_;

    bool fold_ = false;

    // fn(names, rest as keyed, its length, rest as given, its length) for
    // each mount point at or above the first length bytes of name.
    template <class Fn>
    void eachPoint(const Query &name, size_t length, Fn fn) const;
    // What a stored name is keyed as.
    std::string keyOf(const std::string &stored) const;
};

} // namespace searchfs

#endif
