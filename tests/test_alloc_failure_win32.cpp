// Windows: the DLL's own allocations, counted and failed in turn. The DLL's
// import slots for the C runtime's allocation functions are pointed at
// counting ones, so the library needs no test hooks of its own and the test
// binary's allocations are not touched.
#include <gtest/gtest.h>
#include <zelIOStub.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <windows.h>

#include "support/native.h"
#include "support/win32.h"

// The kit's suite is in every test binary; this one names no pair for it.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(StubContract);

namespace zeltest {
namespace {

using CallocFn = void *(__cdecl *)(std::size_t, std::size_t);
using MallocFn = void *(__cdecl *)(std::size_t);
using FreeFn = void(__cdecl *)(void *);

CallocFn realCalloc = nullptr;
MallocFn realMalloc = nullptr;
FreeFn realFree = nullptr;

long failAt = 0; // the allocation number to fail; 0 when not injecting
long counted = 0;
long live = 0;   // allocations the DLL made and has not freed
long peak = 0;

bool failNow() {
    return failAt != 0 && ++counted == failAt;
}

void *__cdecl countingCalloc(std::size_t count, std::size_t size) {
    if (failNow()) {
        errno = ENOMEM;
        return nullptr;
    }
    void *p = realCalloc(count, size);
    if (p != nullptr && ++live > peak) {
        peak = live;
    }
    return p;
}

void *__cdecl countingMalloc(std::size_t size) {
    if (failNow()) {
        errno = ENOMEM;
        return nullptr;
    }
    void *p = realMalloc(size);
    if (p != nullptr && ++live > peak) {
        peak = live;
    }
    return p;
}

void __cdecl countingFree(void *p) {
    if (p != nullptr) {
        --live;
    }
    realFree(p);
}

bool opensWith(std::int32_t code, bool exists) {
    return exists || code == 1 || code == 2 || code == 4 || code == 5;
}

class DllAllocations : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(libraryModule(), nullptr);
        malloc_ = std::make_unique<ImportPatch>("malloc", reinterpret_cast<void *>(countingMalloc));
        calloc_ = std::make_unique<ImportPatch>("calloc", reinterpret_cast<void *>(countingCalloc));
        free_ = std::make_unique<ImportPatch>("free", reinterpret_cast<void *>(countingFree));
        realMalloc = reinterpret_cast<MallocFn>(malloc_->original());
        realCalloc = reinterpret_cast<CallocFn>(calloc_->original());
        realFree = reinterpret_cast<FreeFn>(free_->original());
        ASSERT_NE(realMalloc, nullptr) << "the DLL imports no malloc";
        ASSERT_NE(realFree, nullptr) << "the DLL imports no free";
        failAt = counted = live = peak = 0;
    }

    // A name past every stack buffer of the open path: its UTF-16 form and
    // its absolute form both come from the heap.
    std::string longName(const std::string &leaf) const {
        const std::string folder = dir_.path(std::string(200, 'a') + "/" + std::string(200, 'b') + "/" +
                                             std::string(200, 'c'));
        EXPECT_TRUE(makeDirs(folder));
        return folder + "/" + leaf;
    }

    std::unique_ptr<ImportPatch> malloc_, calloc_, free_;
    ScratchDir dir_;
};

TEST_F(DllAllocations, ThousandsOfCyclesInEveryModeAndFailedOpensGiveBackEverything) {
    for (const std::string &path : {dir_.path("f"), longName("f")}) {
        SCOPED_TRACE(path.size() > MAX_PATH ? "long name" : "short name");
        cfileStubDelete(cfileStubCreate(path.c_str(), 1));
        for (int round = 0; round < 500; ++round) {
            for (std::int32_t code = 0; code < 8; ++code) {
                zelStub *s = cfileStubCreate(path.c_str(), code);
                ASSERT_NE(s, nullptr) << "code " << code;
                s->write(s->handle, "x", 1);
                cfileStubDelete(s);
            }
            ASSERT_EQ(cfileStubCreate((path + "-missing").c_str(), 0), nullptr);
        }
        EXPECT_GT(peak, 0) << "no allocation was counted: the hooks are not in place";
        EXPECT_EQ(live, 0) << "allocations the DLL never freed";
    }
}

// Each allocation fails in turn, for every code and for a file that exists
// and one that does not: the create reports exhausted memory, leaks nothing,
// leaves no file open, and has neither emptied the existing file nor created
// the missing one.
TEST_F(DllAllocations, EachAllocationInCreateFailsInTurnAndCostsNoData) {
    for (const std::string &existing : {dir_.path("f"), longName("f")}) {
        const std::string missing = existing + "-missing";
        for (std::int32_t code = 0; code < 6; ++code) {
            for (const std::string &path : {existing, missing}) {
                SCOPED_TRACE("code " + std::to_string(code) + (path == missing ? ", missing" : ", existing") +
                             (path.size() > MAX_PATH ? ", long name" : ""));
                long points = 0;
                for (long n = 1;; ++n) {
                    ASSERT_LT(n, 100);
                    {
                        zelStub *seed = cfileStubCreate(existing.c_str(), 1);
                        ASSERT_NE(seed, nullptr);
                        ASSERT_EQ(seed->write(seed->handle, "payload", 7), 7);
                        cfileStubDelete(seed);
                    }
                    const int handlesBefore = openFileCount();
                    live = 0;
                    counted = 0;
                    failAt = n;
                    errno = 0;
                    setLastErrorCode(0);
                    zelStub *s = cfileStubCreate(path.c_str(), code);
                    const int cause = errno;
                    const long systemCause = lastErrorCode();
                    const bool injected = counted >= n;
                    failAt = 0;
                    if (!injected) {
                        EXPECT_EQ(s != nullptr, opensWith(code, path == existing)) << "with no failure injected";
                        cfileStubDelete(s);
                        EXPECT_EQ(live, 0);
                        std::filesystem::remove(std::filesystem::u8path(missing));
                        points = n - 1;
                        break;
                    }
                    EXPECT_EQ(s, nullptr) << "allocation " << n << " failed, yet a stub came back";
                    cfileStubDelete(s);
                    EXPECT_EQ(cause, ENOMEM) << "allocation " << n;
                    EXPECT_EQ(systemCause, static_cast<long>(ERROR_NOT_ENOUGH_MEMORY)) << "allocation " << n;
                    EXPECT_EQ(live, 0) << "allocation " << n << " failing leaks memory";
                    EXPECT_EQ(fileSize(existing), 7) << "allocation " << n << " failing cost the file its contents";
                    EXPECT_EQ(fileSize(missing), -1) << "allocation " << n << " failing created the file";
                    EXPECT_EQ(openFileCount(), handlesBefore) << "allocation " << n << " failing leaves a handle open";
                    EXPECT_EQ(fileHeldOpen(existing), 0) << "allocation " << n << " failing leaves the file open";
                }
                // The record where the file opens; a long name adds its UTF-16
                // and absolute forms.
                const bool opens = opensWith(code, path == existing);
                EXPECT_GE(points, (opens ? 1 : 0) + (existing.size() > MAX_PATH ? 2 : 0));
                std::printf("code %d, %s%s: %ld allocation points tried\n", static_cast<int>(code),
                            path == missing ? "missing" : "existing", existing.size() > MAX_PATH ? ", long" : "",
                            points);
            }
        }
    }
}

} // namespace
} // namespace zeltest
