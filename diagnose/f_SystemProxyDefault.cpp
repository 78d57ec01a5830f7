// DefaultSystemProxy, in a unit of its own: only the command's --diagnose
// reads the system's own settings, so the library that does not call it
// links nothing of the Internet settings' reader (no WinHTTP in the DLL).
#include "diagnose/f_InternetProxy.h"
#include "diagnose/f_SystemProxy.h"
#include "platform/f_InternetSettings.h"

namespace upcheck {

TSystemProxyLookup DefaultSystemProxy() {
    return [](std::string_view host) {
        if (const std::optional<TInternetSettings> settings = ReadInternetSettings()) {
            return SystemProxyFromInternetSettings(host, *settings);
        }
        return SystemProxyFor(host, ProcessEnvironment());
    };
}

}  // namespace upcheck
