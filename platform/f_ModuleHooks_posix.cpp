// Load and unload of the shared library run the units' start and end. A
// POSIX process has no process-wide window objects to note or restore.
#include "connect/f_Units.h"
#include "platform/f_ModuleHooks.h"

namespace {

__attribute__((constructor)) void UpcheckLoaded() { upcheck::InitializeUnits(); }
__attribute__((destructor)) void UpcheckUnloaded() { upcheck::FinalizeUnits(); }

}  // namespace

// libupcheck.so is linked with -z nodelete: dlclose never unmaps it.
void upcheck::KeepLibraryLoaded() noexcept {}
