// SOCKS 4 and SOCKS 5 (with RFC 1929 login) as plain functions on bytes.
// Builders return std::nullopt for a message that cannot be formed (a field
// too long, a byte that would break the framing); nothing is to be sent then.
// Parsers look at the bytes received so far and say whether the reply is
// complete, how long it is, and whether it grants the request.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/f_SecretText.h"

namespace upcheck {

// Strict IP literals: four decimal parts 0..255 without leading zeros
// ("127.0.0.1"), and IPv6 text with "::" compression and an optional dotted
// IPv4 tail ("::ffff:1.2.3.4").
// A host in brackets ("[::1]") is not a literal; strip the brackets first.
std::optional<std::array<std::uint8_t, 4>> ParseIPv4Literal(std::string_view text);
std::optional<std::array<std::uint8_t, 16>> ParseIPv6Literal(std::string_view text);

// What a reply parser found in the bytes received so far.
enum class TSocksStatus : std::uint8_t {
    NeedMore,   // incomplete: read until `Length` bytes are there
    Granted,    // complete and successful
    Refused,    // complete (or decided early): the proxy said no
    Malformed,  // not a reply of this protocol
};

struct TSocksReply {
    TSocksStatus Status = TSocksStatus::NeedMore;
    // NeedMore: the number of bytes the reply has at least, counted from its
    // start (read exactly up to this before parsing again). Otherwise the
    // length of the reply.
    std::size_t Length = 0;
    std::uint8_t Code = 0;  // the reply's status byte, or the chosen method
};

// --- SOCKS 4 -------------------------------------------------------------

inline constexpr std::size_t kSocks4ReplyLength = 8;

// CONNECT request: VN 4, CD 1, port, IPv4 address, USERID, NUL. Fails for a
// USERID containing a NUL byte.
std::optional<std::string> Socks4ConnectRequest(const std::array<std::uint8_t, 4>& address, std::uint16_t port,
                                                std::string_view userId);
// The 8-byte reply: VN 0 (4 is accepted as well), CD 0x5A granted; every
// other CD is a refusal.
TSocksReply Socks4ParseReply(std::string_view bytes);
// What a SOCKS 4 reply code means, in words ("request rejected or failed"
// for 91, ...); "reply code N" for a code the protocol does not define.
std::string Socks4ReplyMeaning(std::uint8_t code);

// --- SOCKS 5 -------------------------------------------------------------

inline constexpr std::uint8_t kSocks5NoAuth = 0x00;
inline constexpr std::uint8_t kSocks5UserPass = 0x02;
inline constexpr std::uint8_t kSocks5NoAcceptable = 0xFF;

// Greeting: offers "no authentication" alone, or with "username/password"
// when a login is at hand (a proxy that needs none still accepts).
std::string Socks5Greeting(bool offerLogin);
// The 2-byte method choice. Granted with Code = the chosen method when it is
// one the greeting offered; a method not offered (0xFF included) is Refused.
TSocksReply Socks5ParseMethodReply(std::string_view bytes, bool offeredLogin);

// RFC 1929 login request (a secret text: it carries the password); fails
// when user or password exceeds 255 bytes.
std::optional<TSecretText> Socks5LoginRequest(std::string_view user, std::string_view password);
// RFC 1929 reply: version 1, status 0 = success.
TSocksReply Socks5ParseLoginReply(std::string_view bytes);

// CONNECT request. IPv4 literals go as ATYP 1, IPv6 literals as ATYP 4,
// everything else as a domain name (ATYP 3) for the proxy to resolve. Fails
// for an empty name or one longer than 255 bytes.
std::optional<std::string> Socks5ConnectRequest(std::string_view host, std::uint16_t port);
// CONNECT reply; its length depends on ATYP. With fewer than 5 bytes it asks
// for 5 (no reply is shorter than 7), then for the full length. A reply
// whose version or reply code already shows failure is decided at once.
TSocksReply Socks5ParseConnectReply(std::string_view bytes);
// What a SOCKS 5 reply code means, in words (RFC 1928: "general SOCKS server
// failure" for 1, ...); "reply code N" for a code the protocol does not define.
std::string Socks5ReplyMeaning(std::uint8_t code);

}  // namespace upcheck
