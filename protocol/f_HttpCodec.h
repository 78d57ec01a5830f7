// The probe's HTTP side as plain functions on bytes: the URL it builds from a
// server record, the checks that keep outside text from changing the request,
// the HEAD request itself and the parser of the reply head.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/f_SecretText.h"
#include "protocol/f_ProbeOutcome.h"

namespace upcheck {

// The probe URL: the address in small letters, cut after its first "http://"
// and of one trailing "/", then "http://" host ":" port text and, when there
// is an action, "/" and the action unchanged. std::nullopt when nothing is
// left of the address.
std::optional<std::string> BuildProbeUrl(std::string_view address, std::string_view portText,
                                         std::string_view action);

// A probe URL taken apart for sending.
struct TProbeTarget {
    std::string Host;        // to resolve / name to the proxy; no brackets
    std::uint16_t Port = 80;
    std::string HostHeader;  // Host header: host ("[...]" for IPv6) and ":port" unless 80
    std::string Path;        // origin-form request target, percent-encoded; "/" at least

    // The absolute-form target for an HTTP proxy.
    std::string AbsoluteTarget() const { return "http://" + HostHeader + Path; }
};

// Splits "http://authority/path" as a URL client does: the authority ends at
// the first "/", "?" or "#"; its port follows the last ":" (after "]" for a
// bracketed IPv6 host). std::nullopt, so that nothing is sent, when the URL
// carries a control character (CR, LF, any byte below 0x20, DEL), the host is
// empty or has a space, or the port text is neither empty (meaning 80) nor a
// decimal number 1..65535.
std::optional<TProbeTarget> ParseProbeUrl(std::string_view url);

// Percent-encodes the bytes of a path (and query) that may not appear raw in
// a request target. Kept raw: letters, digits, "-._~!$&'()*+,;=:@/?" and a
// "%" that already starts an escape (two hex digits). Everything else,
// "#", space, quotes and bytes 0x80..0xFF included, becomes "%XX".
std::string PercentEncodeTarget(std::string_view path);

// A secret text: the bytes may be Basic credentials.
TSecretText Base64Encode(std::string_view bytes);

// The bytes of a base64 text (RFC 4648 section 4, as a token68 of NTLM or
// Negotiate carries them), with or without its "=" padding. std::nullopt for
// a text that is not base64 (a byte outside the alphabet, a blank, padding
// anywhere but at the end, a length no encoding has) or whose bytes would
// be more than `maxBytes`: that is known from its length, before anything
// is decoded.
std::optional<std::string> Base64Decode(std::string_view text, std::size_t maxBytes);

// "HEAD <target> HTTP/1.1" with Host, User-Agent, Accept and Connection:
// close. The target is origin-form, or absolute-form for an HTTP proxy; with
// `proxyLogin` a Proxy-Authorization: Basic header carries user and password
// (so the request is a secret text, and so is every step on the way to it).
TSecretText BuildHeadRequest(const TProbeTarget& target, bool absoluteForm, bool proxyLogin = false,
                             std::string_view user = {}, std::string_view password = {});

// The HEAD request of a login round through an HTTP proxy (the command's
// --proxy-auth): absolute-form, with `proxyAuthorization` as the whole
// Proxy-Authorization value ("Digest username=...", "NTLM TlRM...") when
// not empty, and, when `keepAlive`, no "Connection: close" but
// "Proxy-Connection: keep-alive", so that the next round may follow on the
// same connection. The value is the caller's, free of control bytes.
TSecretText BuildLoginRoundRequest(const TProbeTarget& target, std::string_view proxyAuthorization, bool keepAlive);

// The Basic credentials of a Proxy-Authorization value: "Basic " and the
// base64 of user ":" password.
TSecretText BasicAuthorization(std::string_view user, std::string_view password);

inline constexpr std::size_t kMaxReplyHead = 64 * 1024;

enum class THeadState : std::uint8_t {
    Incomplete,  // no final head yet; read on
    Complete,    // a final (non-1xx) head up to its blank line
    Malformed,   // not an HTTP reply head
    TooLarge,    // no final head within kMaxReplyHead bytes
};

struct TReplyHead {
    THeadState State = THeadState::Incomplete;
    int Status = 0;            // of the final head
    bool HasLocation = false;  // the final head names a redirect target
    std::size_t Length = 0;    // bytes up to and including the final blank line
    int Interim = 0;           // the status of the last 1xx head skipped, 0 when none was
    TReplyFacts Facts;         // of the final head, once Complete
};

// Parses the bytes received so far: skips 1xx interim heads, accepts CRLF or
// bare LF line ends, and looks at the final head's status and Location. Of a
// complete head it keeps the facts: the status line and the kept headers
// (TReplyFacts), each cut to kMaxReplyFactBytes, at most
// kMaxRepeatedReplyHeader copies of one header; a folded continuation line
// is not joined to its header.
// Every 1xx head is interim, whatever its code (100, 102, 103 or one that is
// not registered, such as 199): a 1xx is never the answer, so a peer that
// sends one and then closes the connection has sent no reply.
TReplyHead ParseReplyHead(std::string_view bytes);

// Success: a 2xx reply that names no redirect target.
inline bool IsSuccessReply(const TReplyHead& head) {
    return head.State == THeadState::Complete && head.Status >= 200 && head.Status <= 299 && !head.HasLocation;
}

// The rule for a whole reply head, the one place it is decided: its status,
// redirect target and facts go into `outcome`, with who made the reply and
// the cause. Direct, the server made it: Ok for a success, HttpStatus for
// every other reply. Through an HTTP proxy a reply that is no success is the
// proxy's own (AtProxy, the cause by its status, ProxyReplyCause) on
// evidence alone:
//   - the proxy's error header (X-Squid-Error);
//   - a 407 with a Proxy-Authenticate challenge;
//   - Server, or the realm of a 401's WWW-Authenticate, names a proxy
//     program (NamesProxyProgram).
// A 407 without a challenge is the server's, relayed: a proxy that asks for
// a login sends its challenge, and proxies do not pass the server's on. Any
// other reply through the proxy is HttpStatus with its maker not known.
void ApplyReplyRule(const TReplyHead& head, bool throughHttpProxy, TProbeOutcome& outcome);

// A 407 that the proxy made itself is ProxyAuthUnsupported rather than
// ProxyAuthFailed when `outcome.AuthUnanswerable` says that the proxy
// offered no login the probe could send.
//
// The cause of a reply that the HTTP proxy made, by its status:
// ProxyAuthFailed for 401 and 407, ProxyUpstreamFailed for 5xx, ProxyDenied
// for the rest.
TProbeCause ProxyReplyCause(int status);

// The text (a Server value, a realm) names a proxy program: its first word,
// up to "/" or a blank, is one of squid, tinyproxy, privoxy, polipo or
// 3proxy, in any case.
bool NamesProxyProgram(std::string_view text);

// The first bytes of a reply that is not HTTP are another proxy protocol's
// answer to an HTTP request: a SOCKS 5 method reply (05 then a method) or a
// SOCKS 4 reply (00 then 5A..5D).
bool LooksLikeSocksReply(std::string_view bytes);

// With --diagnose the direct route's outcome for the same request settles
// who made a reply through an HTTP proxy that the reply alone left open, or
// that only a proxy program's name or error header pointed at (a cache in
// front of the server may send either): when the direct route got a reply
// head too, the same status with the same Server and X-Squid-Error makes it
// the server's (HttpStatus), anything else the proxy's (ProxyReplyCause).
// Nothing changes otherwise, nor for a proxy's challenge or SOCKS bytes.
void SettleByDirectReply(TProbeOutcome& throughProxy, const TProbeOutcome& direct);

}  // namespace upcheck
