/*
 * Loading many files at once: whole-file loads on worker threads of the
 * loader's own, through any create/delete pair (the front door's, the
 * search path's, a host's), with a queue of results in the order they
 * finish.
 *
 *   loaderLoader *l = loaderCreate(8, searchfsStubCreate, searchfsStubDelete);
 *   loaderLoad(l, "levels/one.map", level1);     queued; returns at once
 *   loaderOutcome o;
 *   while (loaderNext(l, &o, -1) == 1) {         the next to finish
 *       use(o.userdata, o.bytes, o.size, o.cause);
 *       loaderFree(&o);
 *   }
 *
 * A worker opens the file with code 0 on its own thread, learns its size
 * by seek to the end and tell, reads it whole in large blocks into one
 * buffer, and deletes the stub on the same thread: every call of the pair
 * for one load runs on one worker, and loads run on as many threads at
 * once as there are workers. So the pair must allow its create, delete and
 * stub calls on any thread, different stubs on different threads at once
 * (the record's contract asks no more of a stub than one thread at a time).
 * The library's standard pair, the in-memory, confined, zip and search
 * pairs allow it; the faults and trace wrappers do not (one thread at a
 * time: give them one worker).
 *
 * A load's cause is 0, or an errno: of the open (the pair's), ESPIPE (a
 * seek to the end or back failed: the pair cannot size it), EFBIG (2 GiB
 * or more: tell gives -1 at the end, as 32-bit positions must, with errno
 * 0 or EOVERFLOW; a tell failing with another errno gives that), ENOMEM
 * (its buffer could not be had, or is larger than the loader's whole bound
 * of bytes), EIO (a read fell short of the size: the file shrank or failed
 * while read; errno's cause where the pair set one), ECANCELED (the loader
 * was destroyed first; never seen by a host, for the results go with it).
 * A file that grows while it is read gives the size it had at its open,
 * and its first bytes: the read stops there.
 *
 * Bounds: a load is in flight from loaderLoad until loaderNext hands its
 * result over. loaderLoad refuses a load (EAGAIN) while as many loads as
 * the bound allows are in flight, or the bytes of those read or being read
 * reach the bound of bytes; and a worker takes a file's buffer only within
 * that bound, waiting for results to be taken while it would go past. So
 * the loader's buffers never hold more than the bound, whatever the files
 * say. Defaults: LOADER_DEFAULT_LOADS and LOADER_DEFAULT_BYTES.
 *
 * Threads: every function but loaderDestroy may be called from any thread
 * at once; loaderNext from several (each result goes to one). Plain C;
 * CMake: zelIOStub::loader (C++17 inside, with the host's threads).
 */
#ifndef ZELIOSTUB_LOADER_H
#define ZELIOSTUB_LOADER_H

#include <zelIOStub.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LOADER_DEFAULT_WORKERS 4
#define LOADER_MAX_WORKERS 64
#define LOADER_DEFAULT_LOADS 4096
#define LOADER_DEFAULT_BYTES 268435456 /* 256 MiB */

typedef struct loaderLoader loaderLoader;

/* A finished load, as loaderNext hands it over: its userdata and its name
 * as given to loaderLoad; bytes (size of them, then a NUL), or NULL where
 * cause is not 0. The host frees it with loaderFree. */
typedef struct loaderOutcome {
    void *userdata;
    const char *name;
    char *bytes;
    int64_t size;
    int32_t cause;
} loaderOutcome;

/* A loader with that many workers (0: LOADER_DEFAULT_WORKERS; 1 to
 * LOADER_MAX_WORKERS), reading through create and del. NULL with errno
 * EINVAL, ENOMEM, or the system's cause where a thread cannot start. */
loaderLoader *ZEL_CALL loaderCreate(int32_t workers, zelCreateStubFn create, zelDeleteStubFn del);
/* Cancels the loads not started, waits for those running, frees every
 * result not taken, and joins the workers. NULL is ignored. No other call
 * on the loader may run or follow. */
void ZEL_CALL loaderDestroy(loaderLoader *loader);
/* The bounds, for loads queued from now on: loads in flight (1 and up)
 * and bytes (1 and up; at most the 63-bit range). 0, or -1 with errno
 * EINVAL. */
int ZEL_CALL loaderSetBounds(loaderLoader *loader, int32_t loads, int64_t bytes);

/* Queues the whole file's load and returns at once: 0, or -1 with errno
 * EINVAL (no loader or name), ENOMEM, EAGAIN (a bound reached: take
 * results, then try again). */
int ZEL_CALL loaderLoad(loaderLoader *loader, const char *name, void *userdata);
/* The next finished load into *out: 1; or 0 where none finished within
 * timeoutMs (0: polls; -1: waits for one) or loaderSignal woke the call;
 * -1 with errno EINVAL. */
int ZEL_CALL loaderNext(loaderLoader *loader, loaderOutcome *out, int32_t timeoutMs);
/* Frees what an outcome holds, and clears it. NULL is ignored. */
void ZEL_CALL loaderFree(loaderOutcome *outcome);
/* Takes out the loads of that userdata not started yet (none of them
 * gives a result): how many, or -1 with errno EINVAL. */
int32_t ZEL_CALL loaderCancel(loaderLoader *loader, void *userdata);
/* Makes one loaderNext return 0 without a result: one waiting now, or the
 * next to be called (a result already finished is handed over first). For
 * a thread waiting with -1 at shutdown. */
void ZEL_CALL loaderSignal(loaderLoader *loader);

#ifdef __cplusplus
}
#endif

#endif
