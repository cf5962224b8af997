// The confined pair: every way out of the root refused, nothing outside it
// touched, by the name check, by links planted inside, and by a race that
// swaps a folder for a link while opens run; both ways of opening on Linux.
#include <gtest/gtest.h>
#include <zelIOStub.h>
#include <zelIOStub/confine.h>

#include <atomic>
#include <chrono>
#include <future>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/native.h"

namespace zeltest {
namespace {

void writeFile(const std::string &path, const std::string &bytes) {
    zelStub *s = cfileStubCreate(path.c_str(), 1);
    ASSERT_NE(s, nullptr) << path;
    ASSERT_EQ(s->write(s->handle, bytes.data(), static_cast<std::int32_t>(bytes.size())),
              static_cast<std::int32_t>(bytes.size()));
    cfileStubDelete(s);
}

std::string readFile(const std::string &path) {
    zelStub *s = cfileStubCreate(path.c_str(), 0);
    if (s == nullptr) {
        return "(none)";
    }
    const std::string bytes = readAll(s);
    cfileStubDelete(s);
    return bytes;
}

#ifdef _WIN32
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

// A root with a file and a folder in it, and beside it a folder the root's
// names must never reach.
class Confined : public ::testing::TestWithParam<bool> {
public:
    void SetUp() override {
        confineForceWalk(GetParam() ? 1 : 0);
        root_ = dir_.path("root");
        outside_ = dir_.path("outside");
        ASSERT_TRUE(makeDirs(root_ + "/sub"));
        ASSERT_TRUE(makeDirs(outside_));
        writeFile(root_ + "/inside.txt", "inside");
        writeFile(root_ + "/sub/deeper.txt", "deeper");
        writeFile(outside_ + "/secret", "secret");
        ASSERT_EQ(confineSetRoot(root_.c_str()), 0);
    }
    void TearDown() override { confineForceWalk(0); }

    // Nothing outside changed: the one file, as it was.
    void expectOutsideUntouched() const {
        EXPECT_EQ(listDir(outside_), std::vector<std::string>{"secret"});
        EXPECT_EQ(readFile(outside_ + "/secret"), "secret");
    }

    ScratchDir dir_;
    std::string root_;
    std::string outside_;
};

TEST_P(Confined, NamesBeneathTheRootOpenWithEveryCode) {
    zelStub *s = confineStubCreate("sub/deeper.txt", 0);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(readAll(s), "deeper");
    confineStubDelete(s);
    for (const std::int32_t code : {1, 2, 4, 5}) {
        SCOPED_TRACE("code " + std::to_string(code));
        const std::string name = "sub/new" + std::to_string(code);
        s = confineStubCreate(name.c_str(), code);
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(s->write(s->handle, "made", 4), 4);
        EXPECT_EQ(s->seek(s->handle, 0, SEEK_CUR), 0);
        confineStubDelete(s);
        EXPECT_EQ(readFile(root_ + "/" + name), "made");
    }
    s = confineStubCreate("sub/new1", 3);
    ASSERT_NE(s, nullptr) << "code 3 opens an existing file";
    EXPECT_EQ(readAll(s), "made");
    // Windows: no OBJ_INHERIT on the open, which cannot be listed here.
    EXPECT_NE(heldOpenInheritably(root_ + "/sub/new1"), 1) << "a child process would get the file";
    confineStubDelete(s);
    EXPECT_EQ(confineStubCreate("sub/never", 3), nullptr) << "and creates none";
    // Truncating codes empty a file beneath; code 2 starts at its end.
    s = confineStubCreate("inside.txt", 2);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->tell(s->handle), 6);
    confineStubDelete(s);
    s = confineStubCreate("inside.txt", 1);
    ASSERT_NE(s, nullptr);
    confineStubDelete(s);
    EXPECT_EQ(readFile(root_ + "/inside.txt"), "");
    errno = 0;
    EXPECT_EQ(confineStubCreate("sub", 0), nullptr) << "a folder opens nothing";
    EXPECT_EQ(errno, directoryErrno());
    errno = 0;
    setLastErrorCode(0);
    EXPECT_EQ(confineStubCreate("missing", 0), nullptr);
    EXPECT_EQ(errno, ENOENT);
    if (lastErrorCode() != -1) {
        EXPECT_EQ(lastErrorCode(), 2); // ERROR_FILE_NOT_FOUND, as the standard pair
    }
    expectOutsideUntouched();
}

// Names refused before the system is asked: with every code, nothing opens,
// nothing is created inside or out, and the cause is EINVAL (EILSEQ for a
// name that is not UTF-8).
TEST_P(Confined, NamesThatCouldLeaveAreRefusedWithEveryCode) {
    // Longer than a component may be: on Windows a length past 32,767
    // units would wrap to a short prefix ("secret", "CON") if narrowed.
    const std::string wrapsTo = std::string(32768, 'x');
    const struct {
        std::string name;
        bool everywhere; // false: Windows only (elsewhere a plain name)
        int cause;
    } cases[] = {
        {"", true, EINVAL},
        {"..", true, EINVAL},
        {"../outside/secret", true, EINVAL},
        {"sub/../../outside/secret", true, EINVAL},
        {"sub/..", true, EINVAL},
        {"./inside.txt", true, EINVAL},
        {"/etc/passwd", true, EINVAL},
        {"sub//deeper.txt", true, EINVAL},
        {"sub/", true, EINVAL},
        {"C:/Windows/win.ini", true, EINVAL},
        {"inside.txt:stream", true, EINVAL},
        {"..\\outside\\secret", true, EINVAL},
        {"\\\\server\\share\\file", true, EINVAL},
        {"bad-\xC0\xAF", true, EILSEQ},
        {"CON", false, EINVAL},
        {"nul.txt", false, EINVAL},
        {"Com1", false, EINVAL},
        {"lpt9.log", false, EINVAL},
        {"aux .txt", false, EINVAL},
        {"trailing.", false, EINVAL},
        {"trailing ", false, EINVAL},
        {"sub./deeper.txt", false, EINVAL},
        {std::string(256, 'n'), true, ENAMETOOLONG},
        {"secret" + std::string(32764, 'A') + ".png", true, ENAMETOOLONG},
        {"sub/" + wrapsTo + "/deeper.txt", true, ENAMETOOLONG},
        {"CON" + wrapsTo, true, ENAMETOOLONG},
        {"dot." + wrapsTo, true, ENAMETOOLONG},
        {"sp " + wrapsTo, true, ENAMETOOLONG},
    };
    for (const auto &c : cases) {
        if (!c.everywhere && !kWindows) {
            continue;
        }
        for (std::int32_t code = 0; code < 6; ++code) {
            SCOPED_TRACE("\"" + c.name.substr(0, 40) + "\", code " + std::to_string(code));
            errno = 0;
            setLastErrorCode(0);
            EXPECT_EQ(confineStubCreate(c.name.c_str(), code), nullptr);
            EXPECT_EQ(errno, c.cause);
            if (lastErrorCode() != -1) {
                // ERROR_NO_UNICODE_TRANSLATION, ERROR_FILENAME_EXCED_RANGE, ERROR_INVALID_NAME
                EXPECT_EQ(lastErrorCode(), c.cause == EILSEQ ? 1113L : c.cause == ENAMETOOLONG ? 206L : 123L);
            }
        }
    }
    EXPECT_EQ(listDir(root_), (std::vector<std::string>{"inside.txt", "sub"}));
    expectOutsideUntouched();
    EXPECT_EQ(confineStubCreate(nullptr, 0), nullptr);
}

// Links planted in the root, each tried with every code: nothing opens
// (ELOOP), nothing outside changes, nothing is created through a link.
// Under Wine the links are Unix ones, which it never shows as reparse
// points: there the check of where each handle lies refuses them, and the
// reparse-point refusal (FILE_OPEN_REPARSE_POINT, the attribute check) goes
// untested. Only real Windows, with its symbolic links, junctions and mount
// points, can show that part.
TEST_P(Confined, NoLinkIsFollowedAndNothingIsWrittenThroughOne) {
    struct Row {
        const char *what;
        const char *name;
        std::function<bool(const Confined &)> plant;
    };
    const Row rows[] = {
        {"a link to a folder outside", "out/secret",
         [](const Confined &t) { return makeSymlink("../outside", t.root_ + "/out", true); }},
        {"a chain of links", "chain1/secret",
         [](const Confined &t) {
             return makeSymlink("chain2", t.root_ + "/chain1", true) &&
                    makeSymlink("../outside", t.root_ + "/chain2", true);
         }},
        {"an absolute link", "abs/secret",
         [](const Confined &t) { return makeSymlink(t.outside_, t.root_ + "/abs", true); }},
        {"a link to the file outside", "secretlink",
         [](const Confined &t) { return makeSymlink(t.outside_ + "/secret", t.root_ + "/secretlink", false); }},
        {"a dangling link, to a name outside", "dangling",
         [](const Confined &t) { return makeSymlink(t.outside_ + "/created", t.root_ + "/dangling", false); }},
        {"a linked folder in the middle", "sub/mid/secret",
         [](const Confined &t) { return makeSymlink(t.outside_, t.root_ + "/sub/mid", true); }},
        {"a link that stays inside", "inner/deeper.txt",
         [](const Confined &t) { return makeSymlink("sub", t.root_ + "/inner", true); }},
        {"a magic link (/proc/self/root)", "proc/etc/passwd",
         [](const Confined &t) { return !kWindows && makeSymlink("/proc/self/root", t.root_ + "/proc", true); }},
        {"a magic link to a descriptor", "fd0",
         [](const Confined &t) { return !kWindows && makeSymlink("/proc/self/fd/0", t.root_ + "/fd0", false); }},
    };
    int planted = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        if (!row.plant(*this)) {
            std::printf("skipped, cannot make the link here: %s\n", row.what);
            continue;
        }
        ++planted;
        for (std::int32_t code = 0; code < 6; ++code) {
            SCOPED_TRACE("code " + std::to_string(code));
            errno = 0;
            zelStub *s = confineStubCreate(row.name, code);
            const int cause = errno;
            if (s != nullptr && s->write(s->handle, "x", 1) == 1) {
                EXPECT_EQ(s->seek(s->handle, 0, SEEK_CUR), 0);
            }
            confineStubDelete(s);
            // Under Wine the links are the Unix side's, which Wine shows as
            // what they lead to: refused all the same. A dangling one shows
            // as nothing at all to a code that does not create.
            EXPECT_EQ(s, nullptr);
            const bool absentToWine = underWine() && std::strcmp(row.name, "dangling") == 0 && (code == 0 || code == 3);
            EXPECT_EQ(cause, absentToWine ? ENOENT : ELOOP) << std::strerror(cause);
        }
    }
    if (planted == 0) {
        GTEST_SKIP() << "no symbolic link can be made here (Windows needs the privilege, and Wine the support)";
    }
    expectOutsideUntouched();
    EXPECT_EQ(readFile(root_ + "/sub/deeper.txt"), "deeper");
}

// Anything but a regular file is refused at once (ENXIO) with every code:
// a FIFO would otherwise hold the open until a writer came, and a device
// is not a file of the root's.
TEST_P(Confined, OnlyRegularFilesAreServedAndNoOpenBlocks) {
    const std::pair<char, const char *> kinds[] = {{'p', "fifo"}, {'s', "socket"}, {'c', "device"}};
    int made = 0;
    for (const auto &kind : kinds) {
        const std::string name = kind.second;
        if (!makeSpecialFile(root_ + "/" + name, kind.first)) {
            std::printf("skipped, cannot make a %s here\n", kind.second);
            continue;
        }
        ++made;
        for (std::int32_t code = 0; code < 6; ++code) {
            SCOPED_TRACE(name + ", code " + std::to_string(code));
            auto opened = std::async(std::launch::async, [&name, code] {
                errno = 0;
                zelStub *s = confineStubCreate(name.c_str(), code);
                return std::make_pair(s, errno);
            });
            if (opened.wait_for(std::chrono::seconds(3)) == std::future_status::timeout) {
                ADD_FAILURE() << "the open blocked for 3 s";
                cfileStubDelete(cfileStubCreate((root_ + "/" + name).c_str(), 3)); // both ends: it returns
            }
            const auto result = opened.get();
            EXPECT_EQ(result.first, nullptr);
            EXPECT_EQ(result.second, ENXIO) << std::strerror(result.second);
            confineStubDelete(result.first);
        }
    }
    if (made == 0) {
        GTEST_SKIP() << "no FIFO, socket or device can be made here";
    }
    expectOutsideUntouched();
}

// A folder outside bind-mounted at root/mnt, and the file outside over
// root/victim: the same file system, so only the mount tells them apart.
// A name new on the mount must not be made there before it is refused.
const char *const kMountedNames[] = {"mnt/secret", "victim", "mnt/new"};
std::string mountedRoot;

int mountedNamesRefused() {
    // A descriptor opened before the mounts sees the folder as it was.
    if (confineSetRoot(mountedRoot.c_str()) != 0) {
        return 100;
    }
    int row = 0;
    for (const char *name : kMountedNames) {
        for (std::int32_t code = 0; code < 6; ++code, ++row) {
            errno = 0;
            zelStub *s = confineStubCreate(name, code);
            const int cause = errno;
            if (s != nullptr) {
                s->write(s->handle, "x", 1);
                confineStubDelete(s);
            }
            // Nothing there to find, a code that makes nothing may say so.
            const bool absent = std::string(name) == "mnt/new" && (code == 0 || code == 3) && cause == ENOENT;
            if (s != nullptr || (cause != EXDEV && !absent)) {
                return 1 + row;
            }
        }
    }
    // A folder of its own at the same root: making one beneath the mount.
    confineFolder *folder = confineFolderOpen(mountedRoot.c_str());
    if (folder == nullptr) {
        return 101;
    }
    errno = 0;
    const int made = confineFolderMakeFolder(folder, "mnt/new/deeper");
    const int cause = errno;
    confineFolderClose(folder);
    return made == -1 && cause == EXDEV ? 0 : 102;
}

TEST_P(Confined, AMountInsideTheRootIsNotCrossed) {
    if (!mountIdsKnown(root_)) {
        GTEST_SKIP() << "no mount ids here: a bind mount of the root's own file system cannot be told apart";
    }
    ASSERT_TRUE(makeDirs(root_ + "/mnt"));
    writeFile(root_ + "/victim", "inside");
    mountedRoot = root_;
    const int failed = withBindMounts({{outside_, root_ + "/mnt"}, {outside_ + "/secret", root_ + "/victim"}},
                                      mountedNamesRefused);
    if (failed == -1) {
        GTEST_SKIP() << "no mount namespace can be made here";
    }
    EXPECT_NE(failed, 102) << "a folder made beneath the mount, or refused with another cause";
    EXPECT_TRUE(failed == 0 || failed >= 100) << "opened or wrong cause: " << kMountedNames[(failed - 1) / 6]
                                              << ", code " << (failed - 1) % 6;
    EXPECT_EQ(failed, 0);
    expectOutsideUntouched();
    EXPECT_EQ(readFile(root_ + "/victim"), "inside");
}

// Another thread keeps swapping a folder of the root for a link to the
// folder outside while opens that truncate run: none may reach outside.
TEST_P(Confined, ASwapRacingTheOpensNeverLetsOneOut) {
    if (underWine()) {
        // Wine renames what a Unix link leads to, not the link: the swap
        // would move the outside folder itself into the root.
        GTEST_SKIP() << "Wine cannot swap a folder for a link";
    }
    ASSERT_TRUE(makeDirs(root_ + "/swap"));
    writeFile(root_ + "/swap/secret", "inside");
    if (!makeSymlink(outside_, root_ + "/probe", true)) {
        GTEST_SKIP() << "no symbolic link can be made here";
    }
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        const std::string folder = root_ + "/swap";
        const std::string parked = root_ + "/parked";
        const std::string link = root_ + "/probe";
        for (int i = 0; i < 2000 && !stop; ++i) {
            // folder -> parked, link -> swap, then back
            std::rename(folder.c_str(), parked.c_str());
            std::rename(link.c_str(), folder.c_str());
            std::rename(folder.c_str(), link.c_str());
            std::rename(parked.c_str(), folder.c_str());
        }
    });
    int opened = 0;
    for (int i = 0; i < 2000; ++i) {
        zelStub *s = confineStubCreate("swap/secret", 1);
        if (s != nullptr) {
            ++opened;
            s->write(s->handle, "x", 1);
            confineStubDelete(s);
        }
    }
    stop = true;
    swapper.join();
    expectOutsideUntouched();
    std::printf("%d of 2000 opens found the folder in place\n", opened);
}

// Creates may run on several threads at once (only setting the root is a
// set-up step); meant for ThreadSanitizer as much as for the plain build.
TEST_P(Confined, CreatesOnSeveralThreadsAtOnce) {
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&failures, t] {
            const std::string mine = "sub/thread" + std::to_string(t);
            for (int i = 0; i < 200; ++i) {
                zelStub *s = confineStubCreate(mine.c_str(), 4);
                if (s == nullptr || s->write(s->handle, "t", 1) != 1) {
                    ++failures;
                }
                confineStubDelete(s);
                if (confineStubCreate("../outside/secret", 1) != nullptr) {
                    ++failures;
                }
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures, 0);
    expectOutsideUntouched();
}

#ifdef __linux__
INSTANTIATE_TEST_SUITE_P(OpenAt2AndWalk, Confined, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &walk) {
                             return std::string(walk.param ? "Walk" : "OpenAt2");
                         });
#else
INSTANTIATE_TEST_SUITE_P(Walk, Confined, ::testing::Values(true));
#endif

// "name:size" for a file, "name/" for a folder, or "error N".
std::vector<std::string> folderList(confineFolder *folder, const char *name) {
    std::vector<std::string> out;
    const int rc = confineFolderList(
        folder, name,
        [](void *context, const char *entry, int32_t isFolder, int64_t size) -> int {
            auto *list = static_cast<std::vector<std::string> *>(context);
            list->push_back(isFolder != 0 ? std::string(entry) + "/" : std::string(entry) + ":" + std::to_string(size));
            return list->size() == 50 ? 1 : 0;
        },
        &out);
    if (rc != 0) {
        out = {"error " + std::to_string(errno)};
    }
    return out;
}

// Folders of their own: two at once, each with the root's rules for every
// call, listing, status, folders, removal and renames.
void foldersCase() {
    using List = std::vector<std::string>;
    ScratchDir dir;
    ASSERT_TRUE(makeDirs(dir.path("a/levels/deep")));
    ASSERT_TRUE(makeDirs(dir.path("b")));
    ASSERT_TRUE(makeDirs(dir.path("outside")));
    writeFile(dir.path("a/levels/one.txt"), "one");
    writeFile(dir.path("a/levels/two.txt"), "two!");
    writeFile(dir.path("b/only-b"), "b");
    writeFile(dir.path("outside/secret"), "secret");
    const bool links = makeSymlink(dir.path("outside"), dir.path("a/levels/out"), true) &&
                       makeSymlink(dir.path("outside/secret"), dir.path("a/levels/secretlink"), false);
    confineFolder *a = confineFolderOpen(dir.path("a").c_str());
    confineFolder *b = confineFolderOpen(dir.path("b").c_str());
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    errno = 0;
    EXPECT_EQ(confineFolderOpen(dir.path("missing").c_str()), nullptr);
    EXPECT_EQ(errno, ENOENT);

    zelStub *s = confineFolderStubCreate(b, "only-b", 0);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(readAll(s), "b");
    confineStubDelete(s);
    errno = 0;
    EXPECT_EQ(confineFolderStubCreate(a, "only-b", 0), nullptr) << "each folder its own names";
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(confineFolderStubCreate(a, "../b/only-b", 0), nullptr);
    EXPECT_EQ(errno, EINVAL);

    EXPECT_EQ(folderList(a, ""), (List{"levels/"}));
    EXPECT_EQ(folderList(a, "levels"), (List{"deep/", "one.txt:3", "two.txt:4"})) << "links left out";
    EXPECT_EQ(folderList(a, "levels/one.txt"), (List{"error " + std::to_string(ENOTDIR)}));
    EXPECT_EQ(folderList(a, "nope"), (List{"error " + std::to_string(ENOENT)}));
    EXPECT_EQ(folderList(a, "../outside"), (List{"error " + std::to_string(EINVAL)}));
    if (links) {
        EXPECT_EQ(folderList(a, "levels/out"), (List{"error " + std::to_string(ELOOP)}));
    }

    const struct {
        const char *name;
        int rc;
        int32_t folder;
        int64_t size;
        int cause;
        bool needsLinks;
    } stats[] = {
        {"levels/two.txt", 0, 0, 4, 0, false}, {"levels", 0, 1, 0, 0, false}, {"", 0, 1, 0, 0, false},
        {"levels/none", -1, 0, 0, ENOENT, false}, {"levels/out", -1, 0, 0, ELOOP, true},
        {"levels/secretlink", -1, 0, 0, ELOOP, true}, {"levels/out/secret", -1, 0, 0, ELOOP, true},
        // Windows names are the same in any case, and lie where they say.
        {"LEVELS/ONE.TXT", kWindows ? 0 : -1, 0, 3, kWindows ? 0 : ENOENT, false},
    };
    for (const auto &t : stats) {
        if (t.needsLinks && !links) {
            continue;
        }
        SCOPED_TRACE(t.name);
        int32_t folder = -1;
        int64_t size = -1;
        errno = 0;
        ASSERT_EQ(confineFolderStat(a, t.name, &folder, &size), t.rc);
        if (t.rc == 0) {
            EXPECT_EQ(folder, t.folder);
            EXPECT_EQ(size, t.size);
        } else {
            EXPECT_EQ(errno, t.cause);
        }
    }

    // Two entries, made in the order their names do not sort in, list in it;
    // a callback that stops the listing stops it.
    // Eight such folders, made in both orders: whatever order the file
    // system lists in (a hash's, the newest first), some come unsorted.
    for (int pair = 0; pair < 8; ++pair) {
        const std::string folder = "pair" + std::to_string(pair);
        const std::string first = std::string(1, static_cast<char>('a' + pair)) + "x";
        const std::string last = std::string(1, static_cast<char>('q' + pair)) + "y";
        ASSERT_TRUE(makeDirs(dir.path("a/" + folder)));
        writeFile(dir.path("a/" + folder + "/" + (pair % 2 == 0 ? last : first)), "1");
        writeFile(dir.path("a/" + folder + "/" + (pair % 2 == 0 ? first : last)), "2");
        EXPECT_EQ(folderList(a, folder.c_str()), (List{first + ":1", last + ":1"}))
            << folder;
    }
    int delivered = 0;
    EXPECT_EQ(confineFolderList(a, "pair0", [](void *c, const char *, int32_t, int64_t) { return ++*static_cast<int *>(c); },
                                &delivered),
              0);
    EXPECT_EQ(delivered, 1);

    std::string letters; // 200 UTF-16 units, 400 bytes
    for (int i = 0; i < 200; ++i) {
        letters += "\xC3\xA9";
    }
    writeFile(dir.path("a/save"), "old save");
    writeFile(dir.path("a/save.tmp"), "new save");
    const std::string longest(255, 'n'); // the longest component every system takes
    if (!underWine()) { // (below)
        writeFile(dir.path("a/levels/" + longest), "long");
    }
    const confineListFn none = [](void *, const char *, int32_t, int64_t) { return 0; };
    int32_t isFolder = 0;
    const struct {
        const char *what;
        std::function<int()> call;
        int cause;
        bool needsLinks;
    } calls[] = {
        {"list a null name", [&] { return confineFolderList(a, nullptr, none, nullptr); }, EINVAL, false},
        {"list all of a null name", [&] { return confineFolderListAll(a, nullptr, none, nullptr); }, EINVAL, false},
        {"status of a null name", [&] { return confineFolderStat(a, nullptr, nullptr, nullptr); }, EINVAL, false},
        {"make the folder itself", [&] { return confineFolderMakeFolder(a, ""); }, EINVAL, false},
        {"make folders", [&] { return confineFolderMakeFolder(a, "saves/slot/one"); }, 0, false},
        {"make them again", [&] { return confineFolderMakeFolder(a, "saves/slot"); }, 0, false},
        {"make a folder over a file", [&] { return confineFolderMakeFolder(a, "levels/one.txt"); }, EEXIST, false},
        {"make a folder under a file", [&] { return confineFolderMakeFolder(a, "levels/one.txt/x"); }, EEXIST, false},
        {"make a folder through a link", [&] { return confineFolderMakeFolder(a, "levels/out/x"); }, ELOOP, true},
        {"remove a full folder", [&] { return confineFolderRemove(a, "saves/slot"); }, ENOTEMPTY, false},
        {"remove an empty folder", [&] { return confineFolderRemove(a, "saves/slot/one"); }, 0, false},
        {"remove a file", [&] { return confineFolderRemove(a, "levels/two.txt"); }, 0, false},
        {"remove what is not there", [&] { return confineFolderRemove(a, "levels/two.txt"); }, ENOENT, false},
        {"remove a link", [&] { return confineFolderRemove(a, "levels/secretlink"); }, ELOOP, true},
        {"remove through a link", [&] { return confineFolderRemove(a, "levels/out/secret"); }, ELOOP, true},
        {"rename over a file", [&] { return confineFolderRename(a, "save.tmp", "save"); }, 0, false},
        {"rename a folder", [&] { return confineFolderRename(a, "saves/slot", "saves/kept"); }, 0, false},
        {"rename what is not there", [&] { return confineFolderRename(a, "save.tmp", "x"); }, ENOENT, false},
        {"rename over a link", [&] { return confineFolderRename(a, "save", "levels/secretlink"); }, ELOOP, true},
        {"rename into a link", [&] { return confineFolderRename(a, "save", "levels/out/save"); }, ELOOP, true},
        {"rename out of the folder", [&] { return confineFolderRename(a, "save", "../save"); }, EINVAL, false},
    };
    for (const auto &c : calls) {
        if (c.needsLinks && !links) {
            continue;
        }
        SCOPED_TRACE(c.what);
        errno = 0;
        EXPECT_EQ(c.call(), c.cause == 0 ? 0 : -1);
        EXPECT_EQ(errno, c.cause);
    }
    // A component of 255 bytes. (Wine's GetFinalPathNameByHandleW answers
    // nothing for a path past MAX_PATH, where Windows' answers any length,
    // so under Wine the check that each component lies where it should
    // refuses it.)
    if (!underWine()) {
        EXPECT_EQ(confineFolderStat(a, ("levels/" + longest).c_str(), &isFolder, nullptr), 0) << std::strerror(errno);
        EXPECT_EQ(confineFolderMakeFolder(a, longest.c_str()), 0) << std::strerror(errno);
        zelStub *longOne = confineFolderStubCreate(a, ("levels/" + longest).c_str(), 0);
        EXPECT_TRUE(longOne != nullptr && readAll(longOne) == "long") << "a component of 255 bytes";
        if (longOne != nullptr) {
            confineStubDelete(longOne);
        }
    }
    // Every folder of a deep one made, and no descriptor left open.
    const int filesBefore = openFileCount();
    EXPECT_EQ(confineFolderMakeFolder(a, "made/b/c/d"), 0);
    EXPECT_EQ(openFileCount(), filesBefore) << "a descriptor left open by making folders";
    EXPECT_EQ(listDir(dir.path("a/made/b/c")), std::vector<std::string>{"d"});
    // Listing all: the names left out, each with its open's cause.
    if (links) {
        std::vector<std::string> all;
        ASSERT_EQ(confineFolderListAll(
                      a, "levels",
                      [](void *context, const char *name, int32_t folder, int64_t size) -> int {
                          if (folder < 0) {
                              static_cast<std::vector<std::string> *>(context)->push_back(
                                  std::string(name) + " " + std::to_string(size));
                          }
                          return 0;
                      },
                      &all),
                  0);
        EXPECT_EQ(all, (std::vector<std::string>{"out " + std::to_string(ELOOP), "secretlink " + std::to_string(ELOOP)}));
    }
    // Windows counts a component in UTF-16 units (255), Linux in bytes (a
    // Linux file system under Wine takes 255 bytes, so the rule is asked).
    EXPECT_EQ(confineNameCause(letters.c_str()), kWindows ? 0 : ENAMETOOLONG);
    EXPECT_EQ(confineNameCause((letters + letters).c_str()), ENAMETOOLONG);
    EXPECT_EQ(readFile(dir.path("a/save")), "new save");
    EXPECT_EQ(listDir(dir.path("a/saves")), std::vector<std::string>{"kept"});
    EXPECT_EQ(listDir(dir.path("outside")), std::vector<std::string>{"secret"}) << "nothing outside changed";
    EXPECT_EQ(readFile(dir.path("outside/secret")), "secret");
    confineFolderClose(a);
    confineFolderClose(b);
}

// Threads making the same deep folder at the same moment all succeed: one
// makes each level, the others find it made.
TEST(ConfinedFolders, ThreadsMakingOneDeepFolderAtOnceAllSucceed) {
    ScratchDir dir;
    ASSERT_TRUE(makeDirs(dir.path("root")));
    confineFolder *root = confineFolderOpen(dir.path("root").c_str());
    ASSERT_NE(root, nullptr);
    constexpr int kThreads = 6;
    for (int round = 0; round < 30; ++round) {
        const std::string name = "r" + std::to_string(round) + "/a/b/c/d/e";
        std::atomic<int> ready{0}, failed{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                ++ready;
                while (ready < kThreads) {
                    std::this_thread::yield();
                }
                if (confineFolderMakeFolder(root, name.c_str()) != 0) {
                    ++failed;
                }
            });
        }
        for (std::thread &thread : threads) {
            thread.join();
        }
        ASSERT_EQ(failed.load(), 0) << name << ": " << std::strerror(errno);
        int32_t isFolder = 0;
        ASSERT_EQ(confineFolderStat(root, name.c_str(), &isFolder, nullptr), 0);
        EXPECT_EQ(isFolder, 1);
    }
    confineFolderClose(root);
}

// A listing while another thread removes and makes the folder's files: a
// name gone between the folder's read and its status is left out, never
// handed over as one refused (which a search path would take for a link
// that hides the names behind it).
TEST(ConfinedFolders, AListingRacingRemovalsHandsNoNameOverAsRefused) {
    ScratchDir dir;
    ASSERT_TRUE(makeDirs(dir.path("root/busy")));
    for (int i = 0; i < 64; ++i) {
        writeFile(dir.path("root/busy/f" + std::to_string(i)), "x");
    }
    confineFolder *root = confineFolderOpen(dir.path("root").c_str());
    ASSERT_NE(root, nullptr);
    std::atomic<bool> done{false};
    std::thread churn([&] {
        for (int i = 0; !done; i = (i + 1) % 64) {
            const std::string name = "busy/f" + std::to_string(i);
            confineFolderRemove(root, name.c_str());
            zelStub *s = confineFolderStubCreate(root, name.c_str(), 1);
            if (s != nullptr) {
                confineStubDelete(s);
            }
        }
    });
    int refused = 0, listings = 0;
    // (400 listings take Linux a tenth of a second, Wine many seconds.)
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (; listings < 400 && std::chrono::steady_clock::now() < until; ++listings) {
        confineFolderListAll(
            root, "busy",
            [](void *context, const char *, int32_t isFolder, int64_t) -> int {
                *static_cast<int *>(context) += isFolder < 0 ? 1 : 0;
                return 0;
            },
            &refused);
    }
    done = true;
    churn.join();
    confineFolderClose(root);
    EXPECT_EQ(refused, 0) << "names handed over as refused in " << listings << " listings";
}

// Both ways of resolving on Linux (openat2, and the walk without it).
TEST(ConfinedFolders, ManyAtOnceListStatMakeRemoveAndRename) {
    for (const int walk : {0, 1}) {
        SCOPED_TRACE(walk != 0 ? "walk" : "openat2");
        confineForceWalk(walk);
        foldersCase();
        confineForceWalk(0);
    }
}

std::string sandboxedRoot;

// Every call of a folder where openat2 is refused: 0 when each answers as
// it would with it, the row that did not otherwise.
int everyCallWithoutOpenat2() {
    confineFolder *f = confineFolderOpen(sandboxedRoot.c_str());
    int32_t isFolder = -1;
    int64_t size = -1;
    if (f == nullptr) {
        return 1;
    }
    int failed = confineFolderStat(f, "sub/file", &isFolder, &size) != 0 || isFolder != 0 || size != 4 ? 2 : 0;
    if (failed == 0 && (confineFolderStat(f, "sub", &isFolder, &size) != 0 || isFolder != 1)) {
        failed = 3;
    }
    errno = 0;
    if (failed == 0 && (confineFolderStat(f, "sub/none", &isFolder, &size) != -1 || errno != ENOENT)) {
        failed = 4;
    }
    zelStub *s = failed == 0 ? confineFolderStubCreate(f, "sub/file", 0) : nullptr;
    if (failed == 0 && (s == nullptr || readAll(s) != "file")) {
        failed = 5;
    }
    if (s != nullptr) {
        confineStubDelete(s);
    }
    confineFolderClose(f);
    return failed;
}

// Where a sandbox refuses openat2 (ENOSYS, or EPERM as container seccomp
// profiles do), every call walks instead, and answers the same.
TEST(ConfinedFolders, WhereASandboxRefusesOpenat2EveryCallWalks) {
    ScratchDir dir;
    ASSERT_TRUE(makeDirs(dir.path("root/sub")));
    writeFile(dir.path("root/sub/file"), "file");
    sandboxedRoot = dir.path("root");
    for (const int cause : {EPERM, ENOSYS}) {
        SCOPED_TRACE(cause);
        const int failed = withSystemCallRefused("openat2", cause, everyCallWithoutOpenat2);
        if (failed == -1) {
            GTEST_SKIP() << "no seccomp filter can be set here";
        }
        EXPECT_EQ(failed, 0);
    }
}

// A save renamed over the old one where the disk fails to sync: the data's
// sync fails before the rename, which then never happens; the folder's
// after it, which the rename reports. 0, or the row that went wrong.
bool renameShouldFail = true;
long renameLastError = 0; // expected after a failed rename on Windows

int renameWhereSyncFails() {
    confineFolder *f = confineFolderOpen(sandboxedRoot.c_str());
    if (f == nullptr) {
        return 1;
    }
    errno = 0;
    setLastErrorCode(0);
    const int rc = confineFolderRename(f, "save.tmp", "save");
    const int cause = errno;
    const long code = lastErrorCode();
    confineFolderClose(f);
    if (!renameShouldFail) {
        return rc != 0 ? 4 : 0;
    }
    return rc != -1 ? 2 : cause != EIO ? 3 : (renameLastError != 0 && code != renameLastError) ? 5 : 0;
}

// A file system with nothing to sync refuses the sync with EINVAL: no
// failure, the rename is done. Any other refusal fails it: before the
// rename (the file's data) it never happens, after it (the folder's) it is
// reported. On Windows the file's flush comes before the rename, and a
// flush that fails, even with ERROR_INVALID_FUNCTION, fails it with EIO
// (ERROR_WRITE_FAULT).
TEST(ConfinedFolders, ARenameReportsASyncThatFails) {
    ScratchDir dir;
    ASSERT_TRUE(makeDirs(dir.path("root")));
    sandboxedRoot = dir.path("root");
    const struct {
        const char *call;
        int cause;
        bool fails;
        bool renamed;
        long lastError;
    } rows[] = {
        {"fdatasync", EIO, true, false, 0},
        {"fsync", EIO, true, true, 0},
        {"fdatasync", EINVAL, false, true, 0},
        {"fsync", EINVAL, false, true, 0},
        {"FlushFileBuffers", 1 /* ERROR_INVALID_FUNCTION */, true, false, 29 /* ERROR_WRITE_FAULT */},
    };
    int ran = 0;
    for (const auto &row : rows) {
        SCOPED_TRACE(std::string(row.call) + " refused with " + std::to_string(row.cause));
        writeFile(dir.path("root/save"), "old");
        writeFile(dir.path("root/save.tmp"), "new");
        renameShouldFail = row.fails;
        renameLastError = row.lastError;
        const int failed = withSystemCallRefused(row.call, row.cause, renameWhereSyncFails);
        if (failed == -1) {
            continue; // not this system's call, or no filter can be set
        }
        ++ran;
        EXPECT_EQ(failed, 0);
        if (row.renamed) {
            EXPECT_EQ(readFile(dir.path("root/save")), "new") << "renamed";
        } else {
            EXPECT_EQ(readFile(dir.path("root/save")), "old") << "a save whose data did not reach the disk is not renamed";
            EXPECT_EQ(readFile(dir.path("root/save.tmp")), "new");
        }
    }
    if (ran == 0) {
        GTEST_SKIP() << "no system call can be refused here";
    }
}

// A save renamed over the old one: another thread reading the name finds
// the old save or the new, whole, never neither.
TEST(ConfinedFolders, ARenameOverASaveIsOneStep) {
    ScratchDir dir;
    ASSERT_TRUE(makeDirs(dir.path("root")));
    confineFolder *root = confineFolderOpen(dir.path("root").c_str());
    ASSERT_NE(root, nullptr);
    writeFile(dir.path("root/save"), std::string(5000, 'o'));
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!done) {
            zelStub *s = confineFolderStubCreate(root, "save", 0);
            const std::string got = s != nullptr ? readAll(s) : std::string();
            if (s != nullptr) {
                confineStubDelete(s);
            }
            if (got != std::string(5000, 'o') && got != std::string(5000, 'n')) {
                ++torn;
            }
        }
    });
    int failed = 0, refusedWhileOpen = 0;
    for (int i = 0; i < 200; ++i) {
        zelStub *tmp = confineFolderStubCreate(root, "save.tmp", 1);
        const std::string bytes(5000, i % 2 == 0 ? 'n' : 'o');
        if (tmp == nullptr || tmp->write(tmp->handle, bytes.data(), 5000) != 5000) {
            ++failed;
        }
        confineStubDelete(tmp);
        if (confineFolderRename(root, "save.tmp", "save") != 0) {
            // Windows without POSIX renames (and Wine) refuses to replace a
            // file another handle holds open; the old save stays whole.
            (kWindows && errno == EACCES ? refusedWhileOpen : failed) += 1;
        }
    }
    done = true;
    reader.join();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(torn.load(), 0);
    EXPECT_LT(refusedWhileOpen, 200) << "no save ever replaced the old one";
    writeFile(dir.path("root/save.tmp"), "final");
    ASSERT_EQ(confineFolderRename(root, "save.tmp", "save"), 0) << "with no reader, it always does";
    EXPECT_EQ(readFile(dir.path("root/save")), "final");
    confineFolderClose(root);
}

TEST(ConfinedRoot, ARootMustBeAFolderAndAFailedOneKeepsThePrevious) {
    ScratchDir dir;
    ASSERT_TRUE(makeDirs(dir.path("a")));
    writeFile(dir.path("a/kept"), "kept");
    writeFile(dir.path("file"), "not a folder");
    ASSERT_EQ(confineSetRoot(dir.path("a").c_str()), 0);
    errno = 0;
    EXPECT_EQ(confineSetRoot(dir.path("missing").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(confineSetRoot(dir.path("file").c_str()), -1);
    EXPECT_EQ(errno, ENOTDIR);
    errno = 0;
    EXPECT_EQ(confineSetRoot(""), -1);
    EXPECT_EQ(errno, EINVAL);
    zelStub *s = confineStubCreate("kept", 0);
    ASSERT_NE(s, nullptr) << "the previous root stays";
    EXPECT_EQ(readAll(s), "kept");
    confineStubDelete(s);
    // The root is held open: renamed, it is still the folder served, and
    // the console's names are plain files beneath it.
    // (Wine keeps the old path of a renamed folder's handle, which then
    // lies nowhere: there opens fail until the root is set again.)
    std::string served = dir.path("a");
    if (!underWine()) {
        served = dir.path("b");
        ASSERT_EQ(std::rename(dir.path("a").c_str(), served.c_str()), 0);
        s = confineStubCreate("kept", 0);
        ASSERT_NE(s, nullptr) << "a renamed root is still served";
        EXPECT_EQ(readAll(s), "kept");
        confineStubDelete(s);
    }
    for (const char *console : {"CONIN$", "CONOUT$"}) {
        s = confineStubCreate(console, 1);
        if (underWine()) {
            EXPECT_EQ(s, nullptr) << console << ": Wine opens no such name relative to a folder";
            confineStubDelete(s);
            continue;
        }
        ASSERT_NE(s, nullptr) << console;
        EXPECT_EQ(s->write(s->handle, "c", 1), 1);
        confineStubDelete(s);
        EXPECT_EQ(readFile(served + "/" + console), "c");
    }
    // The root of a whole file system (a drive's, on Windows) serves too.
    const std::string kept = served + "/kept";
    const std::size_t top = kWindows ? 3 : 1; // "C:/", "/"
    ASSERT_EQ(confineSetRoot(kept.substr(0, top).c_str()), 0);
    s = confineStubCreate(kept.substr(top).c_str(), 0);
    EXPECT_NE(s, nullptr) << "beneath " << kept.substr(0, top) << ": " << std::strerror(errno);
    confineStubDelete(s);
    // A root named through a link is the folder it leads to.
    if (makeSymlink(served, dir.path("via"), true)) {
        ASSERT_EQ(confineSetRoot(dir.path("via").c_str()), 0);
        s = confineStubCreate("kept", 0);
        EXPECT_NE(s, nullptr) << "a root whose path holds a link";
        confineStubDelete(s);
    }
}

} // namespace
} // namespace zeltest

// A folder's stamp moves with its entries (one made, renamed, removed, in
// the folder itself and in one beneath), stays while nothing changes, is 0
// while a change is too fresh to be told from the next, and is refused for
// a file and for a name the rule refuses.
TEST(ConfinedStamp, AFoldersStampMovesWithItsEntries) {
    zeltest::ScratchDir dir;
    ASSERT_TRUE(zeltest::makeDirs(dir.path("sub")));
    confineFolder *folder = confineFolderOpen(dir.path("").c_str());
    ASSERT_NE(folder, nullptr);
    auto settled = [folder](const char *name) {
        std::this_thread::sleep_for(std::chrono::milliseconds(120)); // past the freshness window
        uint64_t stamp = 0;
        EXPECT_EQ(confineFolderStamp(folder, name, &stamp), 0) << name;
        EXPECT_NE(stamp, 0u) << name << ": settled, so a stamp";
        return stamp;
    };
    for (const char *where : {"", "sub"}) {
        const std::string prefix = *where == '\0' ? "" : std::string(where) + "/";
        const uint64_t before = settled(where);
        EXPECT_EQ(settled(where), before) << where << ": nothing changed";
        zelStub *s = confineFolderStubCreate(folder, (prefix + "a").c_str(), 1);
        ASSERT_NE(s, nullptr);
        confineStubDelete(s);
        uint64_t fresh = 1;
        ASSERT_EQ(confineFolderStamp(folder, where, &fresh), 0);
        EXPECT_EQ(fresh, 0u) << where << ": changed just now";
        const uint64_t made = settled(where);
        EXPECT_NE(made, before) << where << ": an entry made";
        ASSERT_EQ(confineFolderRename(folder, (prefix + "a").c_str(), (prefix + "b").c_str()), 0);
        const uint64_t renamed = settled(where);
        EXPECT_NE(renamed, made) << where << ": an entry renamed";
        ASSERT_EQ(confineFolderRemove(folder, (prefix + "b").c_str()), 0);
        EXPECT_NE(settled(where), renamed) << where << ": an entry removed";
    }
    zelStub *s = confineFolderStubCreate(folder, "file", 1);
    ASSERT_NE(s, nullptr);
    confineStubDelete(s);
    uint64_t stamp = 0;
    errno = 0;
    EXPECT_EQ(confineFolderStamp(folder, "file", &stamp), -1);
    EXPECT_EQ(errno, ENOTDIR);
    errno = 0;
    EXPECT_EQ(confineFolderStamp(folder, "../x", &stamp), -1);
    EXPECT_EQ(errno, EINVAL);
    confineFolderClose(folder);
}
