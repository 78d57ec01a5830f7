// The user's Internet settings as WinHTTP reads them.
#include <windows.h>
#include <winhttp.h>

#include <memory>
#include <string>

#include "platform/f_InternetSettings.h"
#include "platform/f_TextEncoding_win32.h"

namespace upcheck {

namespace {

// A text that WinHTTP allocated with GlobalAlloc (may be NULL), freed with
// the owner.
struct TGlobalFree {
    void operator()(wchar_t* text) const { ::GlobalFree(text); }
};
using TWinHttpText = std::unique_ptr<wchar_t, TGlobalFree>;

// The text in the ANSI code page; empty for NULL.
std::string Ansi(const TWinHttpText& text) {
    return text ? win32::WideToAnsi(std::wstring_view(text.get())) : std::string();
}

}  // namespace

std::optional<TInternetSettings> ReadInternetSettings() {
    TInternetSettings settings;
    try {
        WINHTTP_CURRENT_USER_IE_PROXY_CONFIG user{};
        if (::WinHttpGetIEProxyConfigForCurrentUser(&user)) {
            settings.Origin = TInternetSettings::TOrigin::CurrentUser;
            const TWinHttpText script(user.lpszAutoConfigUrl), proxy(user.lpszProxy), bypass(user.lpszProxyBypass);
            settings.AutoDetect = user.fAutoDetect != FALSE;
            settings.AutoConfigUrl = Ansi(script);
            settings.Proxy = Ansi(proxy);
            settings.Bypass = Ansi(bypass);
            return settings;
        }
        const DWORD userError = ::GetLastError();
        WINHTTP_PROXY_INFO machine{};
        if (::WinHttpGetDefaultProxyConfiguration(&machine)) {
            settings.Origin = TInternetSettings::TOrigin::Default;
            const TWinHttpText proxy(machine.lpszProxy), bypass(machine.lpszProxyBypass);
            // Only a named proxy counts; "no proxy" leaves the lists empty.
            if (machine.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY) {
                settings.Proxy = Ansi(proxy);
                settings.Bypass = Ansi(bypass);
            }
            return settings;
        }
        const DWORD machineError = ::GetLastError();
        settings.Origin = TInternetSettings::TOrigin::Unreadable;
        settings.Error = "the user's Internet settings cannot be read (error " + std::to_string(userError) +
                         ") nor WinHTTP's default proxy (error " + std::to_string(machineError) + ")";
    } catch (...) {
        settings = TInternetSettings{};
        settings.Origin = TInternetSettings::TOrigin::Unreadable;
        settings.Error = "the Internet settings could not be read (out of memory)";
    }
    return settings;
}

}  // namespace upcheck
