// The search path over archives, the in-memory files and a host pair.
#include <gtest/gtest.h>
#include <zelIOStub.h>
#include <zelIOStub/confine.h>
#include <zelIOStub/memfs.h>
#include <zelIOStub/searchfs.h>
#include <zelIOStub/zipfs.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/native.h"
#include "support/stubs.h"
#include "support/zipwriter.h"

#include <zelIOStubContract.h>

#include <map>
#include <mutex>

namespace {

using zeltest::fileAt;
using zeltest::readAll;

// Exercises the search path by stacking zip archives, the in-memory files, folders and a stub
// pair, then comparing what opens, listings, stats and writes give with fixed expectations. The
// archives are built here and stored in the in-memory files, so a memory layer mounted at "" shows
// them as plain files too. The fixture and the contract functions at the end share the
// process-wide mount list and in-memory files, so both unmount and clear before and after use.
// Helpers turn results and errno into strings, which lets one comparison cover success and
// failure.
ziptest::Item itemOf(const std::string &name, const std::string &bytes) {
    ziptest::Item item;
    item.name = name;
    item.bytes = bytes;
    return item;
}

// Stores the archive under its own name in the in-memory files, then mounts it through the memfs
// stub pair. Gives the new layer's id, which callers check to be above 0. A failed store gives -2,
// apart from the -1 seen when a mount fails. Nothing removes the stored bytes here; they stay
// until memfsClear.
int32_t mountArchive(const std::string &name, const std::vector<ziptest::Item> &items, const char *point,
                     int32_t atFront) {
    const std::string bytes = ziptest::build(items);
    if (memfsPut(name.c_str(), bytes.data(), static_cast<int32_t>(bytes.size())) != 0) {
        return -2;
    }
    return searchfsMountArchive(name.c_str(), memfsStubCreate, memfsStubDelete, point, atFront);
}


// The bytes path opens to, or "error N".
std::string contentOf(const char *path) {
    // Cleared first so that the number in "error N" comes from this open and not from an earlier
    // call.
    errno = 0;
    zelStub *s = searchfsStubCreate(path, 0);
    if (s == nullptr) {
        return "error " + std::to_string(errno);
    }
    std::string out = readAll(s);
    searchfsStubDelete(s);
    return out;
}

// "name:size@layer" for a file, "name/@layer" for a folder, or "error N".
std::vector<std::string> listOf(const char *folder) {
    std::vector<std::string> out;
    const int rc = searchfsList(
        folder,
        [](void *context, const char *name, int32_t isFolder, int64_t size, int32_t layer) -> int {
            static_cast<std::vector<std::string> *>(context)->push_back(
                std::string(name) + (isFolder != 0 ? "/" : ":" + std::to_string(size)) + "@" + std::to_string(layer));
            return 0;
        },
        &out);
    if (rc != 0) {
        // Replaces whatever was gathered before the failure, so a failed listing has exactly one
        // element.
        out = {"error " + std::to_string(errno)};
    }
    return out;
}

class Search : public ::testing::Test {
protected:
    void SetUp() override {
        // Layers go before the files beneath them, since the mounted archives are backed by the
        // in-memory files. TearDown keeps the same order.
        searchfsUnmountAll();
        memfsClear();
        // Mount order decides every expectation below. A last argument of 1 puts a layer at the
        // front and 0 puts it at the back: base, then memory ahead of it, then patch ahead of
        // both, then host behind everything.
        base = mountArchive("base.zip",
                            {itemOf("levels/a.txt", "base a"), itemOf("levels/b.txt", "base b"),
                             itemOf("readme", "base readme"), itemOf("levels/deep/c", "c")},
                            "", 0);
        // memfs names the layers see: the memory layer is mounted at "".
        ASSERT_EQ(memfsPut("levels/m.txt", "memory m", 8), 0);
        memory = searchfsMountMemory("", 1);
        patch = mountArchive("patch.zip", {itemOf("levels/a.txt", "patch a!")}, "", 1);
        // The pair's functions are memfs's own, so host/side/levels/m.txt reaches the same bytes
        // as levels/m.txt but through another layer.
        host = searchfsMountPair(memfsStubCreate, memfsStubDelete, "host/side", 0);
        ASSERT_GT(base, 0);
        ASSERT_GT(memory, 0);
        ASSERT_GT(patch, 0);
        ASSERT_GT(host, 0);
    }
    void TearDown() override {
        searchfsUnmountAll();
        memfsClear();
    }

public:
    // Layer ids from SetUp. They are public so that the stats table can name them with pointers to
    // members.
    int32_t base = 0, memory = 0, patch = 0, host = 0;
};

TEST_F(Search, ANameOpensFromTheFirstLayerThatHasIt) {
    // Order: patch, memory, base, host (front mounts go first).
    EXPECT_EQ(contentOf("levels/a.txt"), "patch a!");
    EXPECT_EQ(contentOf("levels/b.txt"), "base b");
    EXPECT_EQ(contentOf("levels/m.txt"), "memory m");
    EXPECT_EQ(contentOf("/levels/b.txt"), "base b") << "a leading '/' is dropped";
    EXPECT_EQ(contentOf("base.zip").substr(0, 2), "PK") << "the memory layer serves the archives' own files";
    EXPECT_EQ(contentOf("host/side/levels/m.txt"), "memory m") << "the host pair gets the name beneath its point";
    for (const char *refused : {"../readme", "levels/../readme", "levels/./a.txt", "levels//a.txt", "host/side/.."}) {
        SCOPED_TRACE(refused);
        EXPECT_EQ(contentOf(refused), "error " + std::to_string(EINVAL));
    }
    EXPECT_EQ(contentOf("levels/none"), "error " + std::to_string(ENOENT));
    EXPECT_EQ(contentOf("levels"), "error " + std::to_string(EISDIR));
    EXPECT_EQ(contentOf("host"), "error " + std::to_string(EISDIR)) << "above a mount point";
    EXPECT_EQ(contentOf(""), "error " + std::to_string(EISDIR));

    const struct {
        const char *path;
        int rc;
        int32_t folder;
        int64_t size;
        int32_t Search::*layer;
    } stats[] = {
        {"levels/a.txt", 0, 0, 8, &Search::patch}, {"levels/b.txt", 0, 0, 6, &Search::base},
        {"levels/m.txt", 0, 0, 8, &Search::memory}, {"levels", 0, 1, 0, &Search::patch},
        {"host", 0, 1, 0, &Search::host},           {"host/side/levels/m.txt", 0, 0, 8, &Search::host},
        {"levels/none", -1, 0, 0, nullptr},
    };
    for (const auto &t : stats) {
        SCOPED_TRACE(t.path);
        int32_t folder = -1, layer = -1;
        int64_t size = -1;
        errno = 0;
        ASSERT_EQ(searchfsStat(t.path, &folder, &size, &layer), t.rc);
        if (t.rc == 0) {
            EXPECT_EQ(folder, t.folder);
            EXPECT_EQ(size, t.size);
            EXPECT_EQ(layer, this->*t.layer);
        } else {
            EXPECT_EQ(errno, ENOENT);
        }
    }

    // Unmounted under an open stub, the patch still reads; new opens skip it.
    zelStub *open = searchfsStubCreate("levels/a.txt", 0);
    ASSERT_NE(open, nullptr);
    ASSERT_EQ(searchfsUnmount(patch), 0);
    EXPECT_EQ(contentOf("levels/a.txt"), "base a");
    EXPECT_EQ(readAll(open), "patch a!");
    searchfsStubDelete(open);
    EXPECT_EQ(searchfsUnmount(patch), -1);
    EXPECT_EQ(errno, ENOENT);

    // How many stubs an archive layer reads through: its archive's bound,
    // for archive layers alone.
    const struct {
        int32_t Search::*layer; // null: a layer that is not there
        int32_t readers;
        int cause;
    } bounds[] = {
        {&Search::base, 1, 0},        {&Search::base, ZIPFS_READERS_MAX, 0}, {&Search::base, 0, EINVAL},
        {&Search::base, ZIPFS_READERS_MAX + 1, EINVAL}, {&Search::memory, 2, EINVAL}, {&Search::host, 2, EINVAL},
        {&Search::patch, 2, ENOENT}, // unmounted above
    };
    for (const auto &t : bounds) {
        errno = 0;
        EXPECT_EQ(searchfsSetArchiveReaders(this->*t.layer, t.readers), t.cause == 0 ? 0 : -1) << t.readers;
        EXPECT_EQ(errno, t.cause) << t.readers;
    }
}

TEST_F(Search, AListingMergesTheLayersEachNameOnce) {
    using List = std::vector<std::string>;
    const std::string p = std::to_string(patch), m = std::to_string(memory), b = std::to_string(base),
                      h = std::to_string(host);
    // Names come out sorted across layers, not layer by layer. a.txt is in both patch and base but
    // appears once, with the size and id of the layer in front: 8 bytes for "patch a!", not 6 for
    // "base a".
    EXPECT_EQ(listOf("levels"),
              (List{"a.txt:8@" + p, "b.txt:6@" + b, "deep/@" + b, "m.txt:8@" + m}));
    // The archive sizes are measured by opening them, since they depend on how the zip was
    // written. host is listed although no layer stores such a folder; it comes from the mount
    // point host/side.
    EXPECT_EQ(listOf(""), (List{"base.zip:" + std::to_string(contentOf("base.zip").size()) + "@" + m, "host/@" + h,
                                "levels/@" + p, "patch.zip:" + std::to_string(contentOf("patch.zip").size()) + "@" + m,
                                "readme:11@" + b}));
    EXPECT_EQ(listOf("host"), (List{"side/@" + h}));
    EXPECT_EQ(listOf("host/side"), (List{})) << "a host pair's top is there, but cannot be listed";
    EXPECT_EQ(listOf("host/side/levels"), (List{"error " + std::to_string(ENOENT)}));
    EXPECT_EQ(listOf("readme"), (List{"error " + std::to_string(ENOTDIR)}));
    EXPECT_EQ(listOf("nope"), (List{"error " + std::to_string(ENOENT)}));
    EXPECT_EQ(listOf("a/../b"), (List{"error " + std::to_string(EINVAL)}));
    int calls = 0;
    ASSERT_EQ(searchfsList("levels", [](void *c, const char *, int32_t, int64_t, int32_t) -> int {
        // The count becomes 1 on the first entry and is returned, so the listing stops there.
        // Stopping early is still success: the call gives 0.
        return ++*static_cast<int *>(c);
    }, &calls), 0);
    EXPECT_EQ(calls, 1) << "the callback stops it";
}

TEST_F(Search, WritesGoToTheWriteLayerAloneAndASaveIsARename) {
    errno = 0;
    EXPECT_EQ(searchfsStubCreate("save/slot", 1), nullptr) << "no write layer yet";
    EXPECT_EQ(errno, EROFS);
    // An archive layer exists but cannot take writes, hence EINVAL; an id that is not mounted
    // gives ENOENT instead.
    EXPECT_EQ(searchfsSetWriteLayer(base), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(searchfsSetWriteLayer(999), -1);
    EXPECT_EQ(errno, ENOENT);
    ASSERT_EQ(searchfsSetWriteLayer(memory), 0);

    const struct {
        const char *path;
        int32_t code;
        int cause; // 0: opens
    } opens[] = {
        {"save/new", 1, 0},           // nowhere: created in the write layer
        {"levels/m.txt", 5, 0},       // in the write layer
        {"readme", 1, EROFS},         // only in a read layer, even to replace it
        {"readme", 3, EROFS},
        {"levels/a.txt", 2, EROFS},
        {"none", 3, ENOENT},          // rb+ creates nothing
        {"levels", 1, EISDIR},        // a folder in the write layer: no file of its name
        {"../escape", 1, EINVAL},
    };
    // The rows share one set of layers and run in order. Later steps rely on save/new, which the
    // first row creates.
    for (const auto &t : opens) {
        SCOPED_TRACE(std::string(t.path) + " code " + std::to_string(t.code));
        errno = 0;
        zelStub *s = searchfsStubCreate(t.path, t.code);
        EXPECT_EQ(s != nullptr, t.cause == 0);
        // For rows that open, cause is 0, so this also requires a successful open to leave errno
        // at 0.
        EXPECT_EQ(errno, t.cause);
        if (s != nullptr) {
            EXPECT_EQ(s->write(s->handle, "w", 1), 1);
            searchfsStubDelete(s);
        }
    }
    // With no buffer and a length of 0, the result is the file's size: the single byte "w" written
    // above.
    EXPECT_EQ(memfsGet("save/new", nullptr, 0), 1) << "the write landed in the in-memory files";

    // The save: a temporary file, then a rename over the old one in one step.
    zelStub *tmp = searchfsStubCreate("save/game.tmp", 1);
    ASSERT_NE(tmp, nullptr);
    ASSERT_EQ(tmp->write(tmp->handle, "new game", 8), 8);
    searchfsStubDelete(tmp);
    // Put straight into the in-memory files, so the rename has an existing target to replace.
    ASSERT_EQ(memfsPut("save/game", "old game", 8), 0);
    ASSERT_EQ(searchfsRename("save/game.tmp", "save/game"), 0);
    EXPECT_EQ(contentOf("save/game"), "new game");
    EXPECT_EQ(contentOf("save/game.tmp"), "error " + std::to_string(ENOENT));
    // Copy on write: the read-only readme, copied, renamed over its name.
    zelStub *copy = searchfsStubCreate("readme.new", 1);
    ASSERT_NE(copy, nullptr);
    // Read while readme.new is still open for writing; the name readme still leads to the base
    // layer at this point. The added 7 is the length of " edited", giving 11 + 7 = 18 bytes.
    const std::string old = contentOf("readme");
    ASSERT_EQ(copy->write(copy->handle, (old + " edited").data(), static_cast<int32_t>(old.size() + 7)),
              static_cast<int32_t>(old.size() + 7));
    searchfsStubDelete(copy);
    ASSERT_EQ(searchfsRename("readme.new", "readme"), 0);
    EXPECT_EQ(contentOf("readme"), "base readme edited") << "the write layer lies ahead of the base";

    const struct {
        const char *what;
        int (*call)();
        int cause;
    } calls[] = {
        {"make a folder", [] { return searchfsMakeFolder("save/slots/one"); }, 0},
        {"make a folder in the host pair", [] { return searchfsMakeFolder("host/side/x"); }, 0},
        {"remove a read layer's file", [] { return searchfsRemove("levels/b.txt"); }, EROFS},
        {"remove what no layer has", [] { return searchfsRemove("levels/none"); }, ENOENT},
        {"remove a written file", [] { return searchfsRemove("save/new"); }, 0},
        {"remove a full folder", [] { return searchfsRemove("save"); }, ENOTEMPTY},
        {"rename a read layer's file", [] { return searchfsRename("levels/b.txt", "levels/c.txt"); }, EROFS},
        {"rename onto a refused name", [] { return searchfsRename("save/game", "../game"); }, EINVAL},
        {"rename a folder", [] { return searchfsRename("save/slots", "save/kept"); }, 0},
    };
    // Order matters here as well. The first row makes save/slots/one, the written file is removed
    // before the full folder is tried, and the last row moves save/slots with its child, which is
    // why save/kept/one is looked up afterwards.
    for (const auto &c : calls) {
        SCOPED_TRACE(c.what);
        errno = 0;
        EXPECT_EQ(c.call(), c.cause == 0 ? 0 : -1);
        EXPECT_EQ(errno, c.cause);
    }
    int32_t folder = 0;
    // The size and layer outputs may be null when the caller does not want them.
    ASSERT_EQ(searchfsStat("save/kept/one", &folder, nullptr, nullptr), 0);
    EXPECT_EQ(folder, 1);

    // A write layer at a mount point takes only names beneath it.
    const int32_t saves = searchfsMountMemory("user", 1);
    ASSERT_EQ(searchfsSetWriteLayer(saves), 0);
    errno = 0;
    EXPECT_EQ(searchfsStubCreate("save/other", 1), nullptr);
    EXPECT_EQ(errno, EROFS);
    zelStub *user = searchfsStubCreate("user/prefs", 1);
    ASSERT_NE(user, nullptr);
    searchfsStubDelete(user);
    EXPECT_EQ(memfsGet("prefs", nullptr, 0), 0) << "the layer's own name";
    // The source is beneath "user" but the target is not, so one rename within the write layer
    // cannot serve both and the call gives EXDEV.
    EXPECT_EQ(searchfsRename("user/prefs", "save/prefs"), -1);
    EXPECT_EQ(errno, EXDEV);
    ASSERT_EQ(searchfsUnmount(saves), 0);
    errno = 0;
    // The earlier write layer, memory, is still mounted at "" but does not take over; writing
    // stays off until a layer is set again.
    EXPECT_EQ(searchfsStubCreate("user/prefs", 1), nullptr) << "the write layer went with its mount";
    EXPECT_EQ(errno, EROFS);
}

// Writes to disk through the cfile pair, going round the search path. A failed assertion leaves
// just this helper and marks the test as failed; the caller carries on.
void putFile(const std::string &path, const std::string &bytes) {
    zelStub *s = cfileStubCreate(path.c_str(), 1);
    ASSERT_NE(s, nullptr) << path;
    ASSERT_EQ(s->write(s->handle, bytes.data(), static_cast<int32_t>(bytes.size())),
              static_cast<int32_t>(bytes.size()));
    cfileStubDelete(s);
}


// A mods folder ahead of the archives, and a folder for saves as the write
// layer: each with the confined pair's rules.
TEST_F(Search, FoldersServeAheadOfArchivesAndTakeSavesConfined) {
    using List = std::vector<std::string>;
    zeltest::ScratchDir dir;
    ASSERT_TRUE(zeltest::makeDirs(dir.path("mods/levels")));
    ASSERT_TRUE(zeltest::makeDirs(dir.path("saves")));
    ASSERT_TRUE(zeltest::makeDirs(dir.path("outside")));
    putFile(dir.path("mods/levels/a.txt"), "mod a");
    putFile(dir.path("mods/levels/x.txt"), "mod x");
    putFile(dir.path("outside/secret"), "secret");
    // The link leads out of the mods folder. Its creation may fail, so the result guards the ELOOP
    // check; the listing check holds either way, as the link is absent from it in both cases.
    const bool links = zeltest::makeSymlink(dir.path("outside/secret"), dir.path("mods/levels/link"), false);
    // Both folders go to the front, ahead of the fixture's patch layer, so levels/a.txt now gives
    // "mod a" instead of "patch a!".
    const int32_t mods = searchfsMountFolder(dir.path("mods").c_str(), "", 1);
    const int32_t saves = searchfsMountFolder(dir.path("saves").c_str(), "user", 1);
    ASSERT_GT(mods, 0);
    ASSERT_GT(saves, 0);
    errno = 0;
    EXPECT_EQ(searchfsMountFolder(dir.path("missing").c_str(), "", 0), -1);
    EXPECT_EQ(errno, ENOENT);
    ASSERT_EQ(searchfsSetWriteLayer(saves), 0);

    EXPECT_EQ(contentOf("levels/a.txt"), "mod a");
    EXPECT_EQ(contentOf("levels/b.txt"), "base b");
    const std::string m = std::to_string(mods), b = std::to_string(base), mem = std::to_string(memory);
    EXPECT_EQ(listOf("levels"), (List{"a.txt:5@" + m, "b.txt:6@" + b, "deep/@" + b, "m.txt:8@" + mem, "x.txt:5@" + m}))
        << "the link is left out";
    if (links) {
        EXPECT_EQ(contentOf("levels/link"), "error " + std::to_string(ELOOP));
    }
    errno = 0;
    // The file exists in mods, but the write layer is saves and takes names beneath "user", so the
    // open is refused rather than sent to the layer that holds the file.
    EXPECT_EQ(searchfsStubCreate("levels/x.txt", 1), nullptr) << "the mods folder is read only here";
    EXPECT_EQ(errno, EROFS);

    // The save, by a temporary file and a rename over the old one.
    ASSERT_EQ(searchfsMakeFolder("user/slots"), 0);
    // Placed on disk directly, so the rename below must replace an existing file. The result is
    // read back from disk too, which shows that the bytes reached the real folder.
    putFile(dir.path("saves/slots/one"), "old");
    zelStub *tmp = searchfsStubCreate("user/slots/one.tmp", 1);
    ASSERT_NE(tmp, nullptr);
    ASSERT_EQ(tmp->write(tmp->handle, "new", 3), 3);
    searchfsStubDelete(tmp);
    ASSERT_EQ(searchfsRename("user/slots/one.tmp", "user/slots/one"), 0);
    EXPECT_EQ(fileAt(dir.path("saves/slots/one")), "new");
    EXPECT_EQ(listOf("user/slots"), (List{"one:3@" + std::to_string(saves)}));
    EXPECT_EQ(searchfsRemove("user/slots"), -1);
    EXPECT_EQ(errno, ENOTEMPTY);
    EXPECT_EQ(searchfsRemove("user/slots/one"), 0);
    EXPECT_EQ(searchfsRemove("user/slots"), 0);
    EXPECT_EQ(fileAt(dir.path("outside/secret")), "secret");
}

// Meant for ThreadSanitizer too: opens, reads and write opens on seven
// threads while an eighth lists, a ninth mounts and unmounts a layer and a
// tenth sets the write layer and takes it away, in loops.
TEST_F(Search, OpensListingsAndMountsRunOnManyThreadsAtOnce) {
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::mutex firstLock;
    std::string first; // what went wrong first, for the failure's message
    const auto fault = [&](const std::string &what) {
        if (wrong++ == 0) {
            const std::lock_guard<std::mutex> hold(firstLock);
            first = what;
        }
    };
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    const auto meet = [&ready] { // every opener starts at once
        ++ready;
        while (ready < 7) {
            std::this_thread::yield();
        }
    };
    for (int t = 0; t < 7; ++t) {
        threads.emplace_back([&, t] {
            meet();
            for (int i = 0; i < 300; ++i) {
                const std::string a = contentOf("levels/a.txt");
                const std::string b = contentOf("levels/b.txt");
                if ((a != "patch a!" && a != "extra a") || b != "base b") {
                    fault("read \"" + a + "\" and \"" + b + "\"");
                }
                // A write open while the write layer comes and goes: made
                // there, or EROFS.
                errno = 0;
                zelStub *w = searchfsStubCreate(("scratch" + std::to_string(t)).c_str(), 1);
                if (w == nullptr && errno != EROFS) {
                    fault("a write open failed with errno " + std::to_string(errno));
                }
                searchfsStubDelete(w);
            }
        });
    }
    threads.emplace_back([&] {
        while (!done) {
            const std::vector<std::string> names = listOf("levels");
            if (names.size() < 4) {
                fault("listed " + (names.empty() ? std::string("nothing") : names[0]));
            }
        }
    });
    threads.emplace_back([&] {
        const std::string bytes = ziptest::build({itemOf("levels/a.txt", "extra a")});
        ASSERT_EQ(memfsPut("extra.zip", bytes.data(), static_cast<int32_t>(bytes.size())), 0);
        while (!done) {
            const int32_t extra = searchfsMountArchive("extra.zip", memfsStubCreate, memfsStubDelete, "", 1);
            if (extra <= 0 || searchfsUnmount(extra) != 0) {
                fault("mount " + std::to_string(extra) + ", errno " + std::to_string(errno));
            }
        }
    });
    threads.emplace_back([&] {
        while (!done) {
            if (searchfsSetWriteLayer(memory) != 0 || searchfsSetWriteLayer(0) != 0) {
                fault("setting the write layer: errno " + std::to_string(errno));
            }
        }
    });
    for (size_t t = 0; t < 7; ++t) {
        threads[t].join();
    }
    done = true;
    for (size_t t = 7; t < threads.size(); ++t) {
        threads[t].join();
    }
    EXPECT_EQ(wrong.load(), 0) << "first: " << first;
}

// The kit's read-only form over a folder, two archives and the in-memory
// files, each file it supplies in one of the four in turn; its writable
// form over the write layer (the in-memory files, or the folder), with the
// others behind it.
std::map<std::string, std::string> kitFiles[2];
// Counts the files supplied since the last kitAt; its remainder by 4 picks the layer.
int kitTurn = 0;
// Both flags are read while mounting, so they have to be set before kitAt runs. kitWritesToFolder
// has no effect while kitWrites is false.
bool kitWrites = false;
bool kitWritesToFolder = false;
std::string kitFolder; // the folder layer's, in the kit's scratch folder

// Rebuilds both archives from kitFiles and mounts everything afresh, giving the order folder,
// memory, kit0.zip, kit1.zip. Files already in memory or in the folder survive, as neither is
// cleared here. Unmounting also drops the write layer, so it is chosen again at the end. An empty
// map still gives an archive that has to mount, and any failure aborts the run.
void kitMountAll() {
    searchfsUnmountAll();
    for (int i = 0; i < 2; ++i) {
        std::vector<ziptest::Item> items;
        for (const auto &file : kitFiles[i]) {
            items.push_back(itemOf(file.first, file.second));
        }
        const std::string name = "kit" + std::to_string(i) + ".zip";
        if (mountArchive(name, items, "", 0) <= 0) {
            std::abort();
        }
    }
    const int32_t memory = searchfsMountMemory("", 1);
    const int32_t folder = searchfsMountFolder(kitFolder.c_str(), "", 1);
    if (memory <= 0 || folder <= 0 || (kitWrites && searchfsSetWriteLayer(kitWritesToFolder ? folder : memory) != 0)) {
        std::abort();
    }
}

// Starts from empty maps and empty in-memory files. The clearing comes before the mounting because
// kitMountAll stores the archives in those same in-memory files.
void kitAt(const std::string &root) {
    kitFolder = root;
    kitFiles[0].clear();
    kitFiles[1].clear();
    kitTurn = 0;
    memfsClear();
    kitMountAll();
}

void kitReadOnlyAt(const std::string &root) {
    kitWrites = false;
    kitAt(root);
}

void kitWritableAt(const std::string &root) {
    kitWrites = true;
    kitWritesToFolder = false;
    kitAt(root);
}

void kitWritableFolderAt(const std::string &root) {
    kitWrites = true;
    kitWritesToFolder = true;
    kitAt(root);
}

// Turns 0 and 1 go to the archives, 2 to the in-memory files and 3 to the folder; the fifth file
// has turn 4 % 4 = 0 and goes to the first archive again. An archive is fixed once mounted, so
// those turns rebuild and remount, while the other two layers show a new file without it.
void kitSupply(const std::string &path, const std::string &bytes) {
    const int turn = kitTurn++ % 4;
    if (turn == 3) {
        putFile(kitFolder + "/" + path, bytes);
        return;
    }
    if (turn == 2) {
        if (memfsPut(path.c_str(), bytes.data(), static_cast<int32_t>(bytes.size())) != 0) {
            std::abort();
        }
        return;
    }
    kitFiles[turn][path] = bytes;
    kitMountAll();
}

// Leaves the kitFiles maps filled; the next kitAt empties them.
void kitDone() {
    searchfsUnmountAll();
    memfsClear();
}

} // namespace

// This form takes kitSupply, since without a write layer the test files cannot be made through the
// pair itself.
ZEL_READ_ONLY_RELATIVE_STUB_CONTRACT(SearchReadOnly, searchfsStubCreate, searchfsStubDelete, kitSupply, kitReadOnlyAt,
                                     kitDone);
// The two writable forms take no supply function, so both kit archives stay empty and the files
// come from writes through the search path.
ZEL_RELATIVE_STUB_CONTRACT(SearchWriteLayer, searchfsStubCreate, searchfsStubDelete, kitWritableAt, kitDone);
ZEL_RELATIVE_STUB_CONTRACT(SearchWriteFolder, searchfsStubCreate, searchfsStubDelete, kitWritableFolderAt, kitDone);

namespace {

#ifdef _WIN32
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

struct Seen {
    std::string name;
    bool folder;
    int64_t size;
    int32_t layer;
};

// What every listed name must do, checked down the whole tree: stat as
// listed, and open (a file, of the listed size) or list (a folder) from the
// layer listed. Each disagreement, named.
void listingsAgree(const std::string &folder, std::vector<std::string> &wrong, int depth = 0) {
    std::vector<Seen> seen;
    if (searchfsList(
            folder.c_str(),
            [](void *context, const char *name, int32_t isFolder, int64_t size, int32_t layer) -> int {
                static_cast<std::vector<Seen> *>(context)->push_back({name, isFolder != 0, size, layer});
                return 0;
            },
            &seen) != 0) {
        wrong.push_back(folder + ": lists nothing, errno " + std::to_string(errno));
        return;
    }
    for (const Seen &entry : seen) {
        const std::string path = folder.empty() ? entry.name : folder + "/" + entry.name;
        if (entry.name.empty() || entry.name.find_first_of("/\\:") != std::string::npos || entry.name == "." ||
            entry.name == "..") {
            wrong.push_back(path + ": not one sound component");
            continue;
        }
        int32_t isFolder = -1, layer = -1;
        int64_t size = -1;
        if (searchfsStat(path.c_str(), &isFolder, &size, &layer) != 0 || (isFolder != 0) != entry.folder ||
            size != entry.size || layer != entry.layer) {
            wrong.push_back(path + ": stats otherwise than listed");
            continue;
        }
        if (entry.folder) {
            if (depth < 8) {
                listingsAgree(path, wrong, depth + 1);
            }
            continue;
        }
        zelStub *s = searchfsStubCreate(path.c_str(), 0);
        if (s == nullptr) {
            wrong.push_back(path + ": listed, opens with errno " + std::to_string(errno));
            continue;
        }
        const int64_t opened = s->seek(s->handle, 0, SEEK_END) == 0 ? s->tell(s->handle) : -1;
        searchfsStubDelete(s);
        if (opened != entry.size) {
            wrong.push_back(path + ": opens at another size");
        }
    }
}

// A pair over the in-memory files that remembers every name it is asked for.
std::vector<std::string> askedNames;
zelStub *ZEL_CALL recordingCreate(const char *path, int32_t mode) {
    askedNames.emplace_back(path);
    return memfsStubCreate(path, mode);
}

} // namespace

// Names made to escape or to confuse: one rule answers them before any
// layer is asked, every call answers a name alike, a layer's refusal is not
// a miss, and a listing shows only what opens.
TEST_F(Search, HostileNamesAreAnsweredAlikeByEveryCall) {
    searchfsUnmountAll();
    memfsClear();
    zeltest::ScratchDir dir;
    ASSERT_TRUE(zeltest::makeDirs(dir.path("mods/sub")));
    putFile(dir.path("mods/cfg"), "a file, not a folder");
    putFile(dir.path("outside"), "secret");
    const bool links = zeltest::makeSymlink(dir.path("outside"), dir.path("mods/lnk"), false);
    const std::string longName(300, 'n');
    std::vector<ziptest::Item> items;
    for (const std::string &name : {std::string("cfg/x.ini"), std::string("a:b.txt"), std::string("back\\slash.txt"),
                                    longName, std::string("lnk"), std::string("plain.txt"), std::string("sub/ok.txt"),
                                    std::string("aux.txt"), std::string("trail.")}) {
        items.push_back(itemOf(name, "from the archive"));
    }
    const int32_t folder = searchfsMountFolder(dir.path("mods").c_str(), "", 0);
    const int32_t archive = mountArchive("pack.zip", items, "", 0);
    const int32_t memoryLayer = searchfsMountMemory("", 0);
    ASSERT_GT(folder, 0);
    ASSERT_GT(archive, 0);
    ASSERT_GT(memoryLayer, 0);
    ASSERT_EQ(searchfsSetWriteLayer(memoryLayer), 0);
    askedNames.clear();
    ASSERT_GT(searchfsMountPair(recordingCreate, memfsStubDelete, "host", 1), 0);

    const struct {
        std::string name;
        int cause; // of an open with code 0 and one with code 1, a status and a listing
    } names[] = {
        {"cfg/x.ini", ENOTDIR},  // the folder layer's file hides the archive's folder
        {"a:b.txt", EINVAL},
        {"back\\slash.txt", EINVAL},
        {longName, ENAMETOOLONG},
        {"host/..\\secret", EINVAL},
        {"host/sub\\..\\..\\secret", EINVAL},
        {"host/Z:\\outside\\secret", EINVAL},
        {"host/\\\\?\\Z:\\outside\\secret", EINVAL},
        {"host/C:secret", EINVAL},
        {"x/" + std::string(SEARCHFS_NAME_MAX, 'y'), ENAMETOOLONG},
        {"bad\xC3(utf8", EILSEQ},
        {"plain.txt", 0}, // the control: found in the archive
        // What Windows takes for a device, or strips: refused there alone.
        {"aux.txt", kWindows ? EINVAL : 0},
        {"trail.", kWindows ? EINVAL : 0},
    };
    for (const auto &n : names) {
        SCOPED_TRACE(n.name.substr(0, 40));
        errno = 0;
        zelStub *read = searchfsStubCreate(n.name.c_str(), 0);
        EXPECT_EQ(read == nullptr ? errno : 0, n.cause);
        searchfsStubDelete(read);
        errno = 0;
        EXPECT_EQ(searchfsStubCreate(n.name.c_str(), 1), nullptr);
        EXPECT_EQ(errno, n.cause == 0 ? EROFS : n.cause) << "a write open";
        errno = 0;
        EXPECT_EQ(searchfsStat(n.name.c_str(), nullptr, nullptr, nullptr), n.cause == 0 ? 0 : -1);
        EXPECT_EQ(n.cause == 0 ? 0 : errno, n.cause) << "status";
        errno = 0;
        EXPECT_EQ(searchfsMakeFolder(n.name.c_str()), -1);
        EXPECT_EQ(errno, n.cause == 0 ? EROFS : n.cause) << "a folder over it";
        errno = 0;
        EXPECT_EQ(searchfsRemove(n.name.c_str()), -1);
        EXPECT_EQ(errno, n.cause == 0 ? EROFS : n.cause) << "removal";
    }
    errno = 0;
    EXPECT_EQ(searchfsList("cfg", [](void *, const char *, int32_t, int64_t, int32_t) { return 0; }, nullptr), -1);
    EXPECT_EQ(errno, ENOTDIR) << "the first layer with the name decides, for a listing too";
    errno = 0;
    EXPECT_EQ(searchfsRename("plain.txt", "moved.txt"), -1);
    EXPECT_EQ(errno, EROFS);
    if (links) {
        EXPECT_EQ(contentOf("lnk"), "error " + std::to_string(ELOOP)) << "the folder's link hides the archive's lnk";
        errno = 0;
        EXPECT_EQ(searchfsStat("lnk", nullptr, nullptr, nullptr), -1) << "status answers as the open does";
        EXPECT_EQ(errno, ELOOP);
    }

    int32_t isFolder = -1;
    ASSERT_EQ(searchfsStat("cfg", &isFolder, nullptr, nullptr), 0);
    EXPECT_EQ(isFolder, 0);
    std::vector<std::string> top;
    ASSERT_EQ(searchfsList(
                  "",
                  [](void *context, const char *name, int32_t, int64_t, int32_t) -> int {
                      static_cast<std::vector<std::string> *>(context)->push_back(name);
                      return 0;
                  },
                  &top),
              0);
    std::vector<std::string> expected{"cfg", "host", "pack.zip", "plain.txt", "sub"};
    if (!kWindows) {
        expected = {"aux.txt", "cfg", "host", "pack.zip", "plain.txt", "sub", "trail."};
    }
    EXPECT_EQ(top, expected) << "only what opens: no ':' or '\\', no name too long, no name a link hides";
    std::vector<std::string> wrong;
    listingsAgree("", wrong);
    EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);

    for (const std::string &asked : askedNames) {
        EXPECT_EQ(asked.find_first_of("\\:"), std::string::npos) << "the host pair was asked for " << asked;
    }
    int32_t stray = 0;
    for (const char *made : {"cfg/x.ini", "a:b.txt", "back\\slash.txt", "plain.txt"}) {
        stray += memfsStat(made, nullptr, nullptr) == 0 ? 1 : 0;
    }
    EXPECT_EQ(stray, 0) << "nothing made in the write layer";
}

// A host pair that refuses one name (EACCES) and has no other.
zelStub *ZEL_CALL refusingCreate(const char *path, int32_t) {
    errno = std::strcmp(path, "deny.txt") == 0 ? EACCES : ENOENT;
    return nullptr;
}

// The write layer has names that a layer in front refuses: a file of a
// folder layer above one (ENOTDIR), a link of it or a name beneath one
// (ELOOP), an archive's file above one (ENOTDIR), a host pair's refusal.
// Every writing call answers each with that refusal, as an open for
// reading does, and leaves the write layer's copy as it was.
TEST_F(Search, EveryWritingCallTakesTheRefusalOfALayerInFront) {
    searchfsUnmountAll();
    memfsClear();
    zeltest::ScratchDir dir;
    ASSERT_TRUE(zeltest::makeDirs(dir.path("front")));
    putFile(dir.path("front/cfg"), "a file, not a folder");
    putFile(dir.path("outside"), "secret");
    const bool links = zeltest::makeSymlink(dir.path("outside"), dir.path("front/lnk"), false) &&
                       zeltest::makeSymlink(dir.path("outside"), dir.path("front/lnk2"), false);
    struct Refused {
        const char *name;
        int cause;
        bool link;
    };
    const Refused rows[] = {
        {"cfg/x.ini", ENOTDIR, false},
        {"lnk", ELOOP, true},
        // (Wine shows a Unix link to a file as the file, not as a reparse
        // point, so beneath it is beneath a file.)
        {"lnk2/y", zeltest::underWine() ? ENOTDIR : ELOOP, true},
        {"s.bin/x.ini", ENOTDIR, false},
        {"deny.txt", EACCES, false},
        // An archive's entry that never opens (encrypted) refuses its name.
        {"locked.txt", ENOTSUP, false},
    };
    // Every call on name: the refusal cause, and the write layer's copy
    // (read back by copyOf) as it was.
    const auto everyCallRefuses = [](const char *name, int cause, const std::function<std::string()> &copyOf) {
        SCOPED_TRACE(name);
        std::vector<std::string> answers; // "call: errno" where a call did not refuse as it should
        auto expect = [&](const char *call, int rc) {
            if (rc != -1 || errno != cause) {
                answers.push_back(std::string(call) + ": rc " + std::to_string(rc) + " errno " + std::to_string(errno));
            }
            errno = 0;
        };
        errno = 0;
        zelStub *read = searchfsStubCreate(name, 0);
        expect("read", read == nullptr ? -1 : 0);
        searchfsStubDelete(read);
        expect("status", searchfsStat(name, nullptr, nullptr, nullptr));
        for (int32_t code = 1; code <= 5; ++code) {
            zelStub *s = searchfsStubCreate(name, code);
            expect(("code " + std::to_string(code)).c_str(), s == nullptr ? -1 : 0);
            searchfsStubDelete(s);
        }
        expect("make folder", searchfsMakeFolder(name));
        expect("remove", searchfsRemove(name));
        expect("rename from", searchfsRename(name, "moved.txt"));
        expect("rename to", searchfsRename("ok.txt", name));
        EXPECT_TRUE(answers.empty()) << ::testing::PrintToString(answers);
        EXPECT_EQ(copyOf(), "write layer");
    };
    // Names folding or not: folding, each asked in capitals, which every
    // layer but the host pair's (asked as given) takes for its own.
    for (const int fold : {0, 1}) {
        SCOPED_TRACE(fold != 0 ? "folding" : "not folding");
        searchfsUnmountAll();
        memfsClear();
        ASSERT_EQ(searchfsSetFoldCase(fold), 0);
        const auto asked = [fold](const char *name) {
            std::string out(name);
            if (fold != 0) {
                std::transform(out.begin(), out.end(), out.begin(),
                               [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); });
            }
            return out;
        };
        for (const Refused &row : rows) {
            ASSERT_EQ(memfsPut(row.name, "write layer", 11), 0) << row.name;
        }
        ASSERT_EQ(memfsPut("ok.txt", "ok", 2), 0);
        const int32_t write = searchfsMountMemory("", 0);
        ASSERT_GT(searchfsMountFolder(dir.path("front").c_str(), "", 1), 0);
        ziptest::Item locked = itemOf("locked.txt", "secret");
        locked.flags = 1;
        ASSERT_GT(mountArchive("front.zip", {itemOf("s.bin", "a file"), locked}, "", 1), 0);
        ASSERT_GT(searchfsMountPair(refusingCreate, memfsStubDelete, "", 1), 0);
        ASSERT_EQ(searchfsSetWriteLayer(write), 0);
        for (const Refused &row : rows) {
            const bool hostPairs = std::strcmp(row.name, "deny.txt") == 0;
            if ((!row.link || links) && !(fold != 0 && hostPairs)) {
                everyCallRefuses(asked(row.name).c_str(), row.cause, [&row] {
                    char got[16] = {};
                    return std::string(got, static_cast<size_t>(std::max(0, memfsGet(row.name, got, sizeof got))));
                });
            }
        }
        EXPECT_EQ(memfsStat("ok.txt", nullptr, nullptr), 0);
        EXPECT_NE(memfsStat("moved.txt", nullptr, nullptr), 0);
        // Nor is a refused name listed from the layer behind.
        for (const std::string &listed : listOf("")) {
            EXPECT_NE(listed.rfind("locked.txt", 0), 0u) << listed;
        }
    }
    searchfsUnmountAll();
    ASSERT_EQ(searchfsSetFoldCase(0), 0);

    // The in-memory layer in front of a folder layer that writes: its file
    // above the folder's copy.
    searchfsUnmountAll();
    memfsClear();
    ASSERT_TRUE(zeltest::makeDirs(dir.path("writes/mcfg")));
    putFile(dir.path("writes/mcfg/x.ini"), "write layer");
    putFile(dir.path("writes/ok.txt"), "ok");
    ASSERT_EQ(memfsPut("mcfg", "a file", 6), 0);
    const int32_t folderWrite = searchfsMountFolder(dir.path("writes").c_str(), "", 0);
    ASSERT_GT(folderWrite, 0);
    ASSERT_GT(searchfsMountMemory("", 1), 0);
    ASSERT_EQ(searchfsSetWriteLayer(folderWrite), 0);
    everyCallRefuses("mcfg/x.ini", ENOTDIR, [&] { return fileAt(dir.path("writes/mcfg/x.ini")); });
}

// Listings where layers meet at their edges: nothing mounted; three layers
// with one name; a host pair in front refusing a name the one behind lists;
// a folder in front of a file of its name; a name as long as the bound.
// And a folder made over a read layer's file is refused (EROFS), over a
// read layer's folder made in the write layer.
TEST_F(Search, ListingsAnswerAtTheEdgesAsOpensDo) {
    using List = std::vector<std::string>;
    searchfsUnmountAll();
    memfsClear();
    EXPECT_EQ(listOf(""), List{}) << "the top, with nothing mounted";
    int32_t isFolder = -1, layer = -1;
    ASSERT_EQ(searchfsStat("", &isFolder, nullptr, &layer), 0);
    EXPECT_EQ(isFolder, 1);
    EXPECT_EQ(layer, 0);

    const int32_t back = mountArchive("back.zip", {itemOf("x", "bbb"), itemOf("d", "a file"), itemOf("deny.txt", "d"),
                                                   itemOf("ok.txt", "ok")},
                                      "", 0);
    const int32_t middle = mountArchive("middle.zip", {itemOf("x", "mm")}, "", 1);
    const int32_t front = mountArchive("front.zip", {itemOf("x", "f"), itemOf("d/inside", "i")}, "", 1);
    ASSERT_GT(back, 0);
    ASSERT_GT(middle, 0);
    ASSERT_GT(front, 0);
    const std::string f = std::to_string(front), b = std::to_string(back);
    EXPECT_EQ(listOf(""), (List{"d/@" + f, "deny.txt:1@" + b, "ok.txt:2@" + b, "x:1@" + f}));
    const int32_t refusing = searchfsMountPair(refusingCreate, memfsStubDelete, "", 1);
    ASSERT_GT(refusing, 0);
    EXPECT_EQ(listOf(""), (List{"d/@" + f, "ok.txt:2@" + b, "x:1@" + f})) << "the host pair refuses deny.txt";
    EXPECT_EQ(contentOf("deny.txt"), "error " + std::to_string(EACCES));
    // The front's folder d decides: the back's file d refuses nothing beneath.
    EXPECT_EQ(contentOf("d/none"), "error " + std::to_string(ENOENT));
    errno = 0;
    EXPECT_EQ(searchfsStat("d/none", nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(listOf("d/none"), (List{"error " + std::to_string(ENOENT)}));
    EXPECT_EQ(listOf("d"), (List{"inside:1@" + f}));

    // The longest name, listed in its folder.
    const int32_t mem = searchfsMountMemory("", 0);
    ASSERT_GT(mem, 0);
    std::string folder;
    while (folder.size() + 256 < SEARCHFS_NAME_MAX - 201) {
        folder += (folder.empty() ? "" : "/") + std::string(254, 'p');
    }
    folder += "/" + std::string(SEARCHFS_NAME_MAX - 201 - folder.size() - 1, 'q');
    const std::string leaf(200, 'l');
    ASSERT_EQ(folder.size() + 1 + leaf.size(), static_cast<size_t>(SEARCHFS_NAME_MAX));
    ASSERT_EQ(memfsPut((folder + "/" + leaf).c_str(), "z", 1), 0);
    EXPECT_EQ(listOf(folder.c_str()), (List{leaf + ":1@" + std::to_string(mem)}));

    // Folders over a read layer's names.
    ASSERT_EQ(searchfsSetWriteLayer(mem), 0);
    errno = 0;
    EXPECT_EQ(searchfsMakeFolder("ok.txt"), -1);
    EXPECT_EQ(errno, EROFS) << "a folder over a read layer's file";
    errno = 0;
    EXPECT_EQ(searchfsMakeFolder("d/sub"), 0) << std::strerror(errno);
    isFolder = 0;
    EXPECT_EQ(memfsStat("d/sub", &isFolder, nullptr), 0);
    EXPECT_EQ(isFolder, 1) << "made in the write layer, beneath a read layer's folder";
}

// A name as long and as deep as the bound allows is made, stat-ed, listed,
// renamed and removed by every layer that writes, in time linear in it; one
// byte more is refused by every call alike.
TEST_F(Search, TheLongestNameServesEveryCallAndOneMoreIsRefused) {
    searchfsUnmountAll();
    memfsClear();
    zeltest::ScratchDir dir;
    ASSERT_TRUE(zeltest::makeDirs(dir.path("saves")));
    const int32_t memoryLayer = searchfsMountMemory("mem", 0);
    const int32_t saves = searchfsMountFolder(dir.path("saves").c_str(), "disk", 0);
    ASSERT_GT(memoryLayer, 0);
    ASSERT_GT(saves, 0);
    // Make, stat, list, rename and remove "point/a/a/.../a" of depth levels:
    // the sum of the calls' seconds, or a negative number on a failure.
    // (Their folders above stay: each depth names its own, of letter.)
    const auto everyCall = [](const std::string &point, size_t levels, char letter = 'a') {
        std::string deep = point;
        for (size_t i = 0; i < levels; ++i) {
            (deep += '/') += letter;
        }
        std::string renamed = deep;
        renamed.back() = 'b';
        int32_t isFolder = 0;
        const char *failed = nullptr;
        const std::function<bool()> calls[5] = {
            [&] { return searchfsMakeFolder(deep.c_str()) == 0 || (failed = "make", false); },
            [&] {
                return (searchfsStat(deep.c_str(), &isFolder, nullptr, nullptr) == 0 && isFolder == 1) ||
                       (failed = "stat", false);
            },
            [&] { return listOf(deep.c_str()).empty() || (failed = "list", false); },
            [&] { return searchfsRename(deep.c_str(), renamed.c_str()) == 0 || (failed = "rename", false); },
            [&] { return searchfsRemove(renamed.c_str()) == 0 || (failed = "remove", false); },
        };
        double seconds = 0;
        for (const std::function<bool()> &call : calls) {
            const auto started = std::chrono::steady_clock::now();
            if (!call()) {
                ADD_FAILURE() << levels << " levels, " << failed << ": errno " << errno;
                return -1.0;
            }
            seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        }
        return seconds;
    };
    for (const char *point : {"mem", "disk"}) {
        SCOPED_TRACE(point);
        ASSERT_EQ(searchfsSetWriteLayer(std::string(point) == "mem" ? memoryLayer : saves), 0);
        // The whole name at the bound: 2,044 levels. Wine's
        // GetFinalPathNameByHandleW answers nothing for a path past
        // MAX_PATH (Windows' answers any length), so there a folder
        // layer's name stays short of it.
        const size_t levels = (SEARCHFS_NAME_MAX - std::strlen(point)) / 2;
        if (std::string(point) == "disk" && zeltest::underWine()) {
            EXPECT_GT(everyCall(point, 40), 0.0);
        } else {
            // The best of three rounds, each timing both depths, so that a
            // machine busy for a while (a folder layer's rename waits for
            // the disk twice) slows both alike.
            double eighth = 1e9, whole = 1e9;
            for (int round = 0; round < 3; ++round) {
                eighth = std::min(eighth, everyCall(point, levels / 8));
                whole = std::min(whole, everyCall(point, levels, 'c'));
            }
            ASSERT_GT(eighth, 0.0);
            ASSERT_GT(whole, 0.0);
            EXPECT_LT(whole, 24 * eighth + 0.05) << "eight times the depth costs eight times, not sixty-four";
        }

        std::string over = point;
        for (size_t i = 0; i <= levels; ++i) {
            over += "/a";
        }
        errno = 0;
        EXPECT_EQ(searchfsMakeFolder(over.c_str()), -1);
        EXPECT_EQ(errno, ENAMETOOLONG);
        errno = 0;
        EXPECT_EQ(searchfsStat(over.c_str(), nullptr, nullptr, nullptr), -1);
        EXPECT_EQ(errno, ENAMETOOLONG);
        errno = 0;
        EXPECT_EQ(searchfsStubCreate(over.c_str(), 1), nullptr);
        EXPECT_EQ(errno, ENAMETOOLONG);
    }
    // The pairs alone apply the same bound: every call of the in-memory
    // pair takes a name at it and refuses one past it.
    const std::string atBound(MEMFS_NAME_MAX, 'm');
    const std::string past(MEMFS_NAME_MAX + 1, 'm');
    EXPECT_EQ(memfsPut(atBound.c_str(), "x", 1), 0);
    const char *const longest = past.c_str();
    const memfsListFn none = [](void *, const char *, int32_t, int64_t) { return 0; };
    const struct {
        const char *call;
        std::function<int()> run;
    } refusals[] = {
        {"put", [&] { return memfsPut(longest, "x", 1); }},
        {"get", [&] { return memfsGet(longest, nullptr, 0) < 0 ? -1 : 0; }},
        {"status", [&] { return memfsStat(longest, nullptr, nullptr); }},
        {"open to read", [&] { return memfsStubCreate(longest, 0) == nullptr ? -1 : 0; }},
        {"open to write", [&] { return memfsStubCreate(longest, 1) == nullptr ? -1 : 0; }},
        {"rename from it", [&] { return memfsRename(longest, "short"); }},
        {"rename to it", [&] { return memfsRename(atBound.c_str(), longest); }},
        {"make a folder", [&] { return memfsMakeFolder(longest); }},
        {"list", [&] { return memfsList(longest, none, nullptr); }},
        {"remove", [&] { return memfsRemove(longest); }},
        {"truncate", [&] { return memfsTruncate(longest, 0); }},
    };
    for (const auto &refusal : refusals) {
        errno = 0;
        EXPECT_EQ(refusal.run(), -1) << refusal.call;
        EXPECT_EQ(errno, ENAMETOOLONG) << refusal.call;
    }
    EXPECT_EQ(memfsStat(atBound.c_str(), nullptr, nullptr), 0) << "the rename to a name past the bound moved it";
    EXPECT_EQ(confineNameCause(std::string(CONFINE_NAME_MAX + 1, 'c').c_str()), ENAMETOOLONG);
    EXPECT_EQ(confineNameCause(std::string(256, 'c').c_str()), ENAMETOOLONG);
}

namespace {

// Runs call on a thread of its own and waits at most seconds for it: a call
// that deadlocks ends the test binary with a message, not CTest's timeout.
void finishesWithin(double seconds, void (*call)(), const char *what) {
    std::atomic<bool> done{false};
    std::thread runner([&done, call] {
        call();
        done = true;
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!done) {
        std::fprintf(stderr, "%s did not finish in %.0f s: a deadlock\n", what, seconds);
        std::fflush(stderr);
        std::_Exit(1);
    }
    runner.join();
}

// A host pair whose create mounts and unmounts a layer of the search path.
zelStub *ZEL_CALL remountingCreate(const char *path, int32_t mode) {
    const int32_t layer = searchfsMountMemory("side", 0);
    if (layer > 0) {
        searchfsUnmount(layer);
    }
    return memfsStubCreate(path, mode);
}

int32_t mountSized(const char *name, char fill, int32_t atFront) {
    std::vector<ziptest::Item> items;
    for (int i = 0; i < 20; ++i) {
        items.push_back(itemOf("n" + std::to_string(100 + i), std::string(fill == 'f' ? 1 : 2, fill)));
    }
    return mountArchive(name, items, "", atFront);
}

} // namespace

// Where names meet: the same names in two layers list as the front copies,
// however many; a mount point is a whole component, never a prefix of one;
// a host pair may mount and unmount from inside its open.
TEST_F(Search, LayersMeetOnWholeNamesAndFrontCopies) {
    searchfsUnmountAll();
    memfsClear();
    const int32_t back = mountSized("back.zip", 'b', 0);
    const int32_t front = mountSized("front.zip", 'f', 1);
    ASSERT_GT(back, 0);
    ASSERT_GT(front, 0);
    std::vector<std::string> listed = listOf("");
    ASSERT_EQ(listed.size(), 20u);
    for (const std::string &entry : listed) {
        EXPECT_EQ(entry.substr(entry.find(':')), ":1@" + std::to_string(front)) << entry;
    }

    searchfsUnmountAll();
    memfsClear();
    ASSERT_GT(mountArchive("base.zip", {itemOf("savegame.dat", "from the archive")}, "", 0), 0);
    const int32_t save = searchfsMountMemory("save", 1);
    ASSERT_GT(save, 0);
    ASSERT_EQ(searchfsSetWriteLayer(save), 0);
    EXPECT_EQ(contentOf("savegame.dat"), "from the archive");
    errno = 0;
    EXPECT_EQ(searchfsStubCreate("savegame.dat", 1), nullptr) << "outside the write layer's point \"save\"";
    EXPECT_EQ(errno, EROFS);
    errno = 0;
    EXPECT_EQ(searchfsStubCreate("saveslot.dat", 1), nullptr) << "no layer has it, and it lies outside \"save\"";
    EXPECT_EQ(errno, EROFS);
    EXPECT_EQ(memfsStat("slot.dat", nullptr, nullptr), -1);
    zelStub *s = searchfsStubCreate("save/game.dat", 1);
    ASSERT_NE(s, nullptr);
    searchfsStubDelete(s);
    EXPECT_EQ(memfsStat("game.dat", nullptr, nullptr), 0);
    EXPECT_EQ(memfsStat("savegame.dat", nullptr, nullptr), -1) << "nothing made under the archive's name";
    EXPECT_EQ(listOf("save").back(), "game.dat:0@" + std::to_string(save)) << "after the archive's own file";

    ASSERT_EQ(memfsPut("inside", "host", 4), 0);
    ASSERT_GT(searchfsMountPair(remountingCreate, memfsStubDelete, "host", 1), 0);
    finishesWithin(
        20, [] { EXPECT_EQ(contentOf("host/inside"), "host"); }, "an open whose pair mounts a layer");
    finishesWithin(
        20, [] { EXPECT_EQ(searchfsStat("host/inside", nullptr, nullptr, nullptr), 0); },
        "a status whose pair mounts a layer");
}
