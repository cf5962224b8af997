// The loader: whole-file loads on worker threads, through any pair.
#include <gtest/gtest.h>
#include <zelIOStub.h>
#include <zelIOStub/faults.h>
#include <zelIOStub/loader.h>
#include <zelIOStub/memfs.h>

#include "support/native.h"

#ifdef __linux__
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// A host pair whose files each behave as their name says: "<kind>:<size>",
// the bytes 'a' + position % 26, the size told by seek and tell.
//   plain    as it is
//   noseek   its seek to the end fails
//   past2g   tell gives -1 at the end (a file of 2 GiB or more)
//   shrinks  reads end half way (the file shrank after its size was told)
//   grows    has twice its size in bytes, and reads go on past it
//   denied   its open fails with EACCES
//   gate     its open waits until the gate opens
struct Fake {
    zelStub record;
    std::string kind;
    int32_t size = 0, position = 0;
};
std::atomic<int> opened{0}, closed{0};
std::atomic<bool> gateOpen{true};
std::atomic<int> atGate{0};

Fake *fakeOf(void *handle) {
    return static_cast<Fake *>(handle);
}
int32_t ZEL_CALL fakeRead(void *handle, void *buffer, int32_t length) {
    Fake *f = fakeOf(handle);
    const int32_t end = f->kind == "shrinks" ? f->size / 2 : f->kind == "grows" ? 2 * f->size : f->size;
    int32_t n = 0;
    for (; n < length && f->position < end; ++n, ++f->position) {
        static_cast<char *>(buffer)[n] = static_cast<char>('a' + f->position % 26);
    }
    return n;
}
int32_t ZEL_CALL fakeWrite(void *, const void *, int32_t) {
    return 0;
}
int32_t ZEL_CALL fakeTell(void *handle) {
    Fake *f = fakeOf(handle);
    return f->kind == "past2g" && f->position == f->size ? -1 : f->position;
}
int32_t ZEL_CALL fakeSeek(void *handle, int32_t offset, int32_t origin) {
    Fake *f = fakeOf(handle);
    if (f->kind == "noseek" && origin == SEEK_END) {
        return -1;
    }
    f->position = origin == SEEK_END ? f->size + offset : origin == SEEK_SET ? offset : f->position + offset;
    return 0;
}
int32_t ZEL_CALL fakeEof(void *handle) {
    return fakeOf(handle)->position >= fakeOf(handle)->size;
}
zelStub *ZEL_CALL fakeCreate(const char *path, int32_t mode) {
    const std::string name(path);
    const size_t colon = name.find(':');
    if (mode != 0 || colon == std::string::npos) {
        errno = ENOENT;
        return nullptr;
    }
    auto *f = new Fake;
    f->record = {fakeRead, fakeWrite, fakeTell, fakeSeek, fakeEof, f};
    f->kind = name.substr(0, colon);
    f->size = std::stoi(name.substr(colon + 1));
    if (f->kind == "denied") {
        delete f;
        errno = EACCES;
        return nullptr;
    }
    if (f->kind == "gate") {
        ++atGate;
        while (!gateOpen) {
            std::this_thread::yield();
        }
    }
    ++opened;
    return &f->record;
}
void ZEL_CALL fakeDelete(zelStub *stub) {
    if (stub != nullptr) {
        ++closed;
        delete fakeOf(stub->handle);
    }
}

std::string expected(int32_t size) {
    std::string out;
    for (int32_t i = 0; i < size; ++i) {
        out += static_cast<char>('a' + i % 26);
    }
    return out;
}

// Every result a loader gives until it has given count, by name.
std::map<std::string, loaderOutcome> takeAll(loaderLoader *loader, size_t count) {
    std::map<std::string, loaderOutcome> out;
    loaderOutcome o;
    while (out.size() < count && loaderNext(loader, &o, 10000) == 1) {
        out[o.name] = o;
    }
    return out;
}

class Loader : public ::testing::Test {
protected:
    void SetUp() override {
        opened = 0;
        closed = 0;
        gateOpen = true;
        atGate = 0;
    }
    void TearDown() override { EXPECT_EQ(opened.load(), closed.load()) << "every stub opened was deleted"; }
};

TEST_F(Loader, EachLoadSaysWhatBecameOfIt) {
    loaderLoader *loader = loaderCreate(4, fakeCreate, fakeDelete);
    ASSERT_NE(loader, nullptr);
    ASSERT_EQ(loaderSetBounds(loader, 100, 16 * 1024 * 1024), 0);
    const struct {
        const char *name;
        int32_t cause;
        int32_t size; // of the bytes given
    } cases[] = {
        {"plain:0", 0, 0},
        {"plain:1", 0, 1},
        {"plain:100000", 0, 100000},
        {"plain:9000000", 0, 9000000},   // more than one read's block
        {"grows:5000", 0, 5000},         // its size at the open, and no more
        {"shrinks:5000", EIO, 0},        // the read falls short
        {"noseek:10", ESPIPE, 0},        // cannot be sized
        {"past2g:10", EFBIG, 0},         // tell says -1 at the end
        {"plain:20000000", ENOMEM, 0},   // more than the loader's whole bound of bytes
        {"denied:1", EACCES, 0},         // the open's own cause
        {"missing", ENOENT, 0},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(loaderLoad(loader, c.name, const_cast<char *>(c.name)), 0) << c.name;
    }
    std::map<std::string, loaderOutcome> got = takeAll(loader, sizeof cases / sizeof cases[0]);
    ASSERT_EQ(got.size(), sizeof cases / sizeof cases[0]);
    for (const auto &c : cases) {
        loaderOutcome &o = got[c.name];
        EXPECT_EQ(o.userdata, c.name);
        EXPECT_EQ(o.cause, c.cause) << c.name;
        EXPECT_EQ(o.size, c.size) << c.name;
        if (c.cause == 0) {
            ASSERT_NE(o.bytes, nullptr) << c.name;
            EXPECT_EQ(o.bytes[o.size], '\0') << c.name;
            EXPECT_TRUE(std::string(o.bytes, static_cast<size_t>(o.size)) == expected(c.size)) << c.name;
        } else {
            EXPECT_EQ(o.bytes, nullptr) << c.name;
        }
        loaderFree(&o);
        EXPECT_EQ(o.name, nullptr);
    }
    loaderOutcome none;
    EXPECT_EQ(loaderNext(loader, &none, 0), 0) << "nothing more";
    loaderDestroy(loader);
}

TEST_F(Loader, CallsRefuseWhatTheyCannotTake) {
    errno = 0;
    EXPECT_EQ(loaderCreate(-1, fakeCreate, fakeDelete), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(loaderCreate(LOADER_MAX_WORKERS + 1, fakeCreate, fakeDelete), nullptr);
    EXPECT_EQ(loaderCreate(1, nullptr, fakeDelete), nullptr);
    loaderLoader *loader = loaderCreate(0, fakeCreate, fakeDelete); // the default count
    ASSERT_NE(loader, nullptr);
    loaderOutcome o;
    EXPECT_EQ(loaderLoad(loader, nullptr, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(loaderNext(loader, nullptr, 0), -1);
    EXPECT_EQ(loaderNext(loader, &o, -2), -1);
    EXPECT_EQ(loaderSetBounds(loader, 0, 10), -1);
    EXPECT_EQ(loaderSetBounds(loader, 10, 0), -1);
    EXPECT_EQ(loaderCancel(nullptr, nullptr), -1);
    loaderDestroy(loader);
    loaderDestroy(nullptr);
    loaderFree(nullptr);
}

// Loads in flight stop at the bound (EAGAIN) and go on once results are
// taken; a buffer is taken only within the bound of bytes, so a load waits
// for the bytes another result holds.
TEST_F(Loader, BoundsRefuseNewLoadsUntilResultsAreTaken) {
    loaderLoader *loader = loaderCreate(2, fakeCreate, fakeDelete);
    ASSERT_NE(loader, nullptr);
    ASSERT_EQ(loaderSetBounds(loader, 2, 1 << 20), 0);
    ASSERT_EQ(loaderLoad(loader, "plain:10", nullptr), 0);
    ASSERT_EQ(loaderLoad(loader, "plain:20", nullptr), 0);
    EXPECT_EQ(loaderLoad(loader, "plain:30", nullptr), -1);
    EXPECT_EQ(errno, EAGAIN);
    loaderOutcome o{};
    ASSERT_EQ(loaderNext(loader, &o, -1), 1);
    loaderFree(&o);
    EXPECT_EQ(loaderLoad(loader, "plain:30", nullptr), 0) << "one taken: room for one";
    std::map<std::string, loaderOutcome> rest = takeAll(loader, 2);
    EXPECT_EQ(rest.size(), 2u);
    for (auto &taken : rest) {
        loaderFree(&taken.second);
    }
    loaderDestroy(loader);

    // Bytes: two files of 600 bytes against a bound of 1,000. The second,
    // opened and sized, waits for the first's bytes (its stub stays open)
    // and finishes once the first is taken.
    opened = 0;
    closed = 0;
    loader = loaderCreate(2, fakeCreate, fakeDelete);
    ASSERT_NE(loader, nullptr);
    ASSERT_EQ(loaderSetBounds(loader, 10, 1000), 0);
    ASSERT_EQ(loaderLoad(loader, "plain:600", reinterpret_cast<void *>(1)), 0);
    ASSERT_EQ(loaderLoad(loader, "plain:599", reinterpret_cast<void *>(2)), 0);
    while (opened.load() != 2 || closed.load() != 1) {
        std::this_thread::yield();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(closed.load(), 1) << "the second cannot have been read: the first holds the bytes";
    loaderOutcome second{};
    ASSERT_EQ(loaderNext(loader, &o, -1), 1);
    ASSERT_EQ(loaderNext(loader, &second, -1), 1) << "the first taken: the second has its bytes";
    EXPECT_NE(o.userdata, second.userdata);
    loaderFree(&second);
    loaderFree(&o);
    loaderDestroy(loader);
}

// Destroyed with loads queued, one running (held in its open) and one
// finished and not taken: the queued never open, the running one ends, and
// every byte is freed (ASan and valgrind see any leak).
TEST_F(Loader, DestroyEndsQueuedRunningAndFinishedLoads) {
    loaderLoader *loader = loaderCreate(2, fakeCreate, fakeDelete);
    ASSERT_NE(loader, nullptr);
    ASSERT_EQ(loaderLoad(loader, "plain:5000", nullptr), 0);
    // Finished, not taken: wait until it is, without taking it.
    while (opened.load() != 1 || closed.load() != 1) {
        std::this_thread::yield();
    }
    gateOpen = false;
    ASSERT_EQ(loaderLoad(loader, "gate:100", nullptr), 0);
    ASSERT_EQ(loaderLoad(loader, "gate:100", nullptr), 0);
    while (atGate.load() != 2) {
        std::this_thread::yield();
    }
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(loaderLoad(loader, "plain:100", nullptr), 0);
    }
    std::thread opener([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        gateOpen = true;
    });
    loaderDestroy(loader);
    opener.join();
    EXPECT_EQ(opened.load(), 3) << "none of the queued loads opened";
}

#ifdef __linux__
// The bound of bytes holds under an address-space limit: 64 files of 1 MiB
// through a bound of 16 MiB, taken slowly, in a process allowed 40 MiB
// more than it had. Without the bound the buffers outrun the limit and
// loads fail with ENOMEM.
TEST_F(Loader, BuffersStayWithinTheBoundUnderAnAddressSpaceLimit) {
    if (zeltest::instrumentedAllocator()) {
        GTEST_SKIP() << "a sanitizer's or valgrind's allocator maps memory of its own";
    }
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        mallopt(M_ARENA_MAX, 1); // no arena of its own for each worker
        loaderLoader *loader = loaderCreate(4, fakeCreate, fakeDelete);
        if (loader == nullptr || loaderSetBounds(loader, 100, 16 << 20) != 0) {
            _exit(10);
        }
        long pages = 0;
        std::FILE *statm = std::fopen("/proc/self/statm", "r");
        if (statm == nullptr || std::fscanf(statm, "%ld", &pages) != 1) {
            _exit(11);
        }
        std::fclose(statm);
        const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (40u << 20);
        const struct rlimit r = {limit, limit};
        if (setrlimit(RLIMIT_AS, &r) != 0) {
            _exit(12);
        }
        for (int i = 0; i < 64; ++i) {
            if (loaderLoad(loader, "plain:1048576", nullptr) != 0) {
                _exit(13);
            }
        }
        int failed = 0;
        loaderOutcome o;
        for (int i = 0; i < 64; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2)); // a slow taker
            if (loaderNext(loader, &o, -1) != 1) {
                _exit(14);
            }
            failed += o.cause != 0;
            loaderFree(&o);
        }
        loaderDestroy(loader);
        _exit(failed == 0 ? 0 : 20);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10-14: the child's set-up failed; 20: loads failed for want of memory";
}
#endif

// A signal wakes a thread waiting for a result; one sent before the wait
// makes the next call return at once; a finished result comes first.
TEST_F(Loader, ASignalWakesAWaitingThread) {
    loaderLoader *loader = loaderCreate(1, fakeCreate, fakeDelete);
    ASSERT_NE(loader, nullptr);
    std::atomic<int> woke{-5};
    std::thread waiter([&] {
        loaderOutcome o;
        woke = loaderNext(loader, &o, -1);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(woke.load(), -5) << "it waits";
    loaderSignal(loader);
    waiter.join();
    EXPECT_EQ(woke.load(), 0);

    loaderSignal(loader);
    loaderOutcome o;
    EXPECT_EQ(loaderNext(loader, &o, -1), 0) << "the signal was kept for the next call";
    // The one worker finishes the first before it takes the second and
    // waits at the gate: the first's result is there when the signal is.
    gateOpen = false;
    ASSERT_EQ(loaderLoad(loader, "plain:3", nullptr), 0);
    ASSERT_EQ(loaderLoad(loader, "gate:4", nullptr), 0);
    while (atGate.load() != 1) {
        std::this_thread::yield();
    }
    loaderSignal(loader);
    ASSERT_EQ(loaderNext(loader, &o, -1), 1) << "the result first";
    EXPECT_EQ(o.size, 3);
    loaderFree(&o);
    EXPECT_EQ(loaderNext(loader, &o, -1), 0) << "then the signal";
    gateOpen = true;
    ASSERT_EQ(loaderNext(loader, &o, -1), 1);
    EXPECT_EQ(o.size, 4);
    loaderFree(&o);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(loaderNext(loader, &o, 30), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(25)) << "it waited its time";
    loaderDestroy(loader);
}

TEST_F(Loader, CancelTakesOutLoadsNotStarted) {
    loaderLoader *loader = loaderCreate(1, fakeCreate, fakeDelete);
    ASSERT_NE(loader, nullptr);
    gateOpen = false;
    int mine = 0, other = 0;
    ASSERT_EQ(loaderLoad(loader, "gate:1", &other), 0);
    while (atGate.load() != 1) {
        std::this_thread::yield();
    }
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(loaderLoad(loader, "plain:1", &mine), 0);
        ASSERT_EQ(loaderLoad(loader, "plain:2", &other), 0);
    }
    EXPECT_EQ(loaderCancel(loader, &mine), 5);
    EXPECT_EQ(loaderCancel(loader, &mine), 0);
    gateOpen = true;
    loaderOutcome o;
    int others = 0;
    while (loaderNext(loader, &o, 500) == 1) {
        EXPECT_EQ(o.userdata, &other);
        ++others;
        loaderFree(&o);
    }
    EXPECT_EQ(others, 6);
    loaderDestroy(loader);
}

// Two loaders at once, each over the in-memory files, on threads of their
// own: meant for ThreadSanitizer, with two threads taking results from
// each and a third cancelling.
TEST_F(Loader, TwoLoadersAndManyThreadsMeet) {
    memfsClear();
    const int files = 200;
    for (int i = 0; i < files; ++i) {
        const std::string name = "file" + std::to_string(i);
        const std::string bytes(static_cast<size_t>(100 + i), static_cast<char>('a' + i % 26));
        ASSERT_EQ(memfsPut(name.c_str(), bytes.data(), static_cast<int32_t>(bytes.size())), 0);
    }
    loaderLoader *loaders[2] = {loaderCreate(8, memfsStubCreate, memfsStubDelete),
                                loaderCreate(3, memfsStubCreate, memfsStubDelete)};
    ASSERT_NE(loaders[0], nullptr);
    ASSERT_NE(loaders[1], nullptr);
    std::atomic<int> wrong{0}, taken{0};
    std::atomic<int> cancelled{0};
    int keep = 0, drop = 0;
    std::vector<std::thread> threads;
    for (loaderLoader *loader : loaders) {
        for (int t = 0; t < 2; ++t) {
            threads.emplace_back([&, loader] {
                loaderOutcome o;
                while (loaderNext(loader, &o, -1) == 1) {
                    const int i = std::stoi(std::string(o.name).substr(4));
                    if (o.cause != 0 || o.size != 100 + i || o.bytes[0] != static_cast<char>('a' + i % 26) ||
                        o.userdata != (i % 5 == 0 ? &drop : &keep)) {
                        ++wrong;
                    }
                    ++taken;
                    loaderFree(&o);
                }
            });
        }
    }
    for (loaderLoader *loader : loaders) {
        for (int i = 0; i < files; ++i) {
            const std::string name = "file" + std::to_string(i);
            ASSERT_EQ(loaderLoad(loader, name.c_str(), i % 5 == 0 ? &drop : &keep), 0);
        }
    }
    threads.emplace_back([&] {
        for (loaderLoader *loader : loaders) {
            cancelled += loaderCancel(loader, &drop);
        }
    });
    threads.back().join();
    threads.pop_back();
    // Every load not cancelled gives one result; then each taker is woken.
    const int wanted = 2 * files - cancelled.load();
    const auto start = std::chrono::steady_clock::now();
    while (taken.load() < wanted && std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (loaderLoader *loader : loaders) {
        loaderSignal(loader);
        loaderSignal(loader);
    }
    for (std::thread &t : threads) {
        t.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(taken.load() + cancelled.load(), 2 * files) << "each load once: a result, or cancelled";
    for (loaderLoader *loader : loaders) {
        loaderDestroy(loader);
    }
    memfsClear();
}

// Through the faults wrapper (one worker: the wrapper is for one thread at
// a time), a load fails wherever the pair fails, saying so, and gives the
// file whole wherever a read was only short.
struct Sweep {
    std::vector<std::string> wrong;
};
int loadOnce(void *) {
    loaderLoader *loader = loaderCreate(1, faultsStubCreate, faultsStubDelete);
    if (loader == nullptr || loaderLoad(loader, "swept", nullptr) != 0) {
        loaderDestroy(loader);
        return -100;
    }
    loaderOutcome o;
    int result = -101;
    if (loaderNext(loader, &o, -1) == 1) {
        result = o.cause != 0 ? o.cause
                 : o.size == 70000 && std::memcmp(o.bytes, expected(70000).data(), 70000) == 0 ? 0
                                                                                               : -102;
        loaderFree(&o);
    }
    loaderDestroy(loader);
    return result;
}
void judge(const faultsPoint *point, int result, void *context) {
    auto *sweep = static_cast<Sweep *>(context);
    const bool shortRead = point->call == FAULTS_READ && point->effect == FAULTS_SHORT;
    const bool untouched = point->call == FAULTS_WRITE; // a load writes nothing
    const bool fine = shortRead || untouched ? result == 0 : result > 0;
    if (!fine) {
        sweep->wrong.push_back("call " + std::to_string(point->call) + " #" + std::to_string(point->nth) +
                               " effect " + std::to_string(point->effect) + ": " + std::to_string(result));
    }
}
TEST_F(Loader, EveryFailureOfThePairIsReported) {
    memfsClear();
    const std::string bytes = expected(70000);
    ASSERT_EQ(memfsPut("swept", bytes.data(), static_cast<int32_t>(bytes.size())), 0);
    faultsStubWrap(memfsStubCreate, memfsStubDelete);
    Sweep sweep;
    EXPECT_GT(faultsSweep(loadOnce, judge, &sweep), 5);
    EXPECT_TRUE(sweep.wrong.empty()) << sweep.wrong.front();
    faultsStubWrap(cfileStubCreate, cfileStubDelete);
    memfsClear();
}

} // namespace
