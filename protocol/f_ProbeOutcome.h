// What one probe found: the fixed vocabulary of causes, the phase timings and
// the outcome record, the same on every system. The transport fills it, the
// waiter and the report read it; nothing here touches a socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace upcheck {

// Why a probe ended as it did: a fixed vocabulary, the same on every
// system, for the report; the system's own message is made from it
// (connect/f_HttPTestConnect.h ProbeMessage).
enum class TProbeCause : std::uint8_t {
    Ok,                    // a success reply (2xx without a redirect target)
    InvalidTarget,         // nothing sent: a port that is no port, control characters, an empty host...
    ResolveFailed,         // the server's or the proxy's name did not resolve
    ConnectRefused,        // the server (or proxy) refused the TCP connection
    ConnectFailed,         // unreachable, or another connect error
    ConnectTimeout,        // connecting (the proxy handshake included) took longer than the limit
    ProxyRejected,         // SOCKS 4 reply 91-93, SOCKS 5 reply 1-8
    ProxyAuthFailed,       // SOCKS 5 login refused, HTTP 407
    ProxyAuthUnsupported,  // SOCKS 5 method 0xFF; an HTTP proxy's 407 offering no login the probe can send
    ReplyTimeout,          // the request and the whole reply head took longer than the limit
    ConnectionClosed,      // closed or reset before a whole reply head
    BadReply,              // not HTTP, not SOCKS
    HttpStatus,            // a reply that is no success: 3xx, 4xx, 5xx, 2xx with a redirect target
    Cancelled,             // given up by the waiter
    ProxyDenied,           // the HTTP proxy itself refused the request (its rules, its own 4xx)
    ProxyUpstreamFailed,   // the HTTP proxy could not reach the server or lost it (its own 5xx)
    ProxyProtocolMismatch, // the proxy answered in another proxy protocol (SOCKS bytes to an HTTP
                           // request, HTTP bytes to a SOCKS greeting)
    ResolveTimeout,        // a name lookup (the server's or the proxy's) took longer than the limit
    ProxyHandshakeTimeout, // the proxy took the TCP connection but its handshake took longer than the limit
};

// "ok", "invalid_target", ...: the report's names.
const char* ProbeCauseName(TProbeCause cause);

// Every cause of the vocabulary, once each, in the order of the enumeration
// (for a report that lays the causes out as a set). Taken from
// ProbeCauseName, which names every enumerator (the compiler warns of a
// switch that misses one): a cause added there is in this list as well.
std::span<const TProbeCause> ProbeCauses();
// Who made a reply head that came back: the server, the HTTP proxy between,
// or not known (a reply through an HTTP proxy with no evidence either way).
enum class TAnswerer : std::uint8_t { None, Server, Proxy, Unknown };

// What the decision of who made the reply rests on.
enum class TAnswerEvidence : std::uint8_t {
    None,
    Direct,            // no proxy stood between: the server made it
    ProxyErrorHeader,  // the proxy's own error header (X-Squid-Error)
    ProxyChallenge,    // a 407 with the proxy's Proxy-Authenticate challenge
    ChallengeMissing,  // a 407 without a challenge: relayed from the server (a proxy's demand carries one)
    ProxySoftware,     // Server (or a 401's realm) names a proxy program
    ProtocolBytes,     // the bytes are another proxy protocol's
    DirectRoute,       // the direct route's reply to the same request settled it
};

// "server", "proxy", "unknown"; null for None.
const char* AnswererName(TAnswerer answerer);
// "direct", "proxy_error_header", ...; null for None.
const char* AnswerEvidenceName(TAnswerEvidence evidence);

// The facts of a reply head kept for the report, each text cut to
// kMaxReplyFactBytes bytes as received (control bytes included: the text
// report escapes them).
inline constexpr std::size_t kMaxReplyFactBytes = 256;
inline constexpr std::size_t kMaxRepeatedReplyHeader = 3;  // copies kept of one header
inline constexpr std::size_t kMaxReplyLeadBytes = 8;       // of a reply that is not HTTP

struct TReplyHeader {
    const char* Name = "";  // the kept header's usual spelling ("Server", "X-Squid-Error", ...)
    std::string Value;      // trimmed of blanks
};

struct TReplyFacts {
    std::string StatusLine;             // of the final head; empty for a reply that is not HTTP
    std::vector<TReplyHeader> Headers;  // Server, Via, Location, Proxy-Authenticate, WWW-Authenticate,
                                        // X-Squid-Error, Content-Type, in the order they came
    std::string LeadBytes;              // the first bytes of a reply that is not HTTP; empty otherwise

    // The first kept value of `name` (as spelled in TReplyHeader::Name), or null.
    const std::string* Find(const char* name) const;
};

// Monotonic milliseconds of each phase of one probe; unset for a phase not
// reached (or, for Proxy, a route without a proxy handshake).
struct TPhaseTimings {
    std::optional<double> Resolve;  // name lookups (0 for IP literals)
    std::optional<double> Connect;  // TCP connect to the server or the proxy
    std::optional<double> Proxy;    // SOCKS handshake and login
    std::optional<double> Reply;    // request written to the end of the reply head
    std::optional<double> Total;
};

// What became of one address of a name the probe connected to. The probe
// takes the suite's client's way: a name's IPv4 addresses when it has any
// (several raced, the next attempt 250 ms after the one before or at once
// when that one failed, the first connection made winning), its IPv6 ones
// only when it has no IPv4 address.
enum class TAddressResult : std::uint8_t {
    Answered,           // the connection was made (the one the probe used)
    Refused,            // the address refused the connection
    Failed,             // another connect error (unreachable, no route...)
    Silent,             // no answer before the connect time ran out
    Overtaken,          // no answer yet when another address's connection was made; closed
    Cancelled,          // still connecting when the probe was given up or cancelled
    NotTriedIpv6,       // an IPv6 address, not used while the name has IPv4 addresses
    NotTriedIpv4,       // an IPv4 address, not used by a probe over IPv6 alone (the command's IPv6 fact)
    NotTriedConnected,  // not tried: a connection was already made
    NotTriedTimeUp,     // not tried: the connect time ran out first
    NotTriedCancelled,  // not tried: the probe was given up or cancelled first
    SentToProxy,        // resolved here and sent to the SOCKS proxy, which connects to it
    NotSent,            // resolved here, not sent: the SOCKS proxy is given one address
};

// "answered", "refused", ...: the report's names.
const char* AddressResultName(TAddressResult result);

struct TAddressTried {
    std::string Address;  // "192.0.2.1", "2001:db8::1" (no port, no brackets)
    bool V6 = false;
    TAddressResult Result = TAddressResult::NotTriedTimeUp;
    std::string OsError;  // the system's error text for Refused and Failed; empty otherwise
};

// The addresses of one name (or IP literal) of the probe, in the order they
// were taken: those of the family used in the resolver's order, then the
// others. At most kMaxListedAddresses are kept (and tried); NotListed counts
// the rest.
inline constexpr std::size_t kMaxListedAddresses = 16;

struct TNameAddresses {
    std::string Name;        // as looked up; the literal itself for an IP literal
    bool Proxy = false;      // the proxy's name; else the server's
    bool Literal = false;    // an IP literal: no lookup
    std::optional<bool> UsedV6;  // the family used; unset when none was (nothing to try)
    std::vector<TAddressTried> Addresses;
    std::size_t NotListed = 0;
};

// What one probe found: filled by the transport (and by the probe itself
// for what it refuses to send, or the waiter for a give-up).
struct TProbeOutcome {
    TProbeCause Cause = TProbeCause::ConnectionClosed;
    int Status = 0;            // the HTTP status of a reply head; 0 when none arrived
    bool HasLocation = false;  // the reply names a redirect target
    std::string OsError;       // the system's error text or the SOCKS reply's meaning; empty when none
    std::string Remote;        // the address and port connected: "127.0.0.1:3128", "[::1]:80"; empty before
    bool AtProxy = false;      // the failure concerns the proxy (its name, its port, its handshake or answer)
    bool ProxyAnswered = false;  // the proxy sent at least one byte of its handshake (SOCKS)
    TPhaseTimings TimingsMs;
    std::string Detail;        // what went wrong, in words, for diagnostics; never holds the password
    std::optional<TReplyFacts> Reply;  // the facts of the reply that came back; unset when none did
    TAnswerer AnsweredBy = TAnswerer::None;  // who made that reply
    TAnswerEvidence Evidence = TAnswerEvidence::None;

    // The HTTP proxy's login (through an HTTP proxy only; empty otherwise).
    // The schemes its 407 challenges offered, in the proxy's order, each
    // once: "basic", "digest", "ntlm", "negotiate", or another scheme's name
    // in small letters.
    std::vector<std::string> AuthOffered;
    // The scheme of the last login the probe sent: "basic", "digest",
    // "ntlm", "negotiate", or "none" for a request without one; empty off an
    // HTTP proxy.
    std::string AuthUsed;
    // Offered schemes the probe did not answer, each with why: "negotiate:
    // no Kerberos ticket for HTTP/proxy" (the command's --proxy-auth).
    std::vector<std::string> AuthSkipped;
    // The proxy's 407 offered logins, but none that the probe could send
    // (the suite's Basic to a proxy without Basic): the reply rule then
    // makes the 407 ProxyAuthUnsupported, not a refused password.
    bool AuthUnanswerable = false;
    // Requests sent to the HTTP proxy for this probe (login rounds
    // included) and the connections they went over; 0 before any was sent.
    int AuthRounds = 0;
    int AuthConnections = 0;
    // Every name the probe resolved here (the proxy's, the server's), with
    // what became of each of its addresses; empty before the first lookup.
    std::vector<TNameAddresses> Addresses;
};

}  // namespace upcheck
