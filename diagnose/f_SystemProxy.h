// The proxy that the system's own programs would use to reach a server. On
// Windows, the user's Internet settings say it (diagnose/f_InternetProxy.h);
// elsewhere the environment does: http_proxy (lower case only: the upper-case
// form may be set by a web server for its CGI programs), else all_proxy, else
// ALL_PROXY; no_proxy (else NO_PROXY) names the hosts reached directly. An
// empty variable counts as unset.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "diagnose/f_ProxyUrl.h"

namespace upcheck {

// The value of an environment variable, or std::nullopt when it is not set.
// The real environment in the command; a table in tests.
using TEnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;

// The process's environment (std::getenv). Any thread may call it while no
// thread changes the environment.
TEnvironmentLookup ProcessEnvironment();

struct TSystemProxy {
    enum class TKind : std::uint8_t {
        None,      // no proxy is set (for HTTP): the system connects directly
        Proxy,     // Url, from Variable
        Bypassed,  // a proxy is set, but Variable (no_proxy, NO_PROXY, the bypass list) names the host: direct
        Invalid,   // Variable holds no proxy URL; Error says why (never quoting its user information)
    };
    // Where the system's proxy settings come from.
    enum class TSource : std::uint8_t {
        Environment,       // http_proxy and the like
        InternetSettings,  // the user's Internet settings (Windows)
        WinHttpDefault,    // WinHTTP's machine default, when the user's settings cannot be read (Windows)
    };
    TKind Kind = TKind::None;
    // The variable, or the entry of the Internet settings' proxy list
    // ("http=", "socks=", "" for an entry for every protocol).
    std::string Variable;
    TProxyUrl Url;
    std::string Error;
    TSource Source = TSource::Environment;
    // The Internet settings name only a socks= proxy for HTTP, which they
    // mean as SOCKS 4: Url is that proxy as socks4://.
    bool SocksAsSocks4 = false;
    // The Internet settings ask for automatic detection (WPAD), or name an
    // auto-config script (its URL, any password masked). Neither is
    // evaluated here: the route is the static proxy, or direct without one.
    bool AutoDetect = false;
    std::string AutoConfigUrl;
};

// "environment", "internet-settings", "winhttp-default".
const char* SystemProxySourceName(TSystemProxy::TSource source);

// Why a system proxy of kind Invalid forms no route, as an English sentence
// ("http_proxy holds no proxy URL: ...", "the proxy entry http= of the
// user's Internet settings is no proxy address: ...").
std::string SystemProxyProblem(const TSystemProxy& system);

// The system's proxy for connections to a host, found when asked. Any thread
// may call one at any time, unless its maker says otherwise.
using TSystemProxyLookup = std::function<TSystemProxy(std::string_view host)>;

// SystemProxyFor with `environment`.
TSystemProxyLookup EnvironmentSystemProxy(TEnvironmentLookup environment);

// The system's proxy as this system's programs find it: the user's Internet
// settings, read anew at each call, where the system keeps them (Windows:
// SystemProxyFromInternetSettings over ReadInternetSettings), else the
// process's environment (SystemProxyFor over ProcessEnvironment). The
// command's --diagnose passes it to DiagnoseRoutes.
TSystemProxyLookup DefaultSystemProxy();

// The system's proxy for connections to `host` (a name or an IP literal,
// IPv6 with or without brackets).
TSystemProxy SystemProxyFor(std::string_view host, const TEnvironmentLookup& environment);

// Whether the no_proxy list `list` names `host`: "*" names every host; each
// entry (separated by commas, blanks around it ignored, one leading "."
// dropped) names the host itself and every name below it ("example.com"
// names "a.example.com" too), without regard to letter case; an IP literal
// names the same address, and "address/bits" (IPv4 or IPv6) every address of
// that network.
bool NoProxyNames(std::string_view list, std::string_view host);

}  // namespace upcheck
