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

/* Opens the root folder, replacing the previous one only on success: 0, or
 * -1 with the cause left (errno; on Windows the last-error code too). */
int confineRootOpen(const char *rootUtf8);

/* Whether the platform takes this component (length bytes, no '/', not
 * empty, not "..", no '\\' or ':'): 0, or the cause of its refusal.
 * Windows refuses device names and a trailing dot or space (EINVAL), and
 * more UTF-16 units than a component may have (ENAMETOOLONG). */
int confineComponentCause(const char *component, size_t length);

/* Opens name (checked, relative, '/'-separated) beneath the root, following
 * no link, as a stream of mode; null with the cause left. */
FILE *confineOpen(const char *name, const confineMode *mode);

/* Leaves a refusal's cause where a host reads it: errno, and on Windows the
 * last-error code that goes with it. */
void confineRefuse(int cause);

/* 64-bit position and seek of a stream (-1 on failure; 0 or nonzero). */
int64_t confineTell(FILE *stream);
int confineSeek(FILE *stream, int64_t offset, int origin);

#endif
