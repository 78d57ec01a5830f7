#include "connect/f_Units.h"

#include "config/f_ProxyInfor.h"

namespace upcheck {

void InitializeUnits() noexcept {
    try {
        ProxyInfor = TProxyInfor{};
    } catch (...) {
    }
}

void FinalizeUnits() noexcept {
    // The record may still hold the deciphered proxy password: overwrite it
    // before the memory goes back to the process.
    for (char& c : ProxyInfor.ProxyPassword) c = '\0';
    try {
        ProxyInfor = TProxyInfor{};
    } catch (...) {
    }
}

}  // namespace upcheck
