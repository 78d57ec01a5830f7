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

#include <optional>
#include <string_view>

#include "base/f_SecretText.h"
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
std::optional<TProbeFailure> RunHeadExchange(IProbeStream& stream, std::string_view request, bool throughHttpProxy,
                                             TProbeOutcome& outcome);

}  // namespace upcheck
