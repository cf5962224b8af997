/* Windows: each component is opened relative to the handle of the folder
 * before it (NtCreateFile with a root directory), without following a
 * reparse point, and refused if it is one: symbolic links, junctions and
 * mount points alike. Each handle must also lie where its name says, beneath
 * the root: Wine shows a Unix symbolic link as what it leads to, not as a
 * reparse point, and the path the system reports for the handle is the only
 * sign of it. A file is created only where none is (never through a
 * dangling link), and truncated only once it is known to be a disk file
 * where its name says, so nothing is ever written through a link. */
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
    case ERROR_FILENAME_EXCED_RANGE:
        return ENAMETOOLONG;
    case ERROR_BAD_FILE_TYPE:
        return ENXIO;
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
    case ENAMETOOLONG:
        code = ERROR_FILENAME_EXCED_RANGE;
        break;
    case ENXIO:
        code = ERROR_BAD_FILE_TYPE;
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

/* UTF-8 to UTF-16 on the heap, NUL-terminated; null with the cause left. */
static wchar_t *widen(const char *utf8) {
    const int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, NULL, 0);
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
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, wide, units);
    wide[units] = L'\0';
    return wide;
}

int confineRootOpen(const char *rootUtf8) {
    BY_HANDLE_FILE_INFORMATION info;
    HANDLE handle;
    wchar_t *wide = widen(rootUtf8);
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

/* The longest component NTFS and the other file systems take, in UTF-16
 * units. Checked before any length is narrowed: the system keeps a name's
 * length in 16 bits of bytes, which a longer one would wrap. */
#define COMPONENT_UNITS 255

/* Windows strips a trailing dot or space, and takes the reserved device
 * names, with any extension, for devices. */
int confineComponentCause(const char *component, size_t length) {
    static const char *const devices[] = {"CON", "PRN", "AUX", "NUL"};
    size_t base = 0;
    size_t units = 0;
    size_t i;
    for (i = 0; i < length; ++i) {
        const unsigned char c = (unsigned char)component[i];
        units += (c & 0xC0u) != 0x80u; /* a unit per sequence */
        units += c >= 0xF0u;           /* and a second for a surrogate pair */
    }
    if (units > COMPONENT_UNITS) {
        return ENAMETOOLONG;
    }
    if (component[length - 1] == '.' || component[length - 1] == ' ') {
        return EINVAL;
    }
    while (base < length && component[base] != '.') {
        ++base;
    }
    while (base > 0 && component[base - 1] == ' ') {
        --base; /* "CON .txt" is CON too */
    }
    for (i = 0; i < sizeof devices / sizeof devices[0]; ++i) {
        if (base == 3 && sameLetters(component, devices[i], 3)) {
            return EINVAL;
        }
    }
    if (base == 4 && (sameLetters(component, "COM", 3) || sameLetters(component, "LPT", 3)) &&
        component[3] >= '1' && component[3] <= '9') {
        return EINVAL;
    }
    return 0;
}

/* The path the system gives for a handle, NT form (no drive letter needed),
 * on the heap with room for more bytes after it; its length in units. */
static wchar_t *finalPathOf(HANDLE handle, size_t more, size_t *units) {
    wchar_t *path;
    DWORD got;
    DWORD need = GetFinalPathNameByHandleW(handle, NULL, 0, FILE_NAME_NORMALIZED | VOLUME_NAME_NT);
    if (need == 0) {
        return NULL;
    }
    path = (wchar_t *)malloc(((size_t)need + more + 1) * sizeof(wchar_t));
    if (path == NULL) {
        return NULL;
    }
    got = GetFinalPathNameByHandleW(handle, path, need, FILE_NAME_NORMALIZED | VOLUME_NAME_NT);
    if (got == 0 || got >= need) {
        free(path);
        return NULL;
    }
    *units = got;
    return path;
}

/* Whether handle lies at expected (units long): a link followed on the way,
 * a short 8.3 form, anything but the name as given, is somewhere else. */
static int liesAt(HANDLE handle, const wchar_t *expected, size_t units) {
    size_t got = 0;
    wchar_t *path = finalPathOf(handle, 0, &got);
    const int same = path != NULL && got == units && units <= INT_MAX &&
                     CompareStringOrdinal(path, (int)got, expected, (int)units, TRUE) == CSTR_EQUAL;
    free(path);
    return same;
}

/* Opens one component beneath dir, never following a reparse point, and
 * checks that it lies at expected (units long, ending in the component,
 * which is its last length units); the handle, or null with the cause left
 * (a reparse point, or a handle elsewhere: ELOOP) and the system's status in
 * *status. */
static HANDLE openComponent(HANDLE dir, size_t length, ACCESS_MASK access, ULONG disposition, ULONG options,
                            const wchar_t *expected, size_t units, NTSTATUS *status) {
    UNICODE_STRING name;
    OBJECT_ATTRIBUTES attributes;
    IO_STATUS_BLOCK io;
    FILE_ATTRIBUTE_TAG_INFO tag;
    HANDLE handle = NULL;
    *status = 0;
    if (length > COMPONENT_UNITS) { /* already refused by name; never narrowed */
        failWith(ERROR_FILENAME_EXCED_RANGE);
        return NULL;
    }
    name.Buffer = (PWSTR)(expected + units - length);
    name.Length = (USHORT)(length * sizeof(wchar_t));
    name.MaximumLength = name.Length;
    /* No OBJ_INHERIT: the handle never passes to a child process. */
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, dir, NULL);
    *status = NtCreateFile(&handle, access | SYNCHRONIZE | FILE_READ_ATTRIBUTES, &attributes, &io, NULL,
                           FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, disposition,
                           options | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT, NULL, 0);
    if (*status < 0) {
        /* A folder where a file was asked for is refused as _wfopen refuses it. */
        failWith(*status == (NTSTATUS)0xC00000BAL ? ERROR_ACCESS_DENIED : RtlNtStatusToDosError(*status));
        return NULL;
    }
    if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag) ||
        (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || !liesAt(handle, expected, units)) {
        CloseHandle(handle);
        failWith(ERROR_CANT_ACCESS_FILE);
        return NULL;
    }
    return handle;
}

/* Nothing by that name (Wine answers a dangling link with the second). */
static int notFound(NTSTATUS status) {
    return status == (NTSTATUS)0xC0000034L || status == (NTSTATUS)0xC000000FL;
}
#define STATUS_NAME_COLLISION ((NTSTATUS)0xC0000035L)

/* The final component: opened where it is; for a code that creates, made
 * only where nothing is, exclusively, so a dangling link is never followed
 * (one is ELOOP, as on Linux). */
static HANDLE openFinal(HANDLE dir, size_t length, const confineMode *mode, const wchar_t *expected, size_t units) {
    const ACCESS_MASK access = (mode->reads ? GENERIC_READ : 0) | (mode->writes ? GENERIC_WRITE : 0);
    NTSTATUS status;
    HANDLE file = openComponent(dir, length, access, FILE_OPEN, FILE_NON_DIRECTORY_FILE, expected, units, &status);
    if (file != NULL || !mode->creates || !notFound(status)) {
        return file;
    }
    file = openComponent(dir, length, access, FILE_CREATE, FILE_NON_DIRECTORY_FILE, expected, units, &status);
    if (file != NULL || status != STATUS_NAME_COLLISION) {
        return file;
    }
    /* Something is there after all: a file made meanwhile, or a link to
     * nothing, which a plain open does not find. */
    file = openComponent(dir, length, access, FILE_OPEN, FILE_NON_DIRECTORY_FILE, expected, units, &status);
    if (file == NULL && notFound(status)) {
        failWith(ERROR_CANT_ACCESS_FILE);
    }
    return file;
}

/* Where each component must lie: the root's own path, then the name with
 * '\\' for '/', which the opens take their components from; null with the
 * cause left. */
static wchar_t *expectedPath(const char *name, size_t *rootUnits, size_t *units) {
    wchar_t *wide = widen(name);
    wchar_t *path;
    size_t length, i;
    if (wide == NULL) {
        return NULL;
    }
    length = wcslen(wide);
    path = finalPathOf(rootHandle, 1 + length, rootUnits);
    if (path == NULL) {
        free(wide);
        failWith(GetLastError() != 0 ? GetLastError() : ERROR_NOT_ENOUGH_MEMORY);
        return NULL;
    }
    if (*rootUnits > 0 && path[*rootUnits - 1] == L'\\') {
        --*rootUnits; /* a volume's root ends in its separator */
    }
    path[*rootUnits] = L'\\';
    for (i = 0; i <= length; ++i) {
        path[*rootUnits + 1 + i] = wide[i] == L'/' ? L'\\' : wide[i];
    }
    free(wide);
    *units = *rootUnits + 1 + length;
    return path;
}

FILE *confineOpen(const char *name, const confineMode *mode) {
    HANDLE dir = rootHandle;
    HANDLE file = NULL;
    int flags;
    int fd;
    FILE *stream;
    size_t rootUnits = 0, units = 0, reached;
    wchar_t *expected;
    NTSTATUS status;
    if (rootHandle == NULL) {
        confineRefuse(ENOENT);
        return NULL;
    }
    expected = expectedPath(name, &rootUnits, &units);
    if (expected == NULL) {
        return NULL;
    }
    /* expected[reached] is the separator before the next component. */
    reached = rootUnits;
    for (;;) {
        const wchar_t *slash = wcschr(expected + reached + 1, L'\\');
        const size_t start = reached + 1;
        if (slash == NULL) {
            file = openFinal(dir, units - start, mode, expected, units);
            break;
        }
        reached = (size_t)(slash - expected);
        {
            HANDLE next = openComponent(dir, reached - start, FILE_TRAVERSE, FILE_OPEN, FILE_DIRECTORY_FILE,
                                        expected, reached, &status);
            if (dir != rootHandle) {
                CloseHandle(dir);
            }
            if (next == NULL) {
                free(expected);
                return NULL;
            }
            dir = next;
        }
    }
    free(expected);
    if (dir != rootHandle) {
        const DWORD cause = GetLastError();
        CloseHandle(dir);
        SetLastError(cause);
    }
    if (file == NULL) {
        return NULL;
    }
    /* Only disk files are served: not a pipe, a console or another device. */
    if (GetFileType(file) != FILE_TYPE_DISK) {
        CloseHandle(file);
        failWith(ERROR_BAD_FILE_TYPE);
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
