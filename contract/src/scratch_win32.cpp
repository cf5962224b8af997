// The kit's scratch folder on Windows: a new folder under the user's
// temporary folder, named in UTF-8 with '/' separators, removed depth first.
#include <zelIOStubContract.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <windows.h>

namespace zel {

namespace {

std::string narrow(const std::wstring &wide) {
    // The first call measures and the second converts. The explicit length leaves the terminator
    // out of the count.
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), static_cast<int>(wide.size()), nullptr, 0,
                                          nullptr, nullptr);
    std::string out(static_cast<std::size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), static_cast<int>(wide.size()), &out[0], bytes, nullptr, nullptr);
    // Every byte of a multi-byte UTF-8 character is 0x80 or above, so no part of one can be taken
    // for a backslash.
    for (char &c : out) {
        c = c == '\\' ? '/' : c;
    }
    return out;
}

std::wstring widen(const std::string &utf8) {
    const int units = MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(units), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), static_cast<int>(utf8.size()), &out[0], units);
    return out;
}

// The extended form, so names the tests make past MAX_PATH go too.
void removeTree(const std::wstring &folder) {
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = found.cFileName;
            if (name == L"." || name == L"..") {
                continue;
            }
            const std::wstring inside = folder + L"\\" + name;
            // A directory that is a reparse point, such as a junction, is not entered: walking
            // into it would delete files outside this tree.
            if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
                removeTree(inside);
            } else {
                // DeleteFileW refuses a read-only file, so the attribute is cleared first.
                SetFileAttributesW(inside.c_str(), FILE_ATTRIBUTE_NORMAL);
                DeleteFileW(inside.c_str());
            }
        } while (FindNextFileW(search, &found));
        // The search handle is closed before the folder is removed, as an open one can keep the
        // folder in place.
        FindClose(search);
    }
    RemoveDirectoryW(folder.c_str());
}

} // namespace

ScratchDir::ScratchDir() {
    static std::atomic<unsigned> counter{0};
    wchar_t base[MAX_PATH + 1] = {};
    const DWORD length = GetTempPathW(MAX_PATH + 1, base);
    // Zero means failure; a value over MAX_PATH is the size the buffer would have needed, so base
    // holds no usable path.
    if (length == 0 || length > MAX_PATH) {
        throw std::runtime_error("cannot find the temporary folder");
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        // The process id separates concurrent processes, and the counter separates folders made by
        // one process within the same clock tick.
        const std::wstring candidate = std::wstring(base) + L"zeltest-" + std::to_wstring(GetCurrentProcessId()) +
                                       L"-" + std::to_wstring(GetTickCount64()) + L"-" +
                                       std::to_wstring(counter++);
        if (CreateDirectoryW(candidate.c_str(), nullptr)) {
            root_ = narrow(candidate);
            return;
        }
    }
    throw std::runtime_error("cannot create a scratch folder");
}

ScratchDir::~ScratchDir() {
    std::wstring folder = widen(root_);
    // root_ was stored with '/', which Windows does not translate in an extended path.
    for (wchar_t &c : folder) {
        c = c == L'/' ? L'\\' : c;
    }
    std::wstring full(32768, L'\0');
    const DWORD length = GetFullPathNameW(folder.c_str(), 32768, &full[0], nullptr);
    // The prefix needs an absolute drive path: C:\Temp\x becomes \\?\C:\Temp\x. A result that
    // starts with a backslash, such as a network path, takes another form, so the folder is then
    // used without the prefix.
    if (length > 0 && length < 32768 && full[0] != L'\\') {
        folder = L"\\\\?\\" + full.substr(0, length);
    }
    removeTree(folder);
}

} // namespace zel
