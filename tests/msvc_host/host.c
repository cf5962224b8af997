/*
 * A host as Microsoft's toolchain builds it: MSVC ABI, the import library
 * zelIOStub.lib, whatever default calling convention the host chose (/Gd,
 * /Gz, /Gr on 32-bit). No C runtime of its own: its entry point and the few
 * KERNEL32 functions it needs are declared here, so it links with
 * /nodefaultlib and no Windows SDK. Exit code 0 and "msvc host: ok" when
 * every check holds; otherwise the line of the first check that failed.
 */
#include <zelIOStub.h>

#include "freestanding.h"

__declspec(dllimport) int __stdcall DeleteFileA(const char *name);
__declspec(dllimport) void *__stdcall GetModuleHandleA(const char *name);
__declspec(dllimport) void *__stdcall GetProcAddress(void *module, const char *name);
__declspec(dllimport) unsigned long __stdcall GetLastError(void);
__declspec(dllimport) void __stdcall SetLastError(unsigned long code);

#ifndef HOST_TAG
#define HOST_TAG "host"
#endif

static void fail(int line) {
    static char text[] = "msvc host: check failed at line 0000\n";
    int at = 35;
    for (; at >= 32; --at) {
        text[at] = (char)('0' + line % 10);
        line /= 10;
    }
    say(text);
    ExitProcess(1);
}

#define CHECK(cond)                                                                                     \
    do {                                                                                                \
        if (!(cond)) {                                                                                  \
            fail(__LINE__);                                                                             \
        }                                                                                               \
    } while (0)

/* A pair of the host's own, recording what reaches it. ZEL_CALL makes these
 * __cdecl whatever the host's default. */
static const char *hostPath;
static int32_t hostMode;
static int hostCreates;
static zelStub *hostDeleted;
static void *hostHandleSeen;
static zelStub hostRecord;
static char hostState;

static int32_t ZEL_CALL hostRead(void *handle, void *buffer, int32_t length) {
    hostHandleSeen = handle;
    if (length > 0) {
        *(char *)buffer = 'h';
    }
    return length > 0 ? 1 : 0;
}
static int32_t ZEL_CALL hostWrite(void *handle, const void *data, int32_t length) {
    hostHandleSeen = handle;
    return data != 0 ? length : -1;
}
static int32_t ZEL_CALL hostTell(void *handle) {
    hostHandleSeen = handle;
    return 4321;
}
static int32_t ZEL_CALL hostSeek(void *handle, int32_t offset, int32_t origin) {
    hostHandleSeen = handle;
    return offset == 7 && origin == 2 ? 0 : -1;
}
static int32_t ZEL_CALL hostEof(void *handle) {
    hostHandleSeen = handle;
    return 1;
}
static zelStub *ZEL_CALL hostCreate(const char *path, int32_t mode) {
    hostPath = path;
    hostMode = mode;
    ++hostCreates;
    hostRecord.read = hostRead;
    hostRecord.write = hostWrite;
    hostRecord.tell = hostTell;
    hostRecord.seek = hostSeek;
    hostRecord.eof = hostEof;
    hostRecord.handle = &hostState;
    return &hostRecord;
}
static void ZEL_CALL hostDelete(zelStub *stub) {
    hostDeleted = stub;
}

static const char fileName[] = "msvc-" HOST_TAG ".bin";

/* Writes 4096 bytes one call each, then reads them back one call each. */
static void standardPairRoundTrip(zelCreateStubFn create, zelDeleteStubFn del) {
    zelStub *s = create(fileName, 1);
    int32_t i;
    char c = 0;
    CHECK(s != 0);
    for (i = 0; i < 4096; ++i) {
        c = (char)(i % 251);
        CHECK(s->write(s->handle, &c, 1) == 1);
    }
    CHECK(s->tell(s->handle) == 4096);
    del(s);

    s = create(fileName, 0);
    CHECK(s != 0);
    for (i = 0; i < 4096; ++i) {
        CHECK(s->read(s->handle, &c, 1) == 1);
        CHECK(c == (char)(i % 251));
    }
    CHECK(s->eof(s->handle) == 0);
    CHECK(s->read(s->handle, &c, 1) == 0);
    CHECK(s->eof(s->handle) != 0);
    CHECK(s->seek(s->handle, -6, 2) == 0);
    CHECK(s->eof(s->handle) == 0);
    CHECK(s->tell(s->handle) == 4090);
    CHECK(s->seek(s->handle, 0, 5) != 0);
    CHECK(s->tell(s->handle) == 4090);
    del(s);
}

/* Why an open failed, read as a host on any C runtime reads it: the
 * thread's last-error code, not the DLL's errno. */
static unsigned long causeOfOpen(const char *path, int32_t mode) {
    SetLastError(0);
    CHECK(zelCreateStub(path, mode) == 0);
    return GetLastError();
}

void __cdecl hostMain(void) {
    static const char hostName[] = "archive/entry.txt";
    static const char *const exports[] = {"cfileStubCreate", "cfileStubDelete", "zelCreateStub", "zelDeleteStub",
                                          "zelRegisterFS"};
    void *dll = GetModuleHandleA("zelIOStub.dll");
    zelStub *s;
    char c = 0;
    int i;

    /* Every export is found by name, as a host loading the DLL itself finds it. */
    CHECK(dll != 0);
    for (i = 0; i < 5; ++i) {
        CHECK(GetProcAddress(dll, exports[i]) != 0);
    }

    CHECK(causeOfOpen("msvc-missing.bin", 0) == 2);       /* ERROR_FILE_NOT_FOUND */
    CHECK(causeOfOpen("no-such-folder/f", 1) == 3);       /* ERROR_PATH_NOT_FOUND */
    CHECK(causeOfOpen(".", 0) == 5);                      /* ERROR_ACCESS_DENIED: a directory */
    CHECK(causeOfOpen(".", 1) == 5);
    CHECK(causeOfOpen("bad-\xC0\xAF", 1) == 1113);        /* ERROR_NO_UNICODE_TRANSLATION */
    CHECK(causeOfOpen("", 1) == 87);                      /* ERROR_INVALID_PARAMETER */
    CHECK(causeOfOpen(0, 0) == 87);

    /* The standard pair, from load, through the front door. */
    standardPairRoundTrip(zelCreateStub, zelDeleteStub);
    CHECK(zelCreateStub("msvc-missing.bin", 0) == 0);
    zelDeleteStub(0);

    /* A pair of the host's own: the exact path and code reach it. */
    zelRegisterFS(hostCreate, hostDelete);
    s = zelCreateStub(hostName, 0x12345);
    CHECK(s == &hostRecord && hostCreates == 1);
    CHECK(hostPath == hostName && hostMode == 0x12345);
    CHECK(s->read(s->handle, &c, 1) == 1 && c == 'h');
    CHECK(s->write(s->handle, "abc", 3) == 3);
    CHECK(s->tell(s->handle) == 4321);
    CHECK(s->seek(s->handle, 7, 2) == 0);
    CHECK(s->eof(s->handle) == 1);
    CHECK(hostHandleSeen == &hostState);
    zelDeleteStub(s);
    CHECK(hostDeleted == &hostRecord);

    /* The standard pair under its own names while the host's is registered. */
    standardPairRoundTrip(cfileStubCreate, cfileStubDelete);
    CHECK(hostCreates == 1);

    /* And put back. */
    zelRegisterFS(cfileStubCreate, cfileStubDelete);
    standardPairRoundTrip(zelCreateStub, zelDeleteStub);
    CHECK(hostCreates == 1);

    CHECK(DeleteFileA(fileName) != 0);
    say("msvc host: ok (" HOST_TAG ")\n");
    ExitProcess(0);
}
