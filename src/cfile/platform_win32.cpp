// Windows: the path is converted from UTF-8 to UTF-16 and opened with the
// wide-character open, so every Unicode name is reachable whatever the ANSI
// code page is.
#include "platform.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <io.h>
#include <windows.h>

namespace zel::cfile {

namespace {

// The name _wfopen is given for a converted name. Windows limits the
// absolute form of a name, relative ones included, to MAX_PATH unless the
// host's manifest opts in to long paths, which a DLL cannot do. So every name
// is resolved (in the process: GetFullPathNameW makes no system call), and
// from MAX_PATH on its absolute extended-length form is used (\\?\C:\..., or
// \\?\UNC\server\share\... for \\server\share\...); a shorter one passes as
// given, as does a name already in \\?\ or \\.\ form or one that cannot be
// resolved (the system then answers for it). The absolute form is held here,
// on the stack where it fits.
class OpenableName {
public:
    // The buffer is left unfilled: GetFullPathNameW writes it before it is read.
    // cppcheck-suppress uninitMemberVar
    OpenableName() = default;
    ~OpenableName();
    OpenableName(const OpenableName &) = delete;
    OpenableName &operator=(const OpenableName &) = delete;

    // The name to open; null only when memory for an absolute form too long
    // for the stack cannot be had.
    const wchar_t *resolve(const wchar_t *name);

private:
    static constexpr std::size_t kRoom = 8;   // L"\\\\?\\UNC\\" in front
    static constexpr std::size_t kLocal = 520; // 2 * MAX_PATH; the frame stays under a page
    wchar_t local_[kRoom + kLocal];
    wchar_t *heap_ = nullptr;
};

bool hasDevicePrefix(const wchar_t *name) {
    return name[0] == L'\\' && name[1] == L'\\' && (name[2] == L'?' || name[2] == L'.') && name[3] == L'\\';
}

// The last-error code for a C runtime refusal made without asking the system.
DWORD systemCodeFor(int cause) {
    switch (cause) {
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case EACCES:
        return ERROR_ACCESS_DENIED;
    case EMFILE:
        return ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    default:
        return ERROR_INVALID_PARAMETER;
    }
}

std::FILE *openWide(const wchar_t *name, const char *mode) {
    // "N": the C runtime's _O_NOINHERIT, so the handle is not inheritable
    // from the moment it exists. Every Microsoft runtime the DLL links takes
    // it; one that did not would call its invalid-parameter handler, not
    // merely fail, so there is nothing to fall back to.
    wchar_t wideMode[5] = {};
    std::size_t n = 0;
    for (; n < 3 && mode[n] != '\0'; ++n) {
        wideMode[n] = static_cast<wchar_t>(mode[n]);
    }
    wideMode[n] = L'N';
    // _doserrno holds the system's code when the system refused the open,
    // and stays 0 when the runtime refused it alone.
    _doserrno = 0;
    std::FILE *stream = _wfopen(name, wideMode);
    if (stream == nullptr) {
        const unsigned long systemCode = _doserrno;
        SetLastError(systemCode != 0 ? static_cast<DWORD>(systemCode) : systemCodeFor(errno));
    }
    return stream;
}

OpenableName::~OpenableName() {
    std::free(heap_);
}

const wchar_t *OpenableName::resolve(const wchar_t *name) {
    if (hasDevicePrefix(name)) {
        return name;
    }
    wchar_t *buffer = local_;
    DWORD capacity = kLocal; // units at buffer + kRoom
    DWORD got = GetFullPathNameW(name, capacity, buffer + kRoom, nullptr);
    // Too small: got is the size needed, NUL included. Again while the answer
    // grows, as it does if another thread moves to a deeper current folder.
    while (got >= capacity) {
        std::free(heap_);
        capacity = got;
        heap_ = static_cast<wchar_t *>(std::malloc((kRoom + capacity) * sizeof(wchar_t)));
        if (heap_ == nullptr) {
            return nullptr;
        }
        buffer = heap_;
        got = GetFullPathNameW(name, capacity, buffer + kRoom, nullptr);
    }
    if (got < MAX_PATH) {
        return name; // short enough once resolved, or not resolvable at all
    }
    wchar_t *full = buffer + kRoom;
    if (hasDevicePrefix(full)) {
        return full;
    }
    if (full[0] == L'\\' && full[1] == L'\\') {
        // \\server\share\... becomes \\?\UNC\server\share\...
        wchar_t *out = full - 6;
        std::memcpy(out, L"\\\\?\\UNC", 7 * sizeof(wchar_t));
        return out;
    }
    wchar_t *out = full - 4;
    std::memcpy(out, L"\\\\?\\", 4 * sizeof(wchar_t));
    return out;
}

} // namespace

Opened openUtf8(const char *path, std::size_t length, const char *mode) {
    // MultiByteToWideChar counts in int.
    if (length >= static_cast<std::size_t>(INT_MAX)) {
        refuse(Refusal::InvalidArgument);
        return {nullptr, 0};
    }
    // UTF-16 never takes more units than UTF-8 takes bytes, so a name that
    // fits here by its byte count fits converted.
    wchar_t local[MAX_PATH];
    wchar_t *name = local;
    const int units = static_cast<int>(length) + 1;
    if (length >= MAX_PATH) {
        name = static_cast<wchar_t *>(std::malloc(static_cast<std::size_t>(units) * sizeof(wchar_t)));
        if (name == nullptr) {
            refuse(Refusal::NoMemory);
            return {nullptr, 0};
        }
    }
    // MB_ERR_INVALID_CHARS: a failed conversion can leave a partial name in
    // the buffer, which would open a file the host never named.
    const int converted =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, static_cast<int>(length), name, units);
    std::FILE *stream = nullptr;
    if (converted <= 0) {
        refuse(Refusal::NotUtf8);
    } else {
        name[converted] = L'\0';
        OpenableName openable;
        const wchar_t *resolved = openable.resolve(name);
        if (resolved == nullptr) {
            refuse(Refusal::NoMemory);
        } else {
            stream = openWide(resolved, mode);
        }
    }
    if (name != local) {
        // free keeps the last-error code; errno is put back.
        const int cause = errno;
        std::free(name);
        errno = cause;
    }
    // An append stream starts at the end, as glibc's does; Microsoft's start
    // at 0 until the first write. A seek to the end of a file just opened
    // cannot fail but on a device, where a position means nothing.
    if (stream != nullptr && std::strcmp(mode, "ab") == 0) {
        static_cast<void>(seek64(stream, 0, SEEK_END));
    }
    // _wfopen cannot open a directory (CreateFileW without backup semantics
    // refuses it), so no check is needed; and the C runtime sizes the buffer
    // without an extra system call.
    return {stream, 0};
}

void refuse(Refusal why) {
    switch (why) {
    case Refusal::InvalidArgument:
        errno = EINVAL;
        SetLastError(ERROR_INVALID_PARAMETER);
        break;
    case Refusal::NotUtf8:
        errno = EILSEQ;
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        break;
    case Refusal::NoMemory:
        errno = ENOMEM;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        break;
    }
}

std::int64_t tell64(std::FILE *stream) {
    return _ftelli64(stream);
}

// The C runtime's own 64-bit seek is not used: in 32-bit builds mingw-w64
// supplies it through fsetpos, which leaves end-of-file set, and a seek to a
// negative position moves the stream instead of failing. The target is
// computed and checked first, touching nothing, and fseek, which clears
// end-of-file, does the move wherever a long can hold it.
int seek64(std::FILE *stream, std::int64_t offset, int origin) {
    std::int64_t base = 0;
    switch (origin) {
    case SEEK_SET:
        break;
    case SEEK_CUR:
        base = _ftelli64(stream);
        break;
    case SEEK_END: {
        // From the file's length, counting what is still buffered for
        // writing. The stream is ahead of its descriptor exactly when writes
        // are pending (read-ahead puts it behind), and only then is it
        // flushed first: a flush would drop read-ahead, and with it the
        // position a failed seek must leave alone.
        const int fd = _fileno(stream);
        const std::int64_t position = _ftelli64(stream);
        if (position < 0) {
            return -1;
        }
        if (position > _lseeki64(fd, 0, SEEK_CUR) && std::fflush(stream) != 0) {
            return -1;
        }
        base = _filelengthi64(fd);
        break;
    }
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
    // Microsoft's fseek writes out pending data too, but does not fail when
    // that write fails; a host checking its writes with a seek must hear of it.
    if (std::fflush(stream) != 0) {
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
