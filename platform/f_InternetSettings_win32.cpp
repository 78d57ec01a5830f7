// The user's Internet settings as WinHTTP reads them.
#include <windows.h>
#include <winhttp.h>

#include <string>

#include "platform/f_InternetSettings.h"
#include "platform/f_TextEncoding_win32.h"

namespace upcheck {

namespace {

// A WinHTTP text (allocated with GlobalAlloc, may be NULL) in the ANSI code
// page; the memory is freed.
std::string TakeText(LPWSTR text) {
    if (text == nullptr) return std::string();
    std::string result = win32::WideToAnsi(std::wstring_view(text));
    ::GlobalFree(text);
    return result;
}

}  // namespace

std::optional<TInternetSettings> ReadInternetSettings() {
    TInternetSettings settings;
    try {
        WINHTTP_CURRENT_USER_IE_PROXY_CONFIG user{};
        if (::WinHttpGetIEProxyConfigForCurrentUser(&user)) {
            settings.Origin = TInternetSettings::TOrigin::CurrentUser;
            settings.AutoDetect = user.fAutoDetect != FALSE;
            settings.AutoConfigUrl = TakeText(user.lpszAutoConfigUrl);
            settings.Proxy = TakeText(user.lpszProxy);
            settings.Bypass = TakeText(user.lpszProxyBypass);
            return settings;
        }
        const DWORD userError = ::GetLastError();
        WINHTTP_PROXY_INFO machine{};
        if (::WinHttpGetDefaultProxyConfiguration(&machine)) {
            settings.Origin = TInternetSettings::TOrigin::Default;
            std::string proxy = TakeText(machine.lpszProxy);
            std::string bypass = TakeText(machine.lpszProxyBypass);
            // Only a named proxy counts; "no proxy" leaves the lists empty.
            if (machine.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY) {
                settings.Proxy = std::move(proxy);
                settings.Bypass = std::move(bypass);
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
