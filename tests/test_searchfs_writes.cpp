// Several write layers, each for the names beneath its own mount point.
#include <gtest/gtest.h>
#include <zelIOStub.h>
#include <zelIOStub/memfs.h>
#include <zelIOStub/searchfs.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "support/native.h"
#include "support/stubs.h"
#include "support/zipwriter.h"

namespace {

using zeltest::fileAt;
using zeltest::readAll;


bool listed(const std::string &folder, const std::string &name) {
    const std::vector<std::string> names = zeltest::listDir(folder);
    return std::find(names.begin(), names.end(), name) != names.end();
}

std::string memoryAt(const std::string &name) {
    char bytes[256];
    const int32_t got = memfsGet(name.c_str(), bytes, sizeof bytes);
    return got < 0 ? "(none)" : std::string(bytes, static_cast<size_t>(got));
}

// Writes bytes to name through the search path: 0, or the errno.
int save(const std::string &name, const std::string &bytes) {
    errno = 0;
    zelStub *s = searchfsStubCreate(name.c_str(), 1);
    if (s == nullptr) {
        return errno;
    }
    const int32_t put = s->write(s->handle, bytes.data(), static_cast<int32_t>(bytes.size()));
    searchfsStubDelete(s);
    return put == static_cast<int32_t>(bytes.size()) ? 0 : EIO;
}

std::string contentOf(const std::string &name) {
    errno = 0;
    zelStub *s = searchfsStubCreate(name.c_str(), 0);
    if (s == nullptr) {
        return "errno " + std::to_string(errno);
    }
    std::string out = readAll(s);
    searchfsStubDelete(s);
    return out;
}

// A host's layers: saves in a folder at "saves", cloud saves in another
// folder at "saves/cloud" (nested), settings in a third at "config", a
// cache in the in-memory files at "cache"; every one a write layer. Behind
// them the game's archive, read only, with files at each of those points.
class WriteLayers : public ::testing::Test {
protected:
    void SetUp() override {
        searchfsUnmountAll();
        memfsClear();
        for (const char *folder : {"saves", "cloud", "config"}) {
            ASSERT_TRUE(zeltest::makeDirs(dir.path(folder)));
        }
        std::vector<ziptest::Item> items;
        for (const char *name : {"saves/shipped", "saves/cloud/shipped", "config/shipped", "cache/shipped",
                                 "levels/a"}) {
            ziptest::Item item;
            item.name = name;
            item.bytes = std::string("archive's ") + name;
            items.push_back(item);
        }
        const std::string bytes = ziptest::build(items);
        ASSERT_EQ(memfsPut("_game.zip", bytes.data(), static_cast<int32_t>(bytes.size())), 0);
        archive = searchfsMountArchive("_game.zip", memfsStubCreate, memfsStubDelete, "", 0);
        saves = searchfsMountFolder(dir.path("saves").c_str(), "saves", 1);
        cloud = searchfsMountFolder(dir.path("cloud").c_str(), "saves/cloud", 1);
        config = searchfsMountFolder(dir.path("config").c_str(), "config", 1);
        cache = searchfsMountMemory("cache", 1);
        for (const int32_t layer : {archive, saves, cloud, config, cache}) {
            ASSERT_GT(layer, 0);
        }
        for (const int32_t layer : {saves, cloud, config, cache}) {
            ASSERT_EQ(searchfsSetWritable(layer, 1), 0);
        }
    }
    void TearDown() override {
        searchfsUnmountAll();
        memfsClear();
    }

    // Where a name of each write layer lies: on the disk, or in memory.
    std::string storedAt(const std::string &place, const std::string &name) {
        return place == "cache" ? memoryAt(name) : fileAt(dir.path(place + "/" + name));
    }

    zeltest::ScratchDir dir;
    int32_t archive = 0, saves = 0, cloud = 0, config = 0, cache = 0;
};

const char *const kPlaces[] = {"saves", "cloud", "config", "cache"};

TEST_F(WriteLayers, EachWriteLandsInTheLayerWhoseMountPointHoldsIt) {
    struct Case {
        const char *name;
        int cause;         // of the write
        const char *place; // the write layer's storage it lands in
        const char *own;   // its name there
    };
    const Case cases[] = {
        {"saves/slot1", 0, "saves", "slot1"},
        {"saves/cloud/slot2", 0, "cloud", "slot2"}, // the deeper of two points
        {"config/settings.ini", 0, "config", "settings.ini"},
        {"cache/shader.bin", 0, "cache", "shader.bin"},
        {"levels/new", EROFS, nullptr, "new"}, // beneath no write layer
        {"top", EROFS, nullptr, "top"},
        {"saves/shipped", EROFS, nullptr, "shipped"}, // only a read layer's copy
        {"saves/cloud/shipped", EROFS, nullptr, "shipped"},
        {"cache/shipped", EROFS, nullptr, "shipped"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(save(c.name, c.name), c.cause) << c.name;
        for (const char *place : kPlaces) {
            const bool here = c.place != nullptr && std::string(place) == c.place;
            EXPECT_EQ(storedAt(place, c.own), here ? c.name : "(none)") << c.name << " in " << place;
        }
        if (c.cause == 0) {
            EXPECT_EQ(contentOf(c.name), c.name);
        }
    }

    // Make-folder and remove go where a write would.
    ASSERT_EQ(searchfsMakeFolder("saves/cloud/week1"), 0);
    EXPECT_TRUE(listed(dir.path("cloud"), "week1"));
    EXPECT_FALSE(listed(dir.path("saves"), "cloud"));
    EXPECT_EQ(searchfsRemove("saves/cloud/week1"), 0);
    EXPECT_FALSE(listed(dir.path("cloud"), "week1"));
    EXPECT_EQ(searchfsMakeFolder("levels/more"), -1);
    EXPECT_EQ(errno, EROFS);

    // A rename within one write layer replaces; into another, or into none:
    // EXDEV, and both names as they were.
    ASSERT_EQ(save("cache/shader.tmp", "new shader"), 0);
    EXPECT_EQ(searchfsRename("cache/shader.tmp", "cache/shader.bin"), 0);
    EXPECT_EQ(memoryAt("shader.bin"), "new shader");
    const struct {
        const char *from, *to;
    } across[] = {
        {"saves/slot1", "config/slot1"},
        {"saves/slot1", "saves/cloud/slot1"}, // nested: another layer
        {"saves/cloud/slot2", "saves/slot2"},
        {"config/settings.ini", "cache/settings.ini"},
        {"cache/shader.bin", "levels/shader.bin"}, // none
    };
    for (const auto &r : across) {
        errno = 0;
        EXPECT_EQ(searchfsRename(r.from, r.to), -1) << r.from << " to " << r.to;
        EXPECT_EQ(errno, EXDEV) << r.from << " to " << r.to;
    }
    EXPECT_EQ(fileAt(dir.path("saves/slot1")), "saves/slot1");
    EXPECT_EQ(fileAt(dir.path("cloud/slot2")), "saves/cloud/slot2");
    EXPECT_EQ(fileAt(dir.path("config/settings.ini")), "config/settings.ini");
    EXPECT_EQ(memoryAt("shader.bin"), "new shader");
    for (const char *gone : {"config/slot1", "cloud/slot1", "saves/slot2"}) {
        EXPECT_EQ(fileAt(dir.path(gone)), "(none)") << gone;
    }
    EXPECT_EQ(memoryAt("settings.ini"), "(none)");
}

// Listings and status of the write layers agree with what opens: each a
// layer where the search order puts it.
TEST_F(WriteLayers, ListingsAndStatusAgreeWithOpens) {
    ASSERT_EQ(save("saves/slot1", "one"), 0);
    ASSERT_EQ(save("saves/cloud/slot2", "two!"), 0);
    struct Seen {
        std::string name;
        bool folder;
        int64_t size;
        int32_t layer;
    };
    std::map<std::string, Seen> seen;
    ASSERT_EQ(searchfsList(
                  "saves",
                  [](void *context, const char *name, int32_t isFolder, int64_t size, int32_t layer) -> int {
                      (*static_cast<std::map<std::string, Seen> *>(context))[name] = {name, isFolder != 0, size,
                                                                                     layer};
                      return 0;
                  },
                  &seen),
              0);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen["slot1"].layer, saves);
    EXPECT_EQ(seen["shipped"].layer, archive);
    EXPECT_TRUE(seen["cloud"].folder);
    for (const auto &entry : seen) {
        const std::string name = "saves/" + entry.first;
        int32_t folder = -1, layer = -1;
        int64_t size = -1;
        ASSERT_EQ(searchfsStat(name.c_str(), &folder, &size, &layer), 0) << name;
        EXPECT_EQ(folder != 0, entry.second.folder) << name;
        EXPECT_EQ(layer, entry.second.layer) << name;
        if (!entry.second.folder) {
            EXPECT_EQ(static_cast<int64_t>(contentOf(name).size()), entry.second.size) << name;
        }
    }
    int32_t layer = -1;
    ASSERT_EQ(searchfsStat("saves/cloud/slot2", nullptr, nullptr, &layer), 0);
    EXPECT_EQ(layer, cloud);
}

// Write layers are chosen and dropped one by one; searchfsSetWriteLayer
// keeps its meaning: that one alone.
TEST_F(WriteLayers, EachIsSetAloneAndTheOldCallMeansThatOneOnly) {
    EXPECT_EQ(searchfsSetWritable(archive, 1), -1);
    EXPECT_EQ(errno, EINVAL) << "an archive is never written";
    EXPECT_EQ(searchfsSetWritable(9999, 1), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(searchfsSetWritable(saves, 2), -1);
    EXPECT_EQ(errno, EINVAL);

    ASSERT_EQ(searchfsSetWritable(cloud, 0), 0);
    // saves/cloud/x now goes to the saves folder, its shallower point (the
    // folder the cloud layer's mount point is, made there first).
    EXPECT_EQ(save("saves/cloud/x", "x"), ENOENT);
    ASSERT_EQ(searchfsMakeFolder("saves/cloud"), 0);
    EXPECT_EQ(save("saves/cloud/x", "x"), 0);
    EXPECT_EQ(fileAt(dir.path("saves/cloud/x")), "x");
    EXPECT_EQ(fileAt(dir.path("cloud/x")), "(none)");
    EXPECT_EQ(save("config/y", "y"), 0);

    ASSERT_EQ(searchfsSetWriteLayer(config), 0);
    EXPECT_EQ(save("saves/z", "z"), EROFS);
    EXPECT_EQ(save("cache/z", "z"), EROFS);
    EXPECT_EQ(save("config/z", "z"), 0);
    ASSERT_EQ(searchfsSetWriteLayer(0), 0);
    EXPECT_EQ(save("config/w", "w"), EROFS);

    // Unmounted, a write layer writes no more; the others still do.
    ASSERT_EQ(searchfsSetWritable(cache, 1), 0);
    ASSERT_EQ(searchfsSetWritable(config, 1), 0);
    ASSERT_EQ(searchfsUnmount(config), 0);
    EXPECT_EQ(save("config/v", "v"), EROFS);
    EXPECT_EQ(save("cache/v", "v"), 0);
}

#ifndef _WIN32
// A save killed between its write and its rename leaves the old file in
// each folder layer whole, and the temporary one beside it.
TEST_F(WriteLayers, AKillBetweenTheWriteAndTheRenameLeavesTheOldSave) {
    const char *const names[] = {"saves/slot", "saves/cloud/slot", "config/slot"};
    const char *const onDisk[] = {"saves/slot", "cloud/slot", "config/slot"};
    for (const char *name : names) {
        ASSERT_EQ(save(name, "old save"), 0);
    }
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        for (const char *name : names) {
            if (save(std::string(name) + ".tmp", "new save, not yet renamed") != 0) {
                _exit(1);
            }
        }
        kill(getpid(), SIGKILL); // before any rename
        _exit(2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child stopped otherwise: " << status;
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(fileAt(dir.path(onDisk[i])), "old save") << onDisk[i];
        EXPECT_EQ(contentOf(names[i]), "old save") << names[i];
        EXPECT_EQ(fileAt(dir.path(std::string(onDisk[i]) + ".tmp")), "new save, not yet renamed") << onDisk[i];
    }
}
#endif

// Meant for ThreadSanitizer too: writers on four threads while two more
// take write layers out and put them back. Every write lands in its own
// layer or is refused with EROFS; none lands in another.
TEST_F(WriteLayers, WritersMeetWriteLayersComingAndGoing) {
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0}, landed{0};
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            ++ready;
            while (ready < 6) {
                std::this_thread::yield();
            }
            for (int i = 0; i < 150; ++i) {
                for (const char *point : {"saves", "config", "cache"}) {
                    const std::string name = std::string(point) + "/t" + std::to_string(t) + "-" + std::to_string(i);
                    const int cause = save(name, name);
                    if (cause == 0) {
                        ++landed;
                    } else if (cause != EROFS) {
                        ++wrong;
                    }
                }
            }
        });
    }
    for (const int32_t layer : {saves, config}) {
        threads.emplace_back([&, layer] {
            ++ready;
            while (!done) {
                if (searchfsSetWritable(layer, 0) != 0 || searchfsSetWritable(layer, 1) != 0) {
                    ++wrong;
                }
            }
        });
    }
    for (size_t t = 0; t < 4; ++t) {
        threads[t].join();
    }
    done = true;
    for (size_t t = 4; t < threads.size(); ++t) {
        threads[t].join();
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(landed.load(), 0);
    // Each layer's storage holds its own names alone.
    int found = 0;
    for (int t = 0; t < 4; ++t) {
        for (int i = 0; i < 150; ++i) {
            const std::string own = "t" + std::to_string(t) + "-" + std::to_string(i);
            for (const char *point : {"saves", "config", "cache"}) {
                const std::string stored = storedAt(point, own);
                if (stored != "(none)") {
                    ++found;
                    EXPECT_EQ(stored, std::string(point) + "/" + own);
                }
            }
        }
    }
    EXPECT_EQ(found, landed.load());
}

} // namespace
