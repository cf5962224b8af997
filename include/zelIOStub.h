/*
 * zelIOStub: a replaceable file-access layer behind a plain C boundary.
 *
 * A host opens a file with zelCreateStub(path, mode) and gets a zelStub: five
 * I/O callbacks and an opaque handle. Every callback takes the record's
 * handle (never the record) as its first argument. The stub goes back to the
 * delete function of the pair that created it, exactly once.
 *
 * This header is plain C (C99 or later) and C++ (C++11 or later).
 */
#ifndef ZELIOSTUB_H
#define ZELIOSTUB_H

#include <stddef.h>
#include <stdint.h>

/* ZEL_CALL fixes the calling convention of every exported function and every
 * callback type, so a host built with another default still calls correctly. */
#if defined(_WIN32) && !defined(_WIN64)
#define ZEL_CALL __cdecl
#else
#define ZEL_CALL
#endif

/* ZEL_API marks the exported functions. The library's own build defines
 * ZELIOSTUB_BUILDING; hosts leave it undefined and import. The DLL exports
 * exactly what zelIOStub.def lists, so its own build marks nothing. */
#if defined(_WIN32) || defined(__CYGWIN__)
#if defined(ZELIOSTUB_BUILDING)
#define ZEL_API
#else
#define ZEL_API __declspec(dllimport)
#endif
#elif defined(__GNUC__) || defined(__clang__)
#define ZEL_API __attribute__((visibility("default")))
#else
#define ZEL_API
#endif

/* The version of everything a host compiles against: this header and the
 * pairs' headers and sources (CHANGELOG.md names each break). The shared
 * library's own ABI is its SONAME's number, libzelIOStub.so.1, which moves
 * only when its exports or the record do. */
#define ZELIOSTUB_VERSION_MAJOR 2
#define ZELIOSTUB_VERSION_MINOR 0
#define ZELIOSTUB_VERSION_PATCH 0

#ifdef __cplusplus
extern "C" {
#endif

/* Reads up to length bytes into buffer; returns the count read (short at end
 * of file or on error). A negative length reads nothing and returns 0. */
typedef int32_t(ZEL_CALL *zelReadFn)(void *handle, void *buffer, int32_t length);

/* Writes length bytes from data; returns the count written (short on error).
 * A negative length writes nothing and returns 0. */
typedef int32_t(ZEL_CALL *zelWriteFn)(void *handle, const void *data, int32_t length);

/* Current position in bytes from the start of the file; -1 on failure or when
 * the position does not fit in 32 signed bits. */
typedef int32_t(ZEL_CALL *zelTellFn)(void *handle);

/* Moves the position by offset from origin (0 start, 1 current, 2 end, as
 * SEEK_SET, SEEK_CUR, SEEK_END); 0 on success, nonzero on failure.
 *
 * The write-back check: with the standard pair a seek first writes out what
 * is buffered and fails if that cannot be written, and on a stub opened with
 * a code that writes, seek(handle, 0, SEEK_CUR) fails every time once any
 * read, write or write-back of the stub has failed (errno: the system's
 * cause when the check itself met the failure, EIO when an earlier call
 * did; other seeks still move). So a zero from it, before the delete, means
 * every byte the stub was given reached the operating system; the delete
 * cannot say. Reading codes keep the plain seek; a read of a write-only
 * stub (codes 1, 2) returns 0 with errno EBADF and counts for nothing. */
typedef int32_t(ZEL_CALL *zelSeekFn)(void *handle, int32_t offset, int32_t origin);

/* Nonzero once a read has run into the end of the file; a successful seek
 * clears it. */
typedef int32_t(ZEL_CALL *zelEofFn)(void *handle);

/* The stub record: exactly five callbacks then the handle, all pointer-sized,
 * nothing before, between or after. The layout is the ABI. */
typedef struct zelStub {
    zelReadFn read;
    zelWriteFn write;
    zelTellFn tell;
    zelSeekFn seek;
    zelEofFn eof;
    void *handle;
} zelStub;

/* Opens path (NUL-terminated UTF-8, borrowed for the call) with an open-mode
 * code; returns a new stub, or NULL when the file cannot be opened. */
typedef zelStub *(ZEL_CALL *zelCreateStubFn)(const char *path, int32_t mode);

/* Closes the file behind a stub and frees the record. */
typedef void(ZEL_CALL *zelDeleteStubFn)(zelStub *stub);

/* Front door: forwards to the registered create/delete pair (the standard
 * pair from load on). */
ZEL_API zelStub *ZEL_CALL zelCreateStub(const char *path, int32_t mode);
ZEL_API void ZEL_CALL zelDeleteStub(zelStub *stub);

/* Replaces the process-wide pair for all later zelCreateStub/zelDeleteStub
 * calls. A set-up step: call it while no other thread is in the front door.
 * Both functions must be valid; neither is checked. */
ZEL_API void ZEL_CALL zelRegisterFS(zelCreateStubFn create, zelDeleteStubFn del);

/* The standard pair on C streams, callable whatever pair is registered.
 * Open-mode code & 7: 0 "rb", 1 "wb", 2 "ab", 3 "rb+", 4 "wb+", 5 "ab+",
 * 6 and 7 "rb". Right after an append open, tell is the file's length for
 * code 2 and 0 for code 5; writes of both go to the end.
 *
 * When cfileStubCreate returns NULL, errno holds the cause, and on Windows
 * so does the thread's last-error code (GetLastError), which a host on
 * another C runtime than the DLL's can read:
 *   refused by the system or C library: its own codes (ENOENT, EACCES, ...;
 *     ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED, ...);
 *     where the C runtime refused alone (too many open streams, say), the
 *     last-error code follows errno (ERROR_TOO_MANY_OPEN_FILES, ...);
 *   a directory, any code: EISDIR on Linux; on Windows EACCES /
 *     ERROR_ACCESS_DENIED;
 *   a path that is not UTF-8: EILSEQ / ERROR_NO_UNICODE_TRANSLATION;
 *   a null or empty path: EINVAL / ERROR_INVALID_PARAMETER;
 *   exhausted memory: ENOMEM / ERROR_NOT_ENOUGH_MEMORY, costing no file its
 *     contents.
 * A successful open leaves both as they were or as the C library's own open
 * leaves them: read them only after a null result.
 *
 * cfileStubDelete accepts NULL, and leaves untouched (no close, no free) any
 * record whose five callbacks are not all this pair's: one of another pair,
 * or a copy of one of its records with a callback replaced. */
ZEL_API zelStub *ZEL_CALL cfileStubCreate(const char *path, int32_t mode);
ZEL_API void ZEL_CALL cfileStubDelete(zelStub *stub);

#ifdef __cplusplus
}
#endif

/* The record must be six pointer-sized fields with handle last; a compiler
 * that pads or reorders it would break every host. */
#ifdef __cplusplus
#define ZEL_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define ZEL_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#else
#define ZEL_STATIC_ASSERT_JOIN2(a, b) a##b
#define ZEL_STATIC_ASSERT_JOIN(a, b) ZEL_STATIC_ASSERT_JOIN2(a, b)
#define ZEL_STATIC_ASSERT(cond, msg)                                                        \
    typedef char ZEL_STATIC_ASSERT_JOIN(zel_static_assert_, __LINE__)[(cond) ? 1 : -1]
#endif

ZEL_STATIC_ASSERT(sizeof(zelStub) == 6 * sizeof(void *), "zelStub must be six pointers");
ZEL_STATIC_ASSERT(sizeof(zelReadFn) == sizeof(void *), "callbacks must be pointer-sized");
ZEL_STATIC_ASSERT(offsetof(zelStub, handle) == 5 * sizeof(void *), "handle must be last");

#undef ZEL_STATIC_ASSERT
#undef ZEL_STATIC_ASSERT_JOIN
#undef ZEL_STATIC_ASSERT_JOIN2

#endif /* ZELIOSTUB_H */
