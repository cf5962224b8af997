#define ZEL_PAIRS_CODES
#include "../common/shared.h" // the last-error codes: first, before the headers that take it without them

#include "mounts.h"
#include "fold.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <utility>

namespace searchfs {

// A thread's mark: the epoch its call entered in (0: in none), and
// whether it is reading the index. Alone on its cache line, so marking it
// writes no line another thread writes.
struct alignas(64) Slot {
    std::atomic<uint64_t> epoch{0};
    std::atomic<uint32_t> reading{0};
    uint32_t depth = 0; // calls under way on its thread: a layer's pair may call in again
    std::atomic<bool> owned{true};
    Slot *next = nullptr;
};

namespace {

// Every slot ever taken: a thread's returns to the list when it ends, for
// the next thread, and none is freed (they stay reachable from here).
std::atomic<Slot *> slots{nullptr};

void freeAll(const Mounts *gone) {
    const zelpairs::CauseKept kept; // the call's own cause, set before it ends
    while (gone != nullptr) {
        const Mounts *older = gone->older;
        delete gone; // may close layers: host code, outside the lock
        gone = older;
    }
}

struct State {
    std::mutex lock; // one change at a time
    Mounts empty, emptyFolding; // nothing mounted, names folding or not
    std::atomic<const Mounts *> current{&empty};
    State() { emptyFolding.fold = true; }
    bool isEmpty(const Mounts *m) const { return m == &empty || m == &emptyFolding; }
    std::atomic<uint64_t> epoch{1};
    std::atomic<bool> indexChanging{false};
    std::atomic<bool> waiting{false}; // whether retired holds any, read without the lock
    const Mounts *retired = nullptr;  // under lock: those replaced, newest first
    Index index;
    int32_t lastId = 0;
    int64_t front = 0, back = 0;

    ~State() {
        if (!isEmpty(current.load())) {
            delete current.load();
        }
        freeAll(retired);
    }
};

State &state() {
    static State s;
    return s;
}

struct Held {
    Slot *slot = nullptr;
    ~Held() {
        if (slot != nullptr) {
            slot->owned.store(false, std::memory_order_release);
        }
    }
};
thread_local Held held;

Slot &mySlot() {
    if (held.slot != nullptr) {
        return *held.slot;
    }
    for (Slot *s = slots.load(std::memory_order_acquire); s != nullptr; s = s->next) {
        bool owned = false;
        if (!s->owned.load(std::memory_order_relaxed) &&
            s->owned.compare_exchange_strong(owned, true, std::memory_order_acquire)) {
            held.slot = s;
            return *s;
        }
    }
    Slot *made = new Slot;
    made->next = slots.load(std::memory_order_relaxed);
    while (!slots.compare_exchange_weak(made->next, made, std::memory_order_release, std::memory_order_relaxed)) {
    }
    held.slot = made;
    return *made;
}

// The snapshots replaced that no call can still see, taken out of the
// list; with the lock held.
const Mounts *unseen(State &s) {
    if (s.retired == nullptr) {
        return nullptr;
    }
    uint64_t oldest = UINT64_MAX; // the earliest epoch a call under way entered in
    for (Slot *slot = slots.load(std::memory_order_acquire); slot != nullptr; slot = slot->next) {
        const uint64_t epoch = slot->epoch.load(std::memory_order_seq_cst);
        if (epoch != 0) {
            oldest = std::min(oldest, epoch);
        }
    }
    // Newest first: once one may be seen, so may every older one.
    const Mounts **link = &s.retired;
    while (*link != nullptr && (*link)->replaced >= oldest) {
        link = const_cast<const Mounts **>(&(*link)->older);
    }
    const Mounts *gone = *link;
    *link = nullptr;
    s.waiting.store(s.retired != nullptr, std::memory_order_relaxed);
    return gone;
}

} // namespace

Layer *Mounts::numbered(int32_t id) const {
    const auto found =
        std::find_if(layers.begin(), layers.end(), [id](const std::shared_ptr<Layer> &l) { return l->id() == id; });
    return found != layers.end() ? found->get() : nullptr;
}

namespace {

// Inserts layer into a list in the search order: it was mounted at one end.
void place(std::vector<Layer *> &list, Layer *layer) {
    if (layer->order() < 0) {
        list.insert(list.begin(), layer);
    } else {
        list.push_back(layer);
    }
}

template <class Fn>
void eachAbove(const std::string &given, bool fold, Fn fn) {
    if (given.empty()) {
        return;
    }
    const std::string point = fold ? folded(given) : given;
    for (size_t slash = point.find('/'); slash != std::string::npos; slash = point.find('/', slash + 1)) {
        fn(point.substr(0, slash));
    }
    fn(point);
}

} // namespace

std::unique_ptr<Mounts> Mounts::copy() const {
    std::unique_ptr<Mounts> next(new Mounts(*this));
    next->replaced = 0;
    next->older = nullptr;
    return next;
}

std::unique_ptr<Mounts> Mounts::with(const std::shared_ptr<Layer> &layer) const {
    std::unique_ptr<Mounts> next = copy();
    if (layer->order() < 0) {
        next->layers.insert(next->layers.begin(), layer);
    } else {
        next->layers.push_back(layer);
    }
    place(layer->archive() == nullptr ? next->plain : next->indexed, layer.get());
    eachAbove(layer->point(), fold, [&](const std::string &folder) { place(next->below[folder], layer.get()); });
    return next;
}

std::unique_ptr<Mounts> Mounts::without(int32_t id) const {
    Layer *gone = numbered(id);
    if (gone == nullptr) {
        return nullptr;
    }
    std::unique_ptr<Mounts> next = copy();
    next->layers.erase(std::find_if(next->layers.begin(), next->layers.end(),
                                    [gone](const std::shared_ptr<Layer> &l) { return l.get() == gone; }));
    next->plain.erase(std::remove(next->plain.begin(), next->plain.end(), gone), next->plain.end());
    next->indexed.erase(std::remove(next->indexed.begin(), next->indexed.end(), gone), next->indexed.end());
    eachAbove(gone->point(), fold, [&](const std::string &folder) {
        auto &list = next->below[folder];
        list.erase(std::remove(list.begin(), list.end(), gone), list.end());
        if (list.empty()) {
            next->below.erase(folder);
        }
    });
    next->writes.erase(std::remove(next->writes.begin(), next->writes.end(), gone), next->writes.end());
    return next;
}

std::unique_ptr<Mounts> Mounts::writing(Layer *layer, bool on) const {
    std::unique_ptr<Mounts> next = copy();
    std::vector<Layer *> &list = next->writes;
    list.erase(std::remove(list.begin(), list.end(), layer), list.end());
    if (on) {
        list.push_back(layer);
        // Of two points that hold one name, the one with more components
        // is beneath the other (bytes would not say: names may fold to
        // another length).
        const auto depth = [](const Layer *l) {
            return l->point().empty() ? 0 : 1 + std::count(l->point().begin(), l->point().end(), '/');
        };
        std::stable_sort(list.begin(), list.end(), [&depth](const Layer *a, const Layer *b) {
            return depth(a) != depth(b) ? depth(a) > depth(b) : a->order() < b->order();
        });
    }
    return next;
}

View::View() : slot_(&mySlot()) {
    State &s = state();
    if (slot_->depth++ == 0) {
        slot_->epoch.store(s.epoch.load(std::memory_order_seq_cst), std::memory_order_seq_cst);
    }
    mounts_ = s.current.load(std::memory_order_seq_cst);
}

View::~View() {
    if (--slot_->depth != 0) {
        return;
    }
    slot_->epoch.store(0, std::memory_order_seq_cst);
    State &s = state();
    if (s.waiting.load(std::memory_order_relaxed)) {
        const Mounts *gone = nullptr;
        {
            std::lock_guard<std::mutex> hold(s.lock);
            gone = unseen(s);
        }
        freeAll(gone);
    }
}

View::IndexHold::IndexHold(Slot &slot) : slot_(slot) {
    State &s = state();
    for (;;) {
        slot_.reading.store(1, std::memory_order_seq_cst);
        if (!s.indexChanging.load(std::memory_order_seq_cst)) {
            return;
        }
        slot_.reading.store(0, std::memory_order_seq_cst);
        while (s.indexChanging.load(std::memory_order_acquire)) {
            std::this_thread::yield();
        }
    }
}

View::IndexHold::~IndexHold() {
    slot_.reading.store(0, std::memory_order_release);
}

const Index &View::index() {
    return state().index;
}

Change::Change() {
    state().lock.lock();
}

Change::~Change() {
    State &s = state();
    const Mounts *gone = unseen(s);
    s.lock.unlock();
    freeAll(gone);
}

const Mounts &Change::now() const {
    return *state().current.load(std::memory_order_relaxed);
}

Index &Change::index() {
    return state().index;
}

void Change::holdIndex() noexcept {
    State &s = state();
    s.indexChanging.store(true, std::memory_order_seq_cst);
    for (Slot *slot = slots.load(std::memory_order_acquire); slot != nullptr; slot = slot->next) {
        while (slot->reading.load(std::memory_order_seq_cst) != 0) {
            std::this_thread::yield();
        }
    }
}

void Change::releaseIndex() noexcept {
    state().indexChanging.store(false, std::memory_order_release);
}

void Change::publish(std::unique_ptr<Mounts> next) noexcept {
    State &s = state();
    const Mounts *old = s.current.load(std::memory_order_relaxed);
    const bool fold = old->fold;
    s.current.store(next != nullptr ? next.release() : fold ? &s.emptyFolding : &s.empty, std::memory_order_seq_cst);
    const uint64_t epoch = s.epoch.fetch_add(1, std::memory_order_seq_cst);
    if (!s.isEmpty(old)) {
        Mounts *replaced = const_cast<Mounts *>(old);
        replaced->replaced = epoch;
        replaced->older = s.retired;
        s.retired = replaced;
        s.waiting.store(true, std::memory_order_relaxed);
    }
}

void Change::setFold(bool fold) noexcept {
    state().index.setFold(fold);
}

int64_t Change::nextOrder(bool atFront) {
    State &s = state();
    return atFront ? --s.front : ++s.back;
}

int32_t Change::nextId() {
    return ++state().lastId;
}

} // namespace searchfs
