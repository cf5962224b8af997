// Windows: the path is converted from UTF-8 to UTF-16 and opened with the
// wide-character open, so every Unicode name is reachable whatever the ANSI
// code page is.
#include "platform.h"
#include "platform_win32.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <io.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <windows.h>

namespace zel::cfile {

namespace {

bool isDirectory(std::FILE *stream) {
    struct _stati64 info {};
    return _fstati64(_fileno(stream), &info) != 0 || (info.st_mode & _S_IFDIR) != 0;
}

bool hasDevicePrefix(const wchar_t *name) {
    return name[0] == L'\\' && name[1] == L'\\' && (name[2] == L'?' || name[2] == L'.') && name[3] == L'\\';
}

std::FILE *openWide(const wchar_t *name, const char *mode) {
    // "N": the C runtime's _O_NOINHERIT, so the handle is not inheritable
    // from the moment it exists.
    wchar_t wideMode[5] = {};
    std::size_t n = 0;
    for (; n < 3 && mode[n] != '\0'; ++n) {
        wideMode[n] = static_cast<wchar_t>(mode[n]);
    }
    wideMode[n] = L'N';
    std::FILE *stream = _wfopen(name, wideMode);
    if (stream == nullptr && errno == EINVAL) {
        // A runtime that refused the flag must not turn every open into a
        // failure: the plain mode still opens, inheritable as before.
        wideMode[n] = L'\0';
        stream = _wfopen(name, wideMode);
    }
    return stream;
}

} // namespace

wchar_t *openableName(wchar_t *name, std::size_t units) {
    if (units < MAX_PATH || hasDevicePrefix(name)) {
        return name;
    }
    // The extended form is taken literally by the system, so it must be
    // absolute with '.', '..' and '/' already resolved: GetFullPathNameW.
    const DWORD needed = GetFullPathNameW(name, 0, nullptr, nullptr); // counts the NUL
    constexpr std::size_t kRoom = 8;                                  // L"\\\\?\\UNC\\"
    if (needed == 0) {
        return nullptr;
    }
    auto *out = static_cast<wchar_t *>(std::calloc(needed + kRoom, sizeof(wchar_t)));
    if (out == nullptr) {
        return nullptr;
    }
    wchar_t *full = out + kRoom;
    const DWORD got = GetFullPathNameW(name, needed, full, nullptr); // excludes the NUL
    if (got == 0 || got >= needed) {
        std::free(out);
        return nullptr;
    }
    if (hasDevicePrefix(full)) {
        std::memmove(out, full, (got + 1) * sizeof(wchar_t));
    } else if (full[0] == L'\\' && full[1] == L'\\') {
        // \\server\share\... becomes \\?\UNC\server\share\...
        std::memcpy(out, L"\\\\?\\UNC", 7 * sizeof(wchar_t));
        std::memmove(out + 7, full + 1, got * sizeof(wchar_t));
    } else {
        std::memmove(out + 4, full, (got + 1) * sizeof(wchar_t));
        std::memcpy(out, L"\\\\?\\", 4 * sizeof(wchar_t));
    }
    return out;
}

Opened openUtf8(const char *path, std::size_t length, const char *mode) {
    // MultiByteToWideChar counts in int.
    if (length >= static_cast<std::size_t>(INT_MAX)) {
        return {nullptr, 0};
    }
    const int units = static_cast<int>(length) + 1;
    // Zero-filled, so the name is terminated without converting the NUL.
    auto *name = static_cast<wchar_t *>(std::calloc(static_cast<std::size_t>(units), sizeof(wchar_t)));
    if (name == nullptr) {
        return {nullptr, 0};
    }
    // MB_ERR_INVALID_CHARS: a failed conversion can leave a partial name in
    // the buffer, which would open a file the host never named.
    const int converted =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, static_cast<int>(length), name, units);
    std::FILE *stream = nullptr;
    if (converted > 0) {
        wchar_t *openable = openableName(name, static_cast<std::size_t>(converted));
        if (openable != nullptr) {
            stream = openWide(openable, mode);
        }
        if (openable != name) {
            std::free(openable);
        }
    }
    std::free(name);
    if (stream != nullptr && isDirectory(stream)) {
        static_cast<void>(std::fclose(stream)); // nothing to report: the open is refused
        stream = nullptr;
    }
    // The C runtime sizes the buffer without an extra system call here.
    return {stream, 0};
}

std::int64_t tell64(std::FILE *stream) {
    return _ftelli64(stream);
}

// The C runtime's own 64-bit seek is not used: in 32-bit builds mingw-w64
// supplies it through fsetpos, which leaves end-of-file set, and a seek to a
// negative position moves the stream instead of failing. The target is
// computed and checked first, and fseek, which clears end-of-file, does the
// move wherever a long can hold it.
int seek64(std::FILE *stream, std::int64_t offset, int origin) {
    std::int64_t base = 0;
    switch (origin) {
    case SEEK_SET:
        break;
    case SEEK_CUR:
        base = _ftelli64(stream);
        break;
    case SEEK_END:
        // Buffered writes count towards the length.
        base = std::fflush(stream) == 0 ? _filelengthi64(_fileno(stream)) : -1;
        break;
    default:
        errno = EINVAL;
        return -1;
    }
    if (base < 0) {
        return -1;
    }
    const std::int64_t target = base + offset;
    if (target < 0) {
        errno = EINVAL;
        return -1;
    }
    if (target <= LONG_MAX) {
        return std::fseek(stream, static_cast<long>(target), SEEK_SET);
    }
    // Past what a long holds: fsetpos moves there, after a seek to the start
    // has cleared end-of-file.
    if (std::fseek(stream, 0, SEEK_SET) != 0) {
        return -1;
    }
    const fpos_t position = target;
    return std::fsetpos(stream, &position);
}

} // namespace zel::cfile
