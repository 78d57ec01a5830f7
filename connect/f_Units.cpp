#include "connect/f_Units.h"

#include "config/f_ProxyInfor.h"

namespace upcheck {

void InitializeUnits() noexcept { ClearProxyInfor(); }

void FinalizeUnits() noexcept {
    // The record may still hold the deciphered proxy password: overwrite it
    // before the memory goes back to the process.
    ClearProxyInfor();
}

}  // namespace upcheck
