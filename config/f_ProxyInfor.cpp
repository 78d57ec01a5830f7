#include "config/f_ProxyInfor.h"

#include <cstddef>
#include <new>
#include <string_view>

#include "host/f_FrameKit.h"
#include "support/f_EndecryptInterface.h"

namespace upcheck {

namespace {

// Enciphered text after the marker that takes part in deciphering.
constexpr std::size_t kMaxEncipheredLength = 255;

struct TProxyKey {
    const char* Key;
    const char* Default;
    std::string TProxyInfor::*Field;
};

// The settings before the password, in the order in which they are read.
constexpr TProxyKey kProxyKeys[] = {
    {"ProxyEnable", "0", &TProxyInfor::ProxyEnable},
    {"ProxyMode", "0", &TProxyInfor::ProxyMode},
    {"ProxyServer", "", &TProxyInfor::ProxyServer},
    {"ProxyPort", "80", &TProxyInfor::ProxyPort},
    {"ProxyAuthor", "0", &TProxyInfor::ProxyAuthor},
    {"ProxyUser", "", &TProxyInfor::ProxyUser},
};
constexpr const char* kPasswordKey = "ProxyPassword";

}  // namespace

TProxyInfor TProxyInforRecord::Get() const {
    std::lock_guard<std::mutex> guard(FLock);
    return FValue;
}

void TProxyInforRecord::Set(const TProxyInfor& value) {
    TProxyInfor copy = value;  // made outside the lock
    std::lock_guard<std::mutex> guard(FLock);
    FValue = std::move(copy);  // the password it replaces is overwritten
}

void TProxyInforRecord::WipePassword() noexcept {
    std::lock_guard<std::mutex> guard(FLock);
    FValue.ProxyPassword.Wipe();
}

void TProxyInforRecord::Clear(bool onlyIfFree) noexcept {
    TProxyInfor old;
    {
        std::unique_lock<std::mutex> guard(FLock, std::defer_lock);
        if (onlyIfFree) {
            if (!guard.try_lock()) return;
        } else {
            guard.lock();
        }
        FValue.ProxyPassword.Wipe();
        std::swap(old, FValue);
    }
}

TProxyInforRecord& ProxyInfor() {
    // Never destroyed: see the header. Made in the library's own static
    // storage rather than on the heap, so that unloading the library leaves
    // no block of it behind (the unload hook has emptied its texts by then).
    alignas(TProxyInforRecord) static unsigned char storage[sizeof(TProxyInforRecord)];
    static TProxyInforRecord* const record = new (storage) TProxyInforRecord;
    return *record;
}

void ClearProxyInfor(bool onlyIfFree) noexcept { ProxyInfor().Clear(onlyIfFree); }

TProxyInfor LoadProxyInfor() {
    TProxyInfor reading;
    for (const TProxyKey& entry : kProxyKeys)
        reading.*entry.Field = GetUserConfigParam(kProxySection, entry.Key, entry.Default);

    // The stored value may be a clear password written without the marker
    // (which is dropped): it is overwritten whatever it holds.
    std::string stored = GetUserConfigParam(kProxySection, kPasswordKey, "");
    const std::string_view marker(kPasswordMarker);
    if (stored.compare(0, marker.size(), marker) == 0 && reading.ProxyAuthor == "1")
        reading.ProxyPassword = DecryptStr(std::string_view(stored).substr(marker.size(), kMaxEncipheredLength));
    WipeString(stored);  // DecryptStr raises nothing
    ProxyInfor().Set(reading);
    return reading;
}

}  // namespace upcheck
