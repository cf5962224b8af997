// What is mounted, as every call sees it: an immutable snapshot of the
// layers, replaced whole by each mount and unmount, and the index of the
// archives' names, changed in place.
//
// A call reads both without a lock and without writing a line another
// thread writes: it marks its own slot (one per thread, a cache line of its
// own) with the epoch it entered in, and a snapshot replaced is freed only
// once no slot shows an epoch it could have been read in; so a mount or an
// unmount never waits for a call, and a layer's pair may mount from inside
// one. The index, changed in place, is read only between a slot's mark of
// it and its release, with no host code between, and a change waits for
// those few instructions to end.
#ifndef ZELIOSTUB_SEARCHFS_MOUNTS_H
#define ZELIOSTUB_SEARCHFS_MOUNTS_H

#include "index.h"
#include "layers.h"

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace searchfs {

struct Mounts {
    std::vector<std::shared_ptr<Layer>> layers; // in the search order
    std::vector<Layer *> plain;                 // those the index does not hold, in the search order
    std::vector<Layer *> indexed;               // those it holds, in the search order
    // The write layers: the deepest mount point first (a name goes to the
    // first whose point holds it), then in the search order.
    std::vector<Layer *> writes;
    bool fold = false; // names match without regard to case (searchfsSetFoldCase)
    // Each mount point but the top, and each folder above one: the layers
    // mounted there or beneath, in the search order (each of them has the
    // name as a folder); folded where names fold.
    std::unordered_map<std::string, std::vector<Layer *>> below;
    // Once replaced: the epoch it was replaced in, and the next replaced.
    uint64_t replaced = 0;
    const Mounts *older = nullptr;

    Layer *numbered(int32_t id) const;
    std::unique_ptr<Mounts> copy() const; // throws std::bad_alloc
    // The same with layer in its place, or without it (null when the
    // number is not mounted). Throw std::bad_alloc.
    std::unique_ptr<Mounts> with(const std::shared_ptr<Layer> &layer) const;
    std::unique_ptr<Mounts> without(int32_t id) const;
    // The same with layer a write layer, or not. Throws std::bad_alloc.
    std::unique_ptr<Mounts> writing(Layer *layer, bool on) const;
};

struct Slot;

// A call's view of what is mounted, from its start to its end. Throws
// std::bad_alloc (a thread's first call takes a slot).
class View {
public:
    View();
    ~View();
    View(const View &) = delete;
    View &operator=(const View &) = delete;

    const Mounts &mounts() const { return *mounts_; }

    // fn(index) with the index held still: fn runs no host code.
    template <class Fn>
    auto withIndex(Fn fn) const -> decltype(fn(std::declval<const Index &>())) {
        IndexHold hold(*slot_);
        return fn(index());
    }

private:
    class IndexHold {
    public:
        explicit IndexHold(Slot &slot);
        ~IndexHold();
        IndexHold(const IndexHold &) = delete;
        IndexHold &operator=(const IndexHold &) = delete;

    private:
        Slot &slot_;
    };
    static const Index &index();

    Slot *slot_;
    const Mounts *mounts_;
};

// A change of what is mounted: one at a time. publish() puts the new
// snapshot in place; the ones no call can still see are freed after the
// change ends, outside its lock (a layer's close may run host code).
class Change {
public:
    Change();
    ~Change();
    Change(const Change &) = delete;
    Change &operator=(const Change &) = delete;

    const Mounts &now() const;
    // Names fold, or not, from now on: with nothing mounted.
    void setFold(bool fold) noexcept;
    // fn(index) while no call reads it.
    template <class Fn>
    void editIndex(Fn fn) {
        holdIndex();
        try {
            fn(index());
        } catch (...) {
            releaseIndex();
            throw;
        }
        releaseIndex();
    }
    // Puts next in place (null: nothing mounted, names folding as before).
    void publish(std::unique_ptr<Mounts> next) noexcept;
    // Place in the search order for a layer mounted at the front or at the back.
    int64_t nextOrder(bool atFront);
    int32_t nextId();

private:
    static Index &index();
    void holdIndex() noexcept;
    void releaseIndex() noexcept;
};

} // namespace searchfs

#endif
