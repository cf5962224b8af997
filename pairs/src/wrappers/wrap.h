/*
 * What the wrapping pairs share: a record of their own around the inner
 * pair's record, which remembers the delete function of the pair that made
 * the inner one, so a later change of inner pair cannot send it elsewhere.
 * Header-only (static), so a host may compile several wrappers together.
 */
#ifndef ZELIOSTUB_PAIRS_WRAP_H
#define ZELIOSTUB_PAIRS_WRAP_H

#include <errno.h>
#include <stdlib.h>

#include <zelIOStub.h>

typedef struct zelWrapped {
    zelStub outer; /* handed to the host; its handle is this whole record */
    zelStub *inner;
    zelDeleteStubFn innerDelete;
    long id;  /* the trace's number */
    int lost; /* the fault wrapper dropped a write this stub accepted */
} zelWrapped;

static zelWrapped *zelWrappedOf(void *handle) {
    return (zelWrapped *)handle;
}

/* Wraps inner (not null) in a new record with the given callbacks; on
 * exhausted memory deletes inner and returns null with errno ENOMEM. */
static zelStub *zelWrap(zelStub *inner, zelDeleteStubFn innerDelete, const zelStub *callbacks, long id) {
    zelWrapped *w = (zelWrapped *)malloc(sizeof *w);
    if (w == NULL) {
        innerDelete(inner);
        errno = ENOMEM;
        return NULL;
    }
    w->outer = *callbacks;
    w->outer.handle = w;
    w->inner = inner;
    w->innerDelete = innerDelete;
    w->id = id;
    w->lost = 0;
    return &w->outer;
}

/* Deletes the inner record with its own pair's delete, then the wrapper. */
static void zelUnwrap(zelStub *outer) {
    zelWrapped *w;
    if (outer == NULL) {
        return;
    }
    w = zelWrappedOf(outer->handle);
    w->innerDelete(w->inner);
    free(w);
}

#endif
