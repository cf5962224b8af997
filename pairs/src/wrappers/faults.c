/* The fault-injecting wrapper: the planned calls fail, every other passes. */
#include <zelIOStub/faults.h>

#include <errno.h>
#include <stddef.h>
#include <stdio.h>
#ifdef _WIN32
#include <windows.h> /* SetLastError: what a host on another C runtime reads */
#endif

#include "wrap.h"

/* Forwards stub calls to an inner pair while counting them, and makes the calls picked by a single
   plan fail. The read, write, tell and seek callbacks and the create function first ask strikes(),
   which bumps the counter for that kind of call and compares it with the plan. Plan, counters and
   the fired flag are file-wide, so counting runs across all stubs made here, not per stub.
   faultsSweep() drives the rest by planning one point after another and running the host's
   function against each. */
static zelCreateStubFn innerCreate = cfileStubCreate;
static zelDeleteStubFn innerDelete = cfileStubDelete;

/* While this is 0, calls are still counted but none is struck. */
static int planned = 0;
static faultsPoint plan;
/* Set by the first hit and kept until the next reset. It limits the non-persistent effects to one
   strike and tells faultsSweep() that the planned call was reached. */
static int fired = 0;
/* Indexed directly by faultsCall, so FAULTS_TELL must stay the highest value. */
static int32_t counts[FAULTS_TELL + 1];

/* Counts the call; whether the plan strikes it. */
static int strikes(faultsCall call) {
    int hit;
    /* Counting comes before the plan test, so numbering starts at 1 and faultsCount() works
       without a plan. */
    ++counts[call];
    if (!planned || plan.call != call) {
        return 0;
    }
    /* With nth = 3, a persistent plan strikes calls 3, 4, 5 and so on, while any other effect
       strikes call 3 alone. */
    hit = plan.effect == FAULTS_PERSISTENT ? counts[call] >= plan.nth : !fired && counts[call] == plan.nth;
    if (hit) {
        fired = 1;
    }
    return hit;
}

/* An injected failure leaves a cause, as a real one does. */
static int32_t failed(int32_t result) {
    errno = EIO;
    return result;
}

static int32_t ZEL_CALL faultRead(void *handle, void *buffer, int32_t length) {
    zelStub *in = zelWrappedOf(handle)->inner;
    if (strikes(FAULTS_READ)) {
        /* A short read of 10 really reads 5 from the inner stub, so its position moves by what was
           delivered; a length of 1 halves to 0. The inner call finishes before failed() sets
           errno, so EIO is what the caller sees. */
        return failed(plan.effect == FAULTS_SHORT && length > 0 ? in->read(in->handle, buffer, length / 2) : 0);
    }
    return in->read(in->handle, buffer, length);
}

static int32_t ZEL_CALL faultWrite(void *handle, const void *data, int32_t length) {
    zelWrapped *w = zelWrappedOf(handle);
    zelStub *in = w->inner;
    if (strikes(FAULTS_WRITE)) {
        if (plan.effect == FAULTS_LOST) {
            /* Taken in full, as into a buffer that will never be written out. */
            w->lost = 1;
            /* A negative length is answered with 0, so the result is never a negative count. */
            return length < 0 ? 0 : length;
        }
        return failed(plan.effect == FAULTS_SHORT && length > 0 ? in->write(in->handle, data, length / 2) : 0);
    }
    return in->write(in->handle, data, length);
}

static int32_t ZEL_CALL faultTell(void *handle) {
    zelStub *in = zelWrappedOf(handle)->inner;
    return strikes(FAULTS_TELL) ? failed(-1) : in->tell(in->handle);
}

static int32_t ZEL_CALL faultSeek(void *handle, int32_t offset, int32_t origin) {
    zelWrapped *w = zelWrappedOf(handle);
    zelStub *in = w->inner;
    int32_t moved;
    if (strikes(FAULTS_SEEK)) {
        return failed(-1);
    }
    /* The inner seek runs first, so its own failure is returned unchanged. Only a successful seek
       by 0 from the current position counts as the write-back check; other seeks still work after
       a lost write. */
    moved = in->seek(in->handle, offset, origin);
    /* A lost write fails every write-back check after it, as the standard
     * pair's do once a write-back has failed. */
    if (moved == 0 && w->lost && offset == 0 && origin == SEEK_CUR) {
        return failed(-1);
    }
    return moved;
}

/* End-of-file queries are neither counted nor open to a plan. */
static int32_t ZEL_CALL faultEof(void *handle) {
    zelStub *in = zelWrappedOf(handle)->inner;
    return in->eof(in->handle);
}

/* Affects stubs created afterwards, because the delete function is handed to zelWrap() at
   creation. */
void ZEL_CALL faultsStubWrap(zelCreateStubFn create, zelDeleteStubFn del) {
    innerCreate = create;
    innerDelete = del;
}

zelStub *ZEL_CALL faultsStubCreate(const char *path, int32_t mode) {
    static const zelStub callbacks = {faultRead, faultWrite, faultTell, faultSeek, faultEof, NULL};
    zelStub *inner;
    /* Tested before innerCreate(), so a struck open never reaches the inner pair. */
    if (strikes(FAULTS_OPEN)) {
        errno = EIO;
#ifdef _WIN32
        SetLastError(ERROR_IO_DEVICE);
#endif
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
    /* The old plan's fields may stay as they are, since strikes() ignores them while planned is 0. */
    planned = 0;
    fired = 0;
    for (call = FAULTS_OPEN; call <= FAULTS_TELL; ++call) {
        counts[call] = 0;
    }
}

/* The effect the plan can have on a kind of call. */
static faultsEffect effectOn(faultsCall call, faultsEffect effect) {
    switch (effect) {
    case FAULTS_SHORT:
        /* A short effect planned for a seek, for example, becomes a plain failure, so the
           callbacks need no case for pairings that make no sense. */
        return call == FAULTS_READ || call == FAULTS_WRITE ? FAULTS_SHORT : FAULTS_FAIL;
    case FAULTS_LOST:
        return call == FAULTS_WRITE ? FAULTS_LOST : FAULTS_FAIL;
    case FAULTS_PERSISTENT:
        return FAULTS_PERSISTENT;
    default:
        return FAULTS_FAIL;
    }
}

void ZEL_CALL faultsPlan(faultsCall call, int32_t nth, faultsEffect effect) {
    /* Resetting first makes nth count from this point on, not from calls made under an earlier
       plan. */
    faultsReset();
    plan.call = call;
    plan.nth = nth;
    plan.effect = effectOn(call, effect);
    planned = 1;
}

int32_t ZEL_CALL faultsCount(faultsCall call) {
    /* A value outside the enum's range gives 0 instead of indexing past counts. */
    return call >= FAULTS_OPEN && call <= FAULTS_TELL ? counts[call] : 0;
}

int ZEL_CALL faultsFired(void) {
    return fired;
}

/* The run function must not call faultsPlan() or faultsReset(), since both clear the flag that
   decides whether to go on. It must also make a finite number of calls, or a kind never ends. */
int32_t ZEL_CALL faultsSweep(faultsRunFn run, faultsReportFn report, void *context) {
    /* The zeros are placeholders; the inner loop supplies nth. */
    static const faultsPoint kinds[] = {
        {FAULTS_OPEN, 0, FAULTS_FAIL},        {FAULTS_READ, 0, FAULTS_FAIL},         {FAULTS_READ, 0, FAULTS_SHORT},
        {FAULTS_WRITE, 0, FAULTS_FAIL},       {FAULTS_WRITE, 0, FAULTS_SHORT},       {FAULTS_WRITE, 0, FAULTS_LOST},
        {FAULTS_SEEK, 0, FAULTS_FAIL},        {FAULTS_TELL, 0, FAULTS_FAIL},         {FAULTS_OPEN, 0, FAULTS_PERSISTENT},
        {FAULTS_READ, 0, FAULTS_PERSISTENT},  {FAULTS_WRITE, 0, FAULTS_PERSISTENT},  {FAULTS_SEEK, 0, FAULTS_PERSISTENT},
        {FAULTS_TELL, 0, FAULTS_PERSISTENT},
    };
    int32_t points = 0;
    size_t k;
    for (k = 0; k < sizeof kinds / sizeof kinds[0]; ++k) {
        faultsPoint point = kinds[k];
        /* A run that makes two reads fires for nth = 1 and 2 but not for 3, so that kind takes
           three runs and adds two points. */
        for (point.nth = 1;; ++point.nth) {
            int result;
            faultsPlan(point.call, point.nth, point.effect);
            result = run(context);
            /* Nothing was injected in this run, so its result is neither reported nor counted. */
            if (!fired) {
                break;
            }
            ++points;
            if (report != NULL) {
                report(&point, result, context);
            }
        }
    }
    /* Leaves no plan active, which also clears the counts and any plan the host had set before the
       sweep. */
    faultsReset();
    return points;
}
