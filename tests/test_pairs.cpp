// The pairs for hosts, for what the kit cannot see: where a planned fault
// lands, what a sweep visits, what the trace says, that the read-only wrapper
// refuses as the standard pair does, and the in-memory pair's own functions.
#include <gtest/gtest.h>
#include <zelIOStub.h>
#include <zelIOStub/faults.h>
#include <zelIOStub/memfs.h>
#include <zelIOStub/readonly.h>
#include <zelIOStub/trace.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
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
    // Each results list has 15 entries: three for the opens, then four per stub in the order tell,
    // write, seek, read. slotOf() and kClean both rely on this layout, so a call added or moved
    // here has to be carried over to them.
    std::vector<std::int32_t> results;
    zelStub *stubs[3];
    const char *names[3] = {"a", "b", "c"};
    for (int i = 0; i < 3; ++i) {
        // The file is put afresh on every run, so what an earlier run wrote cannot leak into this
        // one. It also has to come before the create, because code 3 refuses a name that does not
        // exist.
        memfsPut(names[i], "0123456789", 10);
        stubs[i] = faultsStubCreate(names[i], 3);
        results.push_back(stubs[i] != nullptr ? 1 : 0);
    }
    for (zelStub *s : stubs) {
        char buf[8] = {};
        // The order keeps the four answers independent. If the write fails, the stub is still at 0
        // and the read finds 2 bytes; if the seek fails, the stub stays at 4 after a full write
        // and 6 of the 10 bytes are still left, so the read again gives 2.
        results.push_back(s != nullptr ? s->tell(s->handle) : -99);
        results.push_back(s != nullptr ? s->write(s->handle, "wxyz", 4) : -99);
        results.push_back(s != nullptr ? s->seek(s->handle, 0, SEEK_SET) : -99);
        results.push_back(s != nullptr ? s->read(s->handle, buf, 2) : -99);
        // This is also reached with null when the open was struck, so the fault wrapper's delete
        // has to accept null.
        faultsStubDelete(s);
    }
    memfsClear();
    return results;
}

// Three opens that worked, then for each stub tell 0, write 4, seek 0 and read 2. The sweep's run
// function compares with this list to decide whether a run failed.
const std::vector<std::int32_t> kClean = {1, 1, 1, 0, 4, 0, 2, 0, 4, 0, 2, 0, 4, 0, 2};

// Where in scenario()'s results the nth call of a kind sits.
std::size_t slotOf(faultsCall call, std::int32_t nth) {
    // Opens fill the first three slots, so the nth open sits at n - 1.
    if (call == FAULTS_OPEN) {
        return static_cast<std::size_t>(nth - 1);
    }
    // The stubs are used one after the other and each kind of call is made once per stub, so the
    // nth call of a kind belongs to the nth stub. The second seek is thus at 3 + 4 * 1 + 2 = 9.
    // This holds while all three opens succeed.
    const std::size_t within = call == FAULTS_TELL ? 0 : call == FAULTS_WRITE ? 1 : call == FAULTS_SEEK ? 2 : 3;
    return 3 + 4 * static_cast<std::size_t>(nth - 1) + within;
}

TEST(Faults, APlannedFaultLandsOnItsCallAndNowhereElse) {
    // Each test names the pair underneath before it plans anything; here that is the in-memory
    // one, so the answers do not depend on a disk.
    faultsStubWrap(memfsStubCreate, memfsStubDelete);
    faultsReset();
    const std::vector<std::int32_t> clean = scenario();
    // An assertion rather than an expectation, because each case below derives its expected list
    // from this run by changing a slot or two.
    ASSERT_EQ(clean, kClean);
    EXPECT_EQ(faultsCount(FAULTS_OPEN), 3);
    EXPECT_EQ(faultsCount(FAULTS_READ), 3);
    EXPECT_FALSE(faultsFired());

    // A short transfer gives half of what was asked: the write of 4 answers 2 and the read of 2
    // answers 1. A failed read or write answers 0, while a failed seek or tell answers -1.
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
        // Planning has to start the count of calls again and clear the fired flag. Otherwise the
        // calls of the runs before would use up nth, and the check after the loop that nothing
        // fired could not hold.
        faultsPlan(c.call, c.nth, c.effect);
        std::vector<std::int32_t> expected = clean;
        expected[slotOf(c.call, c.nth)] = c.result;
        if (c.call == FAULTS_OPEN) {
            // The stub never opened: every call on it is skipped.
            for (std::size_t k = 0; k < 4; ++k) {
                // For open 2 the tell slot is 3 + 4 = 7, so slots 7 to 10 become -99. The calls on
                // the third stub keep their clean answers.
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
    // The lambdas capture nothing so that they convert to plain function pointers; what they share
    // travels through the context pointer, here the Seen object. A result of 0 counts as success
    // and anything else as failure.
    const auto run = [](void *context) -> int {
        ++static_cast<Seen *>(context)->runs;
        const std::vector<std::int32_t> results = scenario();
        return results == kClean ? 0 : -1;
    };
    const auto report = [](const faultsPoint *point, int result, void *context) {
        // Both tables are indexed by the enum values, so their order has to follow the order of
        // faultsCall and faultsEffect. A plain failure is a single space, which makes a point read
        // "open 1 failed".
        static const char *const calls[] = {"open", "read", "write", "seek", "tell"};
        static const char *const effects[] = {" ", " short ", " lost ", " persistent "};
        static_cast<Seen *>(context)->points.push_back(std::string(calls[point->call]) + effects[point->effect] +
                                                       std::to_string(point->nth) + (result != 0 ? " failed" : " ok"));
    };
    // The sweep raises nth for one kind of fault until a run ends without meeting it, then goes on
    // to the next kind. Persistent faults come last, after the single ones of all five calls.
    const std::int32_t points = faultsSweep(run, report, &seen);
    const std::vector<std::string> expected = {
        "open 1 failed",        "open 2 failed",        "open 3 failed",        "read 1 failed",
        "read 2 failed",        "read 3 failed",        "read short 1 failed",  "read short 2 failed",
        "read short 3 failed",  "write 1 failed",       "write 2 failed",       "write 3 failed",
        "write short 1 failed", "write short 2 failed", "write short 3 failed",
        // The scenario never checks write-back: a lost write passes it by.
        "write lost 1 ok",      "write lost 2 ok",      "write lost 3 ok",
        "seek 1 failed",        "seek 2 failed",        "seek 3 failed",
        "tell 1 failed",        "tell 2 failed",        "tell 3 failed",
        "open persistent 1 failed",  "open persistent 2 failed",  "open persistent 3 failed",
        "read persistent 1 failed",  "read persistent 2 failed",  "read persistent 3 failed",
        "write persistent 1 failed", "write persistent 2 failed", "write persistent 3 failed",
        "seek persistent 1 failed",  "seek persistent 2 failed",  "seek persistent 3 failed",
        "tell persistent 1 failed",  "tell persistent 2 failed",  "tell persistent 3 failed",
    };
    EXPECT_EQ(seen.points, expected);
    EXPECT_EQ(points, static_cast<std::int32_t>(expected.size()));
    // There are 13 kinds: a plain failure and a persistent one for each of the five calls, short
    // for read and write, and lost for write. With 39 points that makes 52 runs, since each kind
    // needs a fourth run to learn that there is no fourth call.
    EXPECT_EQ(seen.runs, points + 13) << "one run per point, and one per kind that met no fault";
    EXPECT_FALSE(faultsFired());
    // One more run after the sweep: if a fault were still planned, it would strike here and show
    // in the check that follows.
    EXPECT_EQ(scenario().size(), 15u);
    EXPECT_FALSE(faultsFired()) << "the sweep leaves no fault planned";
}

// Stubs the fault wrapper made and no one has deleted yet.
int liveStubs = 0;
// Sits on top of the fault wrapper and counts just the creates that gave a stub, so an injected
// open failure does not look like a leak. The counter is a plain int, which is enough while the
// copy runs on one thread.
zelStub *ZEL_CALL countingCreate(const char *path, std::int32_t mode) {
    zelStub *s = faultsStubCreate(path, mode);
    liveStubs += s != nullptr ? 1 : 0;
    return s;
}
// Null is passed on but not counted, to match countingCreate(). A count above zero after a run
// therefore means a stub was made and not deleted.
void ZEL_CALL countingDelete(zelStub *stub) {
    liveStubs -= stub != nullptr ? 1 : 0;
    faultsStubDelete(stub);
}

// A pair whose writes come up short and say nothing: errno is left as it
// was, as a host's own pair may leave it.
struct Quiet {
    // The stub handed to the caller. Its handle points back at the Quiet that holds it, which is
    // how the functions below find the inner stub from the handle alone.
    zelStub record;
    zelStub *inner;
};
// Valid only for handles that quietCreate() set, and only until quietDelete() frees the Quiet
// behind them.
zelStub *innerOf(void *handle) {
    return static_cast<Quiet *>(handle)->inner;
}
std::int32_t ZEL_CALL quietRead(void *h, void *b, std::int32_t n) { return innerOf(h)->read(innerOf(h)->handle, b, n); }
// Nothing is passed to the inner stub, so no bytes reach the destination and no library call gets
// a chance to set errno. A write of 10 bytes answers 5.
std::int32_t ZEL_CALL quietWrite(void *, const void *, std::int32_t n) { return n / 2; }
std::int32_t ZEL_CALL quietTell(void *h) { return innerOf(h)->tell(innerOf(h)->handle); }
std::int32_t ZEL_CALL quietSeek(void *h, std::int32_t o, std::int32_t w) { return innerOf(h)->seek(innerOf(h)->handle, o, w); }
std::int32_t ZEL_CALL quietEof(void *h) { return innerOf(h)->eof(innerOf(h)->handle); }
zelStub *ZEL_CALL quietCreate(const char *path, std::int32_t mode) {
    zelStub *inner = cfileStubCreate(path, mode);
    // With no inner stub there is nothing to wrap; errno stays as the standard pair left it.
    if (inner == nullptr) {
        return nullptr;
    }
    // The initialisers follow the field order of zelStub: read, write, tell, seek, eof, handle.
    // The handle starts as null because the address of the Quiet is not known until it is
    // allocated, and is filled in on the next line.
    Quiet *q = new Quiet{{quietRead, quietWrite, quietTell, quietSeek, quietEof, nullptr}, inner};
    q->record.handle = q;
    return &q->record;
}
void ZEL_CALL quietDelete(zelStub *s) {
    if (s != nullptr) {
        // The inner stub goes first: innerOf() reads it out of the Quiet, which the next line
        // frees.
        cfileStubDelete(innerOf(s->handle));
        delete static_cast<Quiet *>(s->handle);
    }
}

// A failure that sets no errno is reported as a failure, never with a
// cause left over from before.
TEST(Faults, TheExampleCopyNeverNamesAStaleCause) {
    ScratchDir dir;
    const std::string source = dir.path("source.bin");
    {
        // The source is written through the standard pair before the quiet one is registered,
        // since a quiet write would leave it empty.
        zelStub *s = cfileStubCreate(source.c_str(), 1);
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(s->write(s->handle, "some bytes", 10), 10);
        cfileStubDelete(s);
    }
    zelRegisterFS(quietCreate, quietDelete);
    // Planted just before the copy, so a message built from errno without checking that the failed
    // call set it would print the text for ERANGE.
    errno = ERANGE;
    ::testing::internal::CaptureStderr();
    const int result = zelcopyDirect(source.c_str(), dir.path("dest.bin").c_str());
    const std::string message = ::testing::internal::GetCapturedStderr();
    // The registered pair is global to the process, so the standard one is put back before the
    // checks, and later tests start from it.
    zelRegisterFS(cfileStubCreate, cfileStubDelete);
    EXPECT_NE(result, 0) << "a short write reported as success";
    EXPECT_NE(message.find("cannot write"), std::string::npos) << message;
    // Saying that the write failed is enough; the message may carry no cause at all, but not one
    // that belongs to an earlier call.
    EXPECT_EQ(message.find(std::strerror(ERANGE)), std::string::npos) << "the stale cause named: " << message;
}

// zelcopy under every fault the sweep can inject: each one must make it
// report failure, name the injected cause (EIO) rather than a stale errno,
// and delete every stub it made. The source is 11000 bytes, read in 4 KiB
// chunks, so even a read cut short at the last chunk falls short of what
// was left.
TEST(Faults, EveryFaultInTheExampleCopyIsReportedAsAFailure) {
    ScratchDir dir;
    // Shared by the run and report functions below. run leaves its captured output in message, and
    // report sorts each point into the lists, so all three lists have to be empty at the end.
    // counts is indexed by faultsCall, one entry for each of the five kinds.
    struct Copy {
        std::string source, dest;
        std::vector<std::string> succeeded, wrongCause, leaked;
        int counts[5] = {};
        std::string message;
    } copy{dir.path("source.bin"), dir.path("dest.bin"), {}, {}, {}, {}, {}};
    {
        zelStub *s = cfileStubCreate(copy.source.c_str(), 1);
        ASSERT_NE(s, nullptr);
        // In 4096-byte chunks this is 4096 + 4096 + 2808, hence three reads and three writes. If
        // the third read gives half of 4096, its 2048 bytes are still fewer than the 2808 left, so
        // the copy can notice. A last chunk of 2048 bytes or less would hide that fault.
        const std::string bytes(11000, 'q');
        ASSERT_EQ(s->write(s->handle, bytes.data(), 11000), 11000);
        cfileStubDelete(s);
    }
    faultsStubWrap(cfileStubCreate, cfileStubDelete);
    // Three layers: the counting pair calls the fault wrapper, which calls the standard pair.
    // Counting on the outside means an open the wrapper refuses is seen as null.
    zelRegisterFS(countingCreate, countingDelete);
    const auto run = [](void *context) -> int {
        Copy *c = static_cast<Copy *>(context);
        // Cleared for each run, so that one leak is charged to the point that caused it and not to
        // those after it.
        liveStubs = 0;
        errno = ERANGE; // stale: never the cause of what follows
        ::testing::internal::CaptureStderr();
        const int result = zelcopyDirect(c->source.c_str(), c->dest.c_str());
        c->message = ::testing::internal::GetCapturedStderr();
        return result;
    };
    // Relies on being called right after the run it describes, while message and liveStubs still
    // hold that run's state.
    const auto report = [](const faultsPoint *point, int result, void *context) {
        Copy *c = static_cast<Copy *>(context);
        ++c->counts[point->call];
        const std::string where = std::to_string(point->call) + "/" + std::to_string(point->effect) + " #" +
                                  std::to_string(point->nth);
        if (result == 0) {
            c->succeeded.push_back(where);
        }
        // Each injected failure sets EIO, so its text has to appear whichever call was struck,
        // even though errno held ERANGE when the copy began.
        if (c->message.find(std::strerror(EIO)) == std::string::npos) {
            c->wrongCause.push_back(where + ": " + c->message);
        }
        if (liveStubs != 0) {
            c->leaked.push_back(where);
        }
    };
    const std::int32_t points = faultsSweep(run, report, &copy);
    // Put back before the last copy below, which therefore runs on the standard pair with no fault
    // wrapper in between.
    zelRegisterFS(cfileStubCreate, cfileStubDelete);
    EXPECT_EQ(copy.succeeded, std::vector<std::string>{}) << "faults the copy reported as success";
    EXPECT_EQ(copy.wrongCause, std::vector<std::string>{}) << "messages without the injected cause";
    EXPECT_EQ(copy.leaked, std::vector<std::string>{}) << "faults after which a stub was left open";
    EXPECT_EQ(copy.counts[FAULTS_OPEN], 4) << "two opens, failed once and for good";
    EXPECT_EQ(copy.counts[FAULTS_READ], 9) << "three reads, failed, cut short and for good";
    EXPECT_EQ(copy.counts[FAULTS_WRITE], 12) << "three writes, failed, cut short, lost and for good";
    EXPECT_EQ(copy.counts[FAULTS_SEEK], 2) << "the closing write-back check";
    // The sum of 4 opens, 9 reads, 12 writes and 2 seeks. It leaves no room for a tell, so the
    // copy is expected to make none.
    EXPECT_EQ(points, 27);
    EXPECT_EQ(zelcopyDirect(copy.source.c_str(), copy.dest.c_str()), 0) << "with no fault, the copy succeeds";
}

// A save routine that checks every write, with or without the write-back
// check: only the lost writes tell the two apart.
int save(bool checksWriteBack) {
    zelStub *s = zelCreateStub("save.dat", 1);
    if (s == nullptr) {
        return -1;
    }
    // The write-back check is a seek by 0 from the current position: it moves nothing but answers
    // an error if earlier bytes were lost. It comes second, so it is skipped when the write itself
    // already fell short of 7.
    const bool written = s->write(s->handle, "level=3", 7) == 7 &&
                         (!checksWriteBack || s->seek(s->handle, 0, SEEK_CUR) == 0);
    // Deleted on success and on failure alike; the answer was taken before, because the stub
    // cannot be asked afterwards.
    zelDeleteStub(s);
    return written ? 0 : -1;
}
// The sweep takes a function with one context pointer, so this and its twin fix the flag and
// ignore the context.
int saveWithoutCheck(void *) {
    return save(false);
}
int saveWithCheck(void *) {
    return save(true);
}

TEST(Faults, ASweepReportsARoutineThatNeverChecksWriteBack) {
    faultsStubWrap(memfsStubCreate, memfsStubDelete);
    zelRegisterFS(faultsStubCreate, faultsStubDelete);
    // Collects the points where the routine claimed success although a fault had struck it; an
    // empty list means each fault was noticed.
    const auto report = [](const faultsPoint *point, int result, void *context) {
        if (result == 0) {
            static_cast<std::vector<faultsEffect> *>(context)->push_back(point->effect);
        }
    };
    std::vector<faultsEffect> missed;
    faultsSweep(saveWithoutCheck, report, &missed);
    // save() makes one write, so there is one lost point. The persistent write failure is not
    // missed, because the write then answers 0 instead of 7.
    EXPECT_EQ(missed, std::vector<faultsEffect>{FAULTS_LOST});
    // Both sweeps add to the same vector, so the entry of the first has to go before the second.
    missed.clear();
    faultsSweep(saveWithCheck, report, &missed);
    EXPECT_EQ(missed, std::vector<faultsEffect>{});
    zelRegisterFS(cfileStubCreate, cfileStubDelete);
    memfsClear();
}

// A save that retries a write that failed or fell short, up to three
// failures, and one that then gives up quietly: single faults cannot tell
// them apart (the retry gets through), persistent ones can.
int saveRetrying(bool reportsGivingUp) {
    zelStub *s = zelCreateStub("save.dat", 1);
    if (s == nullptr) {
        return -1;
    }
    const char data[] = "level=3";
    std::int32_t done = 0;
    // Ends when all 7 bytes are through or after three writes that gave 0. A short write is
    // progress and uses up no attempt: if 3 bytes go through, the next write starts at data + 3
    // and asks for 4.
    for (int attempt = 0; attempt < 3 && done < 7;) {
        const std::int32_t put = s->write(s->handle, data + done, 7 - done);
        attempt += put == 0 ? 1 : 0;
        done += put;
    }
    // A retry cannot see a lost write, since it counts as taken in full; the closing seek is what
    // catches it.
    const bool written = done == 7 && s->seek(s->handle, 0, SEEK_CUR) == 0;
    zelDeleteStub(s);
    // Groups as (written or not reporting) ? 0 : -1. The quiet variant thus answers 0 for whatever
    // goes wrong after the open, while a failed open gives -1 in both variants.
    return written || !reportsGivingUp ? 0 : -1;
}

TEST(Faults, PersistentFaultsShowARetryThatGivesUpQuietly) {
    faultsStubWrap(memfsStubCreate, memfsStubDelete);
    zelRegisterFS(faultsStubCreate, faultsStubDelete);
    struct Missed {
        bool reports;
        std::vector<std::string> points;
    };
    // One run function serves both variants: the context carries the flag that picks the behaviour
    // as well as the list that report fills.
    const auto run = [](void *context) { return saveRetrying(static_cast<Missed *>(context)->reports); };
    const auto report = [](const faultsPoint *point, int result, void *context) {
        // A single failed or short write is retried and gets through:
        // success is right.
        const bool recovered =
            point->call == FAULTS_WRITE && (point->effect == FAULTS_FAIL || point->effect == FAULTS_SHORT);
        if (result == 0 && !recovered) {
            static_cast<Missed *>(context)->points.push_back(std::to_string(point->call) + "/" +
                                                            std::to_string(point->effect));
        }
    };
    Missed careful{true, {}};
    faultsSweep(run, report, &careful);
    // Under a persistent write failure the loop gets three zeros and stops with done at 0, which
    // the careful variant turns into -1. Lost writes and failed seeks are caught by its closing
    // check.
    EXPECT_EQ(careful.points, std::vector<std::string>{});
    Missed quiet{false, {}};
    faultsSweep(run, report, &quiet);
    // Searched for rather than compared with a whole list, because the quiet variant also answers
    // 0 for lost writes and failed seeks, and those points are in the list too.
    EXPECT_NE(std::find(quiet.points.begin(), quiet.points.end(),
                        std::to_string(FAULTS_WRITE) + "/" + std::to_string(FAULTS_PERSISTENT)),
              quiet.points.end())
        << "a persistent write fault must show the quiet give-up";
    zelRegisterFS(cfileStubCreate, cfileStubDelete);
    memfsClear();
}

TEST(Faults, ALostWriteIsTakenWholeReachesNothingAndFailsEveryLaterCheck) {
    faultsStubWrap(memfsStubCreate, memfsStubDelete);
    // Planned before the create so that the writes of the new stub are counted from the first;
    // "gone" is the second.
    faultsPlan(FAULTS_WRITE, 2, FAULTS_LOST);
    zelStub *s = faultsStubCreate("lost", 1);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->write(s->handle, "kept", 4), 4);
    EXPECT_EQ(s->seek(s->handle, 0, SEEK_CUR), 0) << "nothing lost yet";
    EXPECT_EQ(s->write(s->handle, "gone", 4), 4);
    EXPECT_TRUE(faultsFired());
    EXPECT_EQ(s->write(s->handle, "more", 4), 4);
    // Checked twice because the loss has to stick: one failed check must not clear it, nor may the
    // whole write that came in between.
    for (int check = 0; check < 2; ++check) {
        errno = 0;
        EXPECT_NE(s->seek(s->handle, 0, SEEK_CUR), 0);
        EXPECT_EQ(errno, EIO);
    }
    EXPECT_EQ(s->seek(s->handle, 0, SEEK_SET), 0) << "other seeks still move";
    char buf[16] = {};
    // The lost bytes leave no gap. "kept" fills 0 to 3 and "more" goes straight to 4 to 7, which
    // makes 8 bytes although the three writes answered 12 in all.
    EXPECT_EQ(memfsGet("lost", buf, 16), 8);
    EXPECT_EQ(std::string(buf, 8), std::string("kept") + "more");
    faultsStubDelete(s);
    // The loss belongs to the stub that suffered it, so a fresh stub under the same plan passes
    // its check.
    zelStub *other = faultsStubCreate("other", 1);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->seek(other->handle, 0, SEEK_CUR), 0) << "another stub lost nothing";
    faultsStubDelete(other);
    faultsReset();
    memfsClear();
}

TEST(Faults, APersistentFaultFailsEveryCallOfItsKindFromTheNthOn) {
    faultsStubWrap(memfsStubCreate, memfsStubDelete);
    faultsPlan(FAULTS_WRITE, 2, FAULTS_PERSISTENT);
    zelStub *s = faultsStubCreate("disk", 1);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->write(s->handle, "a", 1), 1);
    // A single fault would let the second try through; here calls 2 to 6 are all refused.
    for (int retry = 0; retry < 5; ++retry) {
        EXPECT_EQ(s->write(s->handle, "b", 1), 0) << "retry " << retry;
    }
    // Just the first "a" reached the inner stub, so the position is 1 after six attempts.
    EXPECT_EQ(s->tell(s->handle), 1) << "other kinds of call pass";
    faultsStubDelete(s);
    // The file exists from the writes above, so opening it to read would work without the plan and
    // null can only come from the fault.
    faultsPlan(FAULTS_OPEN, 1, FAULTS_PERSISTENT);
    EXPECT_EQ(faultsStubCreate("disk", 0), nullptr);
    EXPECT_EQ(faultsStubCreate("disk", 0), nullptr);
    faultsReset();
    memfsClear();
}

// Every injected failure leaves errno EIO, so a host never prints a stale
// cause; a failed create on Windows also leaves ERROR_IO_DEVICE. A short
// write still hands its first half to the inner pair.
TEST(Faults, EveryInjectedFailureLeavesItsCause) {
    faultsStubWrap(memfsStubCreate, memfsStubDelete);
    // act makes the one call under test on a stub already open, and bytes is what the file must
    // hold afterwards. Just the short write changes it: "wx" of "wxyz" lands over "01", which
    // gives "wx23".
    const struct {
        const char *what;
        faultsCall call;
        faultsEffect effect;
        std::int32_t (*act)(zelStub *);
        std::int32_t result;
        const char *bytes; // the inner file's afterwards
    } cases[] = {
        {"read", FAULTS_READ, FAULTS_FAIL, [](zelStub *s) { char b[4]; return s->read(s->handle, b, 4); }, 0, "0123"},
        {"short read", FAULTS_READ, FAULTS_SHORT, [](zelStub *s) { char b[4]; return s->read(s->handle, b, 4); }, 2,
         "0123"},
        {"write", FAULTS_WRITE, FAULTS_FAIL, [](zelStub *s) { return s->write(s->handle, "wxyz", 4); }, 0, "0123"},
        {"short write", FAULTS_WRITE, FAULTS_SHORT, [](zelStub *s) { return s->write(s->handle, "wxyz", 4); }, 2,
         "wx23"},
        {"seek", FAULTS_SEEK, FAULTS_FAIL, [](zelStub *s) { return s->seek(s->handle, 1, SEEK_SET); }, -1, "0123"},
        {"tell", FAULTS_TELL, FAULTS_FAIL, [](zelStub *s) { return s->tell(s->handle); }, -1, "0123"},
        {"persistent tell", FAULTS_TELL, FAULTS_PERSISTENT, [](zelStub *s) { return s->tell(s->handle); }, -1, "0123"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Put again for each case, since the short write alters the file and the cases after it
        // expect "0123".
        ASSERT_EQ(memfsPut("f", "0123", 4), 0);
        faultsPlan(c.call, 1, c.effect);
        zelStub *s = faultsStubCreate("f", 3);
        ASSERT_NE(s, nullptr);
        // Cleared after the create and right before the struck call, so an EIO found below comes
        // from that call.
        errno = 0;
        EXPECT_EQ(c.act(s), c.result);
        EXPECT_EQ(errno, EIO);
        faultsStubDelete(s);
        char buf[8] = {};
        EXPECT_EQ(memfsGet("f", buf, 8), 4);
        EXPECT_EQ(std::string(buf, 4), c.bytes);
    }

    faultsPlan(FAULTS_OPEN, 1, FAULTS_FAIL);
    errno = 0;
    setLastErrorCode(0);
    EXPECT_EQ(faultsStubCreate("f", 0), nullptr);
    EXPECT_EQ(errno, EIO);
    // -1 stands for a platform that keeps no last-error code, so the check is passed over there.
    if (lastErrorCode() != -1) {
        EXPECT_EQ(lastErrorCode(), 1117); // ERROR_IO_DEVICE
    }
    faultsReset();
    memfsClear();
}

TEST(Trace, EveryCallIsOneLineInOrder) {
    std::vector<std::string> lines;
    // The line function may clobber errno, as printing does; a failed
    // create's cause must still reach the caller.
    traceStubWrap(memfsStubCreate, memfsStubDelete,
                  [](const char *line, void *context) {
                      // The text is copied into a string first, and errno is wiped last so that
                      // nothing after it in the callback can set it again.
                      static_cast<std::vector<std::string> *>(context)->push_back(line);
                      errno = 0;
                  },
                  &lines);
    zelStub *s = traceStubCreate("notes.txt", 4);
    ASSERT_NE(s, nullptr);
    char buf[16];
    s->write(s->handle, "hello", 5);
    // Two back from the end of "hello" is position 3. The read of 16 then gives the 2 bytes "lo",
    // which leaves eof at 1 and tell at 5, as the expected lines show.
    s->seek(s->handle, -2, SEEK_END);
    s->read(s->handle, buf, 16);
    s->eof(s->handle);
    s->tell(s->handle);
    s->read(s->handle, buf, -1);
    // The name holds a quote and a line break. In the trace they appear as a backslash and quote
    // and as \x0A, so a call still takes exactly one line.
    zelStub *second = traceStubCreate("sec\"ond\n", 1);
    traceStubDelete(s);
    traceStubDelete(second);
    EXPECT_EQ(traceStubCreate("missing.txt", 0), nullptr);
    EXPECT_EQ(errno, ENOENT) << "the inner pair's cause, after the line";
    {
        // The standard pair leaves a last-error code too (Windows), which a
        // line function that prints may change as it does errno.
        ScratchDir dir;
        // Wrapped a second time around the standard pair, with a callback that records nothing.
        // The failed create here therefore adds no line to the list compared at the end.
        traceStubWrap(cfileStubCreate, cfileStubDelete,
                      [](const char *, void *) {
                          errno = 0;
                          setLastErrorCode(0);
                      },
                      nullptr);
        errno = 0;
        EXPECT_EQ(traceStubCreate(dir.path("missing.txt").c_str(), 0), nullptr);
        EXPECT_EQ(errno, ENOENT);
        if (lastErrorCode() != -1) {
            EXPECT_EQ(lastErrorCode(), 2); // ERROR_FILE_NOT_FOUND
        }
        // The recording callback goes back in, because the delete of null below has to appear in
        // the list.
        traceStubWrap(memfsStubCreate, memfsStubDelete,
                      [](const char *line, void *context) {
                          static_cast<std::vector<std::string> *>(context)->push_back(line);
                          errno = 0;
                      },
                      &lines);
    }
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

// Meant for ThreadSanitizer as much as for the plain build: a counter that
// is not atomic may still hand out distinct numbers in a plain run, and
// only ThreadSanitizer is sure to see it.
TEST(Trace, StubsMadeOnSeveralThreadsAtOnceEachGetANumberOfTheirOwn) {
    // The line function runs on whichever thread made the call, so the vector needs the lock;
    // without it the appends themselves would race and hide what the test is after.
    struct Lines {
        std::mutex lock;
        std::vector<std::string> seen;
    } lines;
    traceStubWrap(memfsStubCreate, memfsStubDelete,
                  [](const char *line, void *context) {
                      auto *l = static_cast<Lines *>(context);
                      const std::lock_guard<std::mutex> guard(l->lock);
                      l->seen.emplace_back(line);
                  },
                  &lines);
    constexpr int kThreads = 4;
    constexpr int kEach = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            const std::string name = "t" + std::to_string(t);
            for (int i = 0; i < kEach; ++i) {
                // Each thread uses a file name of its own, so what the threads share is the trace
                // wrapper and the in-memory store, not one file.
                traceStubDelete(traceStubCreate(name.c_str(), 1));
            }
        });
    }
    for (std::thread &thread : threads) {
        // All threads are joined before the lines are read, which is why the loop below needs no
        // lock.
        thread.join();
    }
    // A set drops repeats: if two stubs got the same number, fewer than 4 * 500 = 2000 entries
    // remain.
    std::set<long> numbers;
    for (const std::string &line : lines.seen) {
        // The mark is 5 characters long, so the number starts at at + 5: from create("t0", 1) =
        // #17 this takes 17. The test for "create(" at the start leaves the delete lines out.
        const std::size_t at = line.find(") = #");
        if (line.rfind("create(", 0) == 0 && at != std::string::npos) {
            numbers.insert(std::stol(line.substr(at + 5)));
        }
    }
    EXPECT_EQ(numbers.size(), static_cast<std::size_t>(kThreads * kEach)) << "a number handed to two stubs";
    // With 2000 distinct numbers and 2000 as the largest, none was skipped. This needs the count
    // to start anew for this test.
    EXPECT_EQ(*numbers.rbegin(), kThreads * kEach);
    // Takes the line function out before lines goes out of scope, since the wrapper would
    // otherwise keep a pointer to it.
    traceStubWrap(cfileStubCreate, cfileStubDelete, nullptr, nullptr);
    memfsClear();
}

TEST(ReadOnly, CodesThatWriteOpenNothingAndNoWriteTransfersAByte) {
    ScratchDir dir;
    const std::string path = dir.path("kept");
    {
        // Made through the standard pair itself, as the wrapper under test would refuse to create
        // it.
        zelStub *s = cfileStubCreate(path.c_str(), 1);
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(s->write(s->handle, "kept", 4), 4);
        cfileStubDelete(s);
    }
    readonlyStubWrap(cfileStubCreate, cfileStubDelete);
    // Codes outside the usual range are in the list too, so the wrapper has to refuse what it does
    // not know instead of passing it down.
    for (const std::int32_t code : {1, 2, 3, 4, 5, 9, 13, -4}) {
        SCOPED_TRACE("code " + std::to_string(code));
        errno = 0;
        setLastErrorCode(0);
        EXPECT_EQ(readonlyStubCreate(path.c_str(), code), nullptr);
        EXPECT_EQ(errno, EACCES);
        if (lastErrorCode() != -1) {
            EXPECT_EQ(lastErrorCode(), 5); // ERROR_ACCESS_DENIED
        }
        // The same codes on a name that is not there: some of them would create a file, and the
        // folder listing further down shows that none did.
        EXPECT_EQ(readonlyStubCreate(dir.path("missing").c_str(), code), nullptr);
    }
    for (const std::int32_t code : {0, 6, 7, 8}) {
        SCOPED_TRACE("code " + std::to_string(code));
        zelStub *s = readonlyStubCreate(path.c_str(), code);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->write(s->handle, "overwrite", 9), 0);
        // The refused write must neither move the stub nor spoil it for reading: the whole file
        // still comes back from the start.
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
    // The in-memory store is shared by the whole process, so the test begins by emptying it.
    memfsClear();
    ASSERT_EQ(memfsPut("a", "alpha", 5), 0);
    // Null bytes are fine when the size is 0; with a size of 1 the same call is refused, as the
    // table below shows.
    ASSERT_EQ(memfsPut("empty", nullptr, 0), 0);
    char buf[8] = {};
    // Copies no more than the capacity but answers the full size, so a caller can ask with a null
    // buffer and capacity 0 to learn how much room it needs.
    EXPECT_EQ(memfsGet("a", buf, 3), 5) << "the size, whatever the capacity";
    EXPECT_EQ(std::string(buf, 3), "alp");
    EXPECT_EQ(memfsGet("a", nullptr, 0), 5);
    EXPECT_EQ(memfsGet("empty", buf, 8), 0);

    // A stub sees the bytes put; what it writes, get reads back.
    zelStub *s = memfsStubCreate("a", 5);
    ASSERT_NE(s, nullptr);
    // Code 5 writes at the end: 5 bytes and 2 more make the 7 that get sees while the stub is
    // still open.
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
    // Refusals, each with its cause.
    const struct {
        const char *what;
        bool (*refused)();
        int cause;
    } refusals[] = {
        {"put, empty name", [] { return memfsPut("", "x", 1) == -1; }, EINVAL},
        {"put, null name", [] { return memfsPut(nullptr, "x", 1) == -1; }, EINVAL},
        {"put, negative size", [] { return memfsPut("b", "x", -1) == -1; }, EINVAL},
        {"put, null bytes", [] { return memfsPut("b", nullptr, 1) == -1; }, EINVAL},
        {"create, null path", [] { return memfsStubCreate(nullptr, 1) == nullptr; }, EINVAL},
        {"create, empty path", [] { return memfsStubCreate("", 1) == nullptr; }, EINVAL},
        {"create, missing", [] { return memfsStubCreate("missing", 3) == nullptr; }, ENOENT},
        {"get, null name", [] { return memfsGet(nullptr, nullptr, 0) == -1; }, ENOENT},
        {"remove, missing", [] { return memfsRemove("missing") == -1; }, ENOENT},
    };
    for (const auto &r : refusals) {
        SCOPED_TRACE(r.what);
        errno = 0;
        // errno is cleared just before each call and read just after, so the cause found is that
        // of the refusal.
        EXPECT_TRUE(r.refused());
        EXPECT_EQ(errno, r.cause);
    }
    EXPECT_EQ(memfsGet("b", nullptr, 0), -1) << "a refused put leaves no file";
    // Positions a host took from untrusted input: each failure says why.
    ASSERT_EQ(memfsPut("p", "0123", 4), 0);
    zelStub *p = memfsStubCreate("p", 0);
    ASSERT_NE(p, nullptr);
    // The rows run in order on one stub and build on each other. From INT32_MAX, 10 further is
    // 2147483657: the seek can go there, but tell cannot express it in 32 bits and answers -1 with
    // EOVERFLOW. The third row aims at 4 - 100 = -96, before the start.
    const struct {
        const char *what;
        int32_t offset, origin;
        int32_t seekResult, tellResult;
        int cause;
    } positions[] = {
        {"to INT32_MAX", INT32_MAX, SEEK_SET, 0, INT32_MAX, 0},
        {"past INT32_MAX", 10, SEEK_CUR, 0, -1, EOVERFLOW},
        {"before the start", -100, SEEK_END, -1, -1, EINVAL},
        {"from an unknown origin", 0, 7, -1, -1, EINVAL},
    };
    for (const auto &t : positions) {
        SCOPED_TRACE(t.what);
        errno = 0;
        EXPECT_EQ(p->seek(p->handle, t.offset, t.origin), t.seekResult);
        // After a refused seek tell is not called, so the cause checked below is the seek's own.
        if (t.seekResult == 0) {
            EXPECT_EQ(p->tell(p->handle), t.tellResult);
        }
        EXPECT_EQ(errno, t.cause);
    }
    char none[4];
    // The last seek that worked left the stub far beyond the 4 bytes of the file, which is an end
    // of file and not an error.
    EXPECT_EQ(p->read(p->handle, none, sizeof none), 0) << "past the end, nothing to read";
    memfsStubDelete(p);
    memfsClear();
    // "empty" was put at the top and not removed by name since, so its absence shows that the
    // clear took it.
    EXPECT_EQ(memfsGet("empty", nullptr, 0), -1);
}

// What a listing gave: "name" for a file of that size, "name/" a folder.
std::vector<std::string> memList(const char *folder, int stopAfter = -1) {
    // left counts down to the entry at which to stop; the default of -1 lets the listing run to
    // its end.
    struct Seen {
        std::vector<std::string> names;
        int left;
    } seen{{}, stopAfter};
    const int rc = memfsList(
        folder,
        [](void *context, const char *name, int32_t isFolder, int64_t size) -> int {
            auto *s = static_cast<Seen *>(context);
            s->names.push_back(isFolder != 0 ? std::string(name) + "/" : std::string(name) + ":" + std::to_string(size));
            // With stopAfter 2 the first entry brings left to 1 and goes on, and the second brings
            // it to 0 and answers 1, which stops the listing. A negative value is not counted down
            // at all, and 0 would go to -1 and so not stop it either.
            return s->left >= 0 && --s->left == 0 ? 1 : 0;
        },
        &seen);
    // Stopping from the callback is not an error: rc is still 0 then and the names gathered so far
    // are returned. On an error the list is replaced by one entry that carries errno.
    if (rc != 0) {
        seen.names = {"error " + std::to_string(errno)};
    }
    return seen.names;
}

TEST(Memory, FoldersListStatMakeRemoveRenameAndTruncate) {
    memfsClear();
    for (const char *name : {"a.txt", "lv/1.txt", "lv/2.txt", "lv/sub/x", "lvx", "z//odd"}) {
        ASSERT_EQ(memfsPut(name, "abc", 3), 0);
    }
    ASSERT_EQ(memfsPut("lv/2.txt", "22", 2), 0);
    ASSERT_EQ(memfsMakeFolder("empty"), 0);
    ASSERT_EQ(memfsMakeFolder("lv/made/deeper/"), 0);
    using List = std::vector<std::string>;
    EXPECT_EQ(memList(""), (List{"a.txt:3", "empty/", "lv/", "lvx:3", "z/"}));
    EXPECT_EQ(memList("lv"), (List{"1.txt:3", "2.txt:2", "made/", "sub/"}));
    EXPECT_EQ(memList("lv/"), memList("lv"));
    EXPECT_EQ(memList("lv/made"), (List{"deeper/"}));
    EXPECT_EQ(memList("empty"), List{});
    EXPECT_EQ(memList("lv", 2), (List{"1.txt:3", "2.txt:2"})) << "the callback stops it";
    EXPECT_EQ(memList("a.txt"), (List{"error " + std::to_string(ENOTDIR)}));
    EXPECT_EQ(memList("nope"), (List{"error " + std::to_string(ENOENT)}));
    EXPECT_EQ(memList("l"), (List{"error " + std::to_string(ENOENT)})) << "a prefix of a folder is none";

    const struct {
        const char *name;
        int rc;
        int32_t folder;
        int64_t size;
    } stats[] = {
        {"a.txt", 0, 0, 3}, {"lv", 0, 1, 0}, {"lv/", 0, 1, 0}, {"lv/sub", 0, 1, 0}, {"", 0, 1, 0},
        {"lv/made/deeper", 0, 1, 0}, {"l", -1, 0, 0}, {"lv/3.txt", -1, 0, 0},
    };
    for (const auto &t : stats) {
        SCOPED_TRACE(t.name);
        int32_t folder = -1;
        int64_t size = -1;
        errno = 0;
        ASSERT_EQ(memfsStat(t.name, &folder, &size), t.rc);
        if (t.rc == 0) {
            EXPECT_EQ(folder, t.folder);
            EXPECT_EQ(size, t.size);
        } else {
            EXPECT_EQ(errno, ENOENT);
        }
    }

    // A stub open on a file that is replaced, renamed or cut keeps working.
    zelStub *old = memfsStubCreate("lvx", 0);
    ASSERT_NE(old, nullptr);
    const struct {
        const char *what;
        int (*call)();
        int cause; // 0: it succeeds
    } calls[] = {
        {"make a folder under a file", [] { return memfsMakeFolder("a.txt/x"); }, EEXIST},
        {"make a folder over a file", [] { return memfsMakeFolder("a.txt"); }, EEXIST},
        {"make a folder there already", [] { return memfsMakeFolder("lv"); }, 0},
        {"remove a folder with names", [] { return memfsRemove("lv"); }, ENOTEMPTY},
        {"remove an empty made folder", [] { return memfsRemove("empty/"); }, 0},
        {"remove it again", [] { return memfsRemove("empty"); }, ENOENT},
        {"rename a file onto a folder", [] { return memfsRename("a.txt", "lv"); }, EISDIR},
        {"rename a file under a file", [] { return memfsRename("a.txt", "lvx/y"); }, ENOTDIR},
        {"rename a folder onto a file", [] { return memfsRename("lv/sub", "a.txt"); }, ENOTDIR},
        {"rename a folder onto one above it", [] { return memfsRename("lv/made", "lv"); }, ENOTEMPTY},
        {"rename a folder onto a full one", [] { return memfsRename("lv/made", "z"); }, ENOTEMPTY},
        {"rename a folder into itself", [] { return memfsRename("lv", "lv/sub/lv"); }, EINVAL},
        {"rename what is not there", [] { return memfsRename("nope", "x"); }, ENOENT},
        {"rename a file onto a file", [] { return memfsRename("a.txt", "lvx"); }, 0},
        {"rename a folder", [] { return memfsRename("lv", "levels"); }, 0},
        {"truncate a folder", [] { return memfsTruncate("levels", 1); }, EISDIR},
        {"truncate what is not there", [] { return memfsTruncate("nope", 1); }, ENOENT},
        {"truncate to a negative size", [] { return memfsTruncate("lvx", -1); }, EINVAL},
        {"truncate beyond 31 bits", [] { return memfsTruncate("lvx", int64_t{INT32_MAX} + 1); }, EFBIG},
        {"rename a file to a folder's form", [] { return memfsRename("lvx", "lvy/"); }, ENOTDIR},
        {"rename a folder to a name it begins", [] { return memfsRename("z", "z_old"); }, 0},
    };
    for (const auto &c : calls) {
        SCOPED_TRACE(c.what);
        errno = 0;
        EXPECT_EQ(c.call(), c.cause == 0 ? 0 : -1);
        EXPECT_EQ(errno, c.cause);
    }
    EXPECT_EQ(memList(""), (List{"levels/", "lvx:3", "z_old/"}));
    EXPECT_EQ(memList("levels"), (List{"1.txt:3", "2.txt:2", "made/", "sub/"}));
    EXPECT_EQ(memList("levels/made"), (List{"deeper/"})) << "made folders move too";
    EXPECT_EQ(memList("lv"), (List{"error " + std::to_string(ENOENT)}));
    EXPECT_EQ(readAll(old), "abc") << "the replaced file's stub keeps its bytes";
    memfsStubDelete(old);

    // Truncate: shorter, then longer with zeros, seen by an open stub.
    zelStub *s = memfsStubCreate("levels/1.txt", 3);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(memfsTruncate("levels/1.txt", 1), 0);
    EXPECT_EQ(readAll(s), "a");
    ASSERT_EQ(memfsTruncate("levels/1.txt", 4), 0);
    ASSERT_EQ(s->seek(s->handle, 0, SEEK_SET), 0);
    EXPECT_EQ(readAll(s), std::string("a\0\0\0", 4));
    memfsStubDelete(s);
    memfsClear();
    EXPECT_EQ(memList(""), List{}) << "clear takes made folders too";
}

// A rename is one step: a thread watching both names never sees both or
// neither, and the bytes under either are whole.
TEST(Memory, ARenameIsOneStepForEveryOtherThread) {
    memfsClear();
    ASSERT_EQ(memfsPut("save.tmp", "new save", 8), 0);
    ASSERT_EQ(memfsPut("save", "old save", 8), 0);
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread watcher([&] {
        while (!done) {
            char a[16], b[16];
            const int32_t tmp = memfsGet("save.tmp", a, sizeof a);
            const int32_t save = memfsGet("save", b, sizeof b);
            if (save != 8) {
                ++torn; // the target is never missing
            }
            (void)tmp;
        }
    });
    for (int i = 0; i < 2000; ++i) {
        ASSERT_EQ(memfsPut("save.tmp", "new save", 8), 0);
        ASSERT_EQ(memfsRename("save.tmp", "save"), 0);
    }
    done = true;
    watcher.join();
    EXPECT_EQ(torn.load(), 0);
    char buf[16];
    EXPECT_EQ(memfsGet("save", buf, sizeof buf), 8);
    EXPECT_EQ(memfsGet("save.tmp", buf, sizeof buf), -1);

    // Onto a new name: one looking at the old name, then the new, finds
    // the file under one of them, as names only ever move forward here.
    std::atomic<int> current{-1};
    std::atomic<int> neither{0};
    done = false;
    std::thread looker([&] {
        while (!done) {
            const int i = current.load();
            if (i < 0) {
                continue;
            }
            const std::string from = "f" + std::to_string(i), to = "g" + std::to_string(i);
            if (memfsStat(from.c_str(), nullptr, nullptr) != 0 && memfsStat(to.c_str(), nullptr, nullptr) != 0) {
                ++neither;
            }
        }
    });
    for (int i = 0; i < 2000; ++i) {
        const std::string from = "f" + std::to_string(i), to = "g" + std::to_string(i);
        ASSERT_EQ(memfsPut(from.c_str(), "x", 1), 0);
        current = i;
        ASSERT_EQ(memfsRename(from.c_str(), to.c_str()), 0);
    }
    done = true;
    looker.join();
    EXPECT_EQ(neither.load(), 0) << "for a moment the file was under neither name";
    memfsClear();
}

// Meant for ThreadSanitizer as much as for the plain build: every memfs
// function at once from several threads, each on names of its own.
TEST(Memory, ManyThreadsCreateDeletePutAndGetAtOnce) {
    constexpr int kThreads = 8;
    std::vector<std::thread> threads;
    // One int per thread, so no two threads write the same element and no lock is needed. A vector
    // of bool would pack several of them into shared memory.
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value, because the loop changes t while the threads
        // run.
        threads.emplace_back([t, &failures] {
            const std::string mine = "thread-" + std::to_string(t);
            for (int round = 0; round < 200; ++round) {
                zelStub *s = memfsStubCreate(mine.c_str(), 4);
                char back[32] = {};
                const bool ok = s != nullptr && s->write(s->handle, mine.data(), static_cast<std::int32_t>(mine.size())) ==
                                                    static_cast<std::int32_t>(mine.size());
                memfsStubDelete(s);
                const std::string put = mine + "-put";
                // The file must hold the name exactly once, 8 bytes for "thread-3", so reopening
                // with code 4 must not add to the round before. The calls are made from left to
                // right and stop at the first that fails.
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

// One stub appends to a file while others, on other threads, read it
// through memfsGet, empty it with a truncating create, replace it with
// memfsPut, remove it, cut it, list it and stat it; and a second stub on the same file writes and
// reads beside the first, as two streams on one file can. Every call is
// whole: no crash, no race (ThreadSanitizer), no use of freed bytes
// (AddressSanitizer), and what get returns is always a run of whole writes.
TEST(Memory, AWriterAndEveryOtherCallOnTheSameFileAtOnce) {
    memfsClear();
    ASSERT_EQ(memfsPut("shared", nullptr, 0), 0);
    // Every thread starts at once, and the writer goes on until every
    // poller has made its rounds: the calls really meet.
    constexpr int kPollers = 8;
    constexpr int kRounds = 1000;
    std::atomic<int> ready{0};
    std::atomic<int> pollersDone{0};
    std::atomic<int> torn{0};
    const auto startTogether = [&ready] {
        ready.fetch_add(1);
        while (ready.load() < kPollers + 1) {
            std::this_thread::yield();
        }
    };
    std::thread writer([&] {
        zelStub *s = memfsStubCreate("shared", 2);
        startTogether();
        while (s != nullptr && pollersDone.load() < kPollers) {
            s->write(s->handle, "abcdefgh", 8); // each whole write is one "abcdefgh"
        }
        memfsStubDelete(s);
    });
    const auto poll = [&](int which) {
        std::vector<char> buf(1 << 16);
        startTogether();
        for (int round = 0; round < kRounds; ++round) {
            switch (which) {
            case 0: {
                const std::int32_t size = memfsGet("shared", buf.data(), static_cast<std::int32_t>(buf.size()));
                const std::int32_t seen = std::min<std::int32_t>(size, static_cast<std::int32_t>(buf.size()));
                for (std::int32_t k = 0; k + 8 <= seen; k += 8) {
                    if (std::memcmp(buf.data() + k, "abcdefgh", 8) != 0 && std::memcmp(buf.data() + k, "put!put!", 8) != 0) {
                        ++torn;
                        break;
                    }
                }
                break;
            }
            case 1:
                memfsStubDelete(memfsStubCreate("shared", 1));
                break;
            case 2:
                memfsPut("shared", "put!put!", 8);
                break;
            case 3:
                memfsRemove("shared");
                break;
            case 5:
                memfsTruncate("shared", 0); // lengthening would add zeros, which case 0 takes for a torn write
                break;
            case 6:
                memList("");
                break;
            case 7: {
                int64_t size = 0;
                if (memfsStat("shared", nullptr, &size) == 0 && size % 8 != 0) {
                    ++torn;
                }
                break;
            }
            default: {
                zelStub *s = memfsStubCreate("shared", 5);
                if (s != nullptr) {
                    s->write(s->handle, "abcdefgh", 8);
                    s->seek(s->handle, 0, SEEK_SET);
                    s->read(s->handle, buf.data(), 64);
                    s->seek(s->handle, -8, SEEK_END);
                }
                memfsStubDelete(s);
            }
            }
        }
        pollersDone.fetch_add(1);
    };
    std::vector<std::thread> pollers;
    for (int which = 0; which < kPollers; ++which) {
        pollers.emplace_back(poll, which);
    }
    writer.join();
    for (std::thread &poller : pollers) {
        poller.join();
    }
    EXPECT_EQ(torn, 0) << "memfsGet saw a write half done";
    memfsClear();
}

// Two threads, each with a call of its own on one file and nothing else
// between them: no lock of the test's, no atomic, so where a call skips the
// file's lock ThreadSanitizer finds it on every run, however the threads
// happen to be scheduled (the accesses are never ordered). Each pair: a
// write through one stub against a read through another, a truncate, a
// listing's and a status's size, and a truncating open.
TEST(Memory, EachCallOnAFileInUseTakesItsLock) {
    constexpr int kRounds = 2000;
    const struct {
        const char *what;
        void (*busy)(zelStub *); // on the first thread, with its own stub
        void (*other)(zelStub *); // on the second
    } pairs[] = {
        {"a write and a read", [](zelStub *s) { s->seek(s->handle, 0, SEEK_SET); s->write(s->handle, "abcdefgh", 8); },
         [](zelStub *s) {
             char buf[8];
             s->seek(s->handle, 0, SEEK_SET);
             s->read(s->handle, buf, 8);
         }},
        {"a truncate and a read", [](zelStub *) { memfsTruncate("busy", 4); memfsTruncate("busy", 8); },
         [](zelStub *s) {
             char buf[8];
             s->seek(s->handle, 0, SEEK_SET);
             s->read(s->handle, buf, 8);
         }},
        {"a write and a listing", [](zelStub *s) { s->write(s->handle, "abcdefgh", 8); },
         [](zelStub *) { memList(""); }},
        {"a write and a status", [](zelStub *s) { s->write(s->handle, "abcdefgh", 8); },
         [](zelStub *) {
             int64_t size = 0;
             memfsStat("busy", nullptr, &size);
         }},
        {"a truncating open and a read", [](zelStub *) { memfsStubDelete(memfsStubCreate("busy", 1)); },
         [](zelStub *s) {
             char buf[8];
             s->seek(s->handle, 0, SEEK_SET);
             s->read(s->handle, buf, 8);
         }},
    };
    for (const auto &pair : pairs) {
        SCOPED_TRACE(pair.what);
        memfsClear();
        ASSERT_EQ(memfsPut("busy", "abcdefgh", 8), 0);
        zelStub *first = memfsStubCreate("busy", 3);
        zelStub *second = memfsStubCreate("busy", 3);
        ASSERT_NE(first, nullptr);
        ASSERT_NE(second, nullptr);
        std::thread busy([&] {
            for (int round = 0; round < kRounds; ++round) {
                pair.busy(first);
            }
        });
        std::thread other([&] {
            for (int round = 0; round < kRounds; ++round) {
                pair.other(second);
            }
        });
        busy.join();
        other.join();
        memfsStubDelete(first);
        memfsStubDelete(second);
        int64_t size = -1;
        EXPECT_EQ(memfsStat("busy", nullptr, &size), 0);
        EXPECT_EQ(size % 4, 0) << "a size no call made";
    }
    memfsClear();
}

} // namespace
} // namespace zeltest
