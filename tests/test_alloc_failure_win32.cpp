// Windows: the DLL's own allocations, counted and failed in turn. The DLL's
// import slots for the C runtime's allocation functions are pointed at
// counting ones, so the library needs no test hooks of its own and the test
// binary's allocations are not touched.
#include <gtest/gtest.h>
#include <zelIOStub.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <windows.h>

#include "support/native.h"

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

// Points the module's import slot for `function` (from any DLL) at
// `replacement`; returns what was there, or null if it imports no such name.
void *patchImport(HMODULE module, const char *function, void *replacement) {
    auto *base = reinterpret_cast<BYTE *>(module);
    const auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
    const auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY &imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    for (auto *entry = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR *>(base + imports.VirtualAddress);
         entry->Name != 0; ++entry) {
        const DWORD lookup = entry->OriginalFirstThunk != 0 ? entry->OriginalFirstThunk : entry->FirstThunk;
        auto *names = reinterpret_cast<const IMAGE_THUNK_DATA *>(base + lookup);
        auto *slots = reinterpret_cast<IMAGE_THUNK_DATA *>(base + entry->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) {
                continue;
            }
            const auto *byName = reinterpret_cast<const IMAGE_IMPORT_BY_NAME *>(base + names->u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<const char *>(byName->Name), function) != 0) {
                continue;
            }
            DWORD protection = 0;
            VirtualProtect(&slots->u1.Function, sizeof(void *), PAGE_READWRITE, &protection);
            void *original = reinterpret_cast<void *>(slots->u1.Function);
            slots->u1.Function = reinterpret_cast<ULONG_PTR>(replacement);
            VirtualProtect(&slots->u1.Function, sizeof(void *), protection, &protection);
            return original;
        }
    }
    return nullptr;
}

class DllAllocations : public ::testing::Test {
protected:
    void SetUp() override {
        dll_ = GetModuleHandleW(L"zelIOStub.dll");
        ASSERT_NE(dll_, nullptr);
        realCalloc = reinterpret_cast<CallocFn>(patchImport(dll_, "calloc", reinterpret_cast<void *>(countingCalloc)));
        realFree = reinterpret_cast<FreeFn>(patchImport(dll_, "free", reinterpret_cast<void *>(countingFree)));
        realMalloc = reinterpret_cast<MallocFn>(patchImport(dll_, "malloc", reinterpret_cast<void *>(countingMalloc)));
        ASSERT_NE(realCalloc, nullptr) << "the DLL imports no calloc";
        ASSERT_NE(realFree, nullptr) << "the DLL imports no free";
        failAt = counted = live = peak = 0;
    }
    void TearDown() override {
        patchImport(dll_, "calloc", reinterpret_cast<void *>(realCalloc));
        patchImport(dll_, "free", reinterpret_cast<void *>(realFree));
        if (realMalloc != nullptr) {
            patchImport(dll_, "malloc", reinterpret_cast<void *>(realMalloc));
        }
    }

    static std::wstring wide(const std::string &utf8) {
        std::wstring out(utf8.size(), L'\0');
        const int units = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(),
                                              static_cast<int>(out.size()));
        out.resize(static_cast<std::size_t>(units));
        return out;
    }

    HMODULE dll_ = nullptr;
    ScratchDir dir_;
};

TEST_F(DllAllocations, ThousandsOfCyclesInEveryModeAndFailedOpensGiveBackEverything) {
    const std::string path = dir_.path("f");
    cfileStubDelete(cfileStubCreate(path.c_str(), 1));
    for (int round = 0; round < 1000; ++round) {
        for (std::int32_t code = 0; code < 8; ++code) {
            zelStub *s = cfileStubCreate(path.c_str(), code);
            ASSERT_NE(s, nullptr) << "code " << code;
            s->write(s->handle, "x", 1);
            cfileStubDelete(s);
        }
        ASSERT_EQ(cfileStubCreate(dir_.path("missing").c_str(), 0), nullptr);
    }
    EXPECT_GT(peak, 0) << "no allocation was counted: the hooks are not in place";
    EXPECT_EQ(live, 0) << "allocations the DLL never freed";
}

TEST_F(DllAllocations, EachAllocationInCreateFailsInTurnWithoutLeakOrOpenFile) {
    const std::string path = dir_.path("f");
    for (const std::int32_t code : {0, 4}) {
        SCOPED_TRACE("code " + std::to_string(code));
        long points = 0;
        for (long n = 1;; ++n) {
            ASSERT_LT(n, 100);
            {
                zelStub *seed = cfileStubCreate(path.c_str(), 1);
                ASSERT_NE(seed, nullptr);
                cfileStubDelete(seed);
            }
            live = 0;
            counted = 0;
            failAt = n;
            zelStub *s = cfileStubCreate(path.c_str(), code);
            const bool injected = counted >= n;
            failAt = 0;
            if (!injected) {
                ASSERT_NE(s, nullptr) << "with no failure injected, create succeeds";
                cfileStubDelete(s);
                EXPECT_EQ(live, 0);
                points = n - 1;
                break;
            }
            EXPECT_EQ(s, nullptr) << "allocation " << n << " failed, yet a stub came back";
            cfileStubDelete(s);
            EXPECT_EQ(live, 0) << "allocation " << n << " failing leaks memory";
            // A file still open cannot be deleted on Windows.
            EXPECT_TRUE(DeleteFileW(wide(path).c_str())) << "allocation " << n << " failing leaves the file open";
        }
        EXPECT_GE(points, 2) << "the UTF-16 name and the record, at least";
        std::printf("code %d: %ld allocation points tried\n", static_cast<int>(code), points);
    }
}

} // namespace
} // namespace zeltest
