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
 * Windows ERROR_INVALID_NAME): an empty name or component, an absolute name,
 * a ".." component, a backslash or a ':' (drives, alternate data streams);
 * on Windows also the reserved device names (CON, PRN, AUX, NUL, COM1-COM9,
 * LPT1-LPT9, with or without an extension, in any case) and components
 * ending in a dot or a space, which Windows would strip; a "." component
 * too. A name that is not UTF-8 is refused as the standard pair refuses it
 * (EILSEQ; ERROR_NO_UNICODE_TRANSLATION).
 *
 * No link is followed, inside the root or out: a symbolic link (or on
 * Windows any reparse point: symbolic link, junction, mount point) anywhere
 * in the name opens nothing, with errno ELOOP (Windows: ERROR_CANT_ACCESS_FILE
 * as the last-error code), and no writing code creates or truncates anything
 * through one. A folder mounted from another file system inside the root is
 * not entered (EXDEV). The resolution and the open are one step: on Linux
 * openat2 with RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS; where the kernel
 * lacks it (ENOSYS) or a sandbox refuses it (EPERM), a walk from a
 * descriptor of the root, one component at a time, never following a link.
 * Hard links cannot be told apart from the files they name: a hard link
 * inside the root to a file outside it opens that file.
 *
 * Otherwise every code, callback and failure behaves as the standard pair's
 * (cfileStubCreate): the stream comes from the descriptor or handle the
 * confined open made, closed on exec / not inheritable, and a failed create
 * leaves errno (and on Windows the last-error code) as the system left it.
 *
 * Creates may run on several threads at once; confineSetRoot is a set-up
 * step (not while creates run on other threads);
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

zelStub *ZEL_CALL confineStubCreate(const char *name, int32_t mode);
void ZEL_CALL confineStubDelete(zelStub *stub);

/* For tests and measurements: nonzero makes Linux use the component walk even
 * where openat2 is there. No effect elsewhere. */
void ZEL_CALL confineForceWalk(int walk);

#ifdef __cplusplus
}
#endif

#endif
