// TServerInfo: one server to probe and the proxy to reach it through.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/f_SecretText.h"
#include "protocol/f_AuthChallenge.h"

namespace upcheck {

enum : std::uint8_t { kProxyHttp = 0, kProxySocks4 = 1, kProxySocks5 = 2 };

struct TServerInfo {
    std::string Reserved1;  // never filled or read
    std::string Reserved2;  // never filled or read
    std::string ServerAddress;
    std::string ServerPortText;
    bool UseProxy = false;
    std::uint8_t ProxyType = kProxyHttp;
    std::string ProxyHost;
    std::string ProxyPortText;
    bool ProxyNeedsLogin = false;
    std::string ProxyLoginName;
    TSecretText ProxyLoginPassword;  // clear text; never logged or shown, wiped wherever a copy ends
    std::string ServerAction;
    // SOCKS 5 only: the server's name is resolved here and its address sent
    // to the proxy (the command's socks5:// form); otherwise the name is sent
    // for the proxy to resolve. The user's settings never set it.
    bool ProxyResolvesHere = false;
    // HTTP proxy only: the command's --proxy-auth other than basic, the
    // login rounds of that mode. Unset: the suite's way, Basic sent with
    // the request (or no login). The user's settings never set it.
    std::optional<TProxyAuthMode> ProxyAuth;
    // The name's IPv6 addresses alone (the command's fact of whether the
    // server answers over IPv6); never set for the test itself.
    bool Ipv6Only = false;
};

// "0", "1" or "2" for the accepted proxy-mode texts.
std::string NormalizeProxyMode(const std::string& mode);

// Fills the seven proxy fields of `info` from the seven proxy texts. Raises
// (std::invalid_argument) for a `author` text that is not a Boolean text.
void ApplyProxyFields(TServerInfo& info, const std::string& enable, const std::string& mode,
                      const std::string& server, const std::string& port, const std::string& author,
                      const std::string& user, const TSecretText& password);

}  // namespace upcheck
