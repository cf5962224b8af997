/*
 * A fault-injecting wrapper around any create/delete pair, so a host can
 * prove its own error paths: a plan names the calls to fail, from the Nth
 * open, or the Nth read, write, seek or tell over all the stubs the wrapper
 * made; every other call passes to the inner pair untouched.
 *
 *   faultsStubWrap(cfileStubCreate, cfileStubDelete);
 *   zelRegisterFS(faultsStubCreate, faultsStubDelete);
 *   faultsPlan(FAULTS_WRITE, 2, FAULTS_FAIL);   the second write returns 0
 *
 * The effects:
 * - FAULTS_FAIL: the Nth call fails outright. A create returns null; a read
 *   or a write transfers nothing and returns 0 (end-of-file untouched, as
 *   when a stream fails); a seek returns -1 and does not move; a tell
 *   returns -1.
 * - FAULTS_SHORT (reads and writes): the Nth call transfers half of what was
 *   asked (rounded down) through the inner stub and returns that count.
 * - FAULTS_LOST (writes): the Nth write returns its whole length but its
 *   bytes never reach the inner stub, as bytes taken into a buffer that
 *   cannot be written out; from then on every write-back check of that stub,
 *   seek(handle, 0, SEEK_CUR), returns -1 (errno EIO), as the standard
 *   pair's do once a write-back has failed.
 * - FAULTS_PERSISTENT: the Nth call and every later one of its kind fail
 *   outright, as on a disk that has gone away: where a single fault lets a
 *   retry get through, this shows what a routine does when retrying does
 *   not help (and a routine that retries for ever never returns).
 * Every injected failure leaves errno EIO (a short count too); a failed
 * create on Windows also sets the last-error code ERROR_IO_DEVICE.
 *
 * faultsSweep runs a function of the host's once per failure point, SQLite's
 * way: for each kind of call and effect (every effect above, on every kind
 * it applies to), with the first, then the second, ... call struck, until a
 * run meets no fault; it reports each point with what the function returned,
 * so a test can demand that every fault is reported as a failure. A routine
 * that never checks write-back is reported at the lost writes. The sweep
 * hands the one context it is given to both run and report.
 *
 * The plan and the counts are process-wide and unsynchronised: use the
 * wrapper from one thread at a time, and compile it into one module only
 * (see memfs.h). Plain C; CMake: zelIOStub::faults.
 */
#ifndef ZELIOSTUB_FAULTS_H
#define ZELIOSTUB_FAULTS_H

#include <zelIOStub.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum faultsCall { FAULTS_OPEN, FAULTS_READ, FAULTS_WRITE, FAULTS_SEEK, FAULTS_TELL } faultsCall;
typedef enum faultsEffect { FAULTS_FAIL, FAULTS_SHORT, FAULTS_LOST, FAULTS_PERSISTENT } faultsEffect;

typedef struct faultsPoint {
    faultsCall call;
    int32_t nth; /* 1 for the first call of its kind */
    faultsEffect effect;
} faultsPoint;

/* The pair to wrap (the standard pair until called). */
void ZEL_CALL faultsStubWrap(zelCreateStubFn create, zelDeleteStubFn del);

zelStub *ZEL_CALL faultsStubCreate(const char *path, int32_t mode);
void ZEL_CALL faultsStubDelete(zelStub *stub);

/* Plans a fault and starts counting from zero. FAULTS_SHORT applies to
 * reads and writes only, FAULTS_LOST to writes only; on other calls they
 * fail outright. */
void ZEL_CALL faultsPlan(faultsCall call, int32_t nth, faultsEffect effect);

/* No fault planned; counts back to zero. */
void ZEL_CALL faultsReset(void);

/* Calls of a kind made since the last plan or reset. */
int32_t ZEL_CALL faultsCount(faultsCall call);

/* Nonzero once the planned fault has been injected (the first time, for a
 * persistent one). */
int ZEL_CALL faultsFired(void);

typedef int (*faultsRunFn)(void *context);
typedef void (*faultsReportFn)(const faultsPoint *point, int result, void *context);

/* Runs run(context) once per failure point, reporting each with
 * report(point, run's result, context), the same context; report may be
 * null. Returns the number of points; leaves no fault planned. */
int32_t ZEL_CALL faultsSweep(faultsRunFn run, faultsReportFn report, void *context);

#ifdef __cplusplus
}
#endif

#endif
