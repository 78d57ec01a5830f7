/*
 * Turns the ways a byte stream can fail into a TProbeFailure: a cause and a fixed wording, with
 * the system's text kept apart where there is one. The builders only return the record and leave
 * raising it to the caller; the default Reconnect is the exception and throws.
 */
#include "protocol/f_ProbeStream.h"

namespace upcheck {

TProbeFailure ClosedEarlyFailure(std::string_view what) {
    return TProbeFailure{TProbeCause::ConnectionClosed, std::string(what) + ": connection closed early", {}};
}

TProbeFailure ReadFailure(std::string_view what, std::string_view systemText) {
    // The system text goes in twice: in Detail after the name of the read, and alone in OsError.
    return TProbeFailure{TProbeCause::ConnectionClosed, std::string(what) + ": " + std::string(systemText),
                         std::string(systemText)};
}

TProbeFailure SendFailure(std::string_view systemText) {
    return TProbeFailure{TProbeCause::ConnectionClosed, "send failed: " + std::string(systemText),
                         std::string(systemText)};
}

TProbeFailure DeadlineFailure(TProbePhase phase) {
    switch (phase) {
        case TProbePhase::Resolve: return TProbeFailure{TProbeCause::ResolveTimeout, "name lookup time-out", {}};
        case TProbePhase::Proxy: return TProbeFailure{TProbeCause::ProxyHandshakeTimeout, "proxy handshake time-out", {}};
        case TProbePhase::Reply: return TProbeFailure{TProbeCause::ReplyTimeout, "reply time-out", {}};
        // Connect leaves the switch for the return below, which also covers a value outside the
        // enumeration.
        case TProbePhase::Connect: break;
    }
    return TProbeFailure{TProbeCause::ConnectTimeout, "connect time-out", {}};
}

TProbeFailure CancelledFailure() { return TProbeFailure{TProbeCause::Cancelled, "cancelled", {}}; }

TProbeFailure GivenUpFailure() { return TProbeFailure{TProbeCause::Cancelled, "given up", {}}; }

void IProbeStream::Reconnect() {
    throw TProbeFailure{TProbeCause::ConnectionClosed, "no new connection can be made", {}};
}

}  // namespace upcheck
