// The probe's exchanges as sequences over a stream (protocol/f_ProbeStream.h):
// the SOCKS 4 and SOCKS 5 handshakes (with an RFC 1929 login) once the
// proxy is connected, and the HEAD exchange once the route is open. Each
// writes the prepared messages (protocol/f_Socks.h, protocol/f_HttpCodec.h),
// reads the answers exactly as far as they go and decides what they mean.
// A sequence returns std::nullopt when its step succeeded and the cause that
// ended the probe otherwise, the stream's own failures (a close, a deadline,
// a cancel) included; it raises nothing but std::bad_alloc.
//
// Threads: a sequence uses its stream and its arguments alone; several run at
// once on distinct streams.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/f_SecretText.h"
#include "protocol/f_AuthChallenge.h"
#include "protocol/f_HttpCodec.h"
#include "protocol/f_LoginSession.h"
#include "protocol/f_ProbeOutcome.h"
#include "protocol/f_ProbeStream.h"

namespace upcheck {

// SOCKS 4: enters TProbePhase::Proxy, sends the CONNECT request
// (Socks4ConnectRequest) and reads the 8-byte reply. A refusal (91-93 or
// any code but 90) is ProxyRejected with the code's meaning; an HTTP status
// line instead of the reply is ProxyProtocolMismatch, other bytes that are no
// SOCKS 4 reply are BadReply. The phase's deadline is ProxyHandshakeTimeout.
std::optional<TProbeFailure> RunSocks4Handshake(IProbeStream& stream, std::string_view connectRequest);

// SOCKS 5: enters TProbePhase::Proxy, sends the greeting (offering the login
// when `loginRequest` is given), sends the login when the proxy chooses it
// and overwrites `loginRequest` as soon as it is written, then sends the
// CONNECT request (Socks5ConnectRequest) and reads the reply. `loginRequest`
// is the RFC 1929 request (Socks5LoginRequest), or null for no login. An
// HTTP status line in answer to the greeting is ProxyProtocolMismatch.
std::optional<TProbeFailure> RunSocks5Handshake(IProbeStream& stream, TSecretText* loginRequest,
                                               std::string_view connectRequest);

// HEAD: enters TProbePhase::Reply, writes `request` and reads up to the end
// of the final reply head (interim 1xx heads skipped), then applies the
// reply rule (ApplyReplyRule) to `outcome`: its status, its redirect target
// and its cause. A head that is not HTTP, or none within kMaxReplyHead
// bytes, is BadReply (through an HTTP proxy, SOCKS bytes are
// ProxyProtocolMismatch, the proxy's answer, with the first bytes kept in
// `outcome`'s facts); a close before the final head is ConnectionClosed.
// `outcome.AuthUsed` says what login `request` carries ("basic" or
// "none"); a 407 of the proxy fills AuthOffered from its challenges, and
// one that offers logins but not Basic while Basic went out is
// ProxyAuthUnsupported (AuthUnanswerable).
std::optional<TProbeFailure> RunHeadExchange(IProbeStream& stream, std::string_view request, bool throughHttpProxy,
                                             TProbeOutcome& outcome);

// The end of a login session's step: the reply phase's deadline or the
// request's give-up point, whichever comes first.
struct TStepDeadline {
    std::chrono::steady_clock::time_point At;
    bool GiveUp = false;  // the give-up point comes first
};

// What the command's login rounds through an HTTP proxy need (--proxy-auth).
struct TLoginRounds {
    TProxyAuthMode Mode = TProxyAuthMode::Any;
    TProbeTarget Target;         // sent in absolute-form
    bool HasLogin = false;       // a user (and password) for Basic, Digest and NTLM
    std::string_view User;       // only read
    std::string_view Password;   // only read; the caller's TSecretText
    std::string_view ProxyHost;  // for the session (Kerberos: HTTP/<host>)
    // A session of a connection-bound scheme (NTLM, Negotiate), or null
    // with why not in `whyNot`.
    std::function<std::unique_ptr<ILoginSession>(TAuthScheme, const TLoginIdentity&, std::string& whyNot)> StartSession;
    // A fresh Digest client nonce, from a random source.
    std::function<std::string()> MakeCnonce;
    // The bound of a session's step, asked for before each step.
    std::function<TStepDeadline()> StepDeadline;
};

// At most this many requests go to the proxy for one probe.
inline constexpr int kMaxLoginRounds = 4;

// The login rounds (the upcheck command's --proxy-auth; TestUpdateServer
// never runs them): the first request goes without a login and, while a
// login may follow, keeps the connection ("Proxy-Connection: keep-alive",
// no "Connection: close"). The proxy's 407 offers its challenges
// (AuthOffered); ChooseProxyAuth picks the one to answer among those that
// can be answered here: Basic and Digest with a login at hand, NTLM and
// Negotiate when StartSession gives a session whose first step makes a
// value (otherwise the scheme is dropped, AuthSkipped says why, and the
// choice is made again). Digest answers with the request target as its
// URI and a fresh cnonce, once more on a stale nonce (DecideDigestRetry),
// never twice; NTLM and Negotiate hand each 407's token to the session,
// on the same connection. At most kMaxLoginRounds requests, all in the
// reply phase's deadline.
//
// Connections: a reply to HEAD has no body, so a connection is kept after
// a 407 unless the proxy says "close" (Connection or Proxy-Connection), it
// speaks HTTP/1.0 without keep-alive, or bytes came after the head (a body
// that a HEAD reply must not have): then the connection is dropped. A
// round of Basic or Digest then goes on a new connection (Reconnect), also
// when the kept one turns out closed before the reply; NTLM and Negotiate,
// whose rounds belong to one connection, end there with ConnectionClosed
// ("closed in the middle of the NTLM login").
//
// The final reply goes through the reply rule; a 407 after a refused
// answer is ProxyAuthFailed; a 407 whose offers cannot be answered here is
// ProxyAuthUnsupported (AuthUnanswerable). A session step that passes its
// deadline ends the probe then: ReplyTimeout, or Cancelled at the give-up
// point. AuthUsed names the scheme of the last login sent.
std::optional<TProbeFailure> RunLoginRounds(IProbeStream& stream, const TLoginRounds& plan, TProbeOutcome& outcome);

}  // namespace upcheck
