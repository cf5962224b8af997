// The pairs for hosts, for what the kit cannot see: where a planned fault
// lands, what a sweep visits, what the trace says, that the read-only wrapper
// refuses as the standard pair does, and the in-memory pair's own functions.
#include <gtest/gtest.h>
#include <zelIOStub.h>
#include <zelIOStub/faults.h>
#include <zelIOStub/memfs.h>
#include <zelIOStub/readonly.h>
#include <zelIOStub/trace.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "copy.h"
#include "support/native.h"

namespace zeltest {
namespace {

// A fixed run of calls over the in-memory pair through the fault wrapper:
// three opens, then on each stub a tell, a write, a seek and a read, each
// answering the same whether or not an earlier one on that stub failed.
// What each call returned, in order; a call on a stub that did not open
// is -99.
std::vector<std::int32_t> scenario() {
    std::vector<std::int32_t> results;
    zelStub *stubs[3];
    const char *names[3] = {"a", "b", "c"};
    for (int i = 0; i < 3; ++i) {
        memfsPut(names[i], "0123456789", 10);
        stubs[i] = faultsStubCreate(names[i], 3);
        results.push_back(stubs[i] != nullptr ? 1 : 0);
    }
    for (zelStub *s : stubs) {
        char buf[8] = {};
        results.push_back(s != nullptr ? s->tell(s->handle) : -99);
        results.push_back(s != nullptr ? s->write(s->handle, "wxyz", 4) : -99);
        results.push_back(s != nullptr ? s->seek(s->handle, 0, SEEK_SET) : -99);
        results.push_back(s != nullptr ? s->read(s->handle, buf, 2) : -99);
        faultsStubDelete(s);
    }
    memfsClear();
    return results;
}

const std::vector<std::int32_t> kClean = {1, 1, 1, 0, 4, 0, 2, 0, 4, 0, 2, 0, 4, 0, 2};

// Where in scenario()'s results the nth call of a kind sits.
std::size_t slotOf(faultsCall call, std::int32_t nth) {
    if (call == FAULTS_OPEN) {
        return static_cast<std::size_t>(nth - 1);
    }
    const std::size_t within = call == FAULTS_TELL ? 0 : call == FAULTS_WRITE ? 1 : call == FAULTS_SEEK ? 2 : 3;
    return 3 + 4 * static_cast<std::size_t>(nth - 1) + within;
}

TEST(Faults, APlannedFaultLandsOnItsCallAndNowhereElse) {
    faultsStubWrap(memfsStubCreate, memfsStubDelete);
    faultsReset();
    const std::vector<std::int32_t> clean = scenario();
    ASSERT_EQ(clean, kClean);
    EXPECT_EQ(faultsCount(FAULTS_OPEN), 3);
    EXPECT_EQ(faultsCount(FAULTS_READ), 3);
    EXPECT_FALSE(faultsFired());

    const struct {
        faultsCall call;
        std::int32_t nth;
        faultsEffect effect;
        std::int32_t result; // what the struck call returns
    } cases[] = {
        {FAULTS_OPEN, 2, FAULTS_FAIL, 0},  {FAULTS_WRITE, 1, FAULTS_FAIL, 0}, {FAULTS_WRITE, 3, FAULTS_SHORT, 2},
        {FAULTS_SEEK, 2, FAULTS_FAIL, -1}, {FAULTS_TELL, 3, FAULTS_FAIL, -1}, {FAULTS_READ, 2, FAULTS_FAIL, 0},
        {FAULTS_READ, 1, FAULTS_SHORT, 1}, {FAULTS_TELL, 1, FAULTS_SHORT, -1}, // short means fail but for I/O
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("call " + std::to_string(c.call) + " #" + std::to_string(c.nth) + " effect " +
                     std::to_string(c.effect));
        faultsPlan(c.call, c.nth, c.effect);
        std::vector<std::int32_t> expected = clean;
        expected[slotOf(c.call, c.nth)] = c.result;
        if (c.call == FAULTS_OPEN) {
            // The stub never opened: every call on it is skipped.
            for (std::size_t k = 0; k < 4; ++k) {
                expected[slotOf(FAULTS_TELL, c.nth) + k] = -99;
            }
        }
        EXPECT_EQ(scenario(), expected);
        EXPECT_TRUE(faultsFired());
    }
    faultsPlan(FAULTS_READ, 4, FAULTS_FAIL); // past the last read: nothing fails
    EXPECT_EQ(scenario(), clean);
    EXPECT_FALSE(faultsFired());
    faultsReset();
}

TEST(Faults, TheSweepVisitsEveryPointOfARunOnceAndStops) {
    faultsStubWrap(memfsStubCreate, memfsStubDelete);
    struct Seen {
        std::vector<std::string> points;
        int runs = 0;
    } seen;
    const auto run = [](void *context) -> int {
        ++static_cast<Seen *>(context)->runs;
        const std::vector<std::int32_t> results = scenario();
        return results == kClean ? 0 : -1;
    };
    const auto report = [](const faultsPoint *point, int result, void *context) {
        static const char *const calls[] = {"open", "read", "write", "seek", "tell"};
        static_cast<Seen *>(context)->points.push_back(std::string(calls[point->call]) +
                                                       (point->effect == FAULTS_SHORT ? " short " : " ") +
                                                       std::to_string(point->nth) + (result != 0 ? " failed" : " ok"));
    };
    const std::int32_t points = faultsSweep(run, report, &seen);
    const std::vector<std::string> expected = {
        "open 1 failed",        "open 2 failed",        "open 3 failed",        "read 1 failed",
        "read 2 failed",        "read 3 failed",        "read short 1 failed",  "read short 2 failed",
        "read short 3 failed",  "write 1 failed",       "write 2 failed",       "write 3 failed",
        "write short 1 failed", "write short 2 failed", "write short 3 failed", "seek 1 failed",
        "seek 2 failed",        "seek 3 failed",        "tell 1 failed",        "tell 2 failed",
        "tell 3 failed",
    };
    EXPECT_EQ(seen.points, expected);
    EXPECT_EQ(points, static_cast<std::int32_t>(expected.size()));
    EXPECT_EQ(seen.runs, points + 7) << "one run per point, and one per kind that met no fault";
    EXPECT_FALSE(faultsFired());
    EXPECT_EQ(scenario().size(), 15u);
    EXPECT_FALSE(faultsFired()) << "the sweep leaves no fault planned";
}

// zelcopy under every fault the sweep can inject: each one must make it
// report failure. The source is 11000 bytes, read in 4 KiB chunks, so even
// a read cut short at the last chunk falls short of what was left.
TEST(Faults, EveryFaultInTheExampleCopyIsReportedAsAFailure) {
    ScratchDir dir;
    struct Copy {
        std::string source, dest;
        std::vector<std::string> succeeded;
        int counts[5] = {};
    } copy{dir.path("source.bin"), dir.path("dest.bin"), {}, {}};
    {
        zelStub *s = cfileStubCreate(copy.source.c_str(), 1);
        ASSERT_NE(s, nullptr);
        const std::string bytes(11000, 'q');
        ASSERT_EQ(s->write(s->handle, bytes.data(), 11000), 11000);
        cfileStubDelete(s);
    }
    faultsStubWrap(cfileStubCreate, cfileStubDelete);
    zelRegisterFS(faultsStubCreate, faultsStubDelete);
    const auto run = [](void *context) -> int {
        const Copy *c = static_cast<Copy *>(context);
        return zelcopyDirect(c->source.c_str(), c->dest.c_str());
    };
    const auto report = [](const faultsPoint *point, int result, void *context) {
        Copy *c = static_cast<Copy *>(context);
        ++c->counts[point->call];
        if (result == 0) {
            c->succeeded.push_back(std::to_string(point->call) + " #" + std::to_string(point->nth));
        }
    };
    const std::int32_t points = faultsSweep(run, report, &copy);
    zelRegisterFS(cfileStubCreate, cfileStubDelete);
    EXPECT_EQ(copy.succeeded, std::vector<std::string>{}) << "faults the copy reported as success";
    EXPECT_EQ(copy.counts[FAULTS_OPEN], 2);
    EXPECT_EQ(copy.counts[FAULTS_READ], 6) << "three reads, failed and cut short";
    EXPECT_EQ(copy.counts[FAULTS_WRITE], 6);
    EXPECT_EQ(copy.counts[FAULTS_SEEK], 1) << "the closing write-back check";
    EXPECT_EQ(points, 15);
    EXPECT_EQ(zelcopyDirect(copy.source.c_str(), copy.dest.c_str()), 0) << "with no fault, the copy succeeds";
}

TEST(Trace, EveryCallIsOneLineInOrder) {
    std::vector<std::string> lines;
    // The line function may clobber errno, as printing does; a failed
    // create's cause must still reach the caller.
    traceStubWrap(memfsStubCreate, memfsStubDelete,
                  [](const char *line, void *context) {
                      static_cast<std::vector<std::string> *>(context)->push_back(line);
                      errno = 0;
                  },
                  &lines);
    zelStub *s = traceStubCreate("notes.txt", 4);
    ASSERT_NE(s, nullptr);
    char buf[16];
    s->write(s->handle, "hello", 5);
    s->seek(s->handle, -2, SEEK_END);
    s->read(s->handle, buf, 16);
    s->eof(s->handle);
    s->tell(s->handle);
    s->read(s->handle, buf, -1);
    zelStub *second = traceStubCreate("sec\"ond\n", 1);
    traceStubDelete(s);
    traceStubDelete(second);
    EXPECT_EQ(traceStubCreate("missing.txt", 0), nullptr);
    EXPECT_EQ(errno, ENOENT) << "the inner pair's cause, after the line";
    traceStubDelete(nullptr);
    memfsClear();
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "create(\"notes.txt\", 4) = #1",
                         "#1 write(5) = 5",
                         "#1 seek(-2, 2) = 0",
                         "#1 read(16) = 2",
                         "#1 eof() = 1",
                         "#1 tell() = 5",
                         "#1 read(-1) = 0",
                         "create(\"sec\\\"ond\\x0A\", 1) = #2",
                         "delete(#1)",
                         "delete(#2)",
                         "create(\"missing.txt\", 0) = null",
                         "delete(null)",
                     }));
}

TEST(ReadOnly, CodesThatWriteOpenNothingAndNoWriteTransfersAByte) {
    ScratchDir dir;
    const std::string path = dir.path("kept");
    {
        zelStub *s = cfileStubCreate(path.c_str(), 1);
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(s->write(s->handle, "kept", 4), 4);
        cfileStubDelete(s);
    }
    readonlyStubWrap(cfileStubCreate, cfileStubDelete);
    for (const std::int32_t code : {1, 2, 3, 4, 5, 9, 13, -4}) {
        SCOPED_TRACE("code " + std::to_string(code));
        errno = 0;
        setLastErrorCode(0);
        EXPECT_EQ(readonlyStubCreate(path.c_str(), code), nullptr);
        EXPECT_EQ(errno, EACCES);
        if (lastErrorCode() != -1) {
            EXPECT_EQ(lastErrorCode(), 5); // ERROR_ACCESS_DENIED
        }
        EXPECT_EQ(readonlyStubCreate(dir.path("missing").c_str(), code), nullptr);
    }
    for (const std::int32_t code : {0, 6, 7, 8}) {
        SCOPED_TRACE("code " + std::to_string(code));
        zelStub *s = readonlyStubCreate(path.c_str(), code);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->write(s->handle, "overwrite", 9), 0);
        EXPECT_EQ(readAll(s), "kept");
        readonlyStubDelete(s);
    }
    EXPECT_EQ(fileSize(path), 4);
    EXPECT_EQ(listDir(dir.root()), std::vector<std::string>{"kept"});
    // Failures of the inner pair come through with its own cause.
    errno = 0;
    EXPECT_EQ(readonlyStubCreate(dir.path("missing").c_str(), 0), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

TEST(Memory, PutGetRemoveAndClearByName) {
    memfsClear();
    ASSERT_EQ(memfsPut("a", "alpha", 5), 0);
    ASSERT_EQ(memfsPut("empty", nullptr, 0), 0);
    char buf[8] = {};
    EXPECT_EQ(memfsGet("a", buf, 3), 5) << "the size, whatever the capacity";
    EXPECT_EQ(std::string(buf, 3), "alp");
    EXPECT_EQ(memfsGet("a", nullptr, 0), 5);
    EXPECT_EQ(memfsGet("empty", buf, 8), 0);

    // A stub sees the bytes put; what it writes, get reads back.
    zelStub *s = memfsStubCreate("a", 5);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->write(s->handle, "++", 2), 2);
    EXPECT_EQ(memfsGet("a", buf, 8), 7);
    EXPECT_EQ(std::string(buf, 7), "alpha++");
    // Replacing or removing the name leaves the open stub its bytes.
    ASSERT_EQ(memfsPut("a", "new", 3), 0);
    ASSERT_EQ(s->seek(s->handle, 0, SEEK_SET), 0);
    EXPECT_EQ(readAll(s), "alpha++");
    memfsStubDelete(s);
    EXPECT_EQ(memfsGet("a", buf, 8), 3);

    EXPECT_EQ(memfsRemove("a"), 0);
    errno = 0;
    EXPECT_EQ(memfsGet("a", buf, 8), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(memfsRemove("a"), -1);
    errno = 0;
    EXPECT_EQ(memfsStubCreate("a", 0), nullptr);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(memfsPut("", "x", 1), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(memfsPut("b", "x", -1), -1);
    EXPECT_EQ(memfsStubCreate(nullptr, 1), nullptr);
    memfsClear();
    EXPECT_EQ(memfsGet("empty", nullptr, 0), -1);
}

// Meant for ThreadSanitizer as much as for the plain build: every memfs
// function at once from several threads, each on names of its own.
TEST(Memory, ManyThreadsCreateDeletePutAndGetAtOnce) {
    constexpr int kThreads = 8;
    std::vector<std::thread> threads;
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &failures] {
            const std::string mine = "thread-" + std::to_string(t);
            for (int round = 0; round < 200; ++round) {
                zelStub *s = memfsStubCreate(mine.c_str(), 4);
                char back[32] = {};
                const bool ok = s != nullptr && s->write(s->handle, mine.data(), static_cast<std::int32_t>(mine.size())) ==
                                                    static_cast<std::int32_t>(mine.size());
                memfsStubDelete(s);
                const std::string put = mine + "-put";
                if (!ok || memfsPut(put.c_str(), "p", 1) != 0 || memfsGet(mine.c_str(), back, 32) != static_cast<std::int32_t>(mine.size()) ||
                    memfsRemove(put.c_str()) != 0) {
                    ++failures[static_cast<std::size_t>(t)];
                }
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
    memfsClear();
}

} // namespace
} // namespace zeltest
