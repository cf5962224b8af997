/*
 * zelcopy's copy routines, apart from its command line so the tests can run
 * them under injected faults. Each names the file and the cause on stderr
 * when it fails.
 */
#include "copy.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <zelIOStub/memfs.h>

enum { COPY_OK, COPY_READ_FAILED, COPY_WRITE_FAILED };

/* Copies until the source reports end of file. The closing seek writes out
 * what the destination still buffers: deleting a stub cannot report a
 * failure, so this is where a full disk shows. */
static int copyStub(zelStub *from, zelStub *to, long *total) {
    char chunk[4096];
    *total = 0;
    for (;;) {
        int32_t got = from->read(from->handle, chunk, (int32_t)sizeof chunk);
        if (got > 0 && to->write(to->handle, chunk, got) != got) {
            return COPY_WRITE_FAILED;
        }
        *total += got;
        if (got < (int32_t)sizeof chunk) {
            if (!from->eof(from->handle)) {
                return COPY_READ_FAILED;
            }
            return to->seek(to->handle, 0, SEEK_CUR) == 0 ? COPY_OK : COPY_WRITE_FAILED;
        }
    }
}

static int fail(const char *what, const char *name, int cause) {
    fprintf(stderr, "zelcopy: %s %s: %s\n", what, name, cause != 0 ? strerror(cause) : "failed");
    return -1;
}

/* The standard pair leaves the cause of a failed open or transfer in errno. */
int zelcopyDirect(const char *source, const char *dest) {
    long copied = 0;
    int result;
    int cause;
    zelStub *from = zelCreateStub(source, 0);
    zelStub *to;
    if (from == NULL) {
        return fail("cannot open", source, errno);
    }
    to = zelCreateStub(dest, 1);
    if (to == NULL) {
        cause = errno;
        zelDeleteStub(from);
        return fail("cannot create", dest, cause);
    }
    errno = 0;
    result = copyStub(from, to, &copied);
    cause = errno;
    zelDeleteStub(to);
    zelDeleteStub(from);
    if (result == COPY_READ_FAILED) {
        return fail("cannot read", source, cause);
    }
    if (result == COPY_WRITE_FAILED) {
        return fail("cannot write", dest, cause);
    }
    printf("copied %ld bytes\n", copied);
    return 0;
}

int zelcopyViaMemory(const char *source, const char *dest) {
    long in = 0;
    long out = 0;
    int result;
    int cause;
    const char *what = NULL;
    const char *name = source;
    zelStub *staging;
    /* Disk files go through the standard pair by name, whatever is registered. */
    zelStub *from = cfileStubCreate(source, 0);
    zelStub *to;
    if (from == NULL) {
        return fail("cannot open", source, errno);
    }
    to = cfileStubCreate(dest, 1);
    if (to == NULL) {
        cause = errno;
        cfileStubDelete(from);
        return fail("cannot create", dest, cause);
    }
    zelRegisterFS(memfsStubCreate, memfsStubDelete);

    /* Into memory: a failed read is the source's, a failed write the stage's. */
    staging = zelCreateStub("staging", 1);
    errno = 0;
    result = staging != NULL ? copyStub(from, staging, &in) : COPY_WRITE_FAILED;
    cause = errno;
    zelDeleteStub(staging);
    if (result == COPY_READ_FAILED) {
        what = "cannot read";
    } else if (result != COPY_OK) {
        what = "cannot stage in memory";
        cause = 0;
    } else {
        /* Out of memory: a failed read is the stage's, a failed write the destination's. */
        staging = zelCreateStub("staging", 0);
        errno = 0;
        result = staging != NULL ? copyStub(staging, to, &out) : COPY_READ_FAILED;
        cause = errno;
        zelDeleteStub(staging);
        if (result == COPY_WRITE_FAILED) {
            what = "cannot write";
            name = dest;
        } else if (result != COPY_OK || out != in) {
            what = "cannot stage in memory";
            cause = 0;
        }
    }

    /* Put the standard pair back. */
    zelRegisterFS(cfileStubCreate, cfileStubDelete);
    cfileStubDelete(to);
    cfileStubDelete(from);
    if (what != NULL) {
        return fail(what, name, cause);
    }
    printf("copied %ld bytes via memory\n", out);
    return 0;
}

