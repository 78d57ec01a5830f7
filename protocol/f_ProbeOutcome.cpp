#include "protocol/f_ProbeOutcome.h"

#include <array>
#include <cstddef>
#include <string_view>

namespace upcheck {

const char* ProbeCauseName(TProbeCause cause) {
    switch (cause) {
        case TProbeCause::Ok: return "ok";
        case TProbeCause::InvalidTarget: return "invalid_target";
        case TProbeCause::ResolveFailed: return "resolve_failed";
        case TProbeCause::ConnectRefused: return "connect_refused";
        case TProbeCause::ConnectFailed: return "connect_failed";
        case TProbeCause::ConnectTimeout: return "connect_timeout";
        case TProbeCause::ProxyRejected: return "proxy_rejected";
        case TProbeCause::ProxyAuthFailed: return "proxy_auth_failed";
        case TProbeCause::ProxyAuthUnsupported: return "proxy_auth_unsupported";
        case TProbeCause::ReplyTimeout: return "reply_timeout";
        case TProbeCause::ConnectionClosed: return "connection_closed";
        case TProbeCause::BadReply: return "bad_reply";
        case TProbeCause::HttpStatus: return "http_status";
        case TProbeCause::Cancelled: return "cancelled";
    }
    return "connection_closed";
}

std::span<const TProbeCause> ProbeCauses() {
    // Every value of the underlying type that ProbeCauseName names as a
    // cause of its own; the values that are no enumerator fall to its last
    // line, the name of ConnectionClosed.
    struct TList {
        std::array<TProbeCause, 256> Causes{};
        std::size_t Count = 0;
        TList() {
            const std::string_view fallback = ProbeCauseName(TProbeCause::ConnectionClosed);
            for (unsigned value = 0; value < Causes.size(); ++value) {
                const auto cause = static_cast<TProbeCause>(value);
                if (cause == TProbeCause::ConnectionClosed || std::string_view(ProbeCauseName(cause)) != fallback) {
                    Causes[Count++] = cause;
                }
            }
        }
    };
    static const TList list;
    return {list.Causes.data(), list.Count};
}

}  // namespace upcheck
