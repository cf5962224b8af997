/* The confined pair's one seam with the system: one file per platform
 * (platform_posix.c, platform_win32.c), the rest never asks which. */
#ifndef ZELIOSTUB_CONFINE_PLATFORM_H
#define ZELIOSTUB_CONFINE_PLATFORM_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

/* What an open-mode code asks of the open (code & 7, as the standard pair). */
typedef struct confineMode {
    const char *stream; /* "rb", "wb", ... */
    int reads, writes, creates, truncates, appends;
} confineMode;

/* A root folder, held open. */
typedef struct confineRoot confineRoot;

/* Opens a root folder: null with the cause left (errno; on Windows the
 * last-error code too), as for every failure below. */
confineRoot *confineRootOpen(const char *rootUtf8);
void confineRootClose(confineRoot *root);

/* Whether the platform takes this component (length bytes, no '/', not
 * empty, not "..", no '\\' or ':'): 0, or the cause of its refusal.
 * Windows refuses device names and a trailing dot or space (EINVAL), and
 * more UTF-16 units than a component may have (ENAMETOOLONG); POSIX more
 * bytes than NAME_MAX (ENAMETOOLONG). */
int confineComponentCause(const char *component, size_t length);

/* Opens name (checked, relative, '/'-separated) beneath the root, following
 * no link, as a stream of mode; null with the cause left. */
FILE *confineOpen(confineRoot *root, const char *name, const confineMode *mode);

/* The rest take checked names too ("" is the root itself where a folder is
 * meant), walk them as an open that creates does (every folder on the way
 * on the root's mount), follow no link (ELOOP) and answer 0, or -1 with
 * the cause left. */

/* Whether name is a folder, and a file's size; anything but a regular file
 * or a folder is ENXIO. */
int confineStatAt(confineRoot *root, const char *name, int *folder, int64_t *size);
/* A number that differs once the folder name ("": the root) has changed its
 * entries, as confineFolderStamp says: 0, or -1 with errno. */
int confineStampAt(confineRoot *root, const char *name, uint64_t *stamp);
/* Every entry directly in folder, in the system's order, each to fn: a
 * regular file or a folder as it is; one an open refuses (a link, another
 * mount, another kind of file) with folder -1 and size the cause (ELOOP,
 * EXDEV, ENXIO); one gone meanwhile not at all. fn's nonzero (out of
 * memory) stops it with ENOMEM. */
typedef int (*confineEntryFn)(void *context, const char *name, size_t length, int folder, int64_t size);
int confineListAt(confineRoot *root, const char *folder, confineEntryFn fn, void *context);
/* Every folder of name that is not there, in one walk (EEXIST where a
 * file is one of them; 0 where all are there). */
int confineMakeFoldersAt(confineRoot *root, const char *name);
/* A file, or an empty folder (ENOTEMPTY). */
int confineRemoveAt(confineRoot *root, const char *name);
/* from to to, replacing a file (or an empty folder, for a folder) at to in
 * one step. */
int confineRenameAt(confineRoot *root, const char *from, const char *to);

/* Leaves a refusal's cause where a host reads it: errno, and on Windows the
 * last-error code that goes with it. */
void confineRefuse(int cause);

/* 64-bit position and seek of a stream (-1 on failure; 0 or nonzero). */
int64_t confineTell(FILE *stream);
int confineSeek(FILE *stream, int64_t offset, int origin);

#endif
