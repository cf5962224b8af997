/*
 * A confined pair for zelIOStub: it serves names beneath one root folder and
 * refuses every way out, so a host can pass on names from content it does
 * not trust (mods, save files, scripts, level files naming other files).
 *
 *   confineSetRoot("/home/me/game/data");
 *   zelRegisterFS(confineStubCreate, confineStubDelete);
 *   s = zelCreateStub("levels/1.dat", 0);     beneath the root, or NULL
 *
 * Names are relative to the root, with '/' as the separator on every
 * platform. Refused, opening and touching nothing, with errno EINVAL (and on
 * Windows ERROR_INVALID_NAME): an empty name or component (so a trailing
 * '/', which ends in one), an absolute name, a "." or ".." component, a
 * backslash or a ':' (drives, alternate data streams); on Windows also the
 * reserved device names (CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9, with or
 * without an extension, in any case) and components ending in a dot or a
 * space, which Windows would strip. CONIN$ and CONOUT$ are plain names:
 * relative to a folder's handle they name files, not the console (Wine
 * refuses to open them so; it never hands out the console either). A
 * component longer than the system takes (255 bytes on Linux, 255 UTF-16
 * units on Windows), and a name longer than CONFINE_NAME_MAX bytes, are
 * refused with ENAMETOOLONG (ERROR_FILENAME_EXCED_RANGE) before anything is
 * opened: so every call takes the same names, and what one makes the others
 * reach. A name that is not UTF-8 is refused as the standard pair refuses it
 * (EILSEQ; ERROR_NO_UNICODE_TRANSLATION). Every call walks a name once:
 * its cost grows with the name's length, not its square.
 *
 * No link is followed, inside the root or out: a symbolic link (or on Windows
 * any reparse point: symbolic link, junction, mount point) anywhere in the
 * name opens nothing, with errno ELOOP (Windows: ERROR_CANT_ACCESS_FILE as
 * the last-error code), and no writing code creates or truncates anything
 * through one. A mount inside the root, of another file system or a bind
 * mount of a folder or a file, is not crossed (EXDEV). The resolution and the
 * open are one step: on Linux openat2 with RESOLVE_BENEATH,
 * RESOLVE_NO_SYMLINKS and RESOLVE_NO_XDEV; where the kernel lacks it (ENOSYS)
 * or a sandbox refuses it (EPERM), a walk from a descriptor of the root, one
 * component at a time, never following a link, the file checked to lie on the
 * root's mount, and before a file is made each folder too (statx's mount id;
 * on kernels before 5.8, which lack it, only the device, so a bind mount of
 * the same file system goes unseen there). On Windows each component opens
 * relative to the handle of the folder before it and must lie where its name
 * says beneath the root: so a Unix link, which Wine shows as what it leads to
 * rather than as a reparse point, is refused there too (ELOOP), except that a
 * dangling one looks absent to a code that does not create (ENOENT); a
 * component given in its short 8.3 form lies elsewhere by name, and is
 * refused the same way. Junctions and mount points are refused as reparse
 * points; only real Windows has them, and the tests under Wine cannot show
 * it. Hard links cannot be told apart from the files they name: a hard link
 * inside the root to a file outside it opens that file.
 *
 * Only regular files are served: a FIFO, a socket, a device (on Windows
 * anything but a disk file) is refused with ENXIO (ERROR_BAD_FILE_TYPE),
 * and no open blocks on one. A file is created only where nothing is, and
 * truncated (codes 1 and 4) only where it is a regular file beneath the
 * root, on its mount.
 *
 * The root is held open (a descriptor, a handle) from confineSetRoot on:
 * renaming or replacing the root folder afterwards leaves the pair serving
 * the folder it opened (but under Wine, which keeps a renamed folder's old
 * path for its handle, every open then fails with ELOOP until the root is
 * set again), and the root's own path may contain links, which are
 * followed once, when it is set.
 *
 * Otherwise every code, callback and failure behaves as the standard pair's
 * (cfileStubCreate): the stream comes from the descriptor or handle the
 * confined open made, closed on exec / not inheritable, and a failed create
 * leaves errno (and on Windows the last-error code) as the system left it.
 *
 * Creates may run on several threads at once; confineSetRoot and
 * confineForceWalk are set-up steps (not while creates run on other
 * threads);
 * the root is process-wide: compile this pair into one module (see
 * memfs.h). Plain C99; CMake: zelIOStub::confine.
 */
#ifndef ZELIOSTUB_CONFINE_H
#define ZELIOSTUB_CONFINE_H

#include <zelIOStub.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Serves every later create from beneath rootUtf8 (a folder, UTF-8): 0, or
 * -1 with errno (ENOENT, ENOTDIR, EACCES, EINVAL for a null or empty name)
 * and the previous root kept. Until it succeeds every create fails (ENOENT). */
int ZEL_CALL confineSetRoot(const char *rootUtf8);

/* The longest name, in bytes, any call takes (and PATH_MAX - 1 on Linux). */
#define CONFINE_NAME_MAX 4095

/* Whether the rules above take name, without opening anything: 0, or the
 * cause a call would refuse it with (EINVAL, ENAMETOOLONG, EILSEQ). The
 * search path applies it to every name before any layer sees it. */
int ZEL_CALL confineNameCause(const char *name);

zelStub *ZEL_CALL confineStubCreate(const char *name, int32_t mode);
void ZEL_CALL confineStubDelete(zelStub *stub);

/* For tests and measurements: nonzero makes Linux use the component walk even
 * where openat2 is there. No effect elsewhere. */
void ZEL_CALL confineForceWalk(int walk);

/* Folders of their own: each a root held open as confineSetRoot holds the
 * process-wide one, with every rule above, and as many as the host wants
 * (the search path's folder layers are these). Every call may run on
 * several threads at once; confineFolderClose only after the last (stubs
 * already open keep working). Names as above; "" is the folder itself
 * where a folder is meant (list, status).
 *
 * confineFolderOpen: NULL with errno as confineSetRoot's. Stubs of
 * confineFolderStubCreate go to confineStubDelete. */
typedef struct confineFolder confineFolder;
confineFolder *ZEL_CALL confineFolderOpen(const char *rootUtf8);
void ZEL_CALL confineFolderClose(confineFolder *folder);
zelStub *ZEL_CALL confineFolderStubCreate(confineFolder *folder, const char *name, int32_t mode);

/* One name of a listing; return nonzero to stop it. */
typedef int(ZEL_CALL *confineListFn)(void *context, const char *name, int32_t isFolder, int64_t size);
/* The regular files and folders directly in the folder name, in the order
 * of their names' bytes (as UTF-8); links, anything else, and folders that
 * are mounts are left out. 0 (also when fn stopped it), or -1 with errno
 * (ENOENT, ENOTDIR, ELOOP, EXDEV, EINVAL, ENOMEM, or the system's). */
int ZEL_CALL confineFolderList(confineFolder *folder, const char *name, confineListFn fn, void *context);
/* As confineFolderList, and each name it leaves out too, with isFolder -1
 * and size the errno an open of it gives (ELOOP, EXDEV, ENXIO): what a
 * layer above which other layers lie needs, so that their names under a
 * name this folder refuses are not listed. */
int ZEL_CALL confineFolderListAll(confineFolder *folder, const char *name, confineListFn fn, void *context);
/* What name is: 0 with *isFolder and *size (either may be null), or -1
 * with errno: ENOENT, ELOOP (a link), EXDEV (a mount), ENXIO (neither a
 * regular file nor a folder), EINVAL. */
int ZEL_CALL confineFolderStat(confineFolder *folder, const char *name, int32_t *isFolder, int64_t *size);
/* A number that differs once the folder name ("" the folder itself) has
 * gained, lost or renamed an entry: for a host that keeps what a listing
 * gave while the stamp stays. 0 in *stamp where the folder changed so
 * lately that a change now might not move the stamp (file systems keep
 * times at a clock's tick): keep nothing then. 0, or -1 with errno as
 * confineFolderStat's, ENOTDIR for a file. */
int ZEL_CALL confineFolderStamp(confineFolder *folder, const char *name, uint64_t *stamp);

/* 1 where the system matches a folder's names without regard to case, as
 * Windows does (its file systems' own folding, not Unicode's table), 0 where
 * it matches them byte for byte. */
int ZEL_CALL confineFoldsNames(void);
/* Makes the folder name and those above it that are not there: 0 (also
 * when it is there), or -1 with errno (EEXIST: it or one above is a file). */
int ZEL_CALL confineFolderMakeFolder(confineFolder *folder, const char *name);
/* Removes a file or an empty folder (never what a link leads to: ELOOP):
 * 0, or -1 with errno (ENOENT, ENOTEMPTY, ...). */
int ZEL_CALL confineFolderRemove(confineFolder *folder, const char *name);
/* Renames from to to in one step (rename, renameat; on Windows a rename of
 * the handle with MOVEFILE_REPLACE_EXISTING's meaning), replacing a file
 * at to: a save written under a temporary name and renamed over the old
 * one is the old or the new, whatever happens between. Neither may be a
 * link (ELOOP). Durable when it returns 0: a file's data is synced before
 * the rename (fdatasync; on Windows FlushFileBuffers) and the folders that
 * hold the names after it (fsync; on Windows the rename goes through a
 * write-through handle), so after a crash or a power loss the name holds
 * the new bytes. A sync that fails before the rename leaves both files as
 * they were; one after it reports the rename done but not known durable;
 * either way -1 with errno EIO (or the sync's own cause). A file system
 * that has nothing to sync (EINVAL) is no failure. On Windows a file this
 * process may not open for writing (read-only, or held open without
 * sharing writes) is renamed without the flush of its data. 0, or -1 with
 * errno (ENOENT, EISDIR, ENOTEMPTY, EXDEV, EIO, ...). */
int ZEL_CALL confineFolderRename(confineFolder *folder, const char *from, const char *to);

#ifdef __cplusplus
}
#endif

#endif
