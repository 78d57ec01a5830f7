// What one probe found: the fixed vocabulary of causes, the phase timings and
// the outcome record, the same on every system. The transport fills it, the
// waiter and the report read it; nothing here touches a socket.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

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
    ProxyAuthUnsupported,  // SOCKS 5 method 0xFF: none of the offered methods
    ReplyTimeout,          // the request and the whole reply head took longer than the limit
    ConnectionClosed,      // closed or reset before a whole reply head
    BadReply,              // not HTTP, not SOCKS
    HttpStatus,            // a reply that is no success: 3xx, 4xx, 5xx, 2xx with a redirect target
    Cancelled,             // given up by the waiter
    ResolveTimeout,        // a name lookup (the server's or the proxy's) took longer than the limit
    ProxyHandshakeTimeout, // the proxy took the TCP connection but its handshake took longer than the limit
    ProxyProtocolMismatch, // the proxy answered in another protocol (HTTP bytes to a SOCKS greeting)
};

// "ok", "invalid_target", ...: the report's names.
const char* ProbeCauseName(TProbeCause cause);

// Monotonic milliseconds of each phase of one probe; unset for a phase not
// reached (or, for Proxy, a route without a proxy handshake).
struct TPhaseTimings {
    std::optional<double> Resolve;  // name lookups (0 for IP literals)
    std::optional<double> Connect;  // TCP connect to the server or the proxy
    std::optional<double> Proxy;    // SOCKS handshake and login
    std::optional<double> Reply;    // request written to the end of the reply head
    std::optional<double> Total;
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
};

}  // namespace upcheck
