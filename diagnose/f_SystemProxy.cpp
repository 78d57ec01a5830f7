/*
 * Decides which proxy the environment gives for one host, and whether an exclusion list takes that
 * host out again. SystemProxyFor picks the proxy variable first, then lets NoProxyNames test the
 * host against the list, and parses the URL only when the host is not excluded. NoProxyNames turns
 * the host into an address once and hands it to EntryNames for each entry, so literals compare as
 * bits and names as text. Variables are read through the lookup passed in, and no state is kept
 * between calls.
 */
#include "diagnose/f_SystemProxy.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "protocol/f_Socks.h"
#include "base/f_AsciiText.h"
#include "base/f_HostPort.h"

namespace upcheck {

namespace {

std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// An IP literal as 16 bytes (IPv4 as its IPv4-mapped IPv6 form, so that a
// mask counts in one way for both), and its prefix length offset.
struct TAddress {
    std::array<std::uint8_t, 16> Bytes{};
    bool V4 = false;
};

// IPv4 is tried first and lands in bytes 12 to 15 behind ten zero bytes and two of 0xFF. V4 keeps
// the family, because the bytes alone cannot tell an IPv4 literal from an IPv6 one written in
// mapped form. Text that is neither gives nullopt, which callers treat as a name.
std::optional<TAddress> ReadAddress(std::string_view text) {
    TAddress a;
    if (const auto v4 = ParseIPv4Literal(text)) {
        a.V4 = true;
        a.Bytes[10] = a.Bytes[11] = 0xFF;
        for (int i = 0; i < 4; ++i) a.Bytes[static_cast<std::size_t>(12 + i)] = (*v4)[static_cast<std::size_t>(i)];
        return a;
    }
    if (const auto v6 = ParseIPv6Literal(text)) {
        a.Bytes = *v6;
        return a;
    }
    return std::nullopt;
}

// Compares whole bytes until fewer than 8 bits are left, then masks the last one. With bits at 0
// no byte is compared and any two addresses match.
bool SamePrefix(const TAddress& a, const TAddress& b, unsigned bits) {
    for (std::size_t i = 0; i < 16 && bits > 0; ++i) {
        const unsigned take = bits >= 8 ? 8 : bits;
        // The shift leaves the top `take` bits set in the low byte: for 4 bits, 0xFF00 >> 4 is
        // 0x0FF0, cut to 0xF0.
        const std::uint8_t mask = static_cast<std::uint8_t>(0xFF00u >> take);
        if ((a.Bytes[i] & mask) != (b.Bytes[i] & mask)) return false;
        bits -= take;
    }
    return true;
}

// One entry of the list against the host.
bool EntryNames(std::string_view entry, std::string_view host, const std::optional<TAddress>& hostAddress) {
    if (entry.empty()) return false;
    // An address, or a network "address/bits".
    const std::size_t slash = entry.find('/');
    const std::string_view addressText = Unbracket(entry.substr(0, slash));
    if (const std::optional<TAddress> address = ReadAddress(addressText)) {
        // Families never match each other, so ::/0 does not name an IPv4 host.
        if (!hostAddress || hostAddress->V4 != address->V4) return false;
        unsigned bits = 128;
        if (slash != std::string_view::npos) {
            const std::string_view bitsText = entry.substr(slash + 1);
            // A malformed prefix length makes the entry name nothing. At most three digits also
            // keeps the sum below 1000, so it cannot overflow.
            if (bitsText.empty() || bitsText.size() > 3) return false;
            unsigned value = 0;
            for (char c : bitsText) {
                if (c < '0' || c > '9') return false;
                value = value * 10 + static_cast<unsigned>(c - '0');
            }
            if (value > (address->V4 ? 32u : 128u)) return false;
            bits = address->V4 ? 96 + value : value;
        }
        return SamePrefix(*address, *hostAddress, bits);
    }
    // A name: the host itself or a name below it.
    if (entry.front() == '.') entry.remove_prefix(1);
    if (!entry.empty() && entry.back() == '.') entry.remove_suffix(1);
    if (entry.empty() || hostAddress) return false;
    if (host.size() == entry.size()) return AsciiEqualsNoCase(host, entry);
    // The dot must stand right before the suffix: "example.com" names "a.example.com" but not
    // "badexample.com".
    if (host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.') {
        return AsciiEqualsNoCase(host.substr(host.size() - entry.size()), entry);
    }
    return false;
}

std::optional<std::string> NonEmpty(const TEnvironmentLookup& environment, const char* name) {
    std::optional<std::string> value = environment(name);
    if (value && value->empty()) value.reset();
    return value;
}

}  // namespace

TEnvironmentLookup ProcessEnvironment() {
    return [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    };
}

bool NoProxyNames(std::string_view list, std::string_view host) {
    host = Unbracket(host);
    // A fully qualified "example.com." is compared without its final dot; EntryNames drops one
    // from entries as well.
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    const std::optional<TAddress> hostAddress = ReadAddress(host);
    if (Trim(list) == "*") return true;
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        const std::string_view entry = Trim(list.substr(0, comma));
        if (entry == "*") return true;
        if (EntryNames(entry, host, hostAddress)) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

const char* SystemProxySourceName(TSystemProxy::TSource source) {
    switch (source) {
        case TSystemProxy::TSource::InternetSettings:
            return "internet-settings";
        case TSystemProxy::TSource::WinHttpDefault:
            return "winhttp-default";
        case TSystemProxy::TSource::Environment:
            break;
    }
    return "environment";
}

std::string SystemProxyProblem(const TSystemProxy& system) {
    // The Internet settings' reasons are whole sentences already.
    if (system.Source != TSystemProxy::TSource::Environment) return system.Error;
    return system.Variable + " holds no proxy URL: " + system.Error;
}

TSystemProxyLookup EnvironmentSystemProxy(TEnvironmentLookup environment) {
    // The closure owns the environment lookup, so it may outlive the caller's copy.
    return [environment = std::move(environment)](std::string_view host) { return SystemProxyFor(host, environment); };
}

TSystemProxy SystemProxyFor(std::string_view host, const TEnvironmentLookup& environment) {
    TSystemProxy result;
    std::optional<std::string> value;
    for (const char* name : {"http_proxy", "all_proxy", "ALL_PROXY"}) {
        value = NonEmpty(environment, name);
        if (value) {
            result.Variable = name;
            break;
        }
    }
    // Without a proxy the exclusion list is not read, and Kind stays None.
    if (!value) return result;
    for (const char* name : {"no_proxy", "NO_PROXY"}) {
        if (const std::optional<std::string> list = NonEmpty(environment, name)) {
            if (NoProxyNames(*list, host)) {
                result.Kind = TSystemProxy::TKind::Bypassed;
                // Replaces the proxy variable's name, so the result points to the list that caused
                // the bypass.
                result.Variable = name;
                return result;
            }
            break;  // the lower-case list rules when both are set
        }
    }
    TProxyUrlParse parse = ParseProxyUrl(*value, TProxyUrlForm::Environment);
    WipeString(*value);  // it may hold a password
    if (!parse.Url) {
        result.Kind = TSystemProxy::TKind::Invalid;
        result.Error = std::move(parse.Error);
        return result;
    }
    result.Kind = TSystemProxy::TKind::Proxy;
    result.Url = std::move(*parse.Url);
    return result;
}

}  // namespace upcheck
