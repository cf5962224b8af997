/* Linux: names are resolved and opened in one step by openat2 beneath a
 * descriptor of the root, following no link and crossing no mount; where the
 * kernel lacks openat2 or a sandbox refuses it, by a walk from that
 * descriptor, one component at a time, each opened without following a link
 * and checked to lie on the root's mount. Either way the file opens without
 * blocking (a FIFO would wait for a writer), is served only if it is a
 * regular file, and is truncated only once that is known. */
#define _GNU_SOURCE /* fseeko64, ftello64 whatever the host's off_t; O_PATH */
#include "platform.h"

#include <zelIOStub/confine.h>

#include <errno.h>
#include <stdint.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <unistd.h>

static int rootFd = -1;
static uint64_t rootDevice;
static uint64_t rootMount; /* 0: the kernel does not tell mount ids */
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
static int onRootMount(uint64_t device, uint64_t mount) {
    return device == rootDevice && (rootMount == 0 || mount == rootMount);
}

int confineRootOpen(const char *rootUtf8) {
    uint64_t device, mount;
    mode_t type;
    const int fd = open(rootUtf8, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    if (placeOf(fd, &device, &mount, &type) != 0) {
        const int cause = errno;
        close(fd);
        errno = cause;
        return -1;
    }
    if (rootFd >= 0) {
        close(rootFd);
    }
    rootFd = fd;
    rootDevice = device;
    rootMount = mount;
    return 0;
}

int confineComponentCause(const char *component, size_t length) {
    (void)component;
    (void)length;
    return 0; /* the system answers for a long one: ENAMETOOLONG */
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

static int openBeneath(const char *name, int flags) {
    struct open_how how;
    memset(&how, 0, sizeof how);
    how.flags = (unsigned long long)flags;
    how.mode = (flags & O_CREAT) != 0 ? 0666 : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
    return (int)syscall(SYS_openat2, rootFd, name, &how, sizeof how);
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

/* Each folder is checked to lie on the root's mount before a file is made
 * in it; an open that makes nothing is checked once, by the file's own
 * mount, which is the mount of the last folder crossed into. */
static int openByWalk(const char *name, int flags) {
    char component[256];
    const char *at = name;
    int dir = rootFd;
    int fd = -1;
    int cause = 0;
    for (;;) {
        const char *slash = strchr(at, '/');
        const size_t length = slash != NULL ? (size_t)(slash - at) : strlen(at);
        uint64_t device, mount;
        mode_t type;
        if (length >= sizeof component) {
            cause = ENAMETOOLONG;
            break;
        }
        memcpy(component, at, length);
        component[length] = '\0';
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
            } else if (!onRootMount(device, mount)) {
                cause = EXDEV;
            }
            if (cause != 0) {
                close(fd);
                fd = -1;
                break;
            }
        }
        if (dir != rootFd) {
            close(dir);
        }
        dir = fd;
        fd = -1;
        at = slash + 1;
    }
    if (dir != rootFd) {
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

FILE *confineOpen(const char *name, const confineMode *mode) {
    const int flags = openFlags(mode);
    int fd = -1;
    int walked = 0;
    uint64_t device, mount;
    mode_t type;
    int cause = 0;
    FILE *stream;
    if (rootFd < 0) {
        errno = ENOENT;
        return NULL;
    }
    if (!forceWalk) {
        fd = openBeneath(name, flags | (mode->truncates ? O_TRUNC : 0));
    }
    if (forceWalk || (fd < 0 && (errno == ENOSYS || errno == EPERM))) {
        fd = openByWalk(name, flags);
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
    } else if (walked && !onRootMount(device, mount)) {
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
