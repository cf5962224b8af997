/*
 * An in-memory file system for zelIOStub: an example of a host's own
 * create/delete pair. Files are kept by name for the life of the process.
 * Open-mode codes and read/write/seek/tell/eof follow the standard pair.
 */
#ifndef ZELIOSTUB_EXAMPLE_MEMFS_H
#define ZELIOSTUB_EXAMPLE_MEMFS_H

#include <zelIOStub.h>

#ifdef __cplusplus
extern "C" {
#endif

zelStub *ZEL_CALL memfsStubCreate(const char *path, int32_t mode);
void ZEL_CALL memfsStubDelete(zelStub *stub);

/* Forgets every file. No stub may be open. */
void memfsClear(void);

#ifdef __cplusplus
}
#endif

#endif
