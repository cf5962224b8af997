/* The read-only wrapper: refuses the codes that write, and every write. */
#include <zelIOStub/readonly.h>

#include <errno.h>
#ifdef _WIN32
#include <windows.h> /* SetLastError: what a host on another C runtime reads */
#endif

#include "wrap.h"

/* Whether the code's low three bits ask for writing ("wb" to "ab+"). */
static int codeWrites(int32_t mode) {
    /* Higher bits are ignored: mode 9 masks to 1 and is refused, while mode 8 masks to 0 and
       passes. Codes 6 and 7 pass too and are left to the inner pair. */
    const unsigned code = (unsigned)mode & 7u;
    return code >= 1u && code <= 5u;
}

static zelCreateStubFn innerCreate = cfileStubCreate;
static zelDeleteStubFn innerDelete = cfileStubDelete;

static int32_t ZEL_CALL roRead(void *handle, void *buffer, int32_t length) {
    zelStub *in = zelWrappedOf(handle)->inner;
    return in->read(in->handle, buffer, length);
}

static int32_t ZEL_CALL roWrite(void *handle, const void *data, int32_t length) {
    (void)handle;
    (void)data;
    (void)length;
    /* Zero bytes taken, whatever the length; the inner stub is not called and errno is left alone. */
    return 0;
}

static int32_t ZEL_CALL roTell(void *handle) {
    zelStub *in = zelWrappedOf(handle)->inner;
    return in->tell(in->handle);
}

static int32_t ZEL_CALL roSeek(void *handle, int32_t offset, int32_t origin) {
    zelStub *in = zelWrappedOf(handle)->inner;
    return in->seek(in->handle, offset, origin);
}

static int32_t ZEL_CALL roEof(void *handle) {
    zelStub *in = zelWrappedOf(handle)->inner;
    return in->eof(in->handle);
}

/* Applies to later creates; a stub already wrapped was given its delete function when it was made. */
void ZEL_CALL readonlyStubWrap(zelCreateStubFn create, zelDeleteStubFn del) {
    innerCreate = create;
    innerDelete = del;
}

zelStub *ZEL_CALL readonlyStubCreate(const char *path, int32_t mode) {
    static const zelStub callbacks = {roRead, roWrite, roTell, roSeek, roEof, NULL};
    zelStub *inner;
    /* The check has to come before innerCreate(), because opening in a writing mode could already
       create or truncate the file. */
    if (codeWrites(mode)) {
        errno = EACCES;
#ifdef _WIN32
        SetLastError(ERROR_ACCESS_DENIED);
#endif
        return NULL;
    }
    inner = innerCreate(path, mode);
    /* A failed inner create is passed on as null, with the inner pair's error code untouched here. */
    return inner == NULL ? NULL : zelWrap(inner, innerDelete, &callbacks, 0);
}

void ZEL_CALL readonlyStubDelete(zelStub *stub) {
    zelUnwrap(stub);
}
