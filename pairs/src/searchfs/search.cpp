#include "search.h"
#include "fold.h"

#include <zelIOStub/confine.h>

#include <algorithm>
#include <cerrno>
#include <iterator>

#include "../common/shared.h"

namespace searchfs {

using zelpairs::Lies;
using zelpairs::liesAt;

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

Lies locate(bool fold, const std::string &point, const std::string &name, std::string &rest) {
    if (!fold || point.empty()) {
        return liesAt(point, name, rest);
    }
    size_t p = 0, n = 0;
    for (;;) {
        const size_t pEnd = std::min(point.find('/', p), point.size());
        if (n > name.size() || (name.empty() && n == 0)) {
            // the name ended before the point: the point's next component
            rest = point.substr(p, pEnd - p);
            return Lies::Above;
        }
        const size_t nEnd = std::min(name.find('/', n), name.size());
        if (!foldEqual(point.data() + p, pEnd - p, name.data() + n, nEnd - n)) {
            return Lies::Apart;
        }
        if (pEnd == point.size()) {
            rest = nEnd == name.size() ? std::string() : name.substr(nEnd + 1);
            return Lies::Inside;
        }
        p = pEnd + 1;
        n = nEnd + 1;
    }
}

namespace {

// A layer that does not keep its names in the index, asked for rest as
// spelt: where names fold and the layer can list, each component as the
// layer has it (the one spelt as given, else the first in byte order of
// those that fold alike), as far as it has them, the rest as given. whole
// is what rest as spelt answered; the answer for own, the spelling found.
int spell(Layer &layer, const std::string &rest, int whole, std::string &own, bool &folder, int64_t &size) {
    using Child = Layer::Child;
    // Most often the folders are spelt as the layer has them and the last
    // component is not: its folder as spelt first, with no walk.
    const size_t lastSlash = rest.rfind('/');
    if (lastSlash != std::string::npos && whole == ENOENT) {
        std::string best;
        const std::string parent = rest.substr(0, lastSlash);
        const Child child = layer.foldedChild(parent, folded(rest.substr(lastSlash + 1)), best);
        if (child == Child::Lacks) {
            own = rest;
            return whole;
        }
        if (child == Child::Has) {
            own = parent + '/' + best;
            return layer.stat(own, folder, size);
        }
    }
    own.clear();
    size_t at = 0;
    for (;;) {
        const size_t slash = rest.find('/', at);
        const bool last = slash == std::string::npos;
        const std::string component = rest.substr(at, last ? std::string::npos : slash - at);
        std::string tried = own;
        (tried.empty() ? tried : tried += '/') += component;
        // Spelt as given so far, the last component was asked already.
        int cause = last && tried == rest ? whole : layer.stat(tried, folder, size);
        std::string best;
        if (cause == ENOENT && layer.foldedChild(own, folded(component), best) == Child::Has) {
            tried = own;
            (tried.empty() ? tried : tried += '/') += best;
            cause = layer.stat(tried, folder, size);
        }
        if (last) {
            own = std::move(tried);
            return cause;
        }
        if (cause != 0 || !folder) {
            own = tried + rest.substr(slash);
            return own == rest ? whole : layer.stat(own, folder, size);
        }
        own = std::move(tried);
        at = slash + 1;
    }
}

// Whether spell could give another answer for a layer's cause.
bool respell(const Mounts &mounts, const Layer &layer, int cause) {
    return mounts.fold && layer.lists() && (cause == ENOENT || cause == ENOTDIR);
}

// One that may answer: for an indexed layer, what to ask it (its own
// spelling of the name beneath its mount point) and, where that lies
// beneath one of its files, how long the name's part above is.
struct Candidate {
    Layer *layer = nullptr;
    bool known = false;
    std::string rest;
    size_t fileAt = 0;
};

// The layers that may answer a name, in the search order: every layer the
// index does not hold, and of those it holds the few it names (the
// front-most that has the name, the front-most that has a file above it,
// the front-most mounted at or beneath it). Any other indexed layer would
// answer ENOENT, or ENOTDIR beneath a file that a folder in front hides.
class Candidates {
public:
    explicit Candidates(const Mounts &mounts) : plain_(mounts.plain) {}

    void add(Layer *layer) { add(Candidate{layer, false, std::string(), 0}); }
    void add(Candidate candidate) {
        if (count_ < kInline) {
            inline_[count_++] = std::move(candidate);
        } else {
            more_.push_back(std::move(candidate));
        }
    }

    // fn(layer, candidate: null for a layer the index does not hold) for
    // each in the search order until it returns true.
    template <class Fn>
    void walk(Fn fn) {
        Candidate *events = inline_;
        size_t count = count_;
        if (!more_.empty()) {
            for (size_t i = 0; i < count_; ++i) {
                more_.push_back(std::move(inline_[i]));
            }
            events = more_.data();
            count = more_.size();
        }
        // In order; of two for one layer, the one that knows its answer.
        std::sort(events, events + count, [](const Candidate &a, const Candidate &b) {
            return a.layer->order() != b.layer->order() ? a.layer->order() < b.layer->order() : (a.known && !b.known);
        });
        count = static_cast<size_t>(
            std::unique(events, events + count, [](const Candidate &a, const Candidate &b) { return a.layer == b.layer; }) -
            events);
        size_t e = 0;
        for (size_t p = 0; p < plain_.size() || e < count;) {
            if (e < count && (p == plain_.size() || events[e].layer->order() < plain_[p]->order())) {
                const Candidate &event = events[e++];
                if (fn(*event.layer, event.known ? &event : nullptr)) {
                    return;
                }
            } else if (fn(*plain_[p++], nullptr)) {
                return;
            }
        }
    }

private:
    static constexpr size_t kInline = 4;
    const std::vector<Layer *> &plain_;
    Candidate inline_[kInline];
    size_t count_ = 0;
    std::vector<Candidate> more_;
};

std::vector<size_t> slashesOf(const std::string &name) {
    std::vector<size_t> slashes;
    for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
        slashes.push_back(slash);
    }
    return slashes;
}

// Adds the indexed layers that may answer name.
void gather(const View &view, const std::string &name, Candidates &out) {
    const Mounts &mounts = view.mounts();
    if (name.empty()) {
        if (!mounts.indexed.empty()) {
            out.add(mounts.indexed.front()); // the top is a folder in each
        }
        return;
    }
    const Query query(name, mounts.fold);
    const auto below = mounts.below.find(query.key());
    if (below != mounts.below.end()) {
        out.add(below->second.front());
    }
    if (mounts.indexed.empty()) {
        return;
    }
    const std::vector<size_t> slashes = slashesOf(name);
    view.withIndex([&](const Index &index) {
        const Front hit = index.front(query);
        if (hit.layer != nullptr) {
            out.add(Candidate{hit.layer, true, *hit.key, 0});
        }
        auto fileAbove = [&](const Front &above, size_t slash) {
            if (above.layer != nullptr && above.kind != NameKind::Folder) {
                out.add(Candidate{above.layer, true, *above.key + name.substr(slash), slash});
            }
        };
        // Where every archive that has a name has its folders as folders,
        // and no mount point lies in the way, only the nearest name above
        // that some layer has can be a file.
        const bool every = index.mixed() || !mounts.below.empty();
        size_t nearest = slashes.size(); // prefixes 1 to nearest to ask
        if (hit.layer == nullptr) {
            size_t there = 0, past = slashes.size() + 1; // prefixes 1 to there are names, past and on are not
            Front atThere;
            while (there + 1 < past) {
                const size_t middle = there + (past - there) / 2;
                const Front above = index.front(query, slashes[middle - 1]);
                if (above.layer != nullptr ||
                    (!mounts.below.empty() &&
                     mounts.below.count(query.key().substr(0, query.keyLength(slashes[middle - 1]))) != 0)) {
                    there = middle;
                    atThere = above;
                } else {
                    past = middle;
                }
            }
            nearest = there;
            if (nearest != 0 && !every) {
                fileAbove(atThere, slashes[nearest - 1]);
            }
        }
        if (every) {
            for (size_t i = 0; i < nearest; ++i) {
                fileAbove(index.front(query, slashes[i]), slashes[i]);
            }
        }
    });
}

// What a layer the index does not hold answers for name: locate, stat, and
// where names fold and it has no such name, its own spelling asked again
// (rest: what it was asked for).
int statPlain(const Mounts &mounts, Layer &layer, const std::string &name, Lies &lies, std::string &rest,
              bool &folder, int64_t &size) {
    lies = locate(mounts.fold, layer.point(), name, rest);
    if (lies != Lies::Inside) {
        folder = true;
        size = 0;
        return lies == Lies::Above ? 0 : ENOENT;
    }
    int cause = layer.stat(rest, folder, size);
    if (respell(mounts, layer, cause) && !rest.empty()) {
        std::string own;
        cause = spell(layer, rest, cause, own, folder, size);
        rest = std::move(own);
    }
    return cause;
}

// Whether a layer in front of order has name as a folder.
bool folderInFront(const View &view, const std::string &name, int64_t order) {
    const Mounts &mounts = view.mounts();
    const Query query(name, mounts.fold);
    const auto below = mounts.below.find(query.key());
    if (below != mounts.below.end() && below->second.front()->order() < order) {
        return true;
    }
    if (!mounts.indexed.empty() &&
        view.withIndex([&](const Index &index) { return index.folderBefore(query, order); })) {
        return true;
    }
    for (Layer *layer : mounts.plain) {
        if (layer->order() >= order) {
            break;
        }
        std::string rest;
        bool folder = false;
        int64_t size = 0;
        Lies lies = Lies::Apart;
        if (statPlain(mounts, *layer, name, lies, rest, folder, size) == 0 && folder) {
            return true;
        }
    }
    return false;
}

// Whether a layer's ENOTDIR for name (a file of it above name) is hidden:
// a layer in front has that file's name as a folder, which decides what
// the name is, so names beneath it are looked for further on. An indexed
// layer's candidate says where its file is.
bool hiddenFile(const View &view, Layer &layer, const Candidate *known, const std::string &name) {
    const int before = errno;
    bool folder = true;
    size_t length = 0;
    if (known != nullptr) {
        length = known->fileAt;
        folder = length == 0;
    } else {
        // (The components of a mount point are folders of its layer.)
        length = zelpairs::nearestAbove(
            name,
            [&](const std::string &above, bool &isFolder) {
                std::string rest;
                int64_t size = 0;
                Lies lies = Lies::Apart;
                isFolder = true;
                const int cause = statPlain(view.mounts(), layer, above, lies, rest, isFolder, size);
                if (lies != Lies::Inside) {
                    return lies == Lies::Above;
                }
                // A file it refuses (one that never opens) is a file too.
                if (cause != 0 && cause != ENOENT && cause != ENOTDIR) {
                    isFolder = false;
                    return true;
                }
                return cause == 0;
            },
            folder);
    }
    const bool hidden = length != 0 && !folder && folderInFront(view, name.substr(0, length), layer.order());
    errno = before;
    return hidden;
}

// What a candidate answers for name: as statPlain, or an indexed layer
// asked for its own spelling.
int answer(const View &view, Layer &layer, const Candidate *known, const std::string &name, Lies &lies,
           std::string &rest, bool &folder, int64_t &size) {
    if (known == nullptr) {
        return statPlain(view.mounts(), layer, name, lies, rest, folder, size);
    }
    lies = Lies::Inside;
    rest = known->rest;
    return layer.stat(rest, folder, size);
}

} // namespace

int find(const View &view, const std::string &name, Layer *&found, bool &folder, int64_t &size) {
    Candidates candidates(view.mounts());
    gather(view, name, candidates);
    int result = ENOENT;
    candidates.walk([&](Layer &layer, const Candidate *known) {
        std::string rest;
        Lies lies = Lies::Apart;
        const int cause = answer(view, layer, known, name, lies, rest, folder, size);
        if (lies == Lies::Apart || cause == ENOENT || (cause == ENOTDIR && hiddenFile(view, layer, known, name))) {
            return false;
        }
        if (cause == 0) {
            found = &layer;
        }
        result = cause;
        return true;
    });
    return result;
}

zelStub *openToRead(const View &view, const std::string &name, int32_t mode, std::shared_ptr<Layer> &layer,
                    int &cause) {
    Candidates candidates(view.mounts());
    gather(view, name, candidates);
    zelStub *inner = nullptr;
    cause = ENOENT;
    candidates.walk([&](Layer &candidate, const Candidate *known) {
        std::string rest;
        Lies lies = Lies::Inside;
        if (known != nullptr) {
            rest = known->rest;
        } else {
            lies = locate(view.mounts().fold, candidate.point(), name, rest);
        }
        if (lies == Lies::Apart) {
            return false;
        }
        if (lies == Lies::Above) {
            cause = EISDIR;
            return true;
        }
        inner = candidate.open(rest, mode, cause);
        if (inner == nullptr && known == nullptr && respell(view.mounts(), candidate, cause) && !rest.empty()) {
            std::string own;
            bool folder = false;
            int64_t size = 0;
            const int spelt = spell(candidate, rest, cause, own, folder, size);
            if (spelt == 0 && own != rest) {
                inner = candidate.open(own, mode, cause);
            } else if (spelt != 0) {
                cause = spelt; // its own spelling's answer: ENOTDIR beneath its file, say
            }
        }
        if (inner != nullptr) {
            try {
                layer = candidate.shared_from_this();
            } catch (...) {
                candidate.close(inner);
                throw;
            }
            return true;
        }
        if (cause == ENOTDIR && hiddenFile(view, candidate, known, name)) {
            cause = ENOENT;
        }
        return cause != ENOENT;
    });
    return inner;
}

int mayWrite(const View &view, const std::string &name, Layer &write, bool folderOk) {
    const int before = errno; // the layers' answers are not the caller's failure
    Candidates candidates(view.mounts());
    gather(view, name, candidates);
    // The write layer is asked only where another layer answers: a layer
    // in front that has the name, or one behind that has it or refuses it
    // (the write layer's own copy, if any, decides then). Where none does,
    // the write goes on and the write layer answers it itself, with no
    // call made before (so a save makes the calls of the write alone).
    bool past = false; // the write layer is behind
    bool readHas = false, readFolder = true;
    int result = 0, behind = 0; // a refusal in front; the first answer behind the write layer
    candidates.walk([&](Layer &candidate, const Candidate *known) {
        if (&candidate == &write) {
            past = true;
            return readHas; // a read layer in front has it: the write layer's copy decides
        }
        std::string rest;
        Lies lies = Lies::Apart;
        bool folder = true;
        int64_t size = 0;
        int cause = answer(view, candidate, known, name, lies, rest, folder, size);
        if (lies == Lies::Apart) {
            return false;
        }
        if (cause == ENOTDIR && hiddenFile(view, candidate, known, name)) {
            cause = ENOENT;
        }
        if (cause == ENOENT) {
            return false;
        }
        if (cause != 0) {
            (past ? behind : result) = cause;
            return true;
        }
        if (past) {
            behind = EROFS;
        }
        readHas = true;
        readFolder = folder;
        return past;
    });
    // (The walk's lambda sets result and behind: cppcheck does not see it.)
    // cppcheck-suppress knownConditionTrueFalse
    if (result == 0 && (readHas || behind != 0)) {
        std::string rest;
        Lies lies = Lies::Apart;
        bool folder = true;
        int64_t size = 0;
        int own = statPlain(view.mounts(), write, name, lies, rest, folder, size);
        if (own == ENOTDIR && hiddenFile(view, write, nullptr, name)) {
            own = ENOENT;
        }
        if (own != ENOENT) {
            result = own; // its copy (0), or its own refusal
        } else if (behind != 0 && behind != EROFS) { // cppcheck-suppress knownConditionTrueFalse
            result = behind;
        } else {
            result = readFolder && folderOk ? 0 : EROFS;
        }
    }
    errno = before;
    return result;
}

std::string ownSpelling(const View &view, Layer &layer, const std::string &rest) {
    if (!view.mounts().fold || !layer.lists() || rest.empty()) {
        return rest;
    }
    bool folder = false;
    int64_t size = 0;
    const int cause = layer.stat(rest, folder, size);
    if (cause != ENOENT && cause != ENOTDIR) {
        return rest;
    }
    std::string own;
    spell(layer, rest, cause, own, folder, size);
    return own;
}

namespace {

// Whether a layer's listed name is one the name rule takes as the last
// component of folder: only those are listed, as only those open.
bool listable(const std::string &folder, const std::string &name) {
    return !name.empty() && name.find('/') == std::string::npos &&
           folder.size() + 1 + name.size() <= SEARCHFS_NAME_MAX && confineNameCause(name.c_str()) == 0;
}

// What a folder's listing asks, in the search order: every layer for the
// top; else the layers the index does not hold, those it holds that have
// the name or may answer it, and every layer mounted at or beneath it.
std::vector<Candidate> listers(const View &view, const std::string &name) {
    const Mounts &mounts = view.mounts();
    std::vector<Candidate> out;
    if (name.empty()) {
        out.resize(mounts.layers.size());
        std::transform(mounts.layers.begin(), mounts.layers.end(), out.begin(),
                       [](const std::shared_ptr<Layer> &layer) { return Candidate{layer.get(), false, {}, 0}; });
        return out;
    }
    Candidates candidates(mounts);
    gather(view, name, candidates);
    candidates.walk([&out](Layer &layer, const Candidate *known) {
        out.push_back(known != nullptr ? *known : Candidate{&layer, false, {}, 0});
        return false;
    });
    const Query query(name, mounts.fold);
    const auto below = mounts.below.find(query.key());
    if (below != mounts.below.end()) {
        std::transform(below->second.begin(), below->second.end(), std::back_inserter(out),
                       [](Layer *layer) { return Candidate{layer, false, {}, 0}; });
    }
    if (!mounts.indexed.empty()) {
        std::vector<Front> having;
        view.withIndex([&](const Index &index) { index.each(query, having); });
        std::transform(having.begin(), having.end(), std::back_inserter(out),
                       [](const Front &front) { return Candidate{front.layer, true, *front.key, 0}; });
    }
    std::sort(out.begin(), out.end(), [](const Candidate &a, const Candidate &b) {
        return a.layer->order() != b.layer->order() ? a.layer->order() < b.layer->order() : (a.known && !b.known);
    });
    out.erase(std::unique(out.begin(), out.end(),
                          [](const Candidate &a, const Candidate &b) { return a.layer == b.layer; }),
              out.end());
    return out;
}

} // namespace

int list(const View &view, const std::string &name, searchfsListFn fn, void *context) {
    const Mounts &mounts = view.mounts();
    const std::vector<Candidate> all = listers(view, name);
    std::vector<Listed> listed;
    std::vector<Layer *> unlisted; // layers in front that cannot say what they have
    bool found = false;
    for (const Candidate &candidate : all) {
        Layer *layer = candidate.layer;
        const Candidate *known = candidate.known ? &candidate : nullptr;
        std::string rest = candidate.rest;
        const Lies lies = known != nullptr ? Lies::Inside : locate(mounts.fold, layer->point(), name, rest);
        if (known == nullptr && lies == Lies::Inside) {
            rest = ownSpelling(view, *layer, rest);
        }
        const size_t before = listed.size();
        if (lies == Lies::Above) {
            listed.push_back({rest, true, 0, layer->id()});
            found = true;
        } else if (lies == Lies::Inside) {
            const int cause = layer->list(rest, listed);
            if (cause == ENOMEM) {
                throw std::bad_alloc();
            }
            if (cause == ENOTSUP) {
                unlisted.push_back(layer);
                found = found || rest.empty(); // its top is there, listed or not
            } else if (cause == 0) {
                found = true;
            } else if (cause != ENOENT && !found && !(cause == ENOTDIR && hiddenFile(view, *layer, known, name))) {
                // The first layer that has the name decides: a file
                // (ENOTDIR) or a name it refuses is not listed from
                // the layers behind it, as it would not open there.
                errno = cause;
                return -1;
            }
        }
        for (size_t i = before; i < listed.size(); ++i) {
            listed[i].order = layer->order();
        }
    }
    if (!found && !name.empty()) { // the top is there, whatever is mounted
        errno = ENOENT;
        return -1;
    }
    // Only names the rule takes, as only those open.
    listed.erase(std::remove_if(listed.begin(), listed.end(),
                                [&name](const Listed &entry) { return !listable(name, entry.name); }),
                 listed.end());
    // Each once (folded, where names fold): the first layer's copy, of its
    // names that fold alike the first in byte order. A layer whose system
    // folds its names (a folder on Windows) answers every name that folds
    // like one it lists, so those behind it are not listed either.
    std::vector<bool> systemFolds(listed.size(), false);
    bool anyFolds = mounts.fold;
    for (const Candidate &candidate : all) {
        if (candidate.layer->systemFolds()) {
            anyFolds = true;
            for (size_t i = 0; i < listed.size(); ++i) {
                systemFolds[i] = systemFolds[i] || listed[i].order == candidate.layer->order();
            }
        }
    }
    std::vector<std::pair<std::string, size_t>> keys(listed.size());
    for (size_t i = 0; i < listed.size(); ++i) {
        keys[i] = {anyFolds ? folded(listed[i].name) : listed[i].name, i};
    }
    std::sort(keys.begin(), keys.end(), [&listed](const auto &a, const auto &b) {
        if (a.first != b.first) {
            return a.first < b.first;
        }
        const Listed &x = listed[a.second], &y = listed[b.second];
        return x.order != y.order ? x.order < y.order : x.name < y.name;
    });
    std::vector<Listed> once;
    once.reserve(keys.size());
    for (size_t i = 0; i < keys.size();) {
        size_t end = i + 1;
        while (end < keys.size() && keys[end].first == keys[i].first) {
            ++end;
        }
        // The group's first decides; without folding, names spelt apart
        // stay apart, unless a layer in front folds them.
        bool shadowed = false;
        for (size_t j = i; j < end; ++j) {
            Listed &entry = listed[keys[j].second];
            const bool spelt = std::any_of(once.end() - static_cast<std::ptrdiff_t>(std::min(once.size(), j - i)),
                                           once.end(), [&entry](const Listed &kept) { return kept.name == entry.name; });
            if (j == i || (!mounts.fold && !shadowed && !spelt)) {
                shadowed = shadowed || systemFolds[keys[j].second];
                once.push_back(std::move(entry));
            }
        }
        i = end;
    }
    std::sort(once.begin(), once.end(), [](const Listed &a, const Listed &b) { return a.name < b.name; });
    const std::string prefix = name.empty() ? std::string() : name + "/";
    for (Listed &entry : once) {
        // A host pair in front may have the name: asked, as an open asks it.
        for (Layer *layer : unlisted) {
            if (layer->order() >= entry.order || entry.blocked) {
                break;
            }
            std::string rest;
            locate(mounts.fold, layer->point(), prefix + entry.name, rest);
            bool isFolder = false;
            int64_t size = 0;
            const int cause = layer->stat(rest, isFolder, size);
            if (cause != ENOENT) {
                entry = {entry.name, isFolder, size, layer->id(), layer->order(), cause != 0};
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
}

} // namespace searchfs
