// Windows: the name and mode that reach the C runtime's _wfopen, read at the
// DLL's own import of it. Wine enforces no MAX_PATH, so a round trip alone
// would pass without the long-name form; what reaches the system is what
// Windows judges.
#include <gtest/gtest.h>
#include <zelIOStub.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <vector>
#include <windows.h>

#include "support/native.h"
#include "support/win32.h"

namespace zeltest {
namespace {

struct Call {
    std::wstring name;
    std::wstring mode;
};
std::vector<Call> calls;

int refusal = EINVAL;

// The DLL's C runtime, which may be another than this binary's (the UCRT
// for the MSVC-ABI DLL): its _doserrno, found by name (its errno: the
// support's libraryErrno).
using DoserrnoFn = unsigned long *(__cdecl *)();
HMODULE dllRuntime = nullptr;

template <class Fn> Fn runtimeFunction(const char *name) {
    // Through void *: FARPROC's type is no function's real one.
    return reinterpret_cast<Fn>(reinterpret_cast<void *>(GetProcAddress(dllRuntime, name)));
}

// Refuses every name as the runtime does one it finds invalid (EINVAL),
// which is when a fallback open would be tempted, without asking the
// system: the runtime's errno set, _doserrno and the last-error code
// untouched.
std::FILE *__cdecl recordingOpen(const wchar_t *name, const wchar_t *mode) {
    calls.push_back({name, mode});
    setLibraryErrno(refusal);
    return nullptr;
}

std::string ascii(const std::wstring &name) {
    return std::string(name.begin(), name.end());
}

class OpenPath : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(patch_.original(), nullptr) << "the DLL imports no _wfopen";
        ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                           GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                       static_cast<LPCWSTR>(patch_.original()), &dllRuntime));
        calls.clear();
        wchar_t cwd[MAX_PATH] = {};
        ASSERT_GT(GetCurrentDirectoryW(MAX_PATH, cwd), 0u);
        saved_ = cwd;
    }
    void TearDown() override { SetCurrentDirectoryW(saved_.c_str()); }

    // The one name the DLL gave _wfopen for a create.
    std::wstring nameGiven(const std::wstring &name, std::int32_t code = 0) {
        calls.clear();
        EXPECT_EQ(cfileStubCreate(ascii(name).c_str(), code), nullptr);
        EXPECT_EQ(calls.size(), 1u) << "one open per create, and no second try";
        return calls.empty() ? L"" : calls.front().name;
    }

    ImportPatch patch_{"_wfopen", reinterpret_cast<void *>(recordingOpen)};
    std::wstring saved_;
    ScratchDir dir_;
};

// A current folder of about 200 units; names relative to it are long only
// once resolved.
std::wstring enterDeepFolder(const ScratchDir &dir) {
    std::wstring folder = widen(dir.root());
    for (wchar_t &c : folder) {
        c = c == L'/' ? L'\\' : c;
    }
    while (folder.size() < 190) {
        folder += L"\\" + std::wstring(std::min<std::size_t>(60, 200 - folder.size()), L'd');
        CreateDirectoryW(folder.c_str(), nullptr);
    }
    EXPECT_TRUE(SetCurrentDirectoryW(folder.c_str()));
    wchar_t cwd[MAX_PATH] = {};
    EXPECT_GT(GetCurrentDirectoryW(MAX_PATH, cwd), 0u);
    return cwd;
}

TEST_F(OpenPath, NamesFromMaxPathOnOnceResolvedAreGivenInAbsoluteExtendedForm) {
    const std::wstring cwd = enterDeepFolder(dir_);
    ASSERT_LT(cwd.size(), 220u);
    const std::wstring under(MAX_PATH - 1 - cwd.size() - 1, L'u'); // absolute: MAX_PATH - 1 units
    const std::wstring at(MAX_PATH - cwd.size() - 1, L't');        // absolute: MAX_PATH units
    const std::wstring past(150, L'p');
    const std::wstring parent = cwd.substr(0, cwd.rfind(L'\\'));
    const std::wstring a(300, L'a');
    const std::wstring b(MAX_PATH - 3, L'b');
    const struct {
        const char *what;
        std::wstring name;
        std::wstring expected; // empty: the name as given
    } cases[] = {
        {"short relative", L"short.txt", L""},
        {"relative, one under MAX_PATH once resolved", under, L""},
        {"relative, at MAX_PATH once resolved", at, L"\\\\?\\" + cwd + L"\\" + at},
        {"relative, past it once resolved", past, L"\\\\?\\" + cwd + L"\\" + past},
        {"relative with dot-dot", L"..\\" + past, L"\\\\?\\" + parent + L"\\" + past},
        {"long relative", a, L"\\\\?\\" + cwd + L"\\" + a},
        {"drive-absolute", L"C:\\x\\" + a, L"\\\\?\\C:\\x\\" + a},
        {"forward slashes", L"C:/x/y/" + a, L"\\\\?\\C:\\x\\y\\" + a},
        {"dot and dot-dot", L"C:\\x\\.\\y\\..\\" + a, L"\\\\?\\C:\\x\\" + a},
        {"UNC", L"\\\\server\\share\\" + a, L"\\\\?\\UNC\\server\\share\\" + a},
        {"already extended", L"\\\\?\\C:\\x\\" + a, L""},
        {"already extended, with dot-dot", L"\\\\?\\C:\\x\\..\\y\\" + a, L""},
        {"device form", L"\\\\.\\C:\\x\\" + a, L""},
        {"absolute, one under MAX_PATH", L"C:\\" + std::wstring(MAX_PATH - 4, L'b'), L""},
        {"absolute, at MAX_PATH", L"C:\\" + b, L"\\\\?\\C:\\" + b},
        {"past the stack buffer", L"C:\\" + std::wstring(1500, L'l'), L"\\\\?\\C:\\" + std::wstring(1500, L'l')},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::wstring expected = c.expected.empty() ? c.name : c.expected;
        const std::wstring got = nameGiven(c.name);
        EXPECT_TRUE(got == expected) << "got " << got.size() << " units, expected " << expected.size() << ": "
                                     << ascii(got).substr(0, 80);
    }
}

// A refusal the C runtime makes alone leaves _doserrno as it was, which the
// DLL zeroes first: the last-error code then comes from errno, whatever
// _doserrno or the last-error code held before.
TEST_F(OpenPath, ARefusalOfTheRuntimeAloneLeavesALastErrorCodeFromErrno) {
    const auto doserrno = runtimeFunction<DoserrnoFn>("__doserrno");
    ASSERT_NE(doserrno, nullptr) << "the DLL's C runtime exports no __doserrno";
    const struct {
        int cause;
        long systemCode;
    } cases[] = {
        {EINVAL, 87},  // ERROR_INVALID_PARAMETER
        {ENOENT, 2},   // ERROR_FILE_NOT_FOUND
        {EACCES, 5},   // ERROR_ACCESS_DENIED
        {EMFILE, 4},   // ERROR_TOO_MANY_OPEN_FILES
        {ENOMEM, 8},   // ERROR_NOT_ENOUGH_MEMORY
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("errno " + std::to_string(c.cause));
        refusal = c.cause;
        *doserrno() = 32; // stale: ERROR_SHARING_VIOLATION
        setLastErrorCode(1450);
        setLibraryErrno(0);
        EXPECT_EQ(cfileStubCreate("refused.txt", 0), nullptr);
        EXPECT_EQ(libraryErrno(), c.cause);
        EXPECT_EQ(lastErrorCode(), c.systemCode);
    }
    refusal = EINVAL;
}

// The binary may run beside a DLL built for another C runtime; the run says
// which one it must be (ZEL_EXPECT_RUNTIME), so a stray copy cannot stand in.
TEST_F(OpenPath, GoesToTheCRuntimeTheDllWasBuiltFor) {
    const char *expected = std::getenv("ZEL_EXPECT_RUNTIME");
    if (expected == nullptr) {
        GTEST_SKIP() << "ZEL_EXPECT_RUNTIME not set";
    }
    char name[MAX_PATH] = {};
    ASSERT_GT(GetModuleFileNameA(dllRuntime, name, MAX_PATH), 0u);
    std::string lower = name;
    for (char &c : lower) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    EXPECT_NE(lower.find(expected), std::string::npos) << "_wfopen comes from " << name;
}

TEST_F(OpenPath, EveryCodeOpensNotInheritableInOneTry) {
    const wchar_t *modes[8] = {L"rbN", L"wbN", L"abN", L"rb+N", L"wb+N", L"ab+N", L"rbN", L"rbN"};
    for (std::int32_t code = 0; code < 8; ++code) {
        calls.clear();
        EXPECT_EQ(cfileStubCreate("a<b|c", code), nullptr);
        ASSERT_EQ(calls.size(), 1u) << "code " << code << ": an open the runtime refused is not tried again";
        EXPECT_TRUE(calls.front().mode == modes[code]) << "code " << code << ": " << ascii(calls.front().mode);
    }
}

} // namespace
} // namespace zeltest
