/* Linux: names are resolved and opened in one step by openat2 beneath a
 * descriptor of the root, following no link and crossing no mount; where the
 * kernel lacks openat2 or a sandbox refuses it, by a walk from that
 * descriptor, one component at a time, each opened without following a link
 * and checked to lie on the root's mount. Either way the file opens without
 * blocking (a FIFO would wait for a writer), is served only if it is a
 * regular file, and is truncated only once that is known. */
#define _GNU_SOURCE /* fseeko64, ftello64 whatever the host's off_t; O_PATH */
/* Hosts compile this file in their own builds, often without large-file
 * flags: in a 32-bit process readdir, fstatat and openat would then fail
 * with EOVERFLOW on 64-bit inode numbers, directory offsets and sizes. */
#undef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#include "platform.h"

#include <zelIOStub/confine.h>

#include <dirent.h>
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

struct confineRoot {
    int fd;
    int reader; /* the root opened to read, for fsync: made at its first sync and kept (-1: none yet) */
    uint64_t device;
    uint64_t mount; /* 0: the kernel does not tell mount ids */
};

static int forceWalk = 0;

void ZEL_CALL confineForceWalk(int walk) {
    forceWalk = walk;
}

/* The device and mount a descriptor lies on (mount 0 where the kernel is
 * older than 5.8), and its type: 0, or -1 with errno. */
static int placeOf(int fd, uint64_t *device, uint64_t *mount, mode_t *type) {
    struct statx info;
    if (statx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_MNT_ID, &info) != 0) {
        return -1;
    }
    *device = (uint64_t)makedev(info.stx_dev_major, info.stx_dev_minor);
    *mount = (info.stx_mask & STATX_MNT_ID) != 0 ? (uint64_t)info.stx_mnt_id : 0;
    *type = (mode_t)(info.stx_mode & S_IFMT);
    return 0;
}

/* A bind mount of the same file system shares the root's device: only the
 * mount id tells it apart. */
static int onRootMount(const confineRoot *root, uint64_t device, uint64_t mount) {
    return device == root->device && (root->mount == 0 || mount == root->mount);
}

confineRoot *confineRootOpen(const char *rootUtf8) {
    mode_t type;
    confineRoot *root = (confineRoot *)malloc(sizeof *root);
    if (root == NULL) {
        errno = ENOMEM;
        return NULL;
    }
    root->reader = -1;
    root->fd = open(rootUtf8, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root->fd < 0 || placeOf(root->fd, &root->device, &root->mount, &type) != 0) {
        const int cause = errno;
        if (root->fd >= 0) {
            close(root->fd);
        }
        free(root);
        errno = cause;
        return NULL;
    }
    return root;
}

void confineRootClose(confineRoot *root) {
    if (root != NULL) {
        if (root->reader >= 0) {
            close(root->reader);
        }
        close(root->fd);
        free(root);
    }
}

int confineComponentCause(const char *component, size_t length) {
    (void)component;
    return length > NAME_MAX ? ENAMETOOLONG : 0;
}

void confineRefuse(int cause) {
    errno = cause;
}

/* No O_TRUNC: openat2 adds it, having resolved beneath the root on its
 * mount (and Linux truncates nothing but regular files); the walk truncates
 * once the file is known to lie there. O_NONBLOCK keeps a FIFO from
 * holding the open; on the regular files that are served it changes
 * nothing, and stays. */
static int openFlags(const confineMode *mode) {
    int flags = mode->reads && mode->writes ? O_RDWR : mode->writes ? O_WRONLY : O_RDONLY;
    flags |= mode->creates ? O_CREAT : 0;
    flags |= mode->appends ? O_APPEND : 0;
    return flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
}

static int openBeneath(const confineRoot *root, const char *name, int flags) {
    struct open_how how;
    memset(&how, 0, sizeof how);
    how.flags = (unsigned long long)flags;
    how.mode = (flags & O_CREAT) != 0 ? 0666 : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
    return (int)syscall(SYS_openat2, root->fd, name, &how, sizeof how);
}

/* Why a component did not open as it should: a link is ELOOP whatever the
 * open said of it (ENOTDIR for a link to a folder, say). */
static int causeAt(int dir, const char *component, int cause) {
    struct stat info;
    if (fstatat(dir, component, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)) {
        return ELOOP;
    }
    return cause;
}

/* The component at at, up to the next '/' or the end, into component (a
 * NUL-terminated copy the *at calls take), and where it ends: 0, or
 * ENAMETOOLONG for one longer than a component may be. */
static int takeComponent(const char *at, char component[NAME_MAX + 1], const char **slash) {
    size_t length;
    *slash = strchr(at, '/');
    length = *slash != NULL ? (size_t)(*slash - at) : strlen(at);
    if (length > NAME_MAX) {
        return ENAMETOOLONG;
    }
    memcpy(component, at, length);
    component[length] = '\0';
    return 0;
}

/* Each folder is checked to lie on the root's mount before a file is made
 * in it; an open that makes nothing is checked once, by the file's own
 * mount, which is the mount of the last folder crossed into. */
static int openByWalk(const confineRoot *root, const char *name, int flags) {
    char component[NAME_MAX + 1];
    const char *at = name;
    int dir = root->fd;
    int fd = -1;
    int cause = 0;
    for (;;) {
        const char *slash;
        uint64_t device, mount;
        mode_t type;
        cause = takeComponent(at, component, &slash);
        if (cause != 0) {
            break;
        }
        if (slash == NULL) {
            fd = openat(dir, component, flags | O_NOFOLLOW, 0666);
            if (fd < 0) {
                cause = causeAt(dir, component, errno);
            }
            break;
        }
        fd = openat(dir, component, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            cause = causeAt(dir, component, errno);
            break;
        }
        if ((flags & O_CREAT) != 0) {
            if (placeOf(fd, &device, &mount, &type) != 0) {
                cause = errno;
            } else if (!onRootMount(root, device, mount)) {
                cause = EXDEV;
            }
            if (cause != 0) {
                close(fd);
                fd = -1;
                break;
            }
        }
        if (dir != root->fd) {
            close(dir);
        }
        dir = fd;
        fd = -1;
        at = slash + 1;
    }
    if (dir != root->fd) {
        close(dir);
    }
    if (fd < 0) {
        errno = cause;
    }
    return fd;
}

/* The stream's own input and output, straight on the descriptor: fdopen
 * would ask for the descriptor's flags, and its first read for the file's
 * block size, two system calls an open of the standard pair does not make. */
static ssize_t cookieRead(void *cookie, char *buffer, size_t length) {
    ssize_t got;
    do {
        got = read((int)(intptr_t)cookie, buffer, length);
    } while (got < 0 && errno == EINTR);
    return got;
}

static ssize_t cookieWrite(void *cookie, const char *data, size_t length) {
    size_t done = 0;
    while (done < length) {
        const ssize_t put = write((int)(intptr_t)cookie, data + done, length - done);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            if (put == 0) {
                errno = EIO;
            }
            return done > 0 ? (ssize_t)done : -1;
        }
        done += (size_t)put;
    }
    return (ssize_t)done;
}

static int cookieSeek(void *cookie, off64_t *position, int origin) {
    const off64_t at = lseek64((int)(intptr_t)cookie, *position, origin);
    if (at < 0) {
        return -1;
    }
    *position = at;
    return 0;
}

static int cookieClose(void *cookie) {
    return close((int)(intptr_t)cookie);
}

static FILE *streamOn(int fd, const char *mode) {
    cookie_io_functions_t io;
    io.read = cookieRead;
    io.write = cookieWrite;
    io.seek = cookieSeek;
    io.close = cookieClose;
    return fopencookie((void *)(intptr_t)fd, mode, io);
}

FILE *confineOpen(confineRoot *root, const char *name, const confineMode *mode) {
    const int flags = openFlags(mode);
    int fd = -1;
    int walked = 0;
    uint64_t device, mount;
    mode_t type;
    int cause = 0;
    FILE *stream;
    if (root == NULL) {
        errno = ENOENT;
        return NULL;
    }
    if (!forceWalk) {
        fd = openBeneath(root, name, flags | (mode->truncates ? O_TRUNC : 0));
    }
    if (forceWalk || (fd < 0 && (errno == ENOSYS || errno == EPERM))) {
        fd = openByWalk(root, name, flags);
        walked = 1;
    }
    if (fd < 0) {
        return NULL;
    }
    /* As the standard pair, a folder opens nothing, with any code; nor does
     * anything else that is not a regular file (ENXIO, as Linux refuses a
     * socket), nor, after a walk, a file mounted over a name in the root. */
    if (placeOf(fd, &device, &mount, &type) != 0) {
        cause = errno;
    } else if (type == S_IFDIR) {
        cause = EISDIR;
    } else if (type != S_IFREG) {
        cause = ENXIO;
    } else if (walked && !onRootMount(root, device, mount)) {
        cause = EXDEV;
    } else if (walked && mode->truncates && ftruncate(fd, 0) != 0) {
        cause = errno;
    }
    if (cause != 0) {
        close(fd);
        errno = cause;
        return NULL;
    }
    stream = streamOn(fd, mode->stream);
    if (stream == NULL) {
        cause = errno;
        close(fd);
        errno = cause;
        return NULL;
    }
    /* Where the standard pair's code 2 starts: at the end. */
    if (mode->appends && !mode->reads && fseeko64(stream, 0, SEEK_END) != 0) {
        cause = errno;
        fclose(stream);
        errno = cause;
        return NULL;
    }
    return stream;
}

int64_t confineTell(FILE *stream) {
    return (int64_t)ftello64(stream);
}

int confineSeek(FILE *stream, int64_t offset, int origin) {
    return fseeko64(stream, (off64_t)offset, origin);
}

/* The folder holding name's last component, walked as an open that creates
 * walks (each folder on the root's mount), and where that component starts:
 * a descriptor to close unless it is the root's, or -1 with errno. */
static int parentOf(const confineRoot *root, const char *name, const char **leaf) {
    char component[NAME_MAX + 1];
    const char *at = name;
    int dir = root->fd;
    for (;;) {
        const char *slash = strchr(at, '/');
        uint64_t device, mount;
        mode_t type;
        int fd = -1, cause = 0;
        if (slash == NULL) {
            *leaf = at;
            return dir;
        }
        cause = takeComponent(at, component, &slash);
        if (cause == 0) {
            fd = openat(dir, component, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) {
                cause = causeAt(dir, component, errno);
            } else if (placeOf(fd, &device, &mount, &type) != 0) {
                cause = errno;
                close(fd);
            } else if (!onRootMount(root, device, mount)) {
                cause = EXDEV;
                close(fd);
            }
        }
        if (dir != root->fd) {
            close(dir);
        }
        if (cause != 0) {
            errno = cause;
            return -1;
        }
        dir = fd;
        at = slash + 1;
    }
}

static void closeParent(const confineRoot *root, int fd) {
    if (fd != root->fd) {
        const int cause = errno;
        close(fd);
        errno = cause;
    }
}

/* What a component beneath dir is, never following it: 0, or -1 with
 * errno (ELOOP: a link; EXDEV: a mount). */
static int entryOf(const confineRoot *root, int dir, const char *component, int *folder, int64_t *size) {
    struct statx info;
    uint64_t device;
    if (statx(dir, component, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (*component == '\0' ? AT_EMPTY_PATH : 0),
              STATX_TYPE | STATX_SIZE | STATX_MNT_ID, &info) != 0) {
        return -1;
    }
    device = (uint64_t)makedev(info.stx_dev_major, info.stx_dev_minor);
    if (S_ISLNK(info.stx_mode)) {
        errno = ELOOP;
        return -1;
    }
    if (!onRootMount(root, device, (info.stx_mask & STATX_MNT_ID) != 0 ? (uint64_t)info.stx_mnt_id : 0)) {
        errno = EXDEV;
        return -1;
    }
    if (!S_ISREG(info.stx_mode) && !S_ISDIR(info.stx_mode)) {
        errno = ENXIO;
        return -1;
    }
    *folder = S_ISDIR(info.stx_mode);
    *size = *folder ? 0 : (int64_t)info.stx_size;
    return 0;
}

/* Where name is asked: a descriptor (closed by closeParent) and the leaf
 * beneath it ("": the descriptor itself). One openat2 of the name itself,
 * as a path: beneath, no link, no mount (a missing name costs that one
 * call); the walk where there is none. -1 with errno. */
static int reach(const confineRoot *root, const char *name, const char **leaf) {
    if (!forceWalk) {
        const int dir = openBeneath(root, name, O_PATH | O_CLOEXEC);
        if (dir >= 0) {
            *leaf = "";
            return dir;
        }
        if (errno != ENOSYS && errno != EPERM) {
            return -1;
        }
    }
    return parentOf(root, name, leaf);
}

/* What a folder's stamp is made of: its times of change (a folder's change
 * when its entries do), its identity; 0 where they are too fresh to trust:
 * a file system keeps times at the coarse clock's tick, so a change in the
 * tick a folder was last changed in may leave them as they were. */
static uint64_t stampOf(const struct statx *info) {
    struct timespec now;
    const int64_t changed = (int64_t)info->stx_ctime.tv_sec * 1000000000 + info->stx_ctime.tv_nsec;
    const int64_t written = (int64_t)info->stx_mtime.tv_sec * 1000000000 + info->stx_mtime.tv_nsec;
    const int64_t last = changed > written ? changed : written;
    uint64_t stamp;
    if (clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0 ||
        (int64_t)now.tv_sec * 1000000000 + now.tv_nsec - last < 50000000) {
        return 0;
    }
    stamp = (uint64_t)changed * 0x9e3779b97f4a7c15ULL ^ (uint64_t)written;
    stamp = (stamp ^ (stamp >> 29)) * 0xbf58476d1ce4e5b9ULL ^ (uint64_t)info->stx_ino ^ (uint64_t)info->stx_nlink << 48;
    return stamp == 0 ? 1 : stamp;
}

int confineStampAt(confineRoot *root, const char *name, uint64_t *stamp) {
    struct statx info;
    const char *leaf = "";
    const unsigned mask = STATX_TYPE | STATX_MTIME | STATX_CTIME | STATX_INO | STATX_NLINK;
    const int dir = *name == '\0' ? root->fd : reach(root, name, &leaf);
    int rc;
    if (dir < 0) {
        return -1;
    }
    rc = statx(dir, leaf, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (*leaf == '\0' ? AT_EMPTY_PATH : 0), mask, &info);
    if (rc == 0 && S_ISLNK(info.stx_mode)) {
        errno = ELOOP;
        rc = -1;
    } else if (rc == 0 && !S_ISDIR(info.stx_mode)) {
        errno = ENOTDIR;
        rc = -1;
    }
    closeParent(root, dir);
    if (rc == 0) {
        *stamp = stampOf(&info);
    }
    return rc;
}

int ZEL_CALL confineFoldsNames(void) {
    return 0;
}

int confineStatAt(confineRoot *root, const char *name, int *folder, int64_t *size) {
    const char *leaf;
    int dir, rc;
    if (*name == '\0') {
        *folder = 1;
        *size = 0;
        return 0;
    }
    dir = reach(root, name, &leaf);
    if (dir < 0) {
        return -1;
    }
    rc = entryOf(root, dir, leaf, folder, size);
    closeParent(root, dir);
    return rc;
}

int confineListAt(confineRoot *root, const char *folder, confineEntryFn fn, void *context) {
    int fd, cause = 0;
    DIR *listing;
    struct dirent *item;
    if (*folder == '\0') {
        fd = openat(root->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } else {
        const char *leaf;
        int isFolder;
        int64_t size;
        const int dir = parentOf(root, folder, &leaf);
        if (dir < 0) {
            return -1;
        }
        fd = -1;
        if (entryOf(root, dir, leaf, &isFolder, &size) == 0) {
            if (!isFolder) {
                errno = ENOTDIR;
            } else {
                fd = openat(dir, leaf, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
            }
        }
        closeParent(root, dir);
    }
    if (fd < 0) {
        return -1;
    }
    listing = fdopendir(fd);
    if (listing == NULL) {
        cause = errno;
        close(fd);
        errno = cause;
        return -1;
    }
    errno = 0;
    while ((item = readdir(listing)) != NULL) {
        int isFolder;
        int64_t size;
        if (strcmp(item->d_name, ".") == 0 || strcmp(item->d_name, "..") == 0) {
            continue;
        }
        if (entryOf(root, dirfd(listing), item->d_name, &isFolder, &size) != 0) {
            if (errno == ENOENT) {
                errno = 0;
                continue; /* gone meanwhile */
            }
            isFolder = -1; /* a link, another mount, another kind of file */
            size = errno;
        }
        if (fn(context, item->d_name, strlen(item->d_name), isFolder, size) != 0) {
            cause = ENOMEM;
            break;
        }
        errno = 0;
    }
    if (cause == 0 && errno != 0) {
        cause = errno;
    }
    closedir(listing);
    if (cause != 0) {
        errno = cause;
        return -1;
    }
    return 0;
}

/* One walk, each component opened or made beneath the last: the cost is
 * the name's depth, not its square. */
int confineMakeFoldersAt(confineRoot *root, const char *name) {
    char component[NAME_MAX + 1];
    const char *at = name;
    int dir = root->fd;
    int cause = 0;
    const int before = errno;
    while (cause == 0) {
        const char *slash;
        uint64_t device, mount;
        mode_t type;
        int fd;
        cause = takeComponent(at, component, &slash);
        if (cause != 0) {
            break;
        }
        fd = openat(dir, component, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT && (mkdirat(dir, component, 0777) == 0 || errno == EEXIST)) {
            fd = openat(dir, component, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (fd < 0) {
            /* A file there is EEXIST, a link ELOOP. */
            cause = causeAt(dir, component, errno == ENOTDIR ? EEXIST : errno);
        } else if (placeOf(fd, &device, &mount, &type) != 0) {
            cause = errno;
        } else if (!onRootMount(root, device, mount)) {
            cause = EXDEV;
        }
        if (dir != root->fd) {
            close(dir);
        }
        dir = fd;
        if (cause != 0 || slash == NULL) {
            break;
        }
        at = slash + 1;
    }
    if (dir >= 0 && dir != root->fd) {
        close(dir);
    }
    errno = cause != 0 ? cause : before;
    return cause != 0 ? -1 : 0;
}

int confineRemoveAt(confineRoot *root, const char *name) {
    const char *leaf;
    int folder, rc = -1;
    int64_t size;
    const int dir = parentOf(root, name, &leaf);
    if (dir < 0) {
        return -1;
    }
    if (entryOf(root, dir, leaf, &folder, &size) == 0) {
        rc = unlinkat(dir, leaf, folder ? AT_REMOVEDIR : 0);
        if (rc != 0 && errno == EEXIST) {
            errno = ENOTEMPTY;
        }
    }
    closeParent(root, dir);
    return rc == 0 ? 0 : -1;
}

/* name in dir opened with flags, synced by sync and closed: 0, or -1 with
 * errno. EINVAL from the sync is a file system that keeps nothing to sync. */
static int syncAt(int dir, const char *name, int flags, int (*sync)(int)) {
    const int fd = openat(dir, name, flags | O_CLOEXEC);
    int rc;
    if (fd < 0) {
        return -1;
    }
    rc = sync(fd);
    if (rc != 0 && errno == EINVAL) {
        rc = 0;
    }
    if (rc != 0) {
        const int cause = errno;
        close(fd);
        errno = cause;
        return -1;
    }
    return close(fd);
}

/* A folder's entries to the disk: fsync needs a descriptor that reads, and
 * the walk's are paths only. The root's is kept once made, so a save at
 * the top of the folder makes the calls of a durable replace by hand and
 * no more. */
static int syncFolder(confineRoot *root, int dir) {
    int reader, none = -1, rc;
    if (dir != root->fd) {
        return syncAt(dir, ".", O_RDONLY | O_DIRECTORY, fsync);
    }
    reader = __atomic_load_n(&root->reader, __ATOMIC_ACQUIRE);
    if (reader < 0) {
        reader = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (reader < 0) {
            return -1;
        }
        if (!__atomic_compare_exchange_n(&root->reader, &none, reader, 0, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
            close(reader); /* another thread's came first */
            reader = none;
        }
    }
    rc = fsync(reader);
    return rc != 0 && errno == EINVAL ? 0 : rc;
}

/* A file's data to the disk before a rename makes it the one under the new
 * name: without it, a crash can leave the name on an empty or old file
 * (XFS, ext4 without its rename heuristics). */
static int syncFile(int dir, const char *leaf) {
    return syncAt(dir, leaf, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, fdatasync);
}

int confineRenameAt(confineRoot *root, const char *from, const char *to) {
    const char *fromLeaf, *toLeaf;
    int folder, rc = -1;
    int64_t size;
    const int before = errno;
    const int fromDir = parentOf(root, from, &fromLeaf);
    int toDir;
    if (fromDir < 0) {
        return -1;
    }
    toDir = parentOf(root, to, &toLeaf);
    if (toDir >= 0) {
        /* Neither end may be a link; a missing target is fine. The file's
         * data first, the rename, then the folders that hold the names:
         * once it returns 0, the new name and its bytes survive a crash. */
        const int sameFolder = fromLeaf - from == toLeaf - to && memcmp(from, to, (size_t)(fromLeaf - from)) == 0;
        int toFolder;
        if (entryOf(root, fromDir, fromLeaf, &folder, &size) == 0 &&
            (entryOf(root, toDir, toLeaf, &toFolder, &size) == 0 || errno == ENOENT) &&
            (folder || syncFile(fromDir, fromLeaf) == 0) && renameat(fromDir, fromLeaf, toDir, toLeaf) == 0) {
            rc = syncFolder(root, toDir) == 0 && (sameFolder || syncFolder(root, fromDir) == 0) ? 0 : -1;
        }
        closeParent(root, toDir);
    }
    closeParent(root, fromDir);
    if (rc == 0) {
        errno = before; /* the target's absence was no failure */
    }
    return rc == 0 ? 0 : -1;
}
