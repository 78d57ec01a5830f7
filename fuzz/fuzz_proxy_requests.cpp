// Fuzz target: the requests the probe sends to a proxy. SOCKS 4 CONNECT,
// SOCKS 5 greeting, RFC 1929 login and CONNECT, and the HEAD request with
// Basic proxy credentials, all built from one input.
//
// Input: port (2 bytes, big-endian), IPv4 address (4), flags (1), the lengths
// of the user name and of the host (2 bytes each, little-endian, each taken
// modulo 512 and cut to what is there), the user name, the host, and the
// password (the rest).
//
// Each request is read back field by field as its receiver reads it:
//   - SOCKS 4: refused exactly when the user id holds a NUL; otherwise 9 bytes
//     plus the user id, VN 4, CD 1, the port and address, the user id and one
//     NUL, the only one after the fixed part;
//   - SOCKS 5 greeting: version 5, a method count that matches its methods,
//     "no authentication" always, "username/password" only when offered;
//   - RFC 1929: refused exactly when user or password is over 255 bytes;
//     otherwise version 1 and two length-prefixed fields that give user and
//     password back, nothing after them;
//   - SOCKS 5 CONNECT: IPv4 and IPv6 literals (as inet_pton reads them) as
//     ATYP 1 and 4 with their address bytes, every other host as ATYP 3 with
//     its bytes unchanged, refused exactly when such a name is empty or over
//     255 bytes; the port last, nothing after it;
//   - HEAD with Basic: the request with a login is the request without one
//     plus one Proxy-Authorization line before "Connection: close", whose
//     Base64 (canonical, checked by a decoder written here) decodes to
//     user ":" password; no CR, LF or other control byte outside the line ends.
#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "protocol/f_HttpCodec.h"
#include "protocol/f_Socks.h"

using namespace upcheck;
using upcheck::fuzzing::Check;

namespace {

// The bytes of a built request, whatever text type holds them.
template <typename Text>
std::string Bytes(const Text& text) {
    return std::string(text.data(), text.size());
}

std::uint8_t At(std::string_view bytes, std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); }

std::uint16_t PortAt(std::string_view bytes, std::size_t i) {
    return static_cast<std::uint16_t>(At(bytes, i) << 8 | At(bytes, i + 1));
}

// Strict Base64 (RFC 4648, with padding, unused bits zero); nullopt for
// anything else.
std::optional<std::string> DecodeBase64(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        const std::size_t pad = last ? (text[i + 3] == '=' ? (text[i + 2] == '=' ? 2 : 1) : 0) : 0;
        std::uint32_t bits = 0;
        for (std::size_t j = 0; j < 4 - pad; ++j) {
            const int v = value(text[i + j]);
            if (v < 0) return std::nullopt;
            bits = bits << 6 | static_cast<std::uint32_t>(v);
        }
        bits <<= 6 * pad;
        if (pad == 2 && (bits & 0xFFFF) != 0) return std::nullopt;
        if (pad == 1 && (bits & 0xFF) != 0) return std::nullopt;
        out.push_back(static_cast<char>(bits >> 16 & 0xFF));
        if (pad < 2) out.push_back(static_cast<char>(bits >> 8 & 0xFF));
        if (pad < 1) out.push_back(static_cast<char>(bits & 0xFF));
    }
    return out;
}

void CheckSocks4(const std::array<std::uint8_t, 4>& address, std::uint16_t port, std::string_view user) {
    const std::optional<std::string> request = Socks4ConnectRequest(address, port, user);
    const bool sendable = user.find('\0') == std::string_view::npos;
    Check(request.has_value() == sendable, "SOCKS 4 user id refused or taken wrongly");
    if (!request) return;
    const std::string_view r(*request);
    Check(r.size() == 9 + user.size(), "SOCKS 4 request of the wrong length");
    Check(At(r, 0) == 4 && At(r, 1) == 1, "SOCKS 4 request without VN 4 and CD 1");
    Check(PortAt(r, 2) == port, "SOCKS 4 port read back differs");
    Check(std::memcmp(r.data() + 4, address.data(), 4) == 0, "SOCKS 4 address read back differs");
    Check(r.find('\0', 8) == r.size() - 1, "SOCKS 4 user id not ended by its one NUL");
    Check(r.substr(8, user.size()) == user, "SOCKS 4 user id read back differs");
}

void CheckSocks5Greeting(bool offerLogin) {
    const std::string greeting = Socks5Greeting(offerLogin);
    Check(greeting.size() >= 3 && At(greeting, 0) == 5, "SOCKS 5 greeting without version 5");
    Check(greeting.size() == 2u + At(greeting, 1), "SOCKS 5 method count does not match the methods");
    const std::string_view methods = std::string_view(greeting).substr(2);
    Check(methods.find('\x00') != std::string_view::npos, "SOCKS 5 greeting without \"no authentication\"");
    Check((methods.find('\x02') != std::string_view::npos) == offerLogin,
          "SOCKS 5 greeting offers username/password wrongly");
    Check(methods.find('\xFF') == std::string_view::npos, "SOCKS 5 greeting offers the refusal code");
}

void CheckSocks5Login(std::string_view user, std::string_view password) {
    const auto request = Socks5LoginRequest(user, password);
    Check(request.has_value() == (user.size() <= 255 && password.size() <= 255),
          "RFC 1929 login refused or taken wrongly");
    if (!request) return;
    const std::string bytes = Bytes(*request);
    const std::string_view r(bytes);
    Check(r.size() == 3 + user.size() + password.size(), "RFC 1929 login of the wrong length");
    Check(At(r, 0) == 1, "RFC 1929 login without version 1");
    const std::size_t userLength = At(r, 1);
    Check(userLength == user.size() && r.substr(2, userLength) == user, "RFC 1929 user read back differs");
    const std::size_t passwordLength = At(r, 2 + userLength);
    Check(passwordLength == password.size() && r.substr(3 + userLength) == password,
          "RFC 1929 password read back differs");
}

void CheckSocks5Connect(const std::string& host, std::uint16_t port) {
    const bool plain = host.find('\0') == std::string::npos;
    unsigned char v4[4], v6[16];
    const bool isV4 = plain && inet_pton(AF_INET, host.c_str(), v4) == 1;
    const bool isV6 = plain && !isV4 && inet_pton(AF_INET6, host.c_str(), v6) == 1;
    const std::optional<std::string> request = Socks5ConnectRequest(host, port);
    Check(request.has_value() == (isV4 || isV6 || (!host.empty() && host.size() <= 255)),
          "SOCKS 5 host refused or taken wrongly");
    if (!request) return;
    const std::string_view r(*request);
    Check(r.size() >= 7 && At(r, 0) == 5 && At(r, 1) == 1 && At(r, 2) == 0,
          "SOCKS 5 CONNECT without version 5, CMD 1, RSV 0");
    std::size_t end = 0;
    if (isV4) {
        Check(At(r, 3) == 1, "an IPv4 literal not sent as ATYP 1");
        Check(r.size() == 10 && std::memcmp(r.data() + 4, v4, 4) == 0, "SOCKS 5 IPv4 address differs");
        end = 8;
    } else if (isV6) {
        Check(At(r, 3) == 4, "an IPv6 literal not sent as ATYP 4");
        Check(r.size() == 22 && std::memcmp(r.data() + 4, v6, 16) == 0, "SOCKS 5 IPv6 address differs");
        end = 20;
    } else {
        Check(At(r, 3) == 3, "a host name not sent as ATYP 3");
        Check(At(r, 4) == host.size() && r.size() == 7 + host.size(), "SOCKS 5 name of the wrong length");
        Check(r.substr(5, host.size()) == host, "SOCKS 5 name read back differs");
        end = 5 + host.size();
    }
    Check(PortAt(r, end) == port, "SOCKS 5 port read back differs");
}

void CheckBasicRequest(const std::string& host, std::string_view user, std::string_view password, bool absolute) {
    // The target as the probe makes it; a fixed one when the host does not
    // make a URL.
    std::optional<TProbeTarget> target = ParseProbeUrl("http://" + host + "/update/check");
    if (!target) target = ParseProbeUrl("http://update.example.test:8080/update/check");
    Check(target.has_value(), "the fixed probe URL does not parse");

    const std::string plain = Bytes(BuildHeadRequest(*target, absolute, false, user, password));
    const std::string request = Bytes(BuildHeadRequest(*target, absolute, true, user, password));
    static constexpr std::string_view kClose = "Connection: close\r\n\r\n";
    static constexpr std::string_view kField = "Proxy-Authorization: Basic ";
    Check(plain.size() > kClose.size() && plain.compare(plain.size() - kClose.size(), kClose.size(), kClose) == 0,
          "request does not end with Connection: close and the blank line");
    const std::string_view head = std::string_view(plain).substr(0, plain.size() - kClose.size());
    Check(request.size() > plain.size() && request.compare(0, head.size(), head) == 0 &&
              request.compare(request.size() - kClose.size(), kClose.size(), kClose) == 0,
          "the login changes the request beyond its own line");
    const std::string_view line =
        std::string_view(request).substr(head.size(), request.size() - head.size() - kClose.size());
    Check(line.substr(0, kField.size()) == kField && line.size() >= kField.size() + 2 &&
              line.substr(line.size() - 2) == "\r\n",
          "the login is not one Proxy-Authorization: Basic line");
    const std::string_view encoded = line.substr(kField.size(), line.size() - kField.size() - 2);
    const std::optional<std::string> decoded = DecodeBase64(encoded);
    Check(decoded.has_value(), "the Basic credentials are not canonical Base64");
    Check(*decoded == std::string(user) + ":" + std::string(password), "the Basic credentials decode to other text");

    std::size_t lineEnds = 0;
    for (std::size_t i = 0; i < request.size(); ++i) {
        const auto c = static_cast<unsigned char>(request[i]);
        if (c == '\r') {
            Check(i + 1 < request.size() && request[i + 1] == '\n', "bare CR in the request");
            ++lineEnds;
        } else if (c == '\n') {
            Check(i > 0 && request[i - 1] == '\r', "bare LF in the request");
        } else {
            Check(c >= 0x20 && c != 0x7F, "control byte in the request");
        }
    }
    Check(lineEnds == 7, "the request with a login has other than six lines and the blank line");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t kFixed = 2 + 4 + 1 + 2 + 2;
    if (size < kFixed) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::uint16_t port = PortAt(input, 0);
    const std::array<std::uint8_t, 4> address{data[2], data[3], data[4], data[5]};
    const std::uint8_t flags = data[6];
    std::string_view rest = input.substr(kFixed);
    const std::size_t userLength = std::min<std::size_t>((data[7] | data[8] << 8) % 512, rest.size());
    const std::string_view user = rest.substr(0, userLength);
    rest.remove_prefix(userLength);
    const std::size_t hostLength = std::min<std::size_t>((data[9] | data[10] << 8) % 512, rest.size());
    const std::string host(rest.substr(0, hostLength));
    const std::string_view password = rest.substr(hostLength);

    CheckSocks4(address, port, user);
    CheckSocks5Greeting((flags & 1) != 0);
    CheckSocks5Login(user, password);
    CheckSocks5Connect(host, port);
    CheckBasicRequest(host, user, password, (flags & 2) != 0);
    return 0;
}
