// Load and unload of the shared library run the units' start and end. A
// POSIX process has no process-wide window objects to note or restore.
#include "connect/f_Units.h"

namespace {

__attribute__((constructor)) void UpcheckLoaded() { upcheck::InitializeUnits(); }
__attribute__((destructor)) void UpcheckUnloaded() { upcheck::FinalizeUnits(); }

}  // namespace
