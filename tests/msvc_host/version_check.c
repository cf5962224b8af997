/*
 * Reads zelIOStub.dll's version resource back through the version API and
 * compares it with the header's version, so the two cannot drift. Built
 * like host.c: MSVC ABI, no C runtime, KERNEL32 and VERSION declared here.
 */
#include <zelIOStub.h>

#include "freestanding.h"

/* One UTF-16 unit, the character type the W functions take. */
typedef unsigned short wchar16;
/* Mirrors the Win32 VS_FIXEDFILEINFO: thirteen 32-bit fields, unsigned long being 32 bits in the
   MSVC ABI. VerQueryValueW returns a pointer into the raw block that is read through this layout,
   so the order and width of the fields must not change. */
typedef struct {
    unsigned long signature, structVersion, fileVersionMS, fileVersionLS, productVersionMS, productVersionLS;
    unsigned long fileFlagsMask, fileFlags, fileOS, fileType, fileSubtype, fileDateMS, fileDateLS;
} FixedFileInfo;

__declspec(dllimport) void *__stdcall GetModuleHandleW(const wchar16 *name);
__declspec(dllimport) unsigned long __stdcall GetModuleFileNameW(void *module, wchar16 *name, unsigned long size);
__declspec(dllimport) unsigned long __stdcall GetFileVersionInfoSizeW(const wchar16 *name, unsigned long *handle);
__declspec(dllimport) int __stdcall GetFileVersionInfoW(const wchar16 *name, unsigned long handle,
                                                        unsigned long size, void *data);
__declspec(dllimport) int __stdcall VerQueryValueW(const void *block, const wchar16 *sub, void **value,
                                                   unsigned int *length);

/* Ends the process at the first failure, so a later step may rely on what an earlier one
   established, such as fixed not being null. */
static void check(int ok, const char *what) {
    if (!ok) {
        say("version check failed: ");
        say(what);
        say("\n");
        ExitProcess(1);
    }
}

/* Whether the resource string `sub` holds exactly `expected` (ASCII). */
static int stringIs(const void *block, const wchar16 *sub, const char *expected) {
    wchar16 *value = 0;
    unsigned int length = 0;
    unsigned int i = 0;
    if (!VerQueryValueW(block, sub, (void **)&value, &length) || value == 0) {
        return 0;
    }
    /* A value shorter than expected stops here at its own terminator, which matches no character
       of expected, so nothing past its end is read. */
    for (; expected[i] != '\0'; ++i) {
        if (value[i] != (wchar16)expected[i]) {
            return 0;
        }
    }
    /* Rejects a longer value: "zelIOStub.dll" against "zelIOStub" matches nine characters, then
       finds '.' where the end should be. */
    return value[i] == 0;
}

/* VerQueryValueW returns pointers into this block, so it must outlive their use. */
static unsigned char info[8192];

void __cdecl checkMain(void) {
    static const wchar16 dllName[] = {'z', 'e', 'l', 'I', 'O', 'S', 't', 'u', 'b', '.', 'd', 'l', 'l', 0};
    static const wchar16 root[] = {'\\', 0};
#define ZEL_SFI(c) '\\', 'S', 't', 'r', 'i', 'n', 'g', 'F', 'i', 'l', 'e', 'I', 'n', 'f', 'o', '\\', \
                   '0', '4', '0', '9', '0', '4', 'B', '0', '\\', c
    static const wchar16 productName[] = {ZEL_SFI('P'), 'r', 'o', 'd', 'u', 'c', 't', 'N', 'a', 'm', 'e', 0};
    static const wchar16 originalName[] = {ZEL_SFI('O'), 'r', 'i', 'g', 'i', 'n', 'a', 'l', 'F', 'i', 'l', 'e',
                                           'n', 'a', 'm', 'e', 0};
    static const wchar16 description[] = {ZEL_SFI('F'), 'i', 'l', 'e', 'D', 'e', 's', 'c', 'r', 'i', 'p', 't',
                                          'i', 'o', 'n', 0};
    static const wchar16 copyright[] = {ZEL_SFI('L'), 'e', 'g', 'a', 'l', 'C', 'o', 'p', 'y', 'r', 'i', 'g',
                                        'h', 't', 0};
    wchar16 path[1024];
    unsigned long ignored = 0;
    unsigned long size;
    FixedFileInfo *fixed = 0;
    unsigned int length = 0;
    /* Packed as the resource packs them, two 16-bit halves to a word: version 1.2.3 gives ms
       0x00010002 and ls 0x00030000. */
    const unsigned long ms = ((unsigned long)ZELIOSTUB_VERSION_MAJOR << 16) | ZELIOSTUB_VERSION_MINOR;
    const unsigned long ls = (unsigned long)ZELIOSTUB_VERSION_PATCH << 16;

    /* Imported, so the loader maps the very DLL the host would get. */
    check(zelCreateStub("version-check-missing", 0) == 0, "the DLL answers");
    /* The path comes from the loaded module, so the file read below is the one mapped into this
       process. */
    check(GetModuleFileNameW(GetModuleHandleW(dllName), path, 1024) != 0, "zelIOStub.dll is loaded");
    size = GetFileVersionInfoSizeW(path, &ignored);
    /* Zero means no version resource; the upper bound keeps the next call within info. */
    check(size != 0 && size <= sizeof info, "the DLL has a version resource");
    check(GetFileVersionInfoW(path, 0, size, info), "GetFileVersionInfoW reads it");
    /* The root block "\" is the fixed part, not a string. */
    check(VerQueryValueW(info, root, (void **)&fixed, &length) && fixed != 0, "it has a fixed part");
    check(fixed->signature == 0xFEEF04BDul, "the fixed part's signature");
    check(fixed->fileType == 2ul, "FILETYPE is VFT_DLL");
    check(fixed->fileOS == 0x40004ul, "FILEOS is VOS_NT_WINDOWS32");
    check(fixed->fileVersionMS == ms && fixed->fileVersionLS == ls, "FILEVERSION is the header's version");
    check(fixed->productVersionMS == ms && fixed->productVersionLS == ls, "PRODUCTVERSION is the header's version");
    check(stringIs(info, productName, "zelIOStub"), "ProductName is zelIOStub");
    check(stringIs(info, originalName, "zelIOStub.dll"), "OriginalFilename is zelIOStub.dll");
    /* Here fixed only receives the address of the text and no longer points at the fixed part, so
       checks of that part must come before this line. The length counts the terminator, hence more
       than 1 for a text that is not empty. */
    check(VerQueryValueW(info, description, (void **)&fixed, &length) && length > 1, "FileDescription is set");
    check(stringIs(info, copyright, "Copyright (C) 2026 the zelIOStub developers; zlib licence"),
          "LegalCopyright names the developers and the licence");
    say("version check: ok\n");
    ExitProcess(0);
}
