/* Windows: each component is opened relative to the handle of the folder
 * before it (NtCreateFile with a root directory), without following a
 * reparse point, and refused if it is one: symbolic links, junctions and
 * mount points alike. The final component is opened, checked, and only then
 * truncated, so no link is ever written through. */
#include "platform.h"

#include <zelIOStub/confine.h>

#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>
#include <winternl.h>

static HANDLE rootHandle = NULL;

void ZEL_CALL confineForceWalk(int walk) {
    (void)walk; /* Windows always walks */
}

/* errno for the last-error code just set, as the C runtime maps them. */
static int errnoFor(DWORD code) {
    switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_TOO_MANY_OPEN_FILES:
        return EMFILE;
    case ERROR_NOT_ENOUGH_MEMORY:
        return ENOMEM;
    case ERROR_DIRECTORY:
        return ENOTDIR;
    case ERROR_CANT_ACCESS_FILE:
        return ELOOP;
    case ERROR_NO_UNICODE_TRANSLATION:
        return EILSEQ;
    default:
        return EINVAL;
    }
}

void confineRefuse(int cause) {
    DWORD code = ERROR_INVALID_PARAMETER;
    switch (cause) {
    case EINVAL:
        code = ERROR_INVALID_NAME;
        break;
    case ENOENT:
        code = ERROR_PATH_NOT_FOUND;
        break;
    case ELOOP:
        code = ERROR_CANT_ACCESS_FILE;
        break;
    case ENOMEM:
        code = ERROR_NOT_ENOUGH_MEMORY;
        break;
    case EILSEQ:
        code = ERROR_NO_UNICODE_TRANSLATION;
        break;
    default:
        break;
    }
    errno = cause;
    SetLastError(code);
}

static void failWith(DWORD code) {
    SetLastError(code);
    errno = errnoFor(code);
}

/* UTF-8 to UTF-16 on the heap; null with the cause left. */
static wchar_t *widen(const char *utf8, int bytes) {
    const int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, bytes, NULL, 0);
    wchar_t *wide;
    if (units <= 0) {
        failWith(ERROR_NO_UNICODE_TRANSLATION);
        return NULL;
    }
    wide = (wchar_t *)malloc(((size_t)units + 1) * sizeof(wchar_t));
    if (wide == NULL) {
        failWith(ERROR_NOT_ENOUGH_MEMORY);
        return NULL;
    }
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, bytes, wide, units);
    wide[units] = L'\0';
    return wide;
}

int confineRootOpen(const char *rootUtf8) {
    BY_HANDLE_FILE_INFORMATION info;
    HANDLE handle;
    wchar_t *wide = widen(rootUtf8, -1);
    if (wide == NULL) {
        return -1;
    }
    handle = CreateFileW(wide, FILE_TRAVERSE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, NULL);
    free(wide);
    if (handle == INVALID_HANDLE_VALUE) {
        failWith(GetLastError());
        return -1;
    }
    if (!GetFileInformationByHandle(handle, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        CloseHandle(handle);
        failWith(ERROR_DIRECTORY);
        return -1;
    }
    if (rootHandle != NULL) {
        CloseHandle(rootHandle);
    }
    rootHandle = handle;
    return 0;
}

static int sameLetters(const char *a, const char *upper, size_t length) {
    size_t i;
    for (i = 0; i < length; ++i) {
        const char c = a[i] >= 'a' && a[i] <= 'z' ? (char)(a[i] - 'a' + 'A') : a[i];
        if (c != upper[i]) {
            return 0;
        }
    }
    return 1;
}

/* Windows strips a trailing dot or space, and takes the reserved device
 * names, with any extension, for devices. */
int confineComponentOk(const char *component, size_t length) {
    static const char *const devices[] = {"CON", "PRN", "AUX", "NUL"};
    size_t base = 0;
    size_t i;
    if (component[length - 1] == '.' || component[length - 1] == ' ') {
        return 0;
    }
    while (base < length && component[base] != '.') {
        ++base;
    }
    while (base > 0 && component[base - 1] == ' ') {
        --base; /* "CON .txt" is CON too */
    }
    for (i = 0; i < sizeof devices / sizeof devices[0]; ++i) {
        if (base == 3 && sameLetters(component, devices[i], 3)) {
            return 0;
        }
    }
    if (base == 4 && (sameLetters(component, "COM", 3) || sameLetters(component, "LPT", 3)) &&
        component[3] >= '1' && component[3] <= '9') {
        return 0;
    }
    return 1;
}

/* Opens one component beneath dir, never following a reparse point; the
 * handle, or null with the cause left (a reparse point: ELOOP). */
static HANDLE openComponent(HANDLE dir, const char *utf8, int bytes, ACCESS_MASK access, ULONG disposition,
                            ULONG options) {
    UNICODE_STRING name;
    OBJECT_ATTRIBUTES attributes;
    IO_STATUS_BLOCK status;
    FILE_ATTRIBUTE_TAG_INFO tag;
    HANDLE handle = NULL;
    NTSTATUS result;
    wchar_t *wide = widen(utf8, bytes);
    if (wide == NULL) {
        return NULL;
    }
    name.Buffer = wide;
    name.Length = (USHORT)(wcslen(wide) * sizeof(wchar_t));
    name.MaximumLength = name.Length;
    /* No OBJ_INHERIT: the handle never passes to a child process. */
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, dir, NULL);
    result = NtCreateFile(&handle, access | SYNCHRONIZE | FILE_READ_ATTRIBUTES, &attributes, &status, NULL,
                          FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, disposition,
                          options | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT, NULL, 0);
    free(wide);
    if (result < 0) {
        /* A folder where a file was asked for is refused as _wfopen refuses it. */
        failWith(result == (NTSTATUS)0xC00000BAL ? ERROR_ACCESS_DENIED : RtlNtStatusToDosError(result));
        return NULL;
    }
    if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag) ||
        (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        CloseHandle(handle);
        failWith(ERROR_CANT_ACCESS_FILE);
        return NULL;
    }
    return handle;
}

FILE *confineOpen(const char *name, const confineMode *mode) {
    const char *at = name;
    HANDLE dir = rootHandle;
    HANDLE file = NULL;
    int flags;
    int fd;
    FILE *stream;
    if (rootHandle == NULL) {
        confineRefuse(ENOENT);
        return NULL;
    }
    for (;;) {
        const char *slash = strchr(at, '/');
        const int bytes = (int)(slash != NULL ? (size_t)(slash - at) : strlen(at));
        if (slash == NULL) {
            const ACCESS_MASK access = (mode->reads ? GENERIC_READ : 0) | (mode->writes ? GENERIC_WRITE : 0);
            file = openComponent(dir, at, bytes, access, mode->creates ? FILE_OPEN_IF : FILE_OPEN,
                                 FILE_NON_DIRECTORY_FILE);
            break;
        }
        {
            HANDLE next = openComponent(dir, at, bytes, FILE_TRAVERSE, FILE_OPEN, FILE_DIRECTORY_FILE);
            if (dir != rootHandle) {
                CloseHandle(dir);
            }
            if (next == NULL) {
                return NULL;
            }
            dir = next;
        }
        at = slash + 1;
    }
    if (dir != rootHandle) {
        const DWORD cause = GetLastError();
        CloseHandle(dir);
        SetLastError(cause);
    }
    if (file == NULL) {
        return NULL;
    }
    /* Truncated only now that it is known to be a plain file beneath. */
    if (mode->truncates) {
        FILE_END_OF_FILE_INFO end;
        end.EndOfFile.QuadPart = 0;
        if (!SetFileInformationByHandle(file, FileEndOfFileInfo, &end, sizeof end)) {
            const DWORD cause = GetLastError();
            CloseHandle(file);
            failWith(cause);
            return NULL;
        }
    }
    flags = (mode->reads && mode->writes ? _O_RDWR : mode->writes ? _O_WRONLY : _O_RDONLY) | _O_BINARY |
            _O_NOINHERIT | (mode->appends ? _O_APPEND : 0);
    fd = _open_osfhandle((intptr_t)file, flags);
    if (fd == -1) {
        CloseHandle(file);
        failWith(ERROR_TOO_MANY_OPEN_FILES);
        return NULL;
    }
    stream = _fdopen(fd, mode->stream);
    if (stream == NULL) {
        _close(fd);
        failWith(ERROR_NOT_ENOUGH_MEMORY);
        return NULL;
    }
    /* Where the standard pair's code 2 starts: at the end. */
    if (mode->appends && !mode->reads) {
        (void)confineSeek(stream, 0, SEEK_END);
    }
    return stream;
}

int64_t confineTell(FILE *stream) {
    return _ftelli64(stream);
}

/* As the standard pair's Windows seek: the target checked first, touching
 * nothing; SEEK_END from the length, with pending writes flushed first; a
 * failed write-out reported; fseek where a long holds the target. */
int confineSeek(FILE *stream, int64_t offset, int origin) {
    int64_t base = 0;
    int64_t target;
    if (origin == SEEK_CUR) {
        base = _ftelli64(stream);
    } else if (origin == SEEK_END) {
        const int fd = _fileno(stream);
        const int64_t position = _ftelli64(stream);
        if (position < 0 || (position > _lseeki64(fd, 0, SEEK_CUR) && fflush(stream) != 0)) {
            return -1;
        }
        base = _filelengthi64(fd);
    } else if (origin != SEEK_SET) {
        errno = EINVAL;
        return -1;
    }
    if (base < 0) {
        return -1;
    }
    target = base + offset;
    if (target < 0) {
        errno = EINVAL;
        return -1;
    }
    if (fflush(stream) != 0) {
        return -1;
    }
    if (target <= LONG_MAX) {
        return fseek(stream, (long)target, SEEK_SET);
    }
    if (fseek(stream, 0, SEEK_SET) != 0) {
        return -1;
    }
    {
        const fpos_t position = target;
        return fsetpos(stream, &position);
    }
}
