/* The tracing wrapper: one line per call, then the inner pair's answer. */
#include <zelIOStub/trace.h>

#include <errno.h>
#include <stdio.h>
#include <string.h>
#ifdef _WIN32
#include <windows.h> /* the last-error code, kept like errno */
#endif

#include "wrap.h"

/* Passes each stub call to an inner pair and then hands the host a text line describing it and its
   result. The callbacks call the inner stub first, format the call, and go through emitCall() to
   emit(), which delivers the line. Each successful create takes a number from a shared counter and
   stores it in the wrapped stub, which ties later lines to their create line. The inner pair, line
   function and context are file-wide and set together by traceStubWrap(). */
static zelCreateStubFn innerCreate = cfileStubCreate;
static zelDeleteStubFn innerDelete = cfileStubDelete;
static traceLineFn lineFn = NULL;
static void *lineContext = NULL;
/* Stubs numbered so far; many threads may create at once. */
#ifdef _WIN32
static volatile LONG made = 0;
/* The increment returns the new value, so the first stub is #1 and simultaneous creates get
   different numbers. */
static long nextNumber(void) {
    return (long)InterlockedIncrement(&made);
}
static void restartNumbers(void) {
    InterlockedExchange(&made, 0);
}
#else
static long made = 0;
static long nextNumber(void) {
    /* Relaxed order is enough: only the uniqueness of the number matters, and no other data is
       published through it. */
    return __atomic_add_fetch(&made, 1, __ATOMIC_RELAXED);
}
static void restartNumbers(void) {
    __atomic_store_n(&made, 0, __ATOMIC_RELAXED);
}
#endif

/* The host's function may print, which can change errno (and on Windows
 * the last-error code): the traced call's cause must reach its caller. */
static void emit(const char *line) {
    const int cause = errno;
#ifdef _WIN32
    const DWORD systemCause = GetLastError();
#endif
    /* Without a line function the text is dropped, and calls are still forwarded. */
    if (lineFn != NULL) {
        lineFn(line, lineContext);
    }
    errno = cause;
#ifdef _WIN32
    SetLastError(systemCause);
#endif
}

static void emitCall(void *handle, const char *call, int32_t result) {
    /* Fits the longest case: 47 characters of call text, a 20-character id, an 11-character result
       and the punctuation come to 83. */
    char line[96];
    snprintf(line, sizeof line, "#%ld %s = %ld", zelWrappedOf(handle)->id, call, (long)result);
    emit(line);
}

static int32_t ZEL_CALL traceRead(void *handle, void *buffer, int32_t length) {
    zelStub *in = zelWrappedOf(handle)->inner;
    /* The inner call comes first because the line reports its result. */
    const int32_t got = in->read(in->handle, buffer, length);
    char call[32];
    snprintf(call, sizeof call, "read(%ld)", (long)length);
    emitCall(handle, call, got);
    return got;
}

static int32_t ZEL_CALL traceWrite(void *handle, const void *data, int32_t length) {
    zelStub *in = zelWrappedOf(handle)->inner;
    const int32_t put = in->write(in->handle, data, length);
    char call[32];
    snprintf(call, sizeof call, "write(%ld)", (long)length);
    emitCall(handle, call, put);
    return put;
}

static int32_t ZEL_CALL traceTell(void *handle) {
    zelStub *in = zelWrappedOf(handle)->inner;
    const int32_t at = in->tell(in->handle);
    emitCall(handle, "tell()", at);
    return at;
}

static int32_t ZEL_CALL traceSeek(void *handle, int32_t offset, int32_t origin) {
    zelStub *in = zelWrappedOf(handle)->inner;
    const int32_t result = in->seek(in->handle, offset, origin);
    char call[48];
    snprintf(call, sizeof call, "seek(%ld, %ld)", (long)offset, (long)origin);
    emitCall(handle, call, result);
    return result;
}

static int32_t ZEL_CALL traceEof(void *handle) {
    zelStub *in = zelWrappedOf(handle)->inner;
    const int32_t eof = in->eof(in->handle);
    emitCall(handle, "eof()", eof);
    return eof;
}

/* The path as a quoted C string, cut at 200 bytes; out holds 1024. */
static void quote(char *out, const char *path) {
    /* Worst case is 200 bytes at four characters each, plus two quotes, three dots and the
       terminator: 806, within the 1024. */
    size_t n = 0;
    size_t i;
    if (path == NULL) {
        /* Five bytes, so the terminator is copied too. */
        memcpy(out, "null", 5); /* not strcpy: cl /W4 would flag it */
        return;
    }
    out[n++] = '"';
    for (i = 0; i < 200 && path[i] != '\0'; ++i) {
        const unsigned char c = (unsigned char)path[i];
        if (c == '"' || c == '\\') {
            out[n++] = '\\';
            out[n++] = (char)c;
        } else if (c >= 0x20 && c < 0x7F) {
            out[n++] = (char)c;
        } else {
            /* Size 5 leaves room for four characters and a terminator, which the next character
               overwrites. A newline byte becomes \x0A, and n grows by 4. */
            n += (size_t)snprintf(out + n, 5, "\\x%02X", c);
        }
    }
    /* True only when the 200-byte limit ended the loop; a path of exactly 200 bytes gets no dots. */
    if (path[i] != '\0') {
        memcpy(out + n, "...", 3);
        n += 3;
    }
    out[n++] = '"';
    out[n] = '\0';
}

void ZEL_CALL traceStubWrap(zelCreateStubFn create, zelDeleteStubFn del, traceLineFn line, void *context) {
    innerCreate = create;
    innerDelete = del;
    lineFn = line;
    lineContext = context;
    /* Stubs still open keep their old numbers, so new ones may repeat them. */
    restartNumbers();
}

zelStub *ZEL_CALL traceStubCreate(const char *path, int32_t mode) {
    static const zelStub callbacks = {traceRead, traceWrite, traceTell, traceSeek, traceEof, NULL};
    char quoted[1024];
    char line[1100];
    zelStub *inner = innerCreate(path, mode);
    zelStub *outer = inner == NULL ? NULL : zelWrap(inner, innerDelete, &callbacks, 0);
    quote(quoted, path);
    if (outer == NULL) {
        snprintf(line, sizeof line, "create(%s, %ld) = null", quoted, (long)mode);
    } else {
        /* Taken only after success, so failed creates leave no gaps in the numbering. */
        const long number = nextNumber();
        zelWrappedOf(outer->handle)->id = number;
        snprintf(line, sizeof line, "create(%s, %ld) = #%ld", quoted, (long)mode, number);
    }
    emit(line);
    return outer;
}

void ZEL_CALL traceStubDelete(zelStub *stub) {
    char line[48];
    if (stub == NULL) {
        emit("delete(null)");
        return;
    }
    /* The id is read from the wrapped stub, so the line must be built before zelUnwrap(); it is
       emitted afterwards, once the delete is done. */
    snprintf(line, sizeof line, "delete(#%ld)", zelWrappedOf(stub->handle)->id);
    zelUnwrap(stub);
    emit(line);
}
