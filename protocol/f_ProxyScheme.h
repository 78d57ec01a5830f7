// The kinds of proxy a probe can go through, by the names of their URL
// schemes, and a proxy shown as a URL without its password.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace upcheck {

enum class TProxyScheme : std::uint8_t {
    Http,     // http://    HTTP proxy (absolute-form request, Basic login)
    Socks4,   // socks4://  SOCKS 4: the server's IPv4 address resolved here
    Socks5,   // socks5://  SOCKS 5: the server's name resolved here, its address sent
    Socks5h,  // socks5h:// SOCKS 5: the server's name sent to the proxy, as the user's settings do
};

// "http", "socks4", "socks5", "socks5h".
const char* ProxySchemeName(TProxyScheme scheme);

// A proxy given by texts (the user's settings) as a URL without password: `scheme` +
// "://" + user + "@" (when `user` is set) + host + ":" + port, host and port
// as they are.
std::string ProxyUrlShown(std::string_view scheme, std::string_view host, std::string_view port,
                          const std::optional<std::string>& user);

}  // namespace upcheck
