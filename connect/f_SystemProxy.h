// The proxy that the system's own programs would use to reach a server, as
// the environment says on Linux: http_proxy (lower case only: the upper-case
// form may be set by a web server for its CGI programs), else all_proxy, else
// ALL_PROXY; no_proxy (else NO_PROXY) names the hosts reached directly. An
// empty variable counts as unset.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "connect/f_ProxyUrl.h"

namespace upcheck {

// The value of an environment variable, or std::nullopt when it is not set.
// The real environment in the command; a table in tests.
using TEnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;

// The process's environment (std::getenv). Any thread may call it while no
// thread changes the environment.
TEnvironmentLookup ProcessEnvironment();

struct TSystemProxy {
    enum class TKind : std::uint8_t {
        None,      // no proxy variable is set: the system connects directly
        Proxy,     // Url, from Variable
        Bypassed,  // a proxy is set, but Variable (no_proxy or NO_PROXY) names the host: direct
        Invalid,   // Variable holds no proxy URL; Error says why (never quoting its user information)
    };
    TKind Kind = TKind::None;
    std::string Variable;
    TProxyUrl Url;
    std::string Error;
};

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
