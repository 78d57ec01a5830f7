// Load and unload of the shared library run the units' start and end. A
// POSIX process has no process-wide window objects to note or restore.
#include "platform/f_ModuleHooks.h"

namespace {

__attribute__((constructor)) void UpcheckLoaded() { upcheck::InitializeUnits(); }
__attribute__((destructor)) void UpcheckUnloaded() { upcheck::FinalizeUnits(); }

}  // namespace

// libupcheck.so is linked with -z nodelete: dlclose never unmaps it.
void upcheck::KeepLibraryLoaded() noexcept {}

// The library's static objects are never destroyed. The host may end the
// process with exit() while its own threads are inside a call, and the
// library's own threads (parked ones, name lookups given up on) run to the
// process's very end: every static object that exit() destroyed under them
// (the host services, the pump's slot, the pool's parked places) would make
// their next use of it a crash or a call through a dead object. The compiler
// registers each static object's destructor with __cxa_atexit; this
// definition is hidden, so it takes the calls of this library's own code
// only (nothing else in the process sees it), and it keeps every such
// registration from running. The objects stay as they are until the process
// is gone, which returns their memory; linked -z nodelete, the library is
// never unloaded before that. What must happen at the end (overwriting the
// stored password) is done by UpcheckUnloaded above, which exit() still
// runs. The library includes no <iostream>: a std::ios_base::Init of its own
// that never ended would keep the host's standard streams from being flushed
// at exit.
extern "C" __attribute__((visibility("hidden"))) int __cxa_atexit(void (*)(void*), void*, void*) noexcept {
    return 0;
}
