/*
 * What the pairs for hosts would otherwise each write again: on Windows,
 * the tables between errno and the system's last-error codes (for a source
 * that defines ZEL_PAIRS_CODES first: they bring in <windows.h>, whose
 * names, OpenFile among them, a source may use for its own); in C++, the
 * spin lock they hold for a few instructions, what a missing name
 * beneath a file answers, where a name lies against a mount point, and a
 * cause kept across host code. Internal: included by the
 * pairs' own sources, by relative path, and shipped beside them. Plain C
 * (C99) outside the C++ part.
 */
#ifndef ZELIOSTUB_PAIRS_SHARED_H
#define ZELIOSTUB_PAIRS_SHARED_H

#if defined(_WIN32) && defined(ZEL_PAIRS_CODES)
#include <errno.h>
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

/* errno for a last-error code, as the C runtime maps the codes a file
 * call sets; other for a code not named here. */
static inline int zelPairsErrnoOf(DWORD code, int other) {
    switch (code) {
    case ERROR_FILE_NOT_FOUND: case ERROR_PATH_NOT_FOUND: case ERROR_INVALID_DRIVE: return ENOENT;
    case ERROR_ACCESS_DENIED: case ERROR_SHARING_VIOLATION: case ERROR_LOCK_VIOLATION: return EACCES;
    case ERROR_FILE_EXISTS: case ERROR_ALREADY_EXISTS: case ERROR_ALREADY_ASSIGNED: return EEXIST;
    case ERROR_TOO_MANY_OPEN_FILES: return EMFILE;
    case ERROR_NOT_ENOUGH_MEMORY: case ERROR_OUTOFMEMORY: return ENOMEM;
    case ERROR_INVALID_NAME: case ERROR_INVALID_PARAMETER: case ERROR_BAD_PATHNAME: return EINVAL;
    case ERROR_DIRECTORY: return ENOTDIR;
    case ERROR_CANT_ACCESS_FILE: return ELOOP;
    case ERROR_NO_UNICODE_TRANSLATION: return EILSEQ;
    case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
    case ERROR_BAD_FILE_TYPE: return ENXIO;
    case ERROR_DIR_NOT_EMPTY: return ENOTEMPTY;
    case ERROR_NOT_SAME_DEVICE: return EXDEV;
    default: return other;
    }
}

/* The last-error code the zip pair and the search path give each errno of
 * theirs (their headers list them); ERROR_GEN_FAILURE for any other. */
static inline DWORD zelPairsCodeOf(int cause) {
    switch (cause) {
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case EACCES: case EISDIR: return ERROR_ACCESS_DENIED;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case ENOTSUP: return ERROR_NOT_SUPPORTED;
    case EBADMSG: return ERROR_FILE_CORRUPT;
    case EFBIG: return ERROR_FILE_TOO_LARGE;
    case EIO: return ERROR_READ_FAULT;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ELOOP: return ERROR_CANT_ACCESS_FILE;
    case EROFS: return ERROR_WRITE_PROTECT;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    default: return ERROR_GEN_FAILURE;
    }
}
#endif

#ifdef __cplusplus
#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

namespace zelpairs {

// The deepest name above name (a prefix of it ending before one of its
// '/') that a store has: its length, 0 for none, with isFolder what it is.
// has(prefix, isFolder) says whether the store has the prefix, and what
// it is. Every name above one a store has is there too, so that one is
// found by halving: a few lookups, whatever the depth. May throw
// std::bad_alloc.
template <class Has>
size_t nearestAbove(const std::string &name, Has has, bool &isFolder) {
    std::vector<size_t> slashes;
    for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
        slashes.push_back(slash);
    }
    size_t there = 0, past = slashes.size() + 1; // prefixes 1 to there are names, past and on are not
    isFolder = true;
    while (there + 1 < past) {
        const size_t middle = there + (past - there) / 2;
        bool folder = false;
        if (has(name.substr(0, slashes[middle - 1]), folder)) {
            there = middle;
            isFolder = folder;
        } else {
            past = middle;
        }
    }
    return there == 0 ? 0 : slashes[there - 1];
}

// Why a name a store lacks is not there: ENOTDIR where the nearest name
// above it that the store has is a file (as a folder answers beneath a
// file), else ENOENT.
template <class Has>
int causeBeneath(const std::string &name, Has has) {
    bool isFolder = true;
    return nearestAbove(name, has, isFolder) != 0 && !isFolder ? ENOTDIR : ENOENT;
}

// Where name lies against a mount point (both without a leading or
// trailing '/'; "" the top): Inside (rest: the name within the mount),
// Above (rest: the point's next component beneath name), or Apart.
enum class Lies { Inside, Above, Apart };
inline Lies liesAt(const std::string &point, const std::string &name, std::string &rest) {
    if (point.empty()) {
        rest = name;
        return Lies::Inside;
    }
    if (name == point) {
        rest.clear();
        return Lies::Inside;
    }
    if (name.size() > point.size() && name.compare(0, point.size(), point) == 0 && name[point.size()] == '/') {
        rest = name.substr(point.size() + 1);
        return Lies::Inside;
    }
    if (name.empty() ||
        (point.size() > name.size() && point.compare(0, name.size(), name) == 0 && point[name.size()] == '/')) {
        const size_t from = name.empty() ? 0 : name.size() + 1;
        const size_t slash = point.find('/', from);
        rest = point.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
        return Lies::Above;
    }
    return Lies::Apart;
}

// Keeps the cause a call has set across host code it runs after (a layer
// closed as the call ends): errno, and on Windows, for a source with the
// codes, the last-error code a host on another C runtime reads.
class CauseKept {
public:
    CauseKept() noexcept = default;
    ~CauseKept() {
#if defined(_WIN32) && defined(ZEL_PAIRS_CODES)
        SetLastError(code_);
#endif
        errno = errno_;
    }
    CauseKept(const CauseKept &) = delete;
    CauseKept &operator=(const CauseKept &) = delete;

private:
    int errno_ = errno;
#if defined(_WIN32) && defined(ZEL_PAIRS_CODES)
    DWORD code_ = GetLastError();
#endif
};

// Held for a few instructions (a file's bytes copied, a stub taken from a
// pool): threads waiting yield rather than sleep, as a sleeping mutex's
// hand-off costs more than what they wait for, and an uncontended take and
// release is one exchange and one store where a mutex costs two calls and
// two exchanges.
class SpinLock {
public:
    void lock() noexcept {
        while (taken_.exchange(true, std::memory_order_acquire)) {
            while (taken_.load(std::memory_order_relaxed)) {
                std::this_thread::yield();
            }
        }
    }
    void unlock() noexcept { taken_.store(false, std::memory_order_release); }

private:
    std::atomic<bool> taken_{false};
};

} // namespace zelpairs
#endif

#endif
