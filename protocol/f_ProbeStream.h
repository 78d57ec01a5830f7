// The byte stream a probe's handshakes run over: write all, read some, enter
// a phase. The transport (platform/f_HttpTransport.h) gives one over its
// socket, with the deadlines, the cancel and the phase clock behind it; a
// test gives a scripted one (tests/common/ScriptedStream.h). The sequences
// over it (protocol/f_Handshake.h) decide what is sent and what an answer
// means; the stream only moves bytes and says why it could not.
//
// Threads: one stream is used by one thread at a time (the one running the
// request). A cancel may come from another thread at any moment, through
// the request's THttpCancel; the stream then ends the operation under way
// and every later one with TProbeCause::Cancelled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/f_ProbeOutcome.h"

namespace upcheck {

// Why a step of a probe could not go on: a cause with its words. A stream
// raises it (a close, a reset, a deadline, a cancel); a sequence returns it.
struct TProbeFailure {
    TProbeCause Cause = TProbeCause::ConnectionClosed;
    std::string Detail;   // what went wrong, in words; never holds a password
    std::string OsError;  // the system's error text or a reply's meaning; empty when none
};

// The steps of one probe. Each names the deadline that bounds it and the
// timing (TPhaseTimings) it is counted in. Resolve, Connect and Proxy share
// one deadline, started when the first of them is entered: connecting, the
// proxy handshake included, has T milliseconds. Reply has T of its own.
enum class TProbePhase : std::uint8_t {
    Resolve,  // name lookups
    Connect,  // TCP connect, each address in turn
    Proxy,    // the SOCKS handshake and login
    Reply,    // the request written to the end of the reply head
};

class IProbeStream {
public:
    virtual ~IProbeStream() = default;

    // Ends the phase under way (its time is added to its timing) and starts
    // `phase`, with a deadline of its own when it has one.
    virtual void EnterPhase(TProbePhase phase) = 0;

    // Writes every byte of `bytes`, waiting (under the phase's deadline)
    // while the peer does not take them. Raises TProbeFailure.
    virtual void WriteAll(std::string_view bytes) = 0;

    // Reads what arrives, at least one byte and at most `size`, waiting
    // under the phase's deadline. Raises TProbeFailure for the end of the
    // stream (ClosedEarlyFailure) and for every error; `what` names the read
    // in the failure's detail ("SOCKS 4 reply").
    virtual std::size_t ReadSome(char* data, std::size_t size, std::string_view what) = 0;

    // Drops the connection and opens a new one to the same peer (an HTTP
    // proxy, for a login's next round), in TProbePhase::Connect. Raises
    // TProbeFailure; a stream that cannot reconnect raises ConnectionClosed.
    virtual void Reconnect();
};

// The failures every stream raises, in the same words whatever the stream.
// "<what>: connection closed early".
TProbeFailure ClosedEarlyFailure(std::string_view what);
// "<what>: <system text>".
TProbeFailure ReadFailure(std::string_view what, std::string_view systemText);
// "send failed: <system text>".
TProbeFailure SendFailure(std::string_view systemText);
// The time-out of the phase under way: "name lookup time-out" (Resolve,
// ResolveTimeout), "connect time-out" (Connect), "proxy handshake time-out"
// (Proxy, ProxyHandshakeTimeout), "reply time-out" (Reply). Resolve, Connect
// and Proxy share one deadline; the cause names the step it ran out in.
TProbeFailure DeadlineFailure(TProbePhase phase);
// "cancelled": the request's THttpCancel came.
TProbeFailure CancelledFailure();
// "given up": the request's give-up point passed.
TProbeFailure GivenUpFailure();

}  // namespace upcheck
