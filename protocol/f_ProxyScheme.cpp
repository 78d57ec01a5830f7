/*
 * Turns a proxy's kind and its settings into text; the user name is percent-encoded, while scheme,
 * host and port are copied without a check.
 */
#include "protocol/f_ProxyScheme.h"

namespace upcheck {

namespace {

// Encodes every byte of a user name that is not unreserved in a URL.
std::string PercentEncodeUserInfo(std::string_view text) {
    static const char* const kHex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Where char is signed, a byte such as 0xC3 would be negative and b >> 4 would index
        // before kHex; as unsigned it gives 12 and 3, so "%C3".
        const auto b = static_cast<unsigned char>(c);
        if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' || b == '.' ||
            b == '_' || b == '~') {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 15]);
        }
    }
    return out;
}

}  // namespace

const char* ProxySchemeName(TProxyScheme scheme) {
    switch (scheme) {
        case TProxyScheme::Http: return "http";
        case TProxyScheme::Socks4: return "socks4";
        case TProxyScheme::Socks5: return "socks5";
        case TProxyScheme::Socks5h: return "socks5h";
    }
    return "http";
}

std::string ProxyUrlShown(std::string_view scheme, std::string_view host, std::string_view port,
                          const std::optional<std::string>& user) {
    std::string out(scheme);
    out += "://";
    // Encoding keeps an "@" or ":" in the name from reading as a delimiter: user "a@b" becomes
    // "a%40b@". A user that is set but empty still writes the "@".
    if (user) out += PercentEncodeUserInfo(*user) + "@";
    out += host;
    out += ':';
    out += port;
    return out;
}

}  // namespace upcheck
