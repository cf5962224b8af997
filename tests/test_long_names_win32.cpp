// Windows: which name _wfopen is given. Wine does not enforce MAX_PATH, so a
// long round trip alone would pass without the conversion; this table holds
// the behaviour.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <windows.h>

#include "platform_win32.h"
#include "support/native.h"

namespace zeltest {
namespace {

// Sizes the buffer by the byte count, which is enough because UTF-8 never turns into more UTF-16
// units than it has bytes, then trims to the units written: a two-byte letter leaves one unit.
std::wstring widen(const std::string &utf8) {
    std::wstring out(utf8.size(), L'\0');
    const int units = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(),
                                          static_cast<int>(out.size()));
    out.resize(static_cast<std::size_t>(units));
    return out;
}

TEST(LongNames, FromMaxPathOnNamesAreOpenedInAbsoluteExtendedForm) {
    ScratchDir dir;
    ASSERT_TRUE(SetCurrentDirectoryW(widen(dir.root()).c_str()));
    // Read back from the system, since the expected name for the relative case is built on the
    // folder as Windows spells it.
    wchar_t cwd[MAX_PATH * 4] = {};
    ASSERT_GT(GetCurrentDirectoryW(MAX_PATH * 4, cwd), 0u);
    const std::wstring a(300, L'a');
    const std::wstring same; // expected: the name itself, not a copy

    // The last two rows pin the boundary, with MAX_PATH at 260: "C:\" plus 256 letters is 259
    // units and stays, plus 257 is 260 and gets the prefix.
    const struct {
        const char *what;
        std::wstring name;
        std::wstring expected;
    } cases[] = {
        {"short relative", L"short.txt", same},
        {"relative", a, L"\\\\?\\" + std::wstring(cwd) + L"\\" + a},
        {"drive-absolute", L"C:\\x\\" + a, L"\\\\?\\C:\\x\\" + a},
        {"forward slashes", L"C:/x/y/" + a, L"\\\\?\\C:\\x\\y\\" + a},
        {"dot and dot-dot", L"C:\\x\\.\\y\\..\\" + a, L"\\\\?\\C:\\x\\" + a},
        {"UNC", L"\\\\server\\share\\" + a, L"\\\\?\\UNC\\server\\share\\" + a},
        {"already extended", L"\\\\?\\C:\\x\\" + a, same},
        {"device form", L"\\\\.\\C:\\x\\" + a, same},
        {"one under MAX_PATH", L"C:\\" + std::wstring(MAX_PATH - 4, L'b'), same},
        {"at MAX_PATH", L"C:\\" + std::wstring(MAX_PATH - 3, L'b'),
         L"\\\\?\\C:\\" + std::wstring(MAX_PATH - 3, L'b')},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::wstring name = c.name;
        wchar_t *got = zel::cfile::openableName(name.data(), name.size());
        ASSERT_NE(got, nullptr);
        // The returned pointer tells the two outcomes apart: the caller's own buffer when nothing
        // changed, otherwise a separate allocation that the caller must free.
        if (c.expected.empty()) {
            EXPECT_EQ(got, name.data()) << "left as it is";
        } else {
            EXPECT_NE(got, name.data());
            EXPECT_TRUE(got == c.expected) << "got " << std::wstring(got).size() << " units";
            std::free(got);
        }
    }
    // Windows does not remove a folder that is a process's current one, so step out before dir is
    // destroyed.
    ASSERT_TRUE(SetCurrentDirectoryW(L"C:\\"));
}

} // namespace
} // namespace zeltest
