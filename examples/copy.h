/* zelcopy's copy routines: 0 on success, -1 once the failure is reported. */
#ifndef ZELCOPY_COPY_H
#define ZELCOPY_COPY_H

#ifdef __cplusplus
extern "C" {
#endif

/* SOURCE to DEST through the front door, whatever pair is registered. */
int zelcopyDirect(const char *source, const char *dest);

/* By the standard pair, staged in the in-memory pair (registered meanwhile). */
int zelcopyViaMemory(const char *source, const char *dest);

#ifdef __cplusplus
}
#endif

#endif
