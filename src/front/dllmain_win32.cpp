// Windows load notification: the slots are filled at process attach, before
// any export can be called. Every notification reports success.
#include <windows.h>

#include "slots.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE /*instance*/, DWORD reason, LPVOID /*reserved*/) {
    if (reason == DLL_PROCESS_ATTACH) {
        zel::front::installStandardPair();
    }
    return TRUE;
}
