/*
 * zelcopy: copies one file to another through zelIOStub stubs.
 *
 *   zelcopy SOURCE DEST               through the front door (standard pair)
 *   zelcopy --via-memory SOURCE DEST  staged in the in-memory file system,
 *                                     registered with zelRegisterFS
 */
#include <stdio.h>
#include <string.h>

#include <zelIOStub.h>

#include "memfs/memfs.h"

/* Copies until the source reports end of file; returns bytes copied or -1. */
static long copyStub(zelStub *from, zelStub *to) {
    char chunk[4096];
    long total = 0;
    for (;;) {
        int32_t got = from->read(from->handle, chunk, (int32_t)sizeof chunk);
        if (got > 0 && to->write(to->handle, chunk, got) != got) {
            return -1;
        }
        total += got;
        if (got < (int32_t)sizeof chunk) {
            return from->eof(from->handle) ? total : -1;
        }
    }
}

static int copyDirect(const char *source, const char *dest) {
    zelStub *from = zelCreateStub(source, 0);
    zelStub *to = from ? zelCreateStub(dest, 1) : NULL;
    long copied = to ? copyStub(from, to) : -1;
    zelDeleteStub(to);
    zelDeleteStub(from);
    if (copied < 0) {
        return -1;
    }
    printf("copied %ld bytes\n", copied);
    return 0;
}

static int copyViaMemory(const char *source, const char *dest) {
    long in = -1;
    long out = -1;
    /* Disk files go through the standard pair by name, whatever is registered. */
    zelStub *from = cfileStubCreate(source, 0);
    zelStub *to = from ? cfileStubCreate(dest, 1) : NULL;
    if (to) {
        zelStub *staging;
        zelRegisterFS(memfsStubCreate, memfsStubDelete);
        staging = zelCreateStub("staging", 1);
        in = staging ? copyStub(from, staging) : -1;
        zelDeleteStub(staging);
        staging = zelCreateStub("staging", 0);
        out = staging ? copyStub(staging, to) : -1;
        zelDeleteStub(staging);
        /* Put the standard pair back. */
        zelRegisterFS(cfileStubCreate, cfileStubDelete);
    }
    cfileStubDelete(to);
    cfileStubDelete(from);
    if (in < 0 || out != in) {
        return -1;
    }
    printf("copied %ld bytes via memory\n", out);
    return 0;
}

int main(int argc, char **argv) {
    int viaMemory = argc == 4 && strcmp(argv[1], "--via-memory") == 0;
    if (argc != 3 && !viaMemory) {
        fprintf(stderr, "usage: zelcopy [--via-memory] SOURCE DEST\n");
        return 2;
    }
    if ((viaMemory ? copyViaMemory(argv[2], argv[3]) : copyDirect(argv[1], argv[2])) != 0) {
        fprintf(stderr, "zelcopy: copy failed\n");
        return 1;
    }
    return 0;
}
