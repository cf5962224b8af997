/*
 * A read-only wrapper around any create/delete pair, for handing stubs to
 * code that must only read: every open-mode code that writes (low three bits
 * 1 to 5) opens nothing, with errno EACCES (and on Windows the last-error
 * code ERROR_ACCESS_DENIED), as the standard pair reports a file it may not
 * write; the reading codes open through the inner pair, and no write on
 * their stubs transfers a byte.
 *
 *   readonlyStubWrap(cfileStubCreate, cfileStubDelete);
 *   zelRegisterFS(readonlyStubCreate, readonlyStubDelete);
 *
 * readonlyStubWrap is a set-up step, like zelRegisterFS: call it while no
 * thread is creating stubs through this wrapper. Create and delete are then
 * as thread-safe as the inner pair's. Plain C; CMake: zelIOStub::readonly.
 */
#ifndef ZELIOSTUB_READONLY_H
#define ZELIOSTUB_READONLY_H

#include <zelIOStub.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The pair to wrap (the standard pair until called). */
void ZEL_CALL readonlyStubWrap(zelCreateStubFn create, zelDeleteStubFn del);

zelStub *ZEL_CALL readonlyStubCreate(const char *path, int32_t mode);
void ZEL_CALL readonlyStubDelete(zelStub *stub);

#ifdef __cplusplus
}
#endif

#endif
