// The HTTP client transport: carries one prepared HEAD request to a server,
// directly or through an HTTP, SOCKS 4 or SOCKS 5 proxy, under deadlines, and
// reads the reply head. The request bytes come from the caller (connect/),
// the handshakes and what each answer means from the sequences of
// protocol/f_Handshake.h; the transport resolves, connects, keeps the
// deadlines and the phase clock, and moves bytes. Tests install a fake with
// SetHttpTransport.
//
// Threads: several threads run Head at once (each probe's worker, the
// command's concurrent routes), each with a request and a cancel token of its
// own; an implementation keeps no state between requests but what every
// thread may share. A THttpCancel is cancelled from another thread than the
// one running its request. SetHttpTransport (for tests) may be called at any
// time: a request already running keeps the transport it started with, which
// must outlive it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/f_SecretText.h"
#include "protocol/f_AuthChallenge.h"
#include "protocol/f_HttpCodec.h"
#include "protocol/f_ProbeOutcome.h"

namespace upcheck {

// Cancels one running request from another thread. The transport attaches a
// hook while it runs; Cancel runs the hook (once), or makes a later Attach
// fail when the request has not started yet.
class THttpCancel {
public:
    void Cancel();
    bool IsCancelled() const;

    // For the transport. False, without keeping the hook, when Cancel came
    // first. The hook must not block; it runs under the token's lock.
    bool Attach(std::function<void()> hook);
    // After Detach returns, the hook is neither running nor will it run.
    void Detach();

private:
    mutable std::mutex lock_;
    bool cancelled_ = false;
    std::function<void()> hook_;
};

enum class THttpRoute : std::uint8_t { Direct, HttpProxy, Socks4, Socks5 };

// The upcheck command's login rounds through an HTTP proxy (--proxy-auth
// digest, ntlm, negotiate or any): the request is made anew for each round
// (protocol/f_Handshake.h RunLoginRounds) instead of sending Head.
struct THttpLoginRounds {
    TProxyAuthMode Mode = TProxyAuthMode::Any;
    TProbeTarget Target;
    bool HasLogin = false;  // ProxyUser and ProxyPassword are the login
};

struct THttpRequest {
    THttpRoute Route = THttpRoute::Direct;
    std::string Host;  // the origin: connected to directly, or named to a SOCKS proxy
    std::uint16_t Port = 80;
    std::string ProxyHost;  // HTTP or SOCKS proxy (not for Direct)
    std::uint16_t ProxyPort = 80;
    bool ProxyLogin = false;  // SOCKS: send user (and password for SOCKS 5)
    std::string ProxyUser;
    TSecretText ProxyPassword;  // never put into a message
    TSecretText Head;           // the complete request bytes to send (may carry Basic credentials)
    bool ProxyBasicInHead = false;  // HTTP proxy: Head carries the suite's Basic login
    // HTTP proxy: login rounds instead of Head (the command only; the
    // suite's own test sends Head as it is, one request).
    std::optional<THttpLoginRounds> LoginRounds;
    // SOCKS 5: resolve Host here and send the proxy its address, instead of
    // sending the name for the proxy to resolve.
    bool ResolveHere = false;
    // Connect to the name's IPv6 addresses alone (the command's fact of
    // whether the server answers over IPv6). Otherwise the probe takes the
    // suite's client's way: the IPv4 addresses when the name has any, else
    // the IPv6 ones.
    bool Ipv6Only = false;
    // Limit in milliseconds for each of the two phases: connecting (name
    // resolution, TCP connect trying each address, SOCKS handshake) and the
    // exchange (writing the request and reading the whole reply head). Each
    // phase has one deadline, however the peer spreads its bytes; 0 or less
    // sets no limit.
    std::int32_t TimeoutMs = 0;
    // A point on the steady clock at which the whole request is given up
    // (cause Cancelled), whatever its phase limits; unset for none. Only a
    // transport that HonoursGiveUp keeps it.
    std::optional<std::chrono::steady_clock::time_point> GiveUpAt;
};

class IHttpTransport {
public:
    virtual ~IHttpTransport() = default;
    // Runs one request to its end; raises nothing but std::bad_alloc (memory
    // that runs out is no outcome of the request).
    virtual TProbeOutcome Head(const THttpRequest& request, THttpCancel& cancel) = 0;
    // True when Head returns at the request's GiveUpAt (within a few ms)
    // whatever the peer and the system's resolver do, so that a caller may
    // run it on a thread that must not be held longer. False unless a
    // transport says so.
    virtual bool HonoursGiveUp() const noexcept { return false; }
};

IHttpTransport& DefaultHttpTransport();
IHttpTransport& CurrentHttpTransport();
// Installs the transport used from now on; nullptr returns to the default. Not owned.
void SetHttpTransport(IHttpTransport* transport);

}  // namespace upcheck
