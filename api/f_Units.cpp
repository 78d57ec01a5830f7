#include "platform/f_ModuleHooks.h"

#include "config/f_ProxyInfor.h"

namespace upcheck {

void InitializeUnits() noexcept { ClearProxyInfor(); }

void FinalizeUnits() noexcept {
    // The record may still hold the deciphered proxy password: overwrite it
    // before the memory goes back to the process. At the end of a process on
    // Windows the system has stopped the other threads before this runs, one
    // of them perhaps while it held the record's lock: never wait for it.
    ClearProxyInfor(true);
}

}  // namespace upcheck
