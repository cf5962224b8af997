/*
 * A tracing wrapper around any create/delete pair: every create, delete and
 * callback, with its arguments and result, as one line to a function the
 * host gives. Stubs are numbered in the order they were made, from 1 after
 * each traceStubWrap:
 *
 *   create("notes.txt", 1) = #1
 *   #1 write(5) = 5
 *   #1 seek(0, 0) = 0
 *   #1 read(4096) = 5
 *   #1 eof() = 1
 *   #1 tell() = 5
 *   delete(#1)
 *   create("missing.txt", 0) = null
 *
 * A path is printed with its quotes and backslashes escaped, bytes outside
 * printable ASCII as \xNN, and cut at 200 bytes ("..."). The line has no
 * newline and is valid only during the call; errno (and on Windows the
 * last-error code) after a traced call are what the inner pair left.
 *
 *   traceStubWrap(cfileStubCreate, cfileStubDelete, printLine, stderr);
 *   zelRegisterFS(traceStubCreate, traceStubDelete);
 *
 * traceStubWrap is a set-up step. Stubs made on several threads at once
 * each get a number of their own (the order among them is the order the
 * counter saw); the line function is called on whichever thread makes the
 * call and must be safe there. The counter is process-wide: compile this
 * pair into one module only (see memfs.h). Plain C; CMake: zelIOStub::trace.
 */
#ifndef ZELIOSTUB_TRACE_H
#define ZELIOSTUB_TRACE_H

#include <zelIOStub.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*traceLineFn)(const char *line, void *context);

/* The pair to wrap (the standard pair until called), and where lines go
 * (nowhere until called). */
void ZEL_CALL traceStubWrap(zelCreateStubFn create, zelDeleteStubFn del, traceLineFn line, void *context);

zelStub *ZEL_CALL traceStubCreate(const char *path, int32_t mode);
void ZEL_CALL traceStubDelete(zelStub *stub);

#ifdef __cplusplus
}
#endif

#endif
