/*
 * Does these jobs on Windows and under Wine, where some of them are handed to a Unix shell. Names
 * arrive as UTF-8 and are widened for the W calls. patchImport walks a loaded module's import
 * table; it serves both to reach the errno of the library's own C runtime and to make the test
 * program's FlushFileBuffers fail. Bodies that are run here run in this process, not in a child,
 * and questions with no counterpart answer -1 or false.
 */
#include "native.h"
#include "win32.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <io.h>
#include <windows.h>

namespace zeltest {

std::wstring widen(const std::string &utf8) {
    // The first call only measures, the second fills. Invalid UTF-8 measures 0 under
    // MB_ERR_INVALID_CHARS, so it gives an empty name, not one with replacement characters.
    const int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                                          static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(units), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                        wide.data(), units);
    return wide;
}

namespace {

std::string narrow(const wchar_t *wide) {
    // Length -1 makes the count include the terminator: "ab" measures 3 bytes and is cut to 2.
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, utf8.data(), bytes, nullptr, nullptr);
    utf8.resize(utf8.size() - 1); // drop the terminator
    return utf8;
}

} // namespace

std::vector<std::string> listDir(const std::string &dirUtf8) {
    std::vector<std::string> names;
    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileW(widen(dirUtf8 + "/*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        return names;
    }
    do {
        const std::string name = narrow(found.cFileName);
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    } while (FindNextFileW(search, &found));
    FindClose(search);
    std::sort(names.begin(), names.end());
    return names;
}

bool makeSparseFile(const std::string &pathUtf8, std::int64_t size) {
    HANDLE file = CreateFileW(widen(pathUtf8).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    DWORD ignored = 0;
    // The result is not needed: where the file system has no sparse files, the size is still set
    // below, only with real blocks.
    DeviceIoControl(file, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &ignored, nullptr);
    LARGE_INTEGER end{};
    end.QuadPart = size;
    const bool ok = SetFilePointerEx(file, end, nullptr, FILE_BEGIN) && SetEndOfFile(file);
    return CloseHandle(file) && ok;
}

namespace {

// A Windows name as Wine's Unix side sees it; empty where it cannot tell.
std::string unixNameOf(const std::string &pathUtf8) {
    using ToUnix = char *(CDECL *)(LPCWSTR);
    // Looked up at run time, because Windows' own kernel32 has no such export and toUnix is then
    // null.
    const auto toUnix = reinterpret_cast<ToUnix>(
        reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    char *name = toUnix != nullptr ? toUnix(widen(pathUtf8).c_str()) : nullptr;
    if (name == nullptr) {
        return std::string();
    }
    std::string out(name);
    HeapFree(GetProcessHeap(), 0, name);
    return out;
}

// Runs a Unix shell's command on two names, under Wine, which starts a Unix
// program as a process of its own but cannot wait for one: the command
// leaves a mark at the second name + ".made" once it has done its work.
bool runUnix(const std::wstring &command, const std::string &first, const std::string &secondUtf8) {
    const std::string second = unixNameOf(secondUtf8);
    const std::string mark = secondUtf8 + ".made";
    if (first.empty() || second.empty()) {
        return false;
    }
    // sh -c receives the two names as $0 and $1. The mark comes after &&, so it appears only once
    // the command has succeeded.
    std::wstring line = L"Z:\\bin\\sh -c \"" + command + L" && : > \\\"$1.made\\\"\" \"" + widen(first) + L"\" \"" +
                        widen(second) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(L"Z:\\bin\\sh", &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
        return false;
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    // 500 rounds of 10 ms, about five seconds. A command that fails leaves no mark, so it costs
    // the whole wait.
    for (int i = 0; i < 500; ++i) {
        if (GetFileAttributesW(widen(mark).c_str()) != INVALID_FILE_ATTRIBUTES) {
            return DeleteFileW(widen(mark).c_str()) != 0;
        }
        Sleep(10);
    }
    return false;
}

// Under Wine, CreateSymbolicLinkW succeeds and makes nothing: the link is
// made as a Linux user would make it, by the Unix ln.
bool makeUnixSymlink(const std::string &targetUtf8, const std::string &linkUtf8) {
    // "C:/a" has a colon in second place and is translated; a relative target stays as written,
    // because it is resolved from the link's folder.
    const bool absolute = targetUtf8.size() > 1 && targetUtf8[1] == ':';
    return runUnix(L"ln -s -- \\\"$0\\\" \\\"$1\\\"", absolute ? unixNameOf(targetUtf8) : targetUtf8, linkUtf8);
}

} // namespace

bool makeSymlink(const std::string &targetUtf8, const std::string &linkUtf8, bool folder) {
    if (underWine()) {
        return makeUnixSymlink(targetUtf8, linkUtf8);
    }
    // Windows does not resolve forward slashes stored in a link's target, so they are turned
    // first.
    std::wstring target = widen(targetUtf8);
    for (wchar_t &c : target) {
        c = c == L'/' ? L'\\' : c;
    }
    // Windows fixes at creation whether a link stands for a file or a folder, so the caller has to
    // say which.
    const DWORD flags = (folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | 0x2; // ALLOW_UNPRIVILEGED_CREATE
    return CreateSymbolicLinkW(widen(linkUtf8).c_str(), target.c_str(), flags) != 0;
}

std::int64_t fileSize(const std::string &pathUtf8) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(widen(pathUtf8).c_str(), GetFileExInfoStandard, &data)) {
        return -1;
    }
    // The high half is widened before the shift, as a DWORD has only 32 bits: high 1 and low 5
    // give 4294967301.
    return (static_cast<std::int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

// This counts kernel handles of all kinds, events and threads too, so compare two calls around the
// step under test.
int openFileCount() {
    DWORD count = 0;
    return GetProcessHandleCount(GetCurrentProcess(), &count) ? static_cast<int>(count) : -1;
}

// Asks by opening with no sharing, which Windows refuses while another handle has the file open
// for reading, writing or deleting. Any other failure, such as a missing file, is -1.
int fileHeldOpen(const std::string &pathUtf8) {
    // Backup semantics: folders open too.
    const HANDLE alone = CreateFileW(widen(pathUtf8).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (alone != INVALID_HANDLE_VALUE) {
        CloseHandle(alone);
        return 0;
    }
    return GetLastError() == ERROR_SHARING_VIOLATION ? 1 : -1;
}

int heldOpenInheritably(const std::string & /*pathUtf8*/) {
    return -1;
}

bool inheritable(std::FILE *stream) {
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    DWORD flags = 0;
    return !GetHandleInformation(handle, &flags) || (flags & HANDLE_FLAG_INHERIT) != 0;
}

int openInExecChild(std::FILE * /*stream*/) {
    return -1;
}

long lastErrorCode() {
    return static_cast<long>(GetLastError());
}

void setLastErrorCode(long code) {
    SetLastError(static_cast<DWORD>(code));
}

std::string nullDevice() {
    return "NUL";
}

HMODULE libraryModule() {
    return GetModuleHandleW(L"zelIOStub.dll");
}

// The module must not be null: its handle is read as the image's base address. The walk stops at
// the first import of that name, so one slot changes per call.
void *patchImport(HMODULE module, const char *function, void *replacement) {
    auto *base = reinterpret_cast<BYTE *>(module);
    const auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
    const auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY &imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    for (auto *entry = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR *>(base + imports.VirtualAddress);
         entry->Name != 0; ++entry) {
        // Loading overwrites the FirstThunk entries with addresses, while OriginalFirstThunk keeps
        // the names. The two arrays run in parallel, so both pointers step together.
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
            void *original = reinterpret_cast<void *>(slots->u1.Function);
            if (replacement == nullptr) {
                return original; // only asked where it leads
            }
            DWORD protection = 0;
            // The slot's page may be read-only once the module is loaded, and a plain write would
            // then fault.
            VirtualProtect(&slots->u1.Function, sizeof(void *), PAGE_READWRITE, &protection);
            slots->u1.Function = reinterpret_cast<ULONG_PTR>(replacement);
            VirtualProtect(&slots->u1.Function, sizeof(void *), protection, &protection);
            return original;
        }
    }
    return nullptr;
}

int libraryErrno() {
    // The DLL's own C runtime's errno, through the DLL's import of _errno.
    using ErrnoFn = int *(__cdecl *)();
    // The lookup is done once and kept, but fn is called each time, because it returns the calling
    // thread's own errno.
    static const auto fn = reinterpret_cast<ErrnoFn>(patchImport(libraryModule(), "_errno", nullptr));
    return fn != nullptr ? *fn() : errno;
}

void setLibraryErrno(int value) {
    using ErrnoFn = int *(__cdecl *)();
    static const auto fn = reinterpret_cast<ErrnoFn>(patchImport(libraryModule(), "_errno", nullptr));
    (fn != nullptr ? *fn() : errno) = value;
}

int directoryErrno() {
    return EACCES;
}

bool underWine() {
    // Only Wine's ntdll exports its version.
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::string fullDevice() {
    // Only Wine maps the Unix tree to Z:.
    return underWine() ? "Z:/dev/full" : "";
}

namespace {

// The replacement must keep FlushFileBuffers' signature, so the cause reaches it through this
// variable, set before the slot is changed.
DWORD flushRefusedWith = 0;

BOOL WINAPI refusedFlush(HANDLE) {
    SetLastError(flushRefusedWith);
    return FALSE;
}

} // namespace

int withSystemCallRefused(const char *call, int cause, int (*body)()) {
    if (std::strcmp(call, "FlushFileBuffers") != 0) {
        return -1;
    }
    // The program's own imports are patched, not the DLL's, so flushes called from inside the DLL
    // still go through.
    const HMODULE self = GetModuleHandleW(nullptr);
    flushRefusedWith = static_cast<DWORD>(cause);
    void *original = patchImport(self, call, reinterpret_cast<void *>(&refusedFlush));
    if (original == nullptr) {
        return -1;
    }
    const int result = body();
    patchImport(self, call, original);
    return result;
}

bool tightenAddressLimit(std::uint64_t /*extraBytes*/) {
    return false;
}

// No limit is set here: body simply runs in this process, and its whole int comes back, not just
// eight bits.
int underAddressLimit(std::uint64_t /*extraBytes*/, int (*body)()) {
    return body();
}

// Under Wine, the Unix side's FIFO or device, as a Linux user would plant
// one; nothing on Windows itself.
bool makeSpecialFile(const std::string &pathUtf8, char kind) {
    if (!underWine()) {
        return false;
    }
    switch (kind) {
    case 'p':
        // The command uses only $1; "fifo" just fills $0, because runUnix refuses an empty first
        // name.
        return runUnix(L"mkfifo -- \"$1\"", "fifo", pathUtf8);
    case 'c':
        return runUnix(L"mknod -- \"$1\" c 1 3", "device", pathUtf8);
    default:
        return false;
    }
}

// The body is not run at all, so -1 means untested, not failed.
int withBindMounts(const std::vector<std::pair<std::string, std::string>> & /*binds*/, int (* /*body*/)()) {
    return -1;
}

bool mountIdsKnown(const std::string & /*pathUtf8*/) {
    return false;
}

} // namespace zeltest
