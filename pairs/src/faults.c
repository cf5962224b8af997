/* The fault-injecting wrapper: one planned call fails, every other passes. */
#include <zelIOStub/faults.h>

#include <errno.h>
#include <stddef.h>

#include "wrap.h"

/* Passes stub calls on to an inner pair while counting them by kind, and makes one planned call
   fail or fall short. faultsPlan stores the plan and clears the counts; strikes, asked at each
   open, read, write, seek and tell, finds the match. Plan and counts are shared by all stubs, so
   the nth read may come from a different stub than the first. faultsSweep repeats a run, moving
   the plan one call further each time. */
static zelCreateStubFn innerCreate = cfileStubCreate;
static zelDeleteStubFn innerDelete = cfileStubDelete;

static int planned = 0;
static faultsPoint plan;
static int fired = 0;
static int32_t counts[FAULTS_TELL + 1];

/* Counts the call; whether it is the planned one. */
static int strikes(faultsCall call) {
    ++counts[call];
    /* The count was raised just above, so nth starts at 1: a plan of 3 strikes on the third such
       call since the last reset. */
    if (planned && !fired && plan.call == call && plan.nth == counts[call]) {
        fired = 1;
        return 1;
    }
    return 0;
}

static int32_t ZEL_CALL faultRead(void *handle, void *buffer, int32_t length) {
    zelStub *in = zelWrappedOf(handle)->inner;
    if (strikes(FAULTS_READ)) {
        /* A short read halves the request: 9 asks the inner stub for 4, and 1 asks it for 0. A
           failed one leaves the inner stub untouched. */
        return plan.effect == FAULTS_SHORT && length > 0 ? in->read(in->handle, buffer, length / 2) : 0;
    }
    return in->read(in->handle, buffer, length);
}

static int32_t ZEL_CALL faultWrite(void *handle, const void *data, int32_t length) {
    zelStub *in = zelWrappedOf(handle)->inner;
    if (strikes(FAULTS_WRITE)) {
        return plan.effect == FAULTS_SHORT && length > 0 ? in->write(in->handle, data, length / 2) : 0;
    }
    return in->write(in->handle, data, length);
}

static int32_t ZEL_CALL faultTell(void *handle) {
    zelStub *in = zelWrappedOf(handle)->inner;
    return strikes(FAULTS_TELL) ? -1 : in->tell(in->handle);
}

static int32_t ZEL_CALL faultSeek(void *handle, int32_t offset, int32_t origin) {
    zelStub *in = zelWrappedOf(handle)->inner;
    return strikes(FAULTS_SEEK) ? -1 : in->seek(in->handle, offset, origin);
}

static int32_t ZEL_CALL faultEof(void *handle) {
    zelStub *in = zelWrappedOf(handle)->inner;
    return in->eof(in->handle);
}

void ZEL_CALL faultsStubWrap(zelCreateStubFn create, zelDeleteStubFn del) {
    innerCreate = create;
    innerDelete = del;
}

zelStub *ZEL_CALL faultsStubCreate(const char *path, int32_t mode) {
    static const zelStub callbacks = {faultRead, faultWrite, faultTell, faultSeek, faultEof, NULL};
    zelStub *inner;
    if (strikes(FAULTS_OPEN)) {
        errno = EIO;
        return NULL;
    }
    inner = innerCreate(path, mode);
    return inner == NULL ? NULL : zelWrap(inner, innerDelete, &callbacks, 0);
}

void ZEL_CALL faultsStubDelete(zelStub *stub) {
    zelUnwrap(stub);
}

void ZEL_CALL faultsReset(void) {
    int call;
    planned = 0;
    fired = 0;
    for (call = FAULTS_OPEN; call <= FAULTS_TELL; ++call) {
        counts[call] = 0;
    }
}

void ZEL_CALL faultsPlan(faultsCall call, int32_t nth, faultsEffect effect) {
    /* Clearing first makes nth count from this plan, not from earlier calls. */
    faultsReset();
    plan.call = call;
    plan.nth = nth;
    /* Only reads and writes can be short; elsewhere the effect asked for is replaced by a plain
       failure. */
    plan.effect = call == FAULTS_READ || call == FAULTS_WRITE ? effect : FAULTS_FAIL;
    planned = 1;
}

int32_t ZEL_CALL faultsCount(faultsCall call) {
    return call >= FAULTS_OPEN && call <= FAULTS_TELL ? counts[call] : 0;
}

int ZEL_CALL faultsFired(void) {
    return fired;
}

int32_t ZEL_CALL faultsSweep(faultsRunFn run, faultsReportFn report, void *context) {
    static const faultsPoint kinds[] = {
        {FAULTS_OPEN, 0, FAULTS_FAIL},  {FAULTS_READ, 0, FAULTS_FAIL}, {FAULTS_READ, 0, FAULTS_SHORT},
        {FAULTS_WRITE, 0, FAULTS_FAIL}, {FAULTS_WRITE, 0, FAULTS_SHORT}, {FAULTS_SEEK, 0, FAULTS_FAIL},
        {FAULTS_TELL, 0, FAULTS_FAIL},
    };
    int32_t points = 0;
    size_t k;
    for (k = 0; k < sizeof kinds / sizeof kinds[0]; ++k) {
        faultsPoint point = kinds[k];
        /* A run that makes 3 reads strikes at nth 1, 2 and 3; the fourth run ends without a
           strike, is not reported, and moves the sweep to the next kind. */
        for (point.nth = 1;; ++point.nth) {
            int result;
            faultsPlan(point.call, point.nth, point.effect);
            result = run(context);
            if (!fired) {
                break;
            }
            ++points;
            if (report != NULL) {
                report(&point, result, context);
            }
        }
    }
    faultsReset();
    return points;
}
