/*
 * Builds SOCKS requests as byte strings and judges replies from the bytes received so far, with no
 * I/O and no state kept between calls. The caller passes a reply from its first byte each time,
 * reads on up to Length while the status is NeedMore, and parses again. SOCKS 4 takes one request
 * and one reply. SOCKS 5 goes through greeting and method reply, the login pair if
 * username/password was chosen, then the connect pair. The literal parsers decide which address
 * form the SOCKS 5 connect request carries.
 */
#include "protocol/f_Socks.h"

#include <string>
#include <vector>

namespace upcheck {

namespace {

// Network byte order, high byte first: 8080 is 0x1F90 and goes out as 1F 90.
void PutPort(std::string& out, std::uint16_t port) {
    out.push_back(static_cast<char>(port >> 8));
    out.push_back(static_cast<char>(port & 0xFF));
}

// Unsigned, so that 0xFF compares equal to 255 where char is signed. The index is not checked:
// callers test the size first.
std::uint8_t Byte(std::string_view bytes, std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); }

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

TSocksReply Need(std::size_t length) { return {TSocksStatus::NeedMore, length, 0}; }

}  // namespace

std::optional<std::array<std::uint8_t, 4>> ParseIPv4Literal(std::string_view text) {
    std::array<std::uint8_t, 4> out{};
    std::size_t part = 0;
    std::size_t i = 0;
    while (part < 4) {
        std::size_t digits = 0;
        unsigned value = 0;
        // A fourth digit is taken so that the test below can reject it; value reaches 9999 at most
        // and cannot overflow.
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 4) {
            value = value * 10 + static_cast<unsigned>(text[i] - '0');
            ++i;
            ++digits;
        }
        if (digits == 0 || digits > 3 || value > 255) return std::nullopt;
        if (digits > 1 && text[i - digits] == '0') return std::nullopt;  // "01" could be read as octal
        out[part++] = static_cast<std::uint8_t>(value);
        if (part < 4) {
            if (i >= text.size() || text[i] != '.') return std::nullopt;
            ++i;
        }
    }
    if (i != text.size()) return std::nullopt;
    return out;
}

std::optional<std::array<std::uint8_t, 16>> ParseIPv6Literal(std::string_view text) {
    // Groups before and after a "::", each at most four hex digits; the last
    // piece may be a dotted IPv4 address standing for two groups.
    std::vector<std::uint16_t> head, tail;
    bool compressed = false;
    std::size_t i = 0;
    if (text.size() < 2) return std::nullopt;
    if (text.substr(0, 2) == "::") {
        compressed = true;
        i = 2;
    } else if (text[0] == ':') {
        return std::nullopt;
    }
    while (i < text.size()) {
        std::vector<std::uint16_t>& groups = compressed ? tail : head;
        // A dotted IPv4 tail?
        const std::size_t next = text.find(':', i);
        const std::string_view piece = text.substr(i, next == std::string_view::npos ? text.npos : next - i);
        if (next == std::string_view::npos && piece.find('.') != std::string_view::npos) {
            const auto v4 = ParseIPv4Literal(piece);
            if (!v4) return std::nullopt;
            groups.push_back(static_cast<std::uint16_t>((*v4)[0] << 8 | (*v4)[1]));
            groups.push_back(static_cast<std::uint16_t>((*v4)[2] << 8 | (*v4)[3]));
            i = text.size();
            break;
        }
        // An empty piece is a colon too many, as in ":::1". Four hex digits at most keep value
        // within 16 bits.
        if (piece.empty() || piece.size() > 4) return std::nullopt;
        unsigned value = 0;
        for (char c : piece) {
            const int h = HexValue(c);
            if (h < 0) return std::nullopt;
            value = value * 16 + static_cast<unsigned>(h);
        }
        groups.push_back(static_cast<std::uint16_t>(value));
        i += piece.size();
        if (i == text.size()) break;
        // text[i] == ':'
        if (i + 1 < text.size() && text[i + 1] == ':') {
            if (compressed) return std::nullopt;  // a second "::"
            compressed = true;
            i += 2;
        } else {
            ++i;
            if (i == text.size()) return std::nullopt;  // trailing single ':'
        }
    }
    const std::size_t count = head.size() + tail.size();
    // A "::" has to stand for at least one group, so at most 7 others may be written beside it;
    // without it there must be exactly 8.
    if (compressed ? count > 7 : count != 8) return std::nullopt;
    std::array<std::uint8_t, 16> out{};
    std::size_t g = 0;
    for (std::uint16_t v : head) {
        out[2 * g] = static_cast<std::uint8_t>(v >> 8);
        out[2 * g + 1] = static_cast<std::uint8_t>(v & 0xFF);
        ++g;
    }
    g = 8 - tail.size();
    for (std::uint16_t v : tail) {
        out[2 * g] = static_cast<std::uint8_t>(v >> 8);
        out[2 * g + 1] = static_cast<std::uint8_t>(v & 0xFF);
        ++g;
    }
    return out;
}

std::optional<std::string> Socks4ConnectRequest(const std::array<std::uint8_t, 4>& address, std::uint16_t port,
                                                std::string_view userId) {
    // The NUL ends the user id on the wire, so one inside it would cut the field short and leave
    // the rest as stray bytes after the request.
    if (userId.find('\0') != std::string_view::npos) return std::nullopt;
    std::string out;
    out.reserve(9 + userId.size());
    out.push_back(0x04);
    out.push_back(0x01);
    PutPort(out, port);
    for (std::uint8_t b : address) out.push_back(static_cast<char>(b));
    out.append(userId);
    out.push_back('\0');
    return out;
}

TSocksReply Socks4ParseReply(std::string_view bytes) {
    if (bytes.size() < kSocks4ReplyLength) {
        // A wrong first byte settles it before 8 bytes are in: an answer starting with "H" is
        // Malformed at once, with no wait for bytes that may not come.
        if (!bytes.empty() && Byte(bytes, 0) != 0x00 && Byte(bytes, 0) != 0x04)
            return {TSocksStatus::Malformed, bytes.size(), 0};
        return Need(kSocks4ReplyLength);
    }
    const std::uint8_t vn = Byte(bytes, 0);
    const std::uint8_t cd = Byte(bytes, 1);
    if (vn != 0x00 && vn != 0x04) return {TSocksStatus::Malformed, kSocks4ReplyLength, cd};
    if (cd == 0x5A) return {TSocksStatus::Granted, kSocks4ReplyLength, cd};
    return {TSocksStatus::Refused, kSocks4ReplyLength, cd};
}

std::string Socks5Greeting(bool offerLogin) {
    // The length is given because the text holds a zero byte; without it the string would stop
    // after 05 02.
    if (offerLogin) return std::string("\x05\x02\x00\x02", 4);
    return std::string("\x05\x01\x00", 3);
}

TSocksReply Socks5ParseMethodReply(std::string_view bytes, bool offeredLogin) {
    if (bytes.size() < 2) return Need(2);
    const std::uint8_t ver = Byte(bytes, 0);
    const std::uint8_t method = Byte(bytes, 1);
    if (ver != 0x05) return {TSocksStatus::Malformed, 2, method};
    // offeredLogin must be the value Socks5Greeting was given. Code then tells the caller whether
    // the login exchange comes next.
    if (method == kSocks5NoAuth || (offeredLogin && method == kSocks5UserPass))
        return {TSocksStatus::Granted, 2, method};
    return {TSocksStatus::Refused, 2, method};
}

std::optional<TSecretText> Socks5LoginRequest(std::string_view user, std::string_view password) {
    // Each length travels in one byte: 256 would go out as 0 and the proxy would misread
    // everything after it.
    if (user.size() > 255 || password.size() > 255) return std::nullopt;
    TSecretText out;
    out.reserve(3 + user.size() + password.size());
    out.push_back(0x01);
    out.push_back(static_cast<char>(user.size()));
    out.append(user);
    out.push_back(static_cast<char>(password.size()));
    out.append(password);
    return out;
}

TSocksReply Socks5ParseLoginReply(std::string_view bytes) {
    if (bytes.size() < 2) return Need(2);
    const std::uint8_t ver = Byte(bytes, 0);
    const std::uint8_t status = Byte(bytes, 1);
    if (ver != 0x01) return {TSocksStatus::Malformed, 2, status};
    if (status == 0x00) return {TSocksStatus::Granted, 2, status};
    return {TSocksStatus::Refused, 2, status};
}

std::optional<std::string> Socks5ConnectRequest(std::string_view host, std::uint16_t port) {
    std::string out("\x05\x01\x00", 3);
    if (const auto v4 = ParseIPv4Literal(host)) {
        out.push_back(0x01);
        for (std::uint8_t b : *v4) out.push_back(static_cast<char>(b));
    } else if (const auto v6 = ParseIPv6Literal(host)) {
        out.push_back(0x04);
        for (std::uint8_t b : *v6) out.push_back(static_cast<char>(b));
    } else {
        if (host.empty() || host.size() > 255) return std::nullopt;
        out.push_back(0x03);
        out.push_back(static_cast<char>(host.size()));
        out.append(host);
    }
    PutPort(out, port);
    return out;
}

TSocksReply Socks5ParseConnectReply(std::string_view bytes) {
    if (bytes.size() >= 1 && Byte(bytes, 0) != 0x05) return {TSocksStatus::Malformed, bytes.size(), 0};
    // The second byte alone settles a refusal, so the rest is not waited for and Length is just
    // the number of bytes at hand.
    if (bytes.size() >= 2 && Byte(bytes, 1) != 0x00) return {TSocksStatus::Refused, bytes.size(), Byte(bytes, 1)};
    // The fifth byte is needed because it holds the length when the address is a name: 9 gives 4 +
    // 1 + 9 + 2 = 16 bytes in all. The IPv4 and IPv6 forms come to 10 and 22.
    if (bytes.size() < 5) return Need(5);
    std::size_t length = 0;
    switch (Byte(bytes, 3)) {
        case 0x01: length = 4 + 4 + 2; break;
        case 0x04: length = 4 + 16 + 2; break;
        case 0x03: length = 4 + 1 + Byte(bytes, 4) + 2; break;
        // The address type fixes the reply's length, so with an unknown one its end cannot be
        // found.
        default: return {TSocksStatus::Malformed, bytes.size(), 0};
    }
    if (bytes.size() < length) return Need(length);
    return {TSocksStatus::Granted, length, 0};
}

std::string Socks4ReplyMeaning(std::uint8_t code) {
    switch (code) {
        case 0x5A: return "request granted";
        case 0x5B: return "request rejected or failed";
        case 0x5C: return "request rejected: the proxy cannot reach the client's identd";
        case 0x5D: return "request rejected: identd reports a different user id";
        // The code is widened to int here and printed as a number: 94 gives "reply code 94".
        default: return "reply code " + std::to_string(code);
    }
}

std::string Socks5ReplyMeaning(std::uint8_t code) {
    switch (code) {
        case 0x00: return "succeeded";
        case 0x01: return "general SOCKS server failure";
        case 0x02: return "connection not allowed by ruleset";
        case 0x03: return "network unreachable";
        case 0x04: return "host unreachable";
        case 0x05: return "connection refused";
        case 0x06: return "TTL expired";
        case 0x07: return "command not supported";
        case 0x08: return "address type not supported";
        default: return "reply code " + std::to_string(code);
    }
}

}  // namespace upcheck
