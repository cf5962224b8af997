// The search path over many archives: what the index answers is what each
// layer, asked in the search order, would answer; and it stays so while
// archives come and go under readers.
#include <gtest/gtest.h>
#include <zelIOStub.h>
#include <zelIOStub/memfs.h>
#include <zelIOStub/searchfs.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/zipwriter.h"

namespace {

// A layer as the test knows it: its names ("" its top), each a file of a
// size, a folder, or a file that never opens (an encrypted entry).
struct Model {
    enum Kind { File, Folder, Refused };
    struct What {
        Kind kind;
        int64_t size;
    };
    std::string point;
    int32_t id = 0;
    bool archive = true;
    std::map<std::string, What> names;

    void addFile(const std::string &name, int64_t size, Kind kind) {
        names[name] = {kind, size};
        for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
            names[name.substr(0, slash)] = {Folder, 0};
        }
    }
};

enum class Lies { Inside, Above, Apart };
Lies liesAt(const std::string &point, const std::string &name, std::string &rest) {
    if (point.empty() || name == point) {
        rest = point.empty() ? name : "";
        return Lies::Inside;
    }
    if (name.compare(0, point.size() + 1, point + "/") == 0) {
        rest = name.substr(point.size() + 1);
        return Lies::Inside;
    }
    if (name.empty() || point.compare(0, name.size() + 1, name + "/") == 0) {
        return Lies::Above;
    }
    return Lies::Apart;
}

// What one layer answers for name: 0 with what it is, ENOENT, ENOTDIR
// (beneath one of its files: *file set to that file's whole name), or
// ENOTSUP (a file that never opens).
int answerOf(const Model &layer, const std::string &name, Model::What &what, std::string *file) {
    std::string rest;
    switch (liesAt(layer.point, name, rest)) {
    case Lies::Apart:
        return ENOENT;
    case Lies::Above:
        what = {Model::Folder, 0};
        return 0;
    case Lies::Inside:
        break;
    }
    if (rest.empty()) {
        what = {Model::Folder, 0};
        return 0;
    }
    const auto found = layer.names.find(rest);
    if (found != layer.names.end()) {
        what = found->second;
        return what.kind == Model::Refused ? ENOTSUP : 0;
    }
    for (size_t slash = rest.rfind('/'); slash != std::string::npos && slash != 0; slash = rest.rfind('/', slash - 1)) {
        const auto above = layer.names.find(rest.substr(0, slash));
        if (above != layer.names.end()) {
            if (above->second.kind == Model::Folder) {
                return ENOENT;
            }
            if (file != nullptr) {
                *file = name.substr(0, name.size() - rest.size() + slash);
            }
            return ENOTDIR;
        }
    }
    return ENOENT;
}

// The search order's answer, asked of every layer in turn: the first that
// answers decides, but a file that a layer in front has as a folder hides
// nothing beneath it.
int expected(const std::vector<Model> &layers, const std::string &name, Model::What &what, int32_t &layer) {
    for (size_t rank = 0; rank < layers.size(); ++rank) {
        std::string file;
        const int cause = answerOf(layers[rank], name, what, &file);
        if (cause == ENOENT) {
            continue;
        }
        if (cause == ENOTDIR) {
            bool hidden = false;
            for (size_t front = 0; front < rank && !hidden; ++front) {
                Model::What above{};
                hidden = answerOf(layers[front], file, above, nullptr) == 0 && above.kind == Model::Folder;
            }
            if (hidden) {
                continue;
            }
        }
        layer = cause == 0 ? layers[rank].id : 0;
        return cause;
    }
    layer = 0;
    if (name.empty()) {
        what = {Model::Folder, 0};
        return 0;
    }
    return ENOENT;
}

std::string describe(int rc, int32_t isFolder, int64_t size, int32_t layer) {
    if (rc != 0) {
        return "errno " + std::to_string(rc);
    }
    return (isFolder != 0 ? "folder" : "file of " + std::to_string(size)) + " from layer " + std::to_string(layer);
}

// Every name of up to four components over a small alphabet, so that
// archives share names, folders and files at each level.
std::vector<std::string> universe() {
    std::vector<std::string> out{""};
    std::vector<std::string> level{""};
    for (int depth = 0; depth < 4; ++depth) {
        std::vector<std::string> next;
        for (const std::string &above : level) {
            for (const char *component : {"a", "b", "c"}) {
                next.push_back(above.empty() ? component : above + "/" + component);
            }
        }
        out.insert(out.end(), next.begin(), next.end());
        level.swap(next);
    }
    return out;
}

class SearchIndex : public ::testing::Test {
protected:
    void SetUp() override {
        searchfsUnmountAll();
        memfsClear();
    }
    void TearDown() override {
        searchfsUnmountAll();
        memfsClear();
    }
};

// Each archive gets files at random (no file of one above another of the
// same archive), some never opening, at a random mount point, in front or
// behind; a memory layer stands among them; then a third are unmounted.
// Every name of the universe then stats, opens and lists as the layers
// asked one by one say, each disagreement named.
TEST_F(SearchIndex, ManyArchivesAnswerAsEachLayerAskedInOrder) {
    const std::vector<std::string> names = universe();
    const char *points[] = {"", "", "", "a", "a/b", "b", "c/a"};
    for (const unsigned seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        searchfsUnmountAll();
        memfsClear();
        std::mt19937 random(seed);
        std::vector<Model> order; // front first
        for (int n = 0; n < 60; ++n) {
            Model model;
            // Half the runs mount everything at the top, half anywhere.
            model.point = seed % 2 == 0 ? "" : points[random() % (sizeof points / sizeof *points)];
            std::vector<ziptest::Item> items;
            for (int f = 0; f < 6; ++f) {
                const std::string &name = names[1 + random() % (names.size() - 1)];
                bool clash = false;
                for (const auto &held : model.names) {
                    clash = clash || held.first == name || name.compare(0, held.first.size() + 1, held.first + "/") == 0 ||
                            held.first.compare(0, name.size() + 1, name + "/") == 0;
                }
                if (clash) {
                    continue;
                }
                ziptest::Item item;
                item.name = name;
                item.bytes = std::string(1 + random() % 50, 'x');
                const bool refused = random() % 10 == 0;
                item.flags = refused ? 1 : 0; // encrypted: never opens
                model.addFile(name, static_cast<int64_t>(item.bytes.size()), refused ? Model::Refused : Model::File);
                items.push_back(item);
            }
            const bool atFront = random() % 2 == 0;
            const std::string archive = "archive" + std::to_string(n) + ".zip";
            const std::string bytes = ziptest::build(items);
            ASSERT_EQ(memfsPut(archive.c_str(), bytes.data(), static_cast<int32_t>(bytes.size())), 0);
            model.id = searchfsMountArchive(archive.c_str(), memfsStubCreate, memfsStubDelete, model.point.c_str(),
                                            atFront ? 1 : 0);
            ASSERT_GT(model.id, 0);
            order.insert(atFront ? order.begin() : order.end(), model);
            if (n == 30) { // a layer that changes, among them: the in-memory files
                Model memory;
                memory.point = seed % 2 == 0 ? "" : "b";
                memory.archive = false;
                for (const char *name : {"a/a", "c", "b/c/a"}) {
                    ASSERT_EQ(memfsPut(name, "memory", 6), 0);
                    memory.addFile(name, 6, Model::File);
                }
                memory.id = searchfsMountMemory(memory.point.c_str(), 0);
                ASSERT_GT(memory.id, 0);
                order.push_back(memory);
            }
        }
        for (size_t i = 0; i < order.size();) { // unmount a third, from anywhere in the order
            if (order[i].archive && random() % 3 == 0) {
                ASSERT_EQ(searchfsUnmount(order[i].id), 0);
                order.erase(order.begin() + static_cast<std::ptrdiff_t>(i));
            } else {
                ++i;
            }
        }
        std::vector<std::string> wrong;
        std::map<std::string, std::set<std::string>> present; // each folder's names that stat
        for (const std::string &name : names) {
            Model::What what{};
            int32_t layer = 0;
            const int cause = expected(order, name, what, layer);
            const std::string want =
                describe(cause, what.kind == Model::Folder ? 1 : 0, what.kind == Model::Folder ? 0 : what.size, layer);
            int32_t isFolder = -1, gotLayer = -1;
            int64_t size = -1;
            errno = 0;
            const int rc = searchfsStat(name.c_str(), &isFolder, &size, &gotLayer);
            const std::string got = describe(rc == 0 ? 0 : errno, isFolder, size, gotLayer);
            if (got != want) {
                wrong.push_back("stat " + name + ": " + got + ", wanted " + want);
            }
            if (name.empty()) {
                continue;
            }
            errno = 0;
            zelStub *stub = searchfsStubCreate(name.c_str(), 0);
            const int opened = stub != nullptr ? 0 : errno;
            searchfsStubDelete(stub);
            const int wantOpen = cause != 0 ? cause : (what.kind == Model::Folder ? EISDIR : 0);
            if (opened != wantOpen) {
                wrong.push_back("open " + name + ": errno " + std::to_string(opened) + ", wanted " +
                                std::to_string(wantOpen));
            }
            if (cause == 0) {
                const size_t slash = name.rfind('/');
                present[slash == std::string::npos ? "" : name.substr(0, slash)].insert(
                    name.substr(slash == std::string::npos ? 0 : slash + 1));
            }
        }
        // Each folder lists exactly its names that stat (of the alphabet:
        // the universe stops at four levels, so the fifth is not asked).
        for (const std::string &folder : names) {
            if (std::count(folder.begin(), folder.end(), '/') >= 3) {
                continue;
            }
            int32_t isFolder = 0;
            if (searchfsStat(folder.c_str(), &isFolder, nullptr, nullptr) != 0 || isFolder == 0) {
                continue;
            }
            std::set<std::string> listed;
            searchfsList(
                folder.c_str(),
                [](void *context, const char *name, int32_t, int64_t, int32_t) -> int {
                    if (std::string("abc").find(name) != std::string::npos && name[0] != '\0' && name[1] == '\0') {
                        static_cast<std::set<std::string> *>(context)->insert(name); // not the archives' own files
                    }
                    return 0;
                },
                &listed);
            if (listed != present[folder]) {
                wrong.push_back("list " + folder + ": " + std::to_string(listed.size()) + " names, wanted " +
                                std::to_string(present[folder].size()));
            }
        }
        EXPECT_EQ(wrong, std::vector<std::string>());
    }
}

// Readers that stat the same names while archives are mounted in front,
// behind and unmounted: each answer is one a whole set of mounts gives,
// never a layer already gone or a name half taken out.
TEST_F(SearchIndex, ReadersSeeWholeMountsWhileArchivesComeAndGo) {
    auto put = [](const std::string &archive, const std::vector<std::pair<std::string, std::string>> &files) {
        std::vector<ziptest::Item> items;
        for (const auto &file : files) {
            ziptest::Item item;
            item.name = file.first;
            item.bytes = file.second;
            items.push_back(item);
        }
        const std::string bytes = ziptest::build(items);
        return memfsPut(archive.c_str(), bytes.data(), static_cast<int32_t>(bytes.size())) == 0;
    };
    ASSERT_TRUE(put("base.zip", {{"data/shared", "base"}, {"data/base-only", "b"}}));
    ASSERT_TRUE(put("front.zip", {{"data/shared", "front!"}, {"data/front-only", "f"}}));
    ASSERT_TRUE(put("back.zip", {{"data/shared", "back!!!"}, {"data/shared-dir/x", "x"}}));
    for (int i = 0; i < 50; ++i) { // many archives, so the index has rings to walk
        ASSERT_TRUE(put("filler" + std::to_string(i) + ".zip", {{"data/filler" + std::to_string(i), "y"}}));
        ASSERT_GT(searchfsMountArchive(("filler" + std::to_string(i) + ".zip").c_str(), memfsStubCreate,
                                       memfsStubDelete, "", 0),
                  0);
    }
    ASSERT_GT(searchfsMountArchive("base.zip", memfsStubCreate, memfsStubDelete, "", 1), 0);
    std::atomic<bool> done{false};
    std::atomic<int> ready{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 6; ++t) {
        readers.emplace_back([&] {
            ++ready;
            while (ready < 7) {
                std::this_thread::yield();
            }
            while (!done) {
                int64_t size = -1;
                int32_t isFolder = -1;
                // The front archive's copy (6), or the base's (4) without it;
                // the back one's (7) never, as the base is in front of it.
                if (searchfsStat("data/shared", &isFolder, &size, nullptr) != 0 || isFolder != 0 ||
                    (size != 6 && size != 4)) {
                    ++wrong;
                }
                errno = 0;
                const int front = searchfsStat("data/front-only", nullptr, nullptr, nullptr);
                if (front != 0 && errno != ENOENT) {
                    ++wrong;
                }
                if (searchfsStat("data/base-only", nullptr, nullptr, nullptr) != 0 ||
                    searchfsStat("data/filler49", nullptr, nullptr, nullptr) != 0) {
                    ++wrong;
                }
            }
        });
    }
    ++ready;
    while (ready < 7) {
        std::this_thread::yield();
    }
    for (int round = 0; round < 200; ++round) {
        const int32_t front = searchfsMountArchive("front.zip", memfsStubCreate, memfsStubDelete, "", 1);
        const int32_t back = searchfsMountArchive("back.zip", memfsStubCreate, memfsStubDelete, "", 0);
        if (front <= 0 || back <= 0 || searchfsUnmount(front) != 0 || searchfsUnmount(back) != 0) {
            ++wrong;
        }
    }
    done = true;
    for (std::thread &reader : readers) {
        reader.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    // What the unmounts took out is gone from the index too.
    errno = 0;
    EXPECT_NE(searchfsStat("data/front-only", nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_NE(searchfsStat("data/shared-dir", nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(errno, ENOENT);
}

// An archive read through a pair that counts its stubs: its last one is
// deleted when the archive closes.
std::atomic<int> archiveStubs{0};
zelStub *ZEL_CALL countingCreate(const char *path, int32_t mode) {
    zelStub *stub = memfsStubCreate(path, mode);
    if (stub != nullptr) {
        ++archiveStubs;
    }
    return stub;
}
void ZEL_CALL countingDelete(zelStub *stub) {
    if (stub != nullptr) {
        --archiveStubs;
    }
    memfsStubDelete(stub);
    errno = EBADF; // host code may leave errno changed
}

// A host pair whose create waits until it is let go.
std::atomic<bool> inCreate{false}, letGo{false};
zelStub *ZEL_CALL waitingCreate(const char *, int32_t) {
    inCreate = true;
    while (!letGo) {
        std::this_thread::yield();
    }
    errno = ENOENT;
    return nullptr;
}
void ZEL_CALL noDelete(zelStub *) {}

// An unmounted archive closes at once where no call runs, and otherwise
// once the calls that began before the unmount have ended (they may still
// be reading what was mounted), as the header says; an unmount waits for
// none of them.
TEST_F(SearchIndex, AnUnmountedArchiveClosesOnceNoCallBegunBeforeRuns) {
    ziptest::Item item;
    item.name = "data/x";
    item.bytes = "x";
    const std::string bytes = ziptest::build({item});
    ASSERT_EQ(memfsPut("a.zip", bytes.data(), static_cast<int32_t>(bytes.size())), 0);

    int32_t archive = searchfsMountArchive("a.zip", countingCreate, countingDelete, "", 0);
    ASSERT_GT(archive, 0);
    EXPECT_EQ(archiveStubs.load(), 1);
    ASSERT_EQ(searchfsUnmount(archive), 0);
    EXPECT_EQ(archiveStubs.load(), 0) << "no call ran: closed by the unmount";

    // A call blocked in a host pair in front, begun before the unmount.
    archive = searchfsMountArchive("a.zip", countingCreate, countingDelete, "", 0);
    ASSERT_GT(archive, 0);
    ASSERT_GT(searchfsMountPair(waitingCreate, noDelete, "", 1), 0);
    inCreate = false;
    letGo = false;
    std::thread blocked([] {
        zelStub *stub = searchfsStubCreate("data/x", 0); // the pair says ENOENT, then the archive opens it
        EXPECT_NE(stub, nullptr);
        searchfsStubDelete(stub);
    });
    while (!inCreate) {
        std::this_thread::yield();
    }
    ASSERT_EQ(searchfsUnmount(archive), 0) << "the unmount waits for no call";
    EXPECT_EQ(archiveStubs.load(), 1) << "the blocked call may still read it";
    letGo = true;
    blocked.join();
    EXPECT_EQ(archiveStubs.load(), 0) << "closed once the call ended";

    // A call that fails, and closes an archive as it ends, keeps its cause.
    searchfsUnmountAll();
    archive = searchfsMountArchive("a.zip", countingCreate, countingDelete, "", 0);
    ASSERT_GT(archive, 0);
    ASSERT_GT(searchfsMountPair(waitingCreate, noDelete, "", 1), 0);
    inCreate = false;
    letGo = false;
    int cause = 0;
    std::thread failing([&cause] {
        errno = 0;
        EXPECT_EQ(searchfsStubCreate("data/none", 0), nullptr);
        cause = errno;
    });
    while (!inCreate) {
        std::this_thread::yield();
    }
    ASSERT_EQ(searchfsUnmount(archive), 0);
    letGo = true;
    failing.join();
    EXPECT_EQ(archiveStubs.load(), 0);
    EXPECT_EQ(cause, ENOENT) << "the close at the call's end left its own errno";
}

// Hostile names against archives that mix files and folders (so every
// level of a name is asked of the index): the longest name the rule lets
// through, of 2,048 one-byte components, and of 16 long ones, costs a
// call a bounded time, folding or not.
TEST_F(SearchIndex, TheDeepestNamesCostABoundedTime) {
    auto mount = [](const char *archive, const std::string &name) {
        ziptest::Item item;
        item.name = name;
        item.bytes = "x";
        const std::string bytes = ziptest::build({item});
        return memfsPut(archive, bytes.data(), static_cast<int32_t>(bytes.size())) == 0 &&
               searchfsMountArchive(archive, memfsStubCreate, memfsStubDelete, "", 0) > 0;
    };
    std::string deep = "a";
    while (deep.size() + 2 <= SEARCHFS_NAME_MAX) {
        deep += "/a";
    }
    std::string wide(255, 'b');
    while (wide.size() + 256 <= SEARCHFS_NAME_MAX) {
        wide += "/" + std::string(255, 'b');
    }
    for (const int fold : {0, 1}) {
        searchfsUnmountAll();
        ASSERT_EQ(searchfsSetFoldCase(fold), 0);
        ASSERT_TRUE(mount("files.zip", "a/a/a"));   // a file where the other has a folder
        ASSERT_TRUE(mount("folders.zip", "a/a/a/a/x"));
        ASSERT_TRUE(mount("wide.zip", wide.substr(0, 255)));
        // Against a short name's cost in the same run, so that a machine
        // or a tool that slows every call slows both: a deep name's cost
        // grows with what the archives have above it, not with each level
        // asked of the index (ten thousand times a short name; linear in its
        // bytes, a few hundred times).
        auto cost = [](const std::string &name, int calls) {
            const auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < calls; ++i) {
                EXPECT_EQ(searchfsStat(name.c_str(), nullptr, nullptr, nullptr), -1);
                EXPECT_EQ(searchfsStubCreate(name.c_str(), 0), nullptr);
            }
            return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() /
                   (2 * calls);
        };
        const double shortName = cost("a/zz", 500);
        for (const std::string &name : {deep, wide, deep.substr(0, deep.size() - 2) + "/A"}) {
            const double each = cost(name, 20);
            EXPECT_LT(each, 2000 * shortName) << name.size() << " bytes, folding " << fold << ": " << each
                                              << " us a call, a short name's " << shortName;
        }
    }
    searchfsUnmountAll();
    ASSERT_EQ(searchfsSetFoldCase(0), 0);
}

} // namespace
