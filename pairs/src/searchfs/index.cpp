/*
 * Answers which archive layers have a name, by one table per mount point whose slots lead to rings
 * of Name records. A layer's own vector holds its Names; add fills it, makes room in the table and
 * links the records into rings, and remove unlinks them before that vector is freed. Lookups build
 * a Query, which folds the name where needed, and eachPoint hands its remainder to the table of
 * each mount point above it. Rings are kept in search order by adding at one end or the other, so
 * front reads one record per ring, while each and folderBefore walk on from there.
 */
#include "index.h"
#include "fold.h"

#include <algorithm>
#include <cstring>
#include <numeric>

namespace searchfs {

namespace {

bool isFolder(NameKind kind) {
    return kind == NameKind::Folder;
}

// Counts path components by their slashes: "" gives 0, "mods" 1 and "mods/a" 2.
size_t components(const std::string &point) {
    return point.empty() ? 0 : 1 + static_cast<size_t>(std::count(point.begin(), point.end(), '/'));
}

} // namespace

// One mount point's names: linear probing over slots that each hold the
// back of a ring (null: empty, or gone where a ring emptied).
class Index::Names {
public:
    struct Slot {
        // The back gives both ends in one step, since the ring is circular: back->next is the
        // front.
        Name *back = nullptr;
        // Kept so that a rebuild need not hash the names again, and so that most mismatches in a
        // probe end without comparing strings.
        uint32_t hash = 0;
        uint32_t flags = 0;
    };
    static constexpr uint32_t kMixed = 1; // folders in some archives, not in others
    // Tells an emptied slot from one never taken: a probe goes on past the first and stops at the
    // second.
    static constexpr uint32_t kGone = 2;

    // Counts slots in use, not Names: a ring of three archives' Names counts once.
    size_t live() const { return live_; }
    size_t bytes() const { return slots_.capacity() * sizeof(Slot) + sizeof(*this); }

    // Room for more names without another allocation (throws
    // std::bad_alloc, keeping what there is).
    void reserve(size_t more) {
        // Gone slots count towards the 7/8 limit too, because a probe ends only at a slot never
        // taken and one must remain. With no gone slots, 16 slots hold 14 names (14 * 8 = 112 = 16
        // * 7); a 15th calls for 32.
        if (!slots_.empty() && (used_ + more) * 8 <= slots_.size() * 7) {
            return;
        }
        // Rebuilt, gone slots dropped, at least twice as large as the live
        // names need: so the rebuilds cost a constant per name.
        size_t wanted = 16;
        while ((live_ + more) * 8 > wanted * 7 || wanted < slots_.size()) {
            wanted *= 2;
        }
        if (wanted == slots_.size() && used_ == live_) {
            wanted *= 2;
        }
        // The one allocation here, made before the old table is touched, so a throw leaves that
        // table whole.
        std::vector<Slot> grown(wanted);
        const size_t mask = wanted - 1;
        for (const Slot &slot : slots_) {
            if (slot.back == nullptr) {
                continue;
            }
            // Live slots already hold distinct names, so the first free place will do and no keys
            // are compared. The ring pointers move over as they are.
            size_t at = slot.hash & mask;
            while (grown[at].back != nullptr) {
                at = (at + 1) & mask;
            }
            grown[at] = slot;
        }
        slots_.swap(grown);
        used_ = live_;
    }

    // The slot of the name keyed as rest: fold says whether the stored
    // names are matched folded.
    const Slot *find(uint32_t hash, const char *rest, size_t length, bool fold) const {
        if (slots_.empty()) {
            return nullptr;
        }
        const size_t mask = slots_.size() - 1;
        // Has no other end than a match or a slot never taken, which reserve's limit guarantees.
        // The size being a power of two, the mask wraps the probe to the start.
        for (size_t at = hash & mask;; at = (at + 1) & mask) {
            const Slot &slot = slots_[at];
            if (slot.back == nullptr) {
                if ((slot.flags & kGone) == 0) {
                    return nullptr;
                }
                continue;
            }
            if (slot.hash != hash) {
                continue;
            }
            // The back's key speaks for the whole ring, as its names match alike. When folding,
            // rest must already be folded; the stored key is folded as it is compared.
            const std::string &key = *slot.back->key;
            if (fold ? foldsTo(key.data(), key.size(), rest, length)
                     : key.size() == length && std::memcmp(key.data(), rest, length) == 0) {
                return &slot;
            }
        }
    }

    // With room reserved: allocates nothing. Counts a slot newly mixed.
    void insert(Name &name, uint32_t hash, const std::string &keyed, bool fold, bool atBack, size_t &mixed) {
        if (Slot *slot = const_cast<Slot *>(find(hash, keyed.data(), keyed.size(), fold))) {
            Name *back = slot->back;
            // One comparison is enough: in a ring not yet marked, the kinds all agree, so the
            // back's stands for the rest.
            if ((slot->flags & kMixed) == 0 && isFolder(back->kind()) != isFolder(name.kind())) {
                slot->flags |= kMixed;
                ++mixed;
            }
            // Both cases link name between back and front; moving back or not decides which end it
            // becomes. With a ring A, B and a new C: back stays B gives C, A, B; back set to C
            // gives A, B, C.
            name.next = back->next;
            back->next = &name;
            if (atBack) {
                slot->back = &name;
            }
            return;
        }
        const size_t mask = slots_.size() - 1;
        size_t at = hash & mask;
        // Takes the first slot without a ring, a gone one included. That makes no duplicate, as
        // find has just probed the whole chain without meeting the name.
        while (slots_[at].back != nullptr) {
            at = (at + 1) & mask;
        }
        if ((slots_[at].flags & kGone) == 0) {
            ++used_; // a gone slot was counted when it was taken
        }
        name.next = &name;
        slots_[at] = {&name, hash, 0};
        ++live_;
    }

    void erase(Name &name, uint32_t hash, const std::string &keyed, bool fold, size_t &mixed) noexcept {
        Slot *slot = const_cast<Slot *>(find(hash, keyed.data(), keyed.size(), fold));
        if (slot == nullptr) {
            return; // never so: each Name was inserted once
        }
        Name *before = slot->back;
        // The ring is linked one way, so the predecessor is found by going round from the back.
        // Name must lie in this ring, or the walk would not end.
        while (before->next != &name) {
            before = before->next;
        }
        if (before == &name) { // it was alone
            if ((slot->flags & kMixed) != 0) {
                --mixed;
            }
            *slot = {nullptr, 0, kGone};
            // used_ stays as it is: the gone slot still lengthens probes, and is given back when
            // it is taken again or the table is rebuilt.
            --live_;
            return;
        }
        before->next = name.next;
        if (slot->back == &name) {
            slot->back = before;
        }
        if ((slot->flags & kMixed) != 0) {
            // The Name taken out may have been the last of its kind, so the rest are compared with
            // the back until one differs. With folder, file, folder, losing the file clears the
            // mark.
            const bool folder = isFolder(slot->back->kind());
            bool still = false;
            for (const Name *n = slot->back->next; n != slot->back && !still; n = n->next) {
                still = isFolder(n->kind()) != folder;
            }
            if (!still) {
                slot->flags &= ~kMixed;
                --mixed;
            }
        }
    }

private:
    std::vector<Slot> slots_; // a power of two in size, or empty
    size_t used_ = 0;         // slots live or gone
    size_t live_ = 0;
};

Index::Index() = default;
Index::~Index() = default;

namespace {

struct Collected {
    std::vector<Name> *names;
    Layer *layer;
};

void collectName(void *context, const std::string &name, NameKind kind) {
    auto *c = static_cast<Collected *>(context);
    // The kind is packed into the low bits of the layer's address, which works while Layer's
    // alignment leaves those bits zero. The key is a pointer to the archive's string, so the
    // archive must outlive this record.
    c->names->push_back({&name, reinterpret_cast<uintptr_t>(c->layer) | static_cast<uintptr_t>(kind), nullptr});
}

} // namespace

namespace {
thread_local std::string spare;
thread_local bool spareTaken = false;
} // namespace

// Keeps a reference to name, not a copy: the string must outlive the Query and stay unchanged.
Query::Query(const std::string &name, bool fold) : name_(name), key_(&name) {
    // A name of ASCII without capitals is its own folding: no copy.
    if (fold && std::any_of(name.begin(), name.end(), [](char c) {
            const auto byte = static_cast<unsigned char>(c);
            return byte >= 0x80 || (byte >= 'A' && byte <= 'Z');
        })) {
        // The thread's own buffer, so a lookup allocates nothing once a
        // name as long has been folded on its thread; a call made from
        // inside one finds it taken and uses its own.
        std::string *into = &folded_;
        if (!spareTaken) {
            spareTaken = true;
            into = &spare;
            spare.clear();
        }
        appendFolded(name.data(), name.size(), *into);
        key_ = into;
    }
}

Query::~Query() {
    // The address of spare differs per thread, so a Query must end on the thread that made it, or
    // the buffer would stay marked as taken.
    if (key_ == &spare) {
        spareTaken = false;
    }
}

size_t Query::keyLength(size_t length) const {
    // An unfolded key has the same offsets as the name, and the whole name always maps to the
    // whole key; just a folder prefix of a folded name needs the search below.
    if (key_ == &name_ || length == name_.size()) {
        return length == name_.size() ? key_->size() : length;
    }
    // The same count of '/' in both.
    size_t slashes = static_cast<size_t>(std::count(name_.begin(), name_.begin() + static_cast<std::ptrdiff_t>(length), '/'));
    size_t at = 0;
    // Stops at the '/' with as many before it as the name has before length. For "X/Ⱥ/B" and
    // length 4, one slash comes first; the folded "x/ⱥ/b" has its second at 5, as ⱥ takes three
    // bytes. There is no end check: length must be at a '/' of the name.
    for (;; ++at) {
        if ((*key_)[at] == '/' && slashes-- == 0) {
            return at;
        }
    }
}

std::string Index::keyOf(const std::string &stored) const {
    return fold_ ? folded(stored) : stored;
}

void Index::add(Layer &layer) {
    std::vector<Name> &names = layer.names();
    // Rings link to the elements of this vector by address, so once they are inserted it must not
    // grow or be reordered until remove has unlinked them.
    names.clear();
    Collected collected{&names, &layer};
    try {
        names.reserve(zipfs::nameCount(layer.archive()));
        zipfs::eachName(layer.archive(), collectName, &collected);
    } catch (...) {
        std::vector<Name>().swap(names);
        throw;
    }
    const std::string point = keyOf(layer.point());
    auto found = points_.find(point);
    bool made = false;
    try {
        if (found == points_.end()) {
            // Held by pointer so that the table keeps its address when the map rehashes; top_
            // relies on that.
            found = points_.emplace(point, std::unique_ptr<Names>(new Names)).first;
            made = true;
        }
        // Must come before the inserts, which never grow the table. It allows a slot per name,
        // though names already in a ring will need none.
        found->second->reserve(names.size());
        // In front when its order is below every indexed layer's: it was
        // mounted at the front.
        const bool atBack = layer.order() > 0;
        std::string keyed;
        for (Name &name : names) {
            if (fold_) {
                keyed.clear();
                appendFolded(name.key->data(), name.key->size(), keyed); // the only throw: none inserted yet
            }
            const std::string &key = fold_ ? keyed : *name.key;
            found->second->insert(name, static_cast<uint32_t>(hash_(key.data(), key.size())), key, fold_, atBack,
                                  mixed_);
        }
    } catch (...) {
        // An entry made by this call and still without names goes again, since empty() judges by
        // points_ alone.
        if (made && found != points_.end() && found->second->live() == 0) {
            points_.erase(found);
        }
        std::vector<Name>().swap(names);
        throw;
    }
    deepest_ = std::max(deepest_, components(layer.point()));
    if (point.empty()) {
        top_ = found->second.get();
    }
    // Counted by capacity, and remove subtracts the capacity again, so the two agree while the
    // vector is left alone in between.
    nameBytes_ += names.capacity() * sizeof(Name);
}

void Index::remove(Layer &layer) noexcept {
    std::string point;
    try {
        point = keyOf(layer.point());
    } catch (const std::bad_alloc &) {
        return; // never so: a mount point is short
    }
    const auto found = points_.find(point);
    if (found == points_.end()) {
        return;
    }
    std::string keyed;
    for (Name &name : layer.names()) {
        try {
            keyed = keyOf(*name.key);
        } catch (const std::bad_alloc &) {
            keyed.clear();
        }
        found->second->erase(name, static_cast<uint32_t>(hash_(keyed.data(), keyed.size())), keyed, fold_, mixed_);
    }
    nameBytes_ -= layer.names().capacity() * sizeof(Name);
    // Freed after the erases, because the rings ran through these elements, and after the line
    // above has read the capacity.
    std::vector<Name>().swap(layer.names());
    if (found->second->live() == 0) {
        // Cleared before the erase below destroys the table it points to.
        if (found->second.get() == top_) {
            top_ = nullptr;
        }
        points_.erase(found);
        // A maximum cannot be lowered by subtraction, so it is taken afresh from the points that
        // remain.
        deepest_ = 0;
        for (const auto &left : points_) {
            deepest_ = std::max(deepest_, components(left.first));
        }
    }
}

void Index::clear() noexcept {
    // Drops the tables but not the layers' own vectors of Names, whose links are then stale; add
    // empties such a vector before refilling it.
    points_.clear();
    top_ = nullptr;
    deepest_ = 0;
    mixed_ = 0;
    nameBytes_ = 0;
}

template <class Fn>
void Index::eachPoint(const Query &name, size_t length, Fn fn) const {
    const std::string &key = name.key();
    const std::string &given = name.name();
    // Folding may change lengths, so key and given are cut at their own offsets, slash by slash
    // together. With mount points "", "mods" and "mods/a", "mods/a/x.txt" is asked as itself, as
    // "a/x.txt" and as "x.txt". Asked for its first 6 bytes, "mods/a", it goes to "" whole and to
    // "mods" as "a"; a mount point is not asked about itself.
    const size_t keyLength = name.keyLength(length);
    if (top_ != nullptr) {
        fn(*top_, key.data(), keyLength, given.data(), length);
    }
    // Either nothing but the root point is indexed or nothing at all, so no prefix needs to be cut
    // and looked up.
    if (deepest_ == 0) {
        return;
    }
    size_t depth = 0;
    size_t slash = key.find('/'), givenSlash = given.find('/');
    for (; slash != std::string::npos && slash < keyLength && depth < deepest_;
         slash = key.find('/', slash + 1), givenSlash = given.find('/', givenSlash + 1), ++depth) {
        const auto point = points_.find(key.substr(0, slash));
        if (point != points_.end()) {
            fn(*point->second, key.data() + slash + 1, keyLength - slash - 1, given.data() + givenSlash + 1,
               length - givenSlash - 1);
        }
    }
}

namespace {

// Of the Names of the front layer of a ring (they lie together), the one
// spelt as given, else the first in byte order.
const Name *spelt(const Name *front, const char *given, size_t length) {
    const Name *best = front;
    // Front must be the first of its layer's run, as names before it would be missed. An exact
    // spelling ends the search at once; otherwise the least key seen so far is kept.
    for (const Name *n = front; n->layer() == front->layer(); n = n->next) {
        const std::string &key = *n->key;
        if (key.size() == length && std::memcmp(key.data(), given, length) == 0) {
            return n;
        }
        if (key < *best->key) {
            best = n;
        }
        // Where the whole ring belongs to one layer, the layer test never fails, so the walk stops
        // before going round again.
        if (n->next == front) {
            break;
        }
    }
    return best;
}

} // namespace

Front Index::front(const Query &name, size_t length) const {
    Front best;
    eachPoint(name, length, [&](const Names &names, const char *rest, size_t restLength, const char *given,
                                size_t givenLength) {
        const Names::Slot *slot =
            names.find(static_cast<uint32_t>(hash_(rest, restLength)), rest, restLength, fold_);
        if (slot == nullptr) {
            return;
        }
        // Being sorted, the ring's first Name is the best this mount point can offer; what remains
        // is to compare it with the other points' best.
        const Name *front = slot->back->next;
        if (best.layer == nullptr || front->layer()->order() < best.layer->order()) {
            // Without folding, a match is byte for byte and leaves no spelling to choose. With it,
            // the kind comes from the chosen spelling too, as "Data" may be a folder and "data" a
            // file.
            if (fold_) {
                front = spelt(front, given, givenLength);
            }
            best = {front->layer(), front->kind(), front->key};
        }
    });
    return best;
}

void Index::each(const Query &name, std::vector<Front> &out) const {
    // The caller's earlier entries in out stay where they are: the sort below begins here.
    const size_t from = out.size();
    size_t rings = 0;
    eachPoint(name, name.name().size(),
              [&](const Names &names, const char *rest, size_t length, const char *given, size_t givenLength) {
                  const Names::Slot *slot =
                      names.find(static_cast<uint32_t>(hash_(rest, length)), rest, length, fold_);
                  if (slot == nullptr) {
                      return;
                  }
                  ++rings;
                  // Starts at the back so that the first step lands on the front; the loop ends
                  // once the back itself has been handled.
                  const Name *n = slot->back;
                  do {
                      n = n->next;
                      const Name *chosen = fold_ ? spelt(n, given, givenLength) : n;
                      out.push_back({n->layer(), chosen->kind(), chosen->key});
                      // The test for the back comes first, or a ring of one layer would be circled
                      // for ever. With A1, A2, B1, the first round reports A and skips A2, the
                      // second reports B.
                      while (n != slot->back && n->next->layer() == n->layer()) {
                          n = n->next; // the layer's other names that fold alike
                      }
                  } while (n != slot->back);
              });
    if (rings > 1) { // rings of several mount points, each in order
        std::sort(out.begin() + static_cast<std::ptrdiff_t>(from), out.end(),
                  [](const Front &a, const Front &b) { return a.layer->order() < b.layer->order(); });
    }
}

bool Index::folderBefore(const Query &name, int64_t order) const {
    bool found = false;
    eachPoint(name, name.name().size(), [&](const Names &names, const char *rest, size_t length, const char *,
                                            size_t) {
        // Once one mount point has said yes, the others are passed over without hashing or
        // probing.
        const Names::Slot *slot =
            found ? nullptr : names.find(static_cast<uint32_t>(hash_(rest, length)), rest, length, fold_);
        if (slot == nullptr) {
            return;
        }
        const Name *n = slot->back;
        do {
            n = n->next;
            // The order is tested here as well as below, since the step just made may have passed
            // the limit. With a file at order 1 and a folder at 3, asking before 4 gives true and
            // before 3 false.
            found = n->layer()->order() < order && isFolder(n->kind());
        } while (!found && n != slot->back && n->layer()->order() < order);
    });
    return found;
}

// Begins from the running nameBytes_ and adds the tables by capacity, so empty and gone slots
// count as well.
size_t Index::bytes() const {
    // (Each mount point's node in the map, roughly.)
    return std::accumulate(points_.begin(), points_.end(), nameBytes_, [](size_t total, const auto &point) {
        return total + point.second->bytes() + point.first.capacity() + 64;
    });
}

} // namespace searchfs
