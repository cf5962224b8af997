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

#define ZEL_PAIRS_CODES
#include "../common/shared.h" /* the last-error codes */

struct confineRoot {
    HANDLE handle;
};

void ZEL_CALL confineForceWalk(int walk) {
    (void)walk; /* Windows always walks */
}

/* errno for the last-error code just set, as the C runtime maps them. */
static int errnoFor(DWORD code) {
    return zelPairsErrnoOf(code, EINVAL);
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
    case ENOTDIR:
        code = ERROR_DIRECTORY;
        break;
    case EEXIST:
        code = ERROR_ALREADY_EXISTS;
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

confineRoot *confineRootOpen(const char *rootUtf8) {
    BY_HANDLE_FILE_INFORMATION info;
    HANDLE handle;
    confineRoot *root;
    wchar_t *wide = widen(rootUtf8);
    if (wide == NULL) {
        return NULL;
    }
    handle = CreateFileW(wide, FILE_TRAVERSE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, NULL);
    free(wide);
    if (handle == INVALID_HANDLE_VALUE) {
        failWith(GetLastError());
        return NULL;
    }
    if (!GetFileInformationByHandle(handle, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        CloseHandle(handle);
        failWith(ERROR_DIRECTORY);
        return NULL;
    }
    root = (confineRoot *)malloc(sizeof *root);
    if (root == NULL) {
        CloseHandle(handle);
        failWith(ERROR_NOT_ENOUGH_MEMORY);
        return NULL;
    }
    root->handle = handle;
    return root;
}

void confineRootClose(confineRoot *root) {
    if (root != NULL) {
        CloseHandle(root->handle);
        free(root);
    }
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
static wchar_t *expectedPath(HANDLE rootHandle, const char *name, size_t *rootUnits, size_t *units) {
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

/* A name walked to its last component: the folder holding it (the root's
 * handle, or one to close), the expected path and where the component
 * starts in it. */
typedef struct walked {
    HANDLE dir;
    wchar_t *expected;
    size_t units;
    size_t start;
} walked;

static void letGo(const confineRoot *root, walked *w) {
    const DWORD cause = GetLastError();
    const int saved = errno;
    if (w->dir != NULL && w->dir != root->handle) {
        CloseHandle(w->dir);
    }
    free(w->expected);
    SetLastError(cause);
    errno = saved;
}

/* Opens every folder before the last component, each where its name says
 * beneath the root: 0, or -1 with the cause left. */
static int walkTo(const confineRoot *root, const char *name, walked *w) {
    size_t rootUnits = 0, reached;
    NTSTATUS status;
    w->dir = root->handle;
    w->expected = expectedPath(root->handle, name, &rootUnits, &w->units);
    if (w->expected == NULL) {
        return -1;
    }
    /* expected[reached] is the separator before the next component. */
    reached = rootUnits;
    for (;;) {
        const wchar_t *slash = wcschr(w->expected + reached + 1, L'\\');
        w->start = reached + 1;
        if (slash == NULL) {
            return 0;
        }
        reached = (size_t)(slash - w->expected);
        {
            HANDLE next = openComponent(w->dir, reached - w->start, FILE_TRAVERSE, FILE_OPEN, FILE_DIRECTORY_FILE,
                                        w->expected, reached, &status);
            if (w->dir != root->handle) {
                CloseHandle(w->dir);
            }
            w->dir = next;
            if (next == NULL) {
                letGo(root, w);
                return -1;
            }
        }
    }
}

FILE *confineOpen(confineRoot *root, const char *name, const confineMode *mode) {
    HANDLE file = NULL;
    int flags;
    int fd;
    FILE *stream;
    walked w;
    if (root == NULL) {
        confineRefuse(ENOENT);
        return NULL;
    }
    if (walkTo(root, name, &w) != 0) {
        return NULL;
    }
    file = openFinal(w.dir, w.units - w.start, mode, w.expected, w.units);
    letGo(root, &w);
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

/* The last component opened as it is, file or folder, with access: null
 * with the cause left. */
static HANDLE openLast(const walked *w, ACCESS_MASK access, ULONG options) {
    NTSTATUS status;
    return openComponent(w->dir, w->units - w->start, access, FILE_OPEN, options, w->expected, w->units, &status);
}

/* name beneath the root, walked and opened with access: NULL with the
 * cause set where it cannot be. */
static HANDLE openNamed(const confineRoot *root, const char *name, ACCESS_MASK access) {
    walked w;
    HANDLE handle;
    if (walkTo(root, name, &w) != 0) {
        return NULL;
    }
    handle = openLast(&w, access, 0);
    letGo(root, &w);
    return handle;
}

static int infoOf(HANDLE handle, int *folder, int64_t *size) {
    FILE_STANDARD_INFO info;
    if (!GetFileInformationByHandleEx(handle, FileStandardInfo, &info, sizeof info)) {
        failWith(GetLastError());
        return -1;
    }
    *folder = info.Directory != 0;
    *size = *folder ? 0 : (int64_t)info.EndOfFile.QuadPart;
    if (!*folder && GetFileType(handle) != FILE_TYPE_DISK) {
        failWith(ERROR_BAD_FILE_TYPE);
        return -1;
    }
    return 0;
}

/* A folder's stamp: its times of change and of its last write (NTFS
 * changes a folder's when its entries change), its file id; 0 where they
 * are too fresh to trust, as on POSIX. */
int confineStampAt(confineRoot *root, const char *name, uint64_t *stamp) {
    HANDLE handle;
    FILE_BASIC_INFO basic;
    FILE_STANDARD_INFO standard;
    FILETIME now;
    ULARGE_INTEGER nowTicks;
    int rc = 0;
    handle = *name == '\0' ? root->handle : openNamed(root, name, 0);
    if (handle == NULL) {
        return -1;
    }
    if (!GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) ||
        !GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof standard)) {
        failWith(GetLastError());
        rc = -1;
    } else if (!standard.Directory) {
        failWith(ERROR_DIRECTORY);
        rc = -1;
    }
    if (handle != root->handle) {
        CloseHandle(handle);
    }
    if (rc == 0) {
        const LONGLONG last = basic.ChangeTime.QuadPart > basic.LastWriteTime.QuadPart ? basic.ChangeTime.QuadPart
                                                                                         : basic.LastWriteTime.QuadPart;
        uint64_t mixed;
        GetSystemTimeAsFileTime(&now);
        nowTicks.QuadPart = ((ULONGLONG)now.dwHighDateTime << 32) | now.dwLowDateTime;
        if ((LONGLONG)nowTicks.QuadPart - last < 500000) { /* 50 ms, in 100 ns ticks */
            *stamp = 0;
            return 0;
        }
        mixed = (uint64_t)basic.ChangeTime.QuadPart * 0x9e3779b97f4a7c15ULL ^ (uint64_t)basic.LastWriteTime.QuadPart;
        mixed = (mixed ^ (mixed >> 29)) * 0xbf58476d1ce4e5b9ULL ^ (uint64_t)standard.NumberOfLinks << 48;
        *stamp = mixed == 0 ? 1 : mixed;
    }
    return rc;
}

int ZEL_CALL confineFoldsNames(void) {
    return 1;
}

int confineStatAt(confineRoot *root, const char *name, int *folder, int64_t *size) {
    HANDLE handle;
    int rc;
    if (*name == '\0') {
        *folder = 1;
        *size = 0;
        return 0;
    }
    handle = openNamed(root, name, 0);
    if (handle == NULL) {
        return -1;
    }
    rc = infoOf(handle, folder, size);
    CloseHandle(handle);
    return rc;
}

/* A child of the folder open at dir, checked as an open checks it (where
 * its name says, no reparse point): 0 with what it is, or -1. */
static int childOf(HANDLE dir, const wchar_t *folderPath, size_t folderUnits, const wchar_t *name, size_t length,
                   int *isFolder, int64_t *size) {
    wchar_t *expected = (wchar_t *)malloc((folderUnits + 1 + length + 1) * sizeof(wchar_t));
    NTSTATUS status;
    HANDLE handle;
    int rc;
    if (expected == NULL) {
        failWith(ERROR_NOT_ENOUGH_MEMORY);
        return -1;
    }
    memcpy(expected, folderPath, folderUnits * sizeof(wchar_t));
    expected[folderUnits] = L'\\';
    memcpy(expected + folderUnits + 1, name, length * sizeof(wchar_t));
    expected[folderUnits + 1 + length] = L'\0';
    handle = openComponent(dir, length, 0, FILE_OPEN, 0, expected, folderUnits + 1 + length, &status);
    free(expected);
    if (handle == NULL) {
        return -1;
    }
    rc = infoOf(handle, isFolder, size);
    CloseHandle(handle);
    return rc;
}

int confineListAt(confineRoot *root, const char *folder, confineEntryFn fn, void *context) {
    size_t folderUnits = 0;
    char *utf8 = NULL;
    size_t utf8Capacity = 0;
    wchar_t *folderPath = NULL;
    HANDLE dir;
    int cause = 0;
    BOOL first = TRUE;
    /* 64 KiB of records at a time. */
    union {
        FILE_FULL_DIR_INFO info;
        unsigned char bytes[65536];
    } *buffer;
    if (*folder == '\0') {
        dir = root->handle;
    } else {
        walked w;
        int isFolder;
        int64_t size;
        if (walkTo(root, folder, &w) != 0) {
            return -1;
        }
        dir = openLast(&w, FILE_LIST_DIRECTORY | FILE_TRAVERSE, 0);
        letGo(root, &w);
        if (dir == NULL) {
            return -1;
        }
        if (infoOf(dir, &isFolder, &size) != 0 || !isFolder) {
            CloseHandle(dir);
            failWith(ERROR_DIRECTORY);
            return -1;
        }
    }
    folderPath = finalPathOf(dir, 0, &folderUnits);
    buffer = malloc(sizeof *buffer);
    if (folderPath == NULL || buffer == NULL) {
        cause = ENOMEM;
    }
    while (cause == 0) {
        const unsigned char *at = buffer->bytes;
        if (!GetFileInformationByHandleEx(dir, first ? FileFullDirectoryRestartInfo : FileFullDirectoryInfo,
                                          buffer, sizeof *buffer)) {
            if (GetLastError() != ERROR_NO_MORE_FILES) {
                cause = errnoFor(GetLastError());
            }
            break;
        }
        first = FALSE;
        for (;;) {
            const FILE_FULL_DIR_INFO *record = (const FILE_FULL_DIR_INFO *)at;
            const size_t length = record->FileNameLength / sizeof(wchar_t);
            const int dot = (length == 1 && record->FileName[0] == L'.') ||
                            (length == 2 && record->FileName[0] == L'.' && record->FileName[1] == L'.');
            int isFolder = -1;
            int64_t size = ELOOP; /* a reparse point */
            if (!dot && (record->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 &&
                childOf(dir, folderPath, folderUnits, record->FileName, length, &isFolder, &size) != 0) {
                isFolder = -1; /* refused as an open refuses it, or gone */
                size = errno;
                if (errno == ENOMEM) {
                    cause = ENOMEM;
                    break;
                }
            }
            if (!dot && !(isFolder < 0 && size == ENOENT)) {
                const int bytes = WideCharToMultiByte(CP_UTF8, 0, record->FileName, (int)length, NULL, 0, NULL, NULL);
                if (bytes > 0 && (size_t)bytes >= utf8Capacity) {
                    char *grown = (char *)realloc(utf8, (size_t)bytes + 1);
                    if (grown == NULL) {
                        cause = ENOMEM;
                        break;
                    }
                    utf8 = grown;
                    utf8Capacity = (size_t)bytes + 1;
                }
                if (bytes <= 0) {
                    cause = EILSEQ;
                    break;
                }
                WideCharToMultiByte(CP_UTF8, 0, record->FileName, (int)length, utf8, bytes, NULL, NULL);
                utf8[bytes] = '\0';
                if (fn(context, utf8, (size_t)bytes, isFolder, size) != 0) {
                    cause = ENOMEM;
                    break;
                }
            }
            if (record->NextEntryOffset == 0) {
                break;
            }
            at += record->NextEntryOffset;
        }
    }
    free(utf8);
    free(buffer);
    free(folderPath);
    if (dir != root->handle) {
        CloseHandle(dir);
    }
    if (cause != 0) {
        confineRefuse(cause);
        return -1;
    }
    return 0;
}

/* One walk, each component opened or made beneath the last (FILE_OPEN_IF):
 * the cost is the name's depth in opens, not its square. */
int confineMakeFoldersAt(confineRoot *root, const char *name) {
    size_t rootUnits = 0, units = 0, reached;
    const int before = errno;
    HANDLE dir = root->handle;
    wchar_t *expected = expectedPath(root->handle, name, &rootUnits, &units);
    int rc = 0;
    if (expected == NULL) {
        return -1;
    }
    for (reached = rootUnits; reached < units;) {
        const wchar_t *slash = wcschr(expected + reached + 1, L'\\');
        const size_t start = reached + 1;
        NTSTATUS status;
        HANDLE next;
        reached = slash != NULL ? (size_t)(slash - expected) : units;
        next = openComponent(dir, reached - start, FILE_TRAVERSE, FILE_OPEN_IF, FILE_DIRECTORY_FILE, expected, reached,
                             &status);
        if (dir != root->handle) {
            CloseHandle(dir);
        }
        dir = next;
        if (next == NULL) {
            if (status == (NTSTATUS)0xC0000103L) { /* STATUS_NOT_A_DIRECTORY: a file is there */
                failWith(ERROR_ALREADY_EXISTS);
            }
            rc = -1;
            break;
        }
    }
    if (dir != NULL && dir != root->handle) {
        CloseHandle(dir);
    }
    {
        const DWORD cause = GetLastError();
        const int saved = errno;
        free(expected);
        SetLastError(cause);
        errno = rc == 0 ? before : saved;
    }
    return rc;
}

int confineRemoveAt(confineRoot *root, const char *name) {
    HANDLE handle;
    FILE_DISPOSITION_INFO gone;
    handle = openNamed(root, name, DELETE);
    if (handle == NULL) {
        return -1;
    }
    gone.DeleteFile = TRUE;
    if (!SetFileInformationByHandle(handle, FileDispositionInfo, &gone, sizeof gone)) {
        const DWORD cause = GetLastError();
        CloseHandle(handle);
        failWith(cause);
        return -1;
    }
    CloseHandle(handle);
    return 0;
}

/* The handle renamed to the target's last component, relative to the
 * target folder's handle: NtSetInformationFile's rename, replacing a file
 * there in one step (MoveFileExW with MOVEFILE_REPLACE_EXISTING does the
 * same by path). */
int confineRenameAt(confineRoot *root, const char *from, const char *to) {
    walked source, target;
    HANDLE handle, existing;
    FILE_RENAME_INFORMATION *rename;
    size_t length, bytes;
    NTSTATUS status;
    int rc = -1;
    const int before = errno;
    if (walkTo(root, from, &source) != 0) {
        return -1;
    }
    /* Durable when it returns 0: a file's data flushed before the rename
     * (FlushFileBuffers needs a handle that writes), and the rename made
     * through a write-through handle, as MoveFileEx's
     * MOVEFILE_WRITE_THROUGH does, so it is on the disk when it returns.
     * A folder, or a file this process may not write (read-only), has no
     * data of its own to flush. */
    handle = openLast(&source, DELETE | FILE_WRITE_DATA, FILE_NON_DIRECTORY_FILE | FILE_WRITE_THROUGH);
    if (handle != NULL && !FlushFileBuffers(handle)) {
        const DWORD cause = GetLastError();
        CloseHandle(handle);
        letGo(root, &source);
        failWith(cause == ERROR_INVALID_FUNCTION ? ERROR_WRITE_FAULT : cause);
        errno = EIO;
        return -1;
    }
    if (handle == NULL) {
        handle = openLast(&source, DELETE, FILE_WRITE_THROUGH);
    }
    letGo(root, &source);
    if (handle == NULL) {
        return -1;
    }
    if (walkTo(root, to, &target) != 0) {
        CloseHandle(handle);
        return -1;
    }
    /* Nothing there, or something that is not a link. */
    existing = openComponent(target.dir, target.units - target.start, 0, FILE_OPEN, 0, target.expected, target.units,
                             &status);
    if (existing != NULL) {
        CloseHandle(existing);
    } else if (!notFound(status)) {
        CloseHandle(handle);
        letGo(root, &target);
        return -1;
    }
    length = target.units - target.start;
    bytes = sizeof *rename + length * sizeof(wchar_t);
    rename = (FILE_RENAME_INFORMATION *)calloc(1, bytes);
    if (rename == NULL) {
        failWith(ERROR_NOT_ENOUGH_MEMORY);
    } else {
        IO_STATUS_BLOCK io;
        /* First with POSIX semantics (Windows 10 1709 on): a target another
         * handle holds open is replaced too, as on Linux; where the system
         * does not know the flags, the plain rename, which refuses one
         * (ACCESS_DENIED). Both take the same record, its first field a
         * ULONG of flags in the one, a BOOLEAN in the other. */
        ULONG flags = 0x1u | 0x2u; /* FILE_RENAME_REPLACE_IF_EXISTS | FILE_RENAME_POSIX_SEMANTICS */
        memcpy(rename, &flags, sizeof flags);
        rename->RootDirectory = target.dir;
        rename->FileNameLength = (ULONG)(length * sizeof(wchar_t));
        memcpy(rename->FileName, target.expected + target.start, length * sizeof(wchar_t));
        status = NtSetInformationFile(handle, &io, rename, (ULONG)bytes, (FILE_INFORMATION_CLASS)65);
        if (status == (NTSTATUS)0xC0000003L || status == (NTSTATUS)0xC000000DL || status == (NTSTATUS)0xC0000002L ||
            status == (NTSTATUS)0xC00000BBL) {
            /* STATUS_INVALID_INFO_CLASS, _INVALID_PARAMETER, _NOT_IMPLEMENTED, _NOT_SUPPORTED */
            flags = 0;
            memcpy(rename, &flags, sizeof flags);
            rename->ReplaceIfExists = TRUE;
            status = NtSetInformationFile(handle, &io, rename, (ULONG)bytes, FileRenameInformation);
        }
        if (status >= 0) {
            rc = 0;
            errno = before; /* the target's absence was no failure */
        } else {
            failWith(RtlNtStatusToDosError(status));
        }
        free(rename);
    }
    CloseHandle(handle);
    letGo(root, &target);
    return rc;
}
