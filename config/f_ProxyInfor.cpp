#include "config/f_ProxyInfor.h"

#include <cstddef>
#include <string_view>

#include "host/f_FrameKit.h"
#include "support/f_EndecryptInterface.h"

namespace upcheck {

TProxyInfor ProxyInfor;

namespace {

// True while ProxyInfor exists. The library's load and unload hooks (ELF
// constructors and destructors) are not ordered against the construction and
// destruction of the units' objects: a load hook may run before ProxyInfor is
// constructed, and at the exit of a process that loaded the library with
// dlopen and never unloaded it, the unload hook runs after ProxyInfor has been
// destroyed. (Zero-initialized before anything runs.)
bool gProxyInforAlive = false;

// Defined after ProxyInfor, so constructed just after it and destroyed just
// before it; clears the password on the way out, whatever runs later.
struct TProxyInforLifetime {
    TProxyInforLifetime() { gProxyInforAlive = true; }
    ~TProxyInforLifetime() {
        ClearProxyInfor();
        gProxyInforAlive = false;
    }
} gProxyInforLifetime;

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

}  // namespace

void ClearProxyInfor() noexcept {
    if (!gProxyInforAlive) return;
    for (char& c : ProxyInfor.ProxyPassword) c = '\0';
    try {
        ProxyInfor = TProxyInfor{};
    } catch (...) {
    }
}

void LoadProxyInfor() {
    for (const TProxyKey& entry : kProxyKeys)
        ProxyInfor.*entry.Field = GetUserConfigParam(kProxySection, entry.Key, entry.Default);

    std::string& password = ProxyInfor.ProxyPassword;
    const std::string_view marker(kPasswordMarker);
    if (password.compare(0, marker.size(), marker) == 0 && ProxyInfor.ProxyAuthor == "1") {
        password = DecryptStr(password.substr(marker.size(), kMaxEncipheredLength));
    } else {
        password.clear();
    }
}

}  // namespace upcheck
