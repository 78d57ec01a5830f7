// Hosts and ports as texts: an IPv6 literal with or without its brackets,
// "host:port" for messages, a port number read strictly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace upcheck {

// The host without the brackets of an IPv6 literal ("[::1]" -> "::1");
// anything else as it is.
inline std::string_view Unbracket(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

// "host:port", an IPv6 literal in brackets ("[::1]:8080"), for messages and
// reports; `host` may already carry its brackets.
inline std::string HostPortText(std::string_view host, std::string_view port) {
    std::string out;
    const bool bracket = host.find(':') != std::string_view::npos && host.front() != '[';
    if (bracket) out += '[';
    out += host;
    if (bracket) out += ']';
    out += ':';
    out += port;
    return out;
}

// A decimal port 1..65535 of at most five digits, nothing else (no sign, no
// space); std::nullopt otherwise.
inline std::optional<std::uint16_t> ReadDecimalPort(std::string_view text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

}  // namespace upcheck
