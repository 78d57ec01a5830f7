#include "config/f_ProxyInfor.h"

#include <cstddef>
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

constexpr TProxyKey kProxyKeys[] = {
    {"ProxyEnable", "0", &TProxyInfor::ProxyEnable},
    {"ProxyMode", "0", &TProxyInfor::ProxyMode},
    {"ProxyServer", "", &TProxyInfor::ProxyServer},
    {"ProxyPort", "80", &TProxyInfor::ProxyPort},
    {"ProxyAuthor", "0", &TProxyInfor::ProxyAuthor},
    {"ProxyUser", "", &TProxyInfor::ProxyUser},
    {"ProxyPassword", "", &TProxyInfor::ProxyPassword},
};

// Overwrites every byte the text holds (its inline buffer or its heap block)
// in a way the compiler may not drop, then empties it.
void Wipe(std::string& text) noexcept {
    volatile char* bytes = text.data();
    for (std::size_t i = 0; i < text.capacity(); ++i) bytes[i] = '\0';
    text.clear();
}

}  // namespace

TProxyInfor TProxyInforRecord::Get() const {
    std::lock_guard<std::mutex> guard(FLock);
    return FValue;
}

void TProxyInforRecord::Set(const TProxyInfor& value) {
    TProxyInfor copy = value;  // made outside the lock
    std::lock_guard<std::mutex> guard(FLock);
    Wipe(FValue.ProxyPassword);
    FValue = std::move(copy);
}

void TProxyInforRecord::WipePassword() noexcept {
    std::lock_guard<std::mutex> guard(FLock);
    Wipe(FValue.ProxyPassword);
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
        Wipe(FValue.ProxyPassword);
        std::swap(old, FValue);
    }
}

TProxyInforRecord& ProxyInfor() {
    // Never destroyed: see the header.
    static TProxyInforRecord* const record = new TProxyInforRecord;
    return *record;
}

void ClearProxyInfor(bool onlyIfFree) noexcept { ProxyInfor().Clear(onlyIfFree); }

TProxyInfor LoadProxyInfor() {
    TProxyInfor reading;
    for (const TProxyKey& entry : kProxyKeys)
        reading.*entry.Field = GetUserConfigParam(kProxySection, entry.Key, entry.Default);

    std::string& password = reading.ProxyPassword;
    const std::string_view marker(kPasswordMarker);
    if (password.compare(0, marker.size(), marker) == 0 && reading.ProxyAuthor == "1") {
        std::string clear = DecryptStr(password.substr(marker.size(), kMaxEncipheredLength));
        password.swap(clear);
        Wipe(clear);
    } else {
        Wipe(password);
    }
    ProxyInfor().Set(reading);
    return reading;
}

}  // namespace upcheck
