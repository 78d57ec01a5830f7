#include "protocol/f_ProbeStream.h"

namespace upcheck {

TProbeFailure ClosedEarlyFailure(std::string_view what) {
    return TProbeFailure{TProbeCause::ConnectionClosed, std::string(what) + ": connection closed early", {}};
}

TProbeFailure ReadFailure(std::string_view what, std::string_view systemText) {
    return TProbeFailure{TProbeCause::ConnectionClosed, std::string(what) + ": " + std::string(systemText),
                         std::string(systemText)};
}

TProbeFailure SendFailure(std::string_view systemText) {
    return TProbeFailure{TProbeCause::ConnectionClosed, "send failed: " + std::string(systemText),
                         std::string(systemText)};
}

TProbeFailure DeadlineFailure(TProbePhase phase) {
    if (phase == TProbePhase::Reply) return TProbeFailure{TProbeCause::ReplyTimeout, "reply time-out", {}};
    return TProbeFailure{TProbeCause::ConnectTimeout, "connect time-out", {}};
}

TProbeFailure CancelledFailure() { return TProbeFailure{TProbeCause::Cancelled, "cancelled", {}}; }

TProbeFailure GivenUpFailure() { return TProbeFailure{TProbeCause::Cancelled, "given up", {}}; }

}  // namespace upcheck
