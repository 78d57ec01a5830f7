// The user's Internet settings: the proxy that the system's own HTTP stack
// takes, as that stack reads it (Windows: WinHTTP's view of the current
// user's settings, else WinHTTP's machine default). Other systems keep no
// such settings; there the environment names the proxy (diagnose/f_SystemProxy.h).
//
// The texts are returned as the settings hold them, converted to the
// system's code page; nothing here takes them apart (diagnose/f_InternetProxy.h
// does, as pure code).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace upcheck {

struct TInternetSettings {
    enum class TOrigin : std::uint8_t {
        CurrentUser,  // the current user's settings (WinHttpGetIEProxyConfigForCurrentUser)
        Default,      // the machine's default (WinHttpGetDefaultProxyConfiguration), when the user's cannot be read
        Unreadable,   // neither could be read; Error says why
    };
    TOrigin Origin = TOrigin::CurrentUser;
    bool AutoDetect = false;    // "detect the settings automatically" (WPAD)
    std::string AutoConfigUrl;  // the auto-config script's URL; empty when none is set
    std::string Proxy;          // the static proxy list ("http=host:port;socks=host:port", "host:port"); empty: none
    std::string Bypass;         // the bypass list ("<local>;*.corp.example"); empty: none
    std::string Error;          // why the settings could not be read (Origin Unreadable), in English
};

// The Internet settings of the user this process runs as, read now; std::nullopt
// on a system that keeps none (POSIX). Any thread may call it at any time;
// each call reads the settings anew. Raises nothing: a failure to read them is
// reported in the result (Origin Unreadable).
std::optional<TInternetSettings> ReadInternetSettings();

}  // namespace upcheck
