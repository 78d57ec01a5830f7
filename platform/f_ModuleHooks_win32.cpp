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
//
// The DLL pins itself at the first call of an entry (KeepLibraryLoaded), not
// here under the loader lock: a host that loads, calls and frees it again
// and again then pays for one load only (every load and unload of the
// statically linked runtime leaves a TLS slot and some handles behind, and
// every load of the units would take another reference to FrameKit.dll),
// and no thread of the library can outlive its code. Its process detach
// then runs at the end of the process.
#include <windows.h>

#include <atomic>

#include "platform/f_ModuleHooks.h"

namespace {

std::atomic<bool> gPinned{false};

}  // namespace

void upcheck::KeepLibraryLoaded() noexcept {
    if (gPinned.load(std::memory_order_acquire)) return;
    // Threads calling at once may each pin: the pin is the same.
    HMODULE self = nullptr;
    if (::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                             reinterpret_cast<LPCWSTR>(reinterpret_cast<const void*>(&gPinned)), &self)) {
        gPinned.store(true, std::memory_order_release);
    }
}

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
