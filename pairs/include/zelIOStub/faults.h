/*
 * A fault-injecting wrapper around any create/delete pair, so a host can
 * prove its own error paths: a plan names one call to fail, the Nth open, or
 * the Nth read, write, seek or tell over all the stubs the wrapper made,
 * failing outright or (read, write) running short; every other call passes
 * to the inner pair untouched.
 *
 *   faultsStubWrap(cfileStubCreate, cfileStubDelete);
 *   zelRegisterFS(faultsStubCreate, faultsStubDelete);
 *   faultsPlan(FAULTS_WRITE, 2, FAULTS_FAIL);   the second write returns 0
 *
 * Failing outright: a create returns null with errno EIO; a read or a write
 * transfers nothing and returns 0 (end-of-file untouched, as when a stream
 * fails); a seek returns -1 and does not move; a tell returns -1. Running
 * short: a read or a write transfers half of what was asked (rounded down)
 * through the inner stub and returns that count.
 *
 * faultsSweep runs a function of the host's once per failure point, SQLite's
 * way: for each kind of call and effect, with the first, then the second,
 * ... call failing, until a run meets no fault; it reports each point with
 * what the function returned, so a test can demand that every fault is
 * reported as a failure.
 *
 * The plan and the counts are process-wide and unsynchronised: use the
 * wrapper from one thread at a time. Plain C; CMake: zelIOStub::faults.
 */
#ifndef ZELIOSTUB_FAULTS_H
#define ZELIOSTUB_FAULTS_H

#include <zelIOStub.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum faultsCall { FAULTS_OPEN, FAULTS_READ, FAULTS_WRITE, FAULTS_SEEK, FAULTS_TELL } faultsCall;
typedef enum faultsEffect { FAULTS_FAIL, FAULTS_SHORT } faultsEffect;

typedef struct faultsPoint {
    faultsCall call;
    int32_t nth; /* 1 for the first call of its kind */
    faultsEffect effect;
} faultsPoint;

/* The pair to wrap (the standard pair until called). */
void ZEL_CALL faultsStubWrap(zelCreateStubFn create, zelDeleteStubFn del);

zelStub *ZEL_CALL faultsStubCreate(const char *path, int32_t mode);
void ZEL_CALL faultsStubDelete(zelStub *stub);

/* Plans one fault and starts counting from zero. FAULTS_SHORT applies to
 * reads and writes only; for other calls it fails outright. */
void ZEL_CALL faultsPlan(faultsCall call, int32_t nth, faultsEffect effect);

/* No fault planned; counts back to zero. */
void ZEL_CALL faultsReset(void);

/* Calls of a kind made since the last plan or reset. */
int32_t ZEL_CALL faultsCount(faultsCall call);

/* Nonzero once the planned fault has been injected. */
int ZEL_CALL faultsFired(void);

typedef int (*faultsRunFn)(void *context);
typedef void (*faultsReportFn)(const faultsPoint *point, int result, void *context);

/* Runs run once per failure point, reporting each with run's result; the
 * number of points. Leaves no fault planned. */
int32_t ZEL_CALL faultsSweep(faultsRunFn run, faultsReportFn report, void *context);

#ifdef __cplusplus
}
#endif

#endif
