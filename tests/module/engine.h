#ifndef ZEL_TEST_ENGINE_H
#define ZEL_TEST_ENGINE_H

#include <stdint.h>

#if defined(_WIN32)
#if defined(ENGINE_BUILDING)
#define ENGINE_API __declspec(dllexport)
#else
#define ENGINE_API __declspec(dllimport)
#endif
#else
#define ENGINE_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Reads up to capacity bytes of name, opened through zelCreateStub: the
 * count, or -1 when it does not open. */
ENGINE_API int32_t engineLoad(const char *name, char *buffer, int32_t capacity);

#ifdef __cplusplus
}
#endif

#endif
