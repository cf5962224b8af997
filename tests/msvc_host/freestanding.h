/*
 * What the freestanding test hosts share: no C runtime and no Windows SDK,
 * so the KERNEL32 functions they call are declared here (__stdcall, as the
 * Win32 API is), and output goes straight to the console handle.
 */
#ifndef ZELIOSTUB_TESTS_FREESTANDING_H
#define ZELIOSTUB_TESTS_FREESTANDING_H

__declspec(dllimport) void *__stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(void *file, const void *data, unsigned long size,
                                              unsigned long *written, void *overlapped);
__declspec(dllimport) __declspec(noreturn) void __stdcall ExitProcess(unsigned int code);

static void say(const char *text) {
    unsigned long n = 0;
    unsigned long written = 0;
    while (text[n] != '\0') {
        ++n;
    }
    WriteFile(GetStdHandle((unsigned long)-11), text, n, &written, 0); /* STD_OUTPUT_HANDLE */
}

#endif
