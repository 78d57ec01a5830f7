// Load and unload of upcheck.dll: attaching to a process runs the units'
// start, detaching runs their end.
//
// The suite's window class library has process-wide Application and Screen
// objects that libraries built on that class library share with the host and
// must note at load and put back at unload. This library is not built on the
// window class library: it has no such objects of its own and none of the
// host's to note or restore, so loading and unloading touch nothing of the
// host's windows.
//
// Only what is safe under the loader lock happens here: the units' start and
// end create no threads, wait for none and load no library (nor does the
// start-up code that runs the static constructors: the unwind tables are
// registered without looking up another module, see
// platform/f_UnwindRegistration_win32.cpp). Nor does
// anything here, or in the static objects that the runtime makes and
// destroys from this library's entry, start or stop Winsock (no WSAStartup
// or WSACleanup under the loader lock): the threads that make socket calls
// each hold a use of the socket layer of their own (platform/f_SocketLayer.h).
#include <windows.h>

#include "connect/f_Units.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    switch (reason) {
        case DLL_PROCESS_ATTACH:
            upcheck::InitializeUnits();
            break;
        case DLL_PROCESS_DETACH:
            upcheck::FinalizeUnits();
            break;
        default:
            break;
    }
    return TRUE;
}
