#include "search.h"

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

namespace {

// The layers that may answer a name, in the search order: every layer the
// index does not hold, and of those it holds the few it names (the
// front-most that has the name, the front-most that has a file above it,
// the front-most mounted at or beneath it). Any other indexed layer would
// answer ENOENT, or ENOTDIR beneath a file that a folder in front hides.
class Candidates {
public:
    explicit Candidates(const Mounts &mounts) : plain_(mounts.plain) {}

    void add(Layer *layer) {
        if (count_ < kInline) {
            inline_[count_++] = layer;
        } else {
            more_.push_back(layer);
        }
    }

    // fn(layer) for each in the search order until it returns true.
    template <class Fn>
    void walk(Fn fn) {
        Layer **events = inline_;
        size_t count = count_;
        if (!more_.empty()) {
            more_.insert(more_.begin(), inline_, inline_ + count_);
            events = more_.data();
            count = more_.size();
        }
        std::sort(events, events + count, [](const Layer *a, const Layer *b) { return a->order() < b->order(); });
        count = static_cast<size_t>(std::unique(events, events + count) - events);
        size_t e = 0;
        for (size_t p = 0; p < plain_.size() || e < count;) {
            Layer *next = nullptr;
            if (e < count && (p == plain_.size() || events[e]->order() < plain_[p]->order())) {
                next = events[e++];
            } else {
                next = plain_[p++];
            }
            if (fn(*next)) {
                return;
            }
        }
    }

private:
    static constexpr size_t kInline = 8;
    const std::vector<Layer *> &plain_;
    Layer *inline_[kInline] = {};
    size_t count_ = 0;
    std::vector<Layer *> more_;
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
    const auto below = mounts.below.find(name);
    if (below != mounts.below.end()) {
        out.add(below->second.front());
    }
    if (mounts.indexed.empty()) {
        return;
    }
    const std::vector<size_t> slashes = slashesOf(name);
    view.withIndex([&](const Index &index) {
        const Front hit = index.front(name);
        if (hit.layer != nullptr) {
            out.add(hit.layer);
        }
        auto fileAbove = [&](const Front &above) {
            if (above.layer != nullptr && above.kind != NameKind::Folder) {
                out.add(above.layer);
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
                const Front above = index.front(name, slashes[middle - 1]);
                if (above.layer != nullptr ||
                    (!mounts.below.empty() && mounts.below.count(name.substr(0, slashes[middle - 1])) != 0)) {
                    there = middle;
                    atThere = above;
                } else {
                    past = middle;
                }
            }
            nearest = there;
            if (nearest != 0 && !every) {
                fileAbove(atThere);
            }
        }
        if (every) {
            for (size_t i = 0; i < nearest; ++i) {
                fileAbove(index.front(name, slashes[i]));
            }
        }
    });
}

// Whether a layer in front of order has name as a folder.
bool folderInFront(const View &view, const std::string &name, int64_t order) {
    const Mounts &mounts = view.mounts();
    const auto below = mounts.below.find(name);
    if (below != mounts.below.end() && below->second.front()->order() < order) {
        return true;
    }
    if (!mounts.indexed.empty() &&
        view.withIndex([&](const Index &index) { return index.folderBefore(name, order); })) {
        return true;
    }
    for (Layer *layer : mounts.plain) {
        if (layer->order() >= order) {
            break;
        }
        std::string rest;
        bool folder = false;
        int64_t size = 0;
        const Lies lies = liesAt(layer->point(), name, rest);
        if (lies == Lies::Above || (lies == Lies::Inside && layer->stat(rest, folder, size) == 0 && folder)) {
            return true;
        }
    }
    return false;
}

// Whether layer's ENOTDIR for name (a file of it above name) is hidden: a
// layer in front has that file's name as a folder, which decides what the
// name is, so names beneath it are looked for further on.
bool hiddenFile(const View &view, Layer &layer, const std::string &name) {
    const int before = errno;
    bool folder = true;
    // (The components of a mount point are folders of its layer.)
    const size_t length = zelpairs::nearestAbove(
        name,
        [&layer](const std::string &above, bool &isFolder) {
            std::string rest;
            int64_t size = 0;
            const Lies lies = liesAt(layer.point(), above, rest);
            isFolder = true;
            if (lies != Lies::Inside) {
                return lies == Lies::Above;
            }
            // A file it refuses (one that never opens) is a file too.
            const int cause = layer.stat(rest, isFolder, size);
            if (cause != 0 && cause != ENOENT && cause != ENOTDIR) {
                isFolder = false;
                return true;
            }
            return cause == 0;
        },
        folder);
    const bool hidden = length != 0 && !folder && folderInFront(view, name.substr(0, length), layer.order());
    errno = before;
    return hidden;
}

} // namespace

int find(const View &view, const std::string &name, Layer *&found, bool &folder, int64_t &size) {
    Candidates candidates(view.mounts());
    gather(view, name, candidates);
    int answer = ENOENT;
    candidates.walk([&](Layer &layer) {
        std::string rest;
        const Lies lies = liesAt(layer.point(), name, rest);
        if (lies == Lies::Apart) {
            return false;
        }
        if (lies == Lies::Above) {
            found = &layer;
            folder = true;
            size = 0;
            answer = 0;
            return true;
        }
        const int cause = layer.stat(rest, folder, size);
        if (cause == ENOENT || (cause == ENOTDIR && hiddenFile(view, layer, name))) {
            return false;
        }
        if (cause == 0) {
            found = &layer;
        }
        answer = cause;
        return true;
    });
    return answer;
}

zelStub *openToRead(const View &view, const std::string &name, int32_t mode, std::shared_ptr<Layer> &layer,
                    int &cause) {
    Candidates candidates(view.mounts());
    gather(view, name, candidates);
    zelStub *inner = nullptr;
    cause = ENOENT;
    candidates.walk([&](Layer &candidate) {
        std::string rest;
        const Lies lies = liesAt(candidate.point(), name, rest);
        if (lies == Lies::Apart) {
            return false;
        }
        if (lies == Lies::Above) {
            cause = EISDIR;
            return true;
        }
        inner = candidate.open(rest, mode, cause);
        if (inner != nullptr) {
            try {
                layer = candidate.shared_from_this();
            } catch (...) {
                candidate.close(inner);
                throw;
            }
            return true;
        }
        if (cause == ENOTDIR && hiddenFile(view, candidate, name)) {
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
    bool past = false;   // the write layer is behind
    bool readHas = false, readFolder = true;
    int answer = 0, behind = 0; // a refusal in front; the first answer behind the write layer
    candidates.walk([&](Layer &candidate) {
        if (&candidate == &write) {
            past = true;
            return readHas; // a read layer in front has it: the write layer's copy decides
        }
        std::string rest;
        const Lies lies = liesAt(candidate.point(), name, rest);
        if (lies == Lies::Apart) {
            return false;
        }
        bool folder = true;
        int64_t size = 0;
        int cause = lies == Lies::Above ? 0 : candidate.stat(rest, folder, size);
        if (cause == ENOTDIR && hiddenFile(view, candidate, name)) {
            cause = ENOENT;
        }
        if (cause == ENOENT) {
            return false;
        }
        if (cause != 0) {
            (past ? behind : answer) = cause;
            return true;
        }
        if (past) {
            behind = EROFS;
        }
        readHas = true;
        readFolder = folder;
        return past;
    });
    // (The walk's lambda sets answer and behind: cppcheck does not see it.)
    // cppcheck-suppress knownConditionTrueFalse
    if (answer == 0 && (readHas || behind != 0)) {
        std::string rest;
        bool folder = true;
        int64_t size = 0;
        liesAt(write.point(), name, rest);
        int own = write.stat(rest, folder, size);
        if (own == ENOTDIR && hiddenFile(view, write, name)) {
            own = ENOENT;
        }
        if (own != ENOENT) {
            answer = own; // its copy (0), or its own refusal
        } else if (behind != 0 && behind != EROFS) { // cppcheck-suppress knownConditionTrueFalse
            answer = behind;
        } else {
            answer = readFolder && folderOk ? 0 : EROFS;
        }
    }
    errno = before;
    return answer;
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
std::vector<Layer *> listers(const View &view, const std::string &name) {
    const Mounts &mounts = view.mounts();
    std::vector<Layer *> out;
    if (name.empty()) {
        out.resize(mounts.layers.size());
        std::transform(mounts.layers.begin(), mounts.layers.end(), out.begin(),
                       [](const std::shared_ptr<Layer> &layer) { return layer.get(); });
        return out;
    }
    Candidates candidates(mounts);
    gather(view, name, candidates);
    candidates.walk([&out](Layer &layer) {
        out.push_back(&layer);
        return false;
    });
    const auto below = mounts.below.find(name);
    if (below != mounts.below.end()) {
        out.insert(out.end(), below->second.begin(), below->second.end());
    }
    if (!mounts.indexed.empty()) {
        std::vector<Front> having;
        view.withIndex([&](const Index &index) { index.each(name, having); });
        std::transform(having.begin(), having.end(), std::back_inserter(out),
                       [](const Front &front) { return front.layer; });
    }
    std::sort(out.begin(), out.end(), [](const Layer *a, const Layer *b) { return a->order() < b->order(); });
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

} // namespace

int list(const View &view, const std::string &name, searchfsListFn fn, void *context) {
    const std::vector<Layer *> all = listers(view, name);
    std::vector<Listed> listed;
    std::vector<Layer *> unlisted; // layers in front that cannot say what they have
    bool found = false;
    for (Layer *layer : all) {
        std::string rest;
        const Lies lies = liesAt(layer->point(), name, rest);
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
            } else if (cause != ENOENT && !found && !(cause == ENOTDIR && hiddenFile(view, *layer, name))) {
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
    // In byte order, each once: the copy of the first layer that has it.
    std::sort(listed.begin(), listed.end(), [](const Listed &a, const Listed &b) {
        return a.name != b.name ? a.name < b.name : a.order < b.order;
    });
    listed.erase(std::unique(listed.begin(), listed.end(),
                             [](const Listed &a, const Listed &b) { return a.name == b.name; }),
                 listed.end());
    const std::string prefix = name.empty() ? std::string() : name + "/";
    for (Listed &entry : listed) {
        // A host pair in front may have the name: asked, as an open asks it.
        for (Layer *layer : unlisted) {
            if (layer->order() >= entry.order || entry.blocked) {
                break;
            }
            std::string rest;
            liesAt(layer->point(), prefix + entry.name, rest);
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
