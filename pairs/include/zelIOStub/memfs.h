/*
 * An in-memory file system for zelIOStub: a create/delete pair whose files
 * are byte buffers kept by name for the life of the process. Every open-mode
 * code, and read, write, seek, tell and eof, behave as the standard pair's
 * (a C stream's): short reads at the end, end-of-file set by a read and
 * cleared by a seek, a gap left by a seek past the end reading as zeros.
 * A failed create sets errno: ENOENT (no such file, code 0, 3, 6 or 7),
 * EINVAL (a null or empty path), ENOMEM. So do failed calls: tell past
 * INT32_MAX (-1, EOVERFLOW), a seek before the start or from an unknown
 * origin (EINVAL), a write the memory cannot take (0, ENOMEM).
 *
 * Memory: a file holds every byte up to its end, so a write after a seek
 * past the end allocates the whole gap, up to 2 GiB for one seek from the
 * start: a host that takes positions from untrusted input bounds them.
 *
 * An append open (code 2) starts at the file's end, code 5 at its start,
 * as with the standard pair.
 *
 * Threads: every function here may be called from several threads at once,
 * in any mix, while stubs read and write the same files: each call on a
 * file's bytes is whole, as each call on a stream is. Two stubs on one file
 * may be used on two threads as two streams on one file can (what
 * interleaved writes leave is unspecified); one stub, like one stream, is
 * for one thread at a time. memfsPut, memfsRemove and memfsClear leave
 * stubs already open on a name with the bytes they had.
 *
 * One module owns the table: compile this pair into exactly one module (the
 * executable, or one DLL or shared library) and let the others open through
 * the front door, zelCreateStub, whose registered pair lives in the
 * library. A second module that compiles it too gets a table of its own.
 *
 * Compiled into the host from its sources (C++14; CMake: zelIOStub::memfs);
 * a C host links with its C++ compiler, or adds the C++ library.
 */
#ifndef ZELIOSTUB_MEMFS_H
#define ZELIOSTUB_MEMFS_H

#include <zelIOStub.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The longest name, in bytes, any call takes: a longer one is refused with
 * ENAMETOOLONG by every call alike, so what one makes the others reach,
 * and a name of any depth within it costs milliseconds, not seconds. */
#define MEMFS_NAME_MAX 4095

zelStub *ZEL_CALL memfsStubCreate(const char *path, int32_t mode);
void ZEL_CALL memfsStubDelete(zelStub *stub);

/* Puts size bytes under name as a new file, replacing any there: 0, or -1
 * with errno EINVAL (a null or empty name, a negative size) or ENOMEM. */
int ZEL_CALL memfsPut(const char *name, const void *bytes, int32_t size);

/* The size of the file under name, copying up to capacity bytes of it into
 * buffer (which may be null when capacity is 0); -1 with errno ENOENT when
 * there is none, EOVERFLOW when its size does not fit in 31 bits. */
int32_t ZEL_CALL memfsGet(const char *name, void *buffer, int32_t capacity);

/* Removes one file, or an empty folder made by memfsMakeFolder: 0, or -1
 * with errno ENOENT when there is neither, ENOTEMPTY for a folder with
 * names beneath. */
int ZEL_CALL memfsRemove(const char *name);

/* Folders. Names are split at '/'. A folder is there when a file's name
 * lies beneath it or memfsMakeFolder made it; "" is the top, always there.
 * A name that is a file and has names beneath it too is a file. */

/* One name in a listing: its last component, whether it is a folder, and
 * a file's size (0 for a folder). Return nonzero to stop the listing. */
typedef int(ZEL_CALL *memfsListFn)(void *context, const char *name, int32_t isFolder, int64_t size);
/* Calls fn once for each name directly in folder (a trailing '/' is
 * ignored), in the order of the names' bytes, from a copy taken at once:
 * fn may call this pair. 0, also when fn stopped it; or -1 with errno
 * ENOENT (no such folder), ENOTDIR (a file), EINVAL (null), ENOMEM. */
int ZEL_CALL memfsList(const char *folder, memfsListFn fn, void *context);
/* What name is: 0 with *isFolder and *size set (either may be null), or -1
 * with errno ENOENT when it is neither a file nor a folder, EINVAL. */
int ZEL_CALL memfsStat(const char *name, int32_t *isFolder, int64_t *size);
/* Makes a folder, and any above it that are not there: 0 (also when it is
 * there), or -1 with errno EEXIST (it, or one above, is a file), EINVAL,
 * ENOMEM. */
int ZEL_CALL memfsMakeFolder(const char *name);
/* Renames a file or a folder (with all beneath it) in one step: no call
 * sees both names or neither. A file replaces a file at to; a folder
 * replaces only an empty folder. Stubs open on either keep the bytes they
 * had. 0, or -1 with errno ENOENT (no from), EISDIR (a file onto a
 * folder), ENOTDIR (a folder onto a file), ENOTEMPTY, EINVAL (null, empty,
 * or a folder into itself), ENOMEM. */
int ZEL_CALL memfsRename(const char *from, const char *to);
/* Cuts a file to size bytes or lengthens it with zeros, as ftruncate does;
 * stubs open on it see the new size. 0, or -1 with errno ENOENT, EISDIR,
 * EINVAL (a negative size), EFBIG (beyond INT32_MAX), ENOMEM. */
int ZEL_CALL memfsTruncate(const char *name, int64_t size);

/* Removes every name. */
void ZEL_CALL memfsClear(void);

/* A number that moves (grows) with every call that may make, remove or
 * rename a name, never otherwise: for a host that keeps what a listing
 * gave while it stays. */
uint64_t ZEL_CALL memfsGeneration(void);

#ifdef __cplusplus
}
#endif

#endif
