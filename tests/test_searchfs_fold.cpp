// Unicode's simple case folding as the search path's table gives it.
#include <gtest/gtest.h>

#include <zelIOStub.h>
#include <zelIOStub/memfs.h>
#include <zelIOStub/searchfs.h>

#include "../pairs/src/searchfs/fold.h"
#include "support/native.h"
#include "support/stubs.h"
#include "support/zipwriter.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

namespace {

using zeltest::fileAt;
using zeltest::readAll;

#ifdef _WIN32
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

// On Windows a folder layer answers names as the file system folds them,
// whatever the option says, and one folder cannot hold two names that it
// folds alike: beyond listings, the search path does not yet reconcile
// that folding with its table, so there the folder layer is checked on
// exact names alone.
constexpr const char *kSystemFolds = "Windows folds a folder layer's names itself";

struct Case {
    const char *what;
    std::string name, folded;
};

// Each kind of name the folding must get right, as UTF-8 bytes.
TEST(SearchFold, NamesFoldAsUnicodesSimpleFoldingSays) {
    const std::vector<Case> cases = {
        {"ASCII", "Data/Textures/Hero.PNG", "data/textures/hero.png"},
        {"ASCII without folding", "0-9 _.~!", "0-9 _.~!"},
        {"Latin-1", "\xC3\x80\xC3\x89\xC3\x96\xC3\x9E", "\xC3\xA0\xC3\xA9\xC3\xB6\xC3\xBE"}, // ÀÉÖÞ to àéöþ
        {"micro sign to Greek mu", "\xC2\xB5", "\xCE\xBC"},
        {"Greek capital and final sigma both to sigma", "\xCE\xA3\xCF\x82", "\xCF\x83\xCF\x83"}, // Σς
        {"Turkish capital dotted I: no simple folding", "\xC4\xB0", "\xC4\xB0"},
        {"Turkish dotless i: no folding", "\xC4\xB1", "\xC4\xB1"},
        {"I to i, never to dotless i", "I", "i"},
        {"German sharp s: no simple folding (full folding's ss)", "Stra\xC3\x9F" "e", "stra\xC3\x9F" "e"},
        {"capital sharp s to sharp s", "\xE1\xBA\x9E", "\xC3\x9F"},
        {"Cherokee small letters fold to capitals", "\xEA\xAD\xB0\xE1\x8F\xB8", "\xE1\x8E\xA0\xE1\x8F\xB0"},
        {"Cherokee capitals stay", "\xE1\x8E\xA0", "\xE1\x8E\xA0"},
        {"no folding: CJK, digits, emoji", "\xE4\xB8\xAD" "1\xF0\x9F\x98\x80", "\xE4\xB8\xAD" "1\xF0\x9F\x98\x80"},
        {"longer once folded: U+023A to U+2C65", "\xC8\xBA", "\xE2\xB1\xA5"},
        {"shorter once folded: Kelvin sign to k", "\xE2\x84\xAA", "k"},
        {"Deseret, beyond the BMP", "\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},
        {"bytes that are not UTF-8 stay", "A\xFF\xC3(\xED\xA0\x80", "a\xFF\xC3(\xED\xA0\x80"},
    };
    for (const Case &c : cases) {
        std::string out;
        searchfs::appendFolded(c.name.data(), c.name.size(), out);
        EXPECT_EQ(out, c.folded) << c.what;
    }
}

// The table's bounds: the first and last code points it folds, and the
// neighbours it leaves.
TEST(SearchFold, TheTableEndsWhereUnicodesDoes) {
    EXPECT_EQ(searchfs::foldCodePoint(0x40), 0x40u);
    EXPECT_EQ(searchfs::foldCodePoint(0x41), 0x61u);
    EXPECT_EQ(searchfs::foldCodePoint(0x1E921), 0x1E943u); // Adlam, the last
    EXPECT_EQ(searchfs::foldCodePoint(0x1E922), 0x1E922u);
    EXPECT_EQ(searchfs::foldCodePoint(0x10FFFF), 0x10FFFFu);
}

// The names each kind of layer holds, the same in each: as stored, with
// what each file holds (its own name).
const char *const kStored[] = {
    "Data/Textures/Hero.png",
    "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3/map",   // ΟΔΟΣ, a capital sigma at the end
    "DIR/file",                                 // a Turkish dotless i must not reach it
    "Stra\xC3\x9F" "e/sign",                     // Straße
    "STRA\xE1\xBA\x9E" "E/big",                  // STRAẞE
    "\xE1\x8F\xA3\xE1\x8E\xB3\xE1\x8E\xA9/word", // ᏣᎳᎩ, Cherokee capitals
    "\xE4\xB8\xAD\xE6\x96\x87/none",             // 中文: nothing folds
    "twins/Readme.txt", "twins/README.TXT",     // two that fold alike
    "\xC8\xBA.txt",                             // Ⱥ: its folding is longer
};

std::string contentOf(const std::string &path) {
    errno = 0;
    zelStub *s = searchfsStubCreate(path.c_str(), 0);
    if (s == nullptr) {
        return "errno " + std::to_string(errno);
    }
    std::string out = readAll(s);
    searchfsStubDelete(s);
    return out;
}


std::set<std::string> listOf(const std::string &folder) {
    std::set<std::string> out;
    if (searchfsList(
            folder.c_str(),
            [](void *context, const char *name, int32_t, int64_t, int32_t) -> int {
                static_cast<std::set<std::string> *>(context)->insert(name);
                return 0;
            },
            &out) != 0) {
        out.insert("errno " + std::to_string(errno));
    }
    return out;
}

class FoldedSearch : public ::testing::Test {
protected:
    void TearDown() override {
        searchfsUnmountAll();
        searchfsSetFoldCase(0);
        memfsClear();
    }

    // An archive at "Zip", the in-memory files at "Mem" and a folder at
    // "Dir" (the write layer), each holding every stored name.
    void mountAll(bool fold) {
        searchfsUnmountAll();
        memfsClear();
        ASSERT_EQ(searchfsSetFoldCase(fold ? 1 : 0), 0);
        std::vector<ziptest::Item> items;
        for (const char *name : kStored) {
            ziptest::Item item;
            item.name = name;
            item.bytes = name;
            items.push_back(item);
            ASSERT_EQ(memfsPut(name, name, static_cast<int32_t>(std::string(name).size())), 0);
            if (kWindows && std::string(name) == "twins/README.TXT") {
                continue; // it would be Readme.txt again
            }
            const std::string path = dir.path(name);
            ASSERT_TRUE(zeltest::makeDirs(path.substr(0, path.rfind('/'))));
            zelStub *f = cfileStubCreate(path.c_str(), 1); // UTF-8 on every platform
            ASSERT_NE(f, nullptr) << name;
            f->write(f->handle, name, static_cast<int32_t>(std::string(name).size()));
            cfileStubDelete(f);
        }
        const std::string bytes = ziptest::build(items);
        ASSERT_EQ(memfsPut("_archive.zip", bytes.data(), static_cast<int32_t>(bytes.size())), 0);
        ASSERT_GT(searchfsMountArchive("_archive.zip", memfsStubCreate, memfsStubDelete, "Zip", 0), 0);
        ASSERT_GT(searchfsMountMemory("Mem", 0), 0);
        folder = searchfsMountFolder(dir.path("").c_str(), "Dir", 0);
        ASSERT_GT(folder, 0);
        ASSERT_EQ(searchfsSetWriteLayer(folder), 0);
    }

    zeltest::ScratchDir dir;
    int32_t folder = 0;
};

// Each name asked otherwise spelt: what opens it, through every kind of
// layer and its mount point, folding on and off; status, listing and the
// open agree.
TEST_F(FoldedSearch, EveryLayerAnswersANameSpeltOtherwiseWhereNamesFold) {
    struct Row {
        const char *asked;
        const char *folds; // what opens where names fold (null: nothing)
    };
    const std::vector<Row> rows = {
        {"data/textures/hero.PNG", "Data/Textures/Hero.png"},
        {"Data/Textures/Hero.png", "Data/Textures/Hero.png"},
        {"\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82/MAP", "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3/map"}, // οδος, a final sigma
        {"d\xC4\xB1r/file", nullptr},                                                   // dır: dotless, not I
        {"dir/file", "DIR/file"},
        {"STRASSE/sign", nullptr}, // simple folding keeps ß
        {"stra\xC3\x9F" "e/big", "STRA\xE1\xBA\x9E" "E/big"},
        {"\xEA\xAE\xB3\xEA\xAE\x83\xEA\xAD\xB9/WORD", "\xE1\x8F\xA3\xE1\x8E\xB3\xE1\x8E\xA9/word"}, // ꮳꮃꭹ
        {"\xE4\xB8\xAD\xE6\x96\x87/NONE", "\xE4\xB8\xAD\xE6\x96\x87/none"},
        {"twins/readme.txt", "twins/README.TXT"}, // neither spelt so: the first in byte order
        {"twins/Readme.txt", "twins/Readme.txt"}, // spelt so: that one
        {"\xE2\xB1\xA5.TXT", "\xC8\xBA.txt"},     // ⱥ.TXT
    };
    for (const bool fold : {true, false}) {
        mountAll(fold);
        for (const char *layer : {"Zip", "Mem", "Dir"}) {
            for (const Row &row : rows) {
                if (kWindows && std::string(layer) == "Dir" &&
                    (row.folds == nullptr || std::string(row.folds) != row.asked)) {
                    continue; // kSystemFolds
                }
                const std::string asked = std::string(layer) + "/" + row.asked;
                const std::string askedLower = searchfs::folded(layer) + "/" + row.asked; // the point spelt otherwise
                const bool exact = row.folds != nullptr && std::string(row.folds) == row.asked;
                const std::string want = row.folds != nullptr && (fold || exact) ? row.folds : "errno 2";
                EXPECT_EQ(contentOf(asked), want) << layer << "/" << row.asked << (fold ? " folding" : "");
                if (!(kWindows && std::string(layer) == "Dir")) {
                    EXPECT_EQ(contentOf(askedLower), fold ? want : "errno 2")
                        << askedLower << (fold ? " folding" : "");
                }
                int64_t size = -1;
                const int stat = searchfsStat(asked.c_str(), nullptr, &size, nullptr);
                EXPECT_EQ(stat == 0 ? size : -1, want.rfind("errno", 0) == 0 ? -1 : static_cast<int64_t>(want.size()))
                    << "status of " << asked;
            }
            // Listings give each name once, as stored; where names fold, of
            // the two twins the first in byte order.
            if (!(kWindows && std::string(layer) == "Dir")) {
                const std::set<std::string> twins = listOf(std::string(layer) + "/TWINS");
                EXPECT_EQ(twins, fold ? std::set<std::string>{"README.TXT"} : std::set<std::string>{"errno 2"})
                    << layer;
            }
        }
        // The merged top folder of the archive's names: "Data" once, as stored.
        EXPECT_EQ(listOf("zip").count("Data"), fold ? 1u : 0u);
    }
}

// Writes where names fold take the write layer's existing names: a save
// over "dir/data/textures/HERO.PNG" replaces the folder's Hero.png; a new
// folder beneath an existing one is made there, spelt as asked; a rename
// and a remove reach the names they fold to.
TEST_F(FoldedSearch, WritesTakeTheWriteLayersOwnNames) {
    if (kWindows) {
        GTEST_SKIP() << kSystemFolds;
    }
    mountAll(true);
    zelStub *s = searchfsStubCreate("dir/DATA/textures/HERO.PNG", 1);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->write(s->handle, "new", 3), 3);
    searchfsStubDelete(s);
    EXPECT_EQ(zeltest::fileSize(dir.path("Data/Textures/Hero.png")), 3) << "the existing file written";
    EXPECT_EQ(zeltest::listDir(dir.path("Data/Textures")), std::vector<std::string>{"Hero.png"}) << "nothing made";
    EXPECT_EQ(zeltest::listDir(dir.path("")).size(), 9u) << "no DATA folder made beside Data";

    ASSERT_EQ(searchfsMakeFolder("dir/data/Textures/Mods"), 0);
    const std::vector<std::string> textures = zeltest::listDir(dir.path("Data/Textures"));
    EXPECT_EQ(std::set<std::string>(textures.begin(), textures.end()), (std::set<std::string>{"Hero.png", "Mods"}))
        << "made in Data/Textures, as Mods";

    ASSERT_EQ(searchfsRename("Dir/data/textures/hero.png", "DIR/DATA/TEXTURES/mods/Hero2.png"), 0);
    EXPECT_EQ(zeltest::fileSize(dir.path("Data/Textures/Mods/Hero2.png")), 3);
    ASSERT_EQ(searchfsRemove("dir/data/textures/MODS/hero2.PNG"), 0);
    EXPECT_EQ(zeltest::listDir(dir.path("Data/Textures/Mods")), std::vector<std::string>{});

    errno = 0;
    EXPECT_EQ(searchfsSetFoldCase(0), -1) << "layers are mounted";
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(searchfsSetFoldCase(2), -1);
}

// A folder layer keeps its folders' names by their folding while their
// stamps stay, the in-memory layer while no name changes: a name made
// after a miss is found, as one taken away is no longer.
TEST_F(FoldedSearch, KeptNamesFollowTheirLayersChanges) {
    mountAll(true);
    EXPECT_EQ(contentOf("mem/data/textures/NEW.PNG"), "errno 2");
    ASSERT_EQ(memfsPut("Data/Textures/New.png", "in memory", 9), 0);
    EXPECT_EQ(contentOf("mem/data/textures/NEW.PNG"), "in memory");
    ASSERT_EQ(memfsRemove("Data/Textures/New.png"), 0);
    EXPECT_EQ(contentOf("mem/DATA/TEXTURES/new.png"), "errno 2");

    std::this_thread::sleep_for(std::chrono::milliseconds(120)); // so the listing is kept
    EXPECT_EQ(contentOf("dir/data/textures/NEW.PNG"), "errno 2");
    EXPECT_EQ(contentOf("dir/data/textures/hero.PNG"), "Data/Textures/Hero.png");
    zelStub *made = cfileStubCreate(dir.path("Data/Textures/New.png").c_str(), 1);
    ASSERT_NE(made, nullptr);
    made->write(made->handle, "made", 4);
    cfileStubDelete(made);
    std::this_thread::sleep_for(std::chrono::milliseconds(120)); // the change no longer fresh
    EXPECT_EQ(contentOf("dir/data/textures/NEW.PNG"), "made") << "the kept names followed the folder";
    ASSERT_EQ(std::remove(dir.path("Data/Textures/New.png").c_str()), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    EXPECT_EQ(contentOf("dir/DATA/TEXTURES/new.png"), "errno 2");
}

// Folding off, a folder layer holding A.txt in front of an archive holding
// a.txt: where the system folds the folder's names (Windows), the folder
// answers a.txt too, so the listing shows its A.txt alone; elsewhere both,
// each from its layer. Either way every name listed stats and opens as
// listed.
TEST_F(FoldedSearch, AListingAgreesWithWhatTheSystemsFoldingOpens) {
    searchfsUnmountAll();
    memfsClear();
    zelStub *f = cfileStubCreate(dir.path("A.txt").c_str(), 1);
    ASSERT_NE(f, nullptr);
    f->write(f->handle, "FOLDER COPY", 11);
    cfileStubDelete(f);
    ziptest::Item item;
    item.name = "a.txt";
    item.bytes = "the archive's copy of a.txt";
    const std::string bytes = ziptest::build({item});
    ASSERT_EQ(memfsPut("_archive.zip", bytes.data(), static_cast<int32_t>(bytes.size())), 0);
    const int32_t folderLayer = searchfsMountFolder(dir.path("").c_str(), "", 0);
    ASSERT_GT(folderLayer, 0);
    ASSERT_GT(searchfsMountArchive("_archive.zip", memfsStubCreate, memfsStubDelete, "", 0), 0);
    struct Seen {
        std::string name;
        int64_t size;
        int32_t layer;
    };
    std::vector<Seen> seen;
    ASSERT_EQ(searchfsList(
                  "",
                  [](void *context, const char *name, int32_t, int64_t size, int32_t layer) -> int {
                      static_cast<std::vector<Seen> *>(context)->push_back({name, size, layer});
                      return 0;
                  },
                  &seen),
              0);
    ASSERT_EQ(seen.size(), kWindows ? 1u : 2u);
    EXPECT_EQ(seen[0].name, "A.txt");
    for (const Seen &entry : seen) {
        int64_t size = -1;
        int32_t layer = -1;
        ASSERT_EQ(searchfsStat(entry.name.c_str(), nullptr, &size, &layer), 0) << entry.name;
        EXPECT_EQ(size, entry.size) << entry.name;
        EXPECT_EQ(layer, entry.layer) << entry.name;
        EXPECT_EQ(static_cast<int64_t>(contentOf(entry.name).size()), entry.size) << entry.name;
    }
    EXPECT_EQ(contentOf("a.txt"), kWindows ? "FOLDER COPY" : "the archive's copy of a.txt");

    // The archive in front, the folder the write layer behind it. A write to
    // a.txt: the folder's copy decides, as for any name a read layer in
    // front has. Where the system folds, the folder has a.txt as its A.txt,
    // and the write lands there (no second file); elsewhere it has none,
    // and the archive's copy is read only.
    searchfsUnmountAll();
    const int32_t writeLayer = searchfsMountFolder(dir.path("").c_str(), "", 0);
    ASSERT_GT(writeLayer, 0);
    const int32_t archive = searchfsMountArchive("_archive.zip", memfsStubCreate, memfsStubDelete, "", 1);
    ASSERT_GT(archive, 0);
    ASSERT_EQ(searchfsSetWriteLayer(writeLayer), 0);
    errno = 0;
    zelStub *save = searchfsStubCreate("a.txt", 1);
    if (kWindows) {
        ASSERT_NE(save, nullptr);
        EXPECT_EQ(save->write(save->handle, "saved", 5), 5);
        searchfsStubDelete(save);
        EXPECT_EQ(fileAt(dir.path("A.txt")), "saved");
    } else {
        EXPECT_EQ(save, nullptr);
        EXPECT_EQ(errno, EROFS);
        EXPECT_EQ(fileAt(dir.path("A.txt")), "FOLDER COPY");
        EXPECT_EQ(fileAt(dir.path("a.txt")), "(none)");
    }
    EXPECT_EQ(listOf(""), (std::set<std::string>{"A.txt", "a.txt"}));
    int32_t layer = 0;
    ASSERT_EQ(searchfsStat("a.txt", nullptr, nullptr, &layer), 0);
    EXPECT_EQ(layer, archive);
    EXPECT_EQ(contentOf("a.txt"), "the archive's copy of a.txt");
    EXPECT_EQ(contentOf("A.txt"), kWindows ? "saved" : "FOLDER COPY");
}

// Meant for ThreadSanitizer: names spelt otherwise looked up on four
// threads while a fifth changes the names of a folder layer and of the
// in-memory files, so each layer's kept names are dropped and made again
// under the readers.
TEST(FoldedKeptNames, LookupsMeetNamesChanging) {
    searchfsUnmountAll();
    memfsClear();
    zeltest::ScratchDir dir;
    zelStub *f = cfileStubCreate(dir.path("Stay.txt").c_str(), 1);
    ASSERT_NE(f, nullptr);
    cfileStubDelete(f);
    ASSERT_EQ(memfsPut("Keep.dat", "k", 1), 0);
    ASSERT_EQ(searchfsSetFoldCase(1), 0);
    const int32_t folder = searchfsMountFolder(dir.path("").c_str(), "f", 0);
    const int32_t memory = searchfsMountMemory("m", 0);
    ASSERT_GT(folder, 0);
    ASSERT_GT(memory, 0);
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0}, ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            ++ready;
            while (ready < 5) {
                std::this_thread::yield();
            }
            for (int i = 0; i < 300; ++i) {
                int32_t layer = 0;
                if (searchfsStat("f/STAY.TXT", nullptr, nullptr, &layer) != 0 || layer != folder ||
                    searchfsStat("m/KEEP.DAT", nullptr, nullptr, &layer) != 0 || layer != memory) {
                    ++wrong;
                }
                errno = 0;
                if (searchfsStat("f/NONE.TXT", nullptr, nullptr, nullptr) != -1 || errno != ENOENT) {
                    ++wrong;
                }
            }
        });
    }
    threads.emplace_back([&] {
        ++ready;
        for (int i = 0; !done; ++i) {
            const std::string name = "New" + std::to_string(i % 8) + ".txt";
            zelStub *made = cfileStubCreate(dir.path(name).c_str(), 1);
            cfileStubDelete(made);
            std::remove(dir.path(name).c_str());
            memfsPut(name.c_str(), "n", 1);
            memfsRemove(name.c_str());
        }
    });
    for (size_t t = 0; t < 4; ++t) {
        threads[t].join();
    }
    done = true;
    threads.back().join();
    EXPECT_EQ(wrong.load(), 0);
    searchfsUnmountAll();
    ASSERT_EQ(searchfsSetFoldCase(0), 0);
    memfsClear();
}

} // namespace
