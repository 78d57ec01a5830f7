// upcheck_unpinned_threads.dll: the library threads of platform/f_Thread_win32.cpp
// in a DLL that never pins itself, for the host that checks that a parked
// thread's own reference keeps such a DLL mapped after the host's
// FreeLibrary, and that the DLL is unloaded once that thread has run out its
// idle time (ParkingHost.cpp, scenario "unpinned"). upcheck.dll pins itself
// at its first call; this is the case of a pin that failed.
#include <windows.h>

#include <atomic>

#include "platform/f_Thread.h"

namespace {

std::atomic<DWORD> gLastRunner{0};

}  // namespace

// Runs one empty body on a library thread and joins it: the thread parks.
// Returns the id of the thread that ran it, 0 when none could be started.
extern "C" __declspec(dllexport) DWORD __stdcall UpcheckTestRunBody() {
    try {
        auto thread = upcheck::StartLibraryThread([] { gLastRunner.store(::GetCurrentThreadId()); });
        thread->Join();
        return gLastRunner.load();
    } catch (...) {
        return 0;
    }
}

extern "C" __declspec(dllexport) int __stdcall UpcheckTestParkedThreads() { return upcheck::ParkedLibraryThreads(); }
