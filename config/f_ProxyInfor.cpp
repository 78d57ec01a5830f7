#include "config/f_ProxyInfor.h"

#include <cstddef>
#include <iterator>
#include <new>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "host/f_FrameKit.h"
#include "config/f_CipherKeys.h"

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
    // All seven keys with one request: the host reads one state of the
    // user's configuration for them.
    std::vector<TProfileKey> keys;
    keys.reserve(std::size(kProxyKeys) + 1);
    for (const TProxyKey& entry : kProxyKeys) keys.push_back({entry.Key, entry.Default});
    keys.push_back({kPasswordKey, ""});
    std::vector<std::string> values = GetUserConfigParams(kProxySection, keys);
    // The stored password may be a clear one written without the marker
    // (which is dropped): it is overwritten whatever it holds, also when
    // deciphering raises (upcheck.ini there but unreadable).
    struct TWipeValues {
        std::vector<std::string>& Values;
        ~TWipeValues() {
            for (std::string& value : Values) WipeString(value);
        }
    } wipeValues{values};
    if (values.size() != keys.size()) {
        throw std::runtime_error("the host gave " + std::to_string(values.size()) + " values for " +
                                 std::to_string(keys.size()) + " keys of the user's configuration");
    }

    TProxyInfor reading;
    for (std::size_t i = 0; i < std::size(kProxyKeys); ++i) reading.*kProxyKeys[i].Field = values[i];
    const std::string& stored = values.back();
    const std::string_view marker(kPasswordMarker);
    const bool marked = stored.compare(0, marker.size(), marker) == 0;
    if (reading.ProxyAuthor != "1") {
        reading.PasswordReading = TPasswordReading::AuthorNotOne;
    } else if (!marked) {
        reading.PasswordReading = TPasswordReading::NotStored;
    } else {
        TStoredPasswordReading deciphered =
            DecipherStoredPassword(std::string_view(stored).substr(marker.size(), kMaxEncipheredLength));
        reading.ProxyPassword = std::move(deciphered.Password);
        if (deciphered.Problem != TCipherKeysProblem::None) {
            reading.PasswordReading = TPasswordReading::NotDeciphered;
            reading.PasswordKeys = deciphered.Problem;
            reading.PasswordKeysFile = std::move(deciphered.File);
            reading.PasswordKey = deciphered.Key;
        } else if (stored.size() == marker.size()) {
            reading.PasswordReading = TPasswordReading::NotStored;  // the marker and nothing after it
        } else {
            reading.PasswordReading =
                deciphered.Undecipherable ? TPasswordReading::Undecipherable : TPasswordReading::Deciphered;
        }
    }
    ProxyInfor().Set(reading);
    return reading;
}

}  // namespace upcheck
