#include "protocol/f_ProbeOutcome.h"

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
        case TProbeCause::ResolveTimeout: return "resolve_timeout";
        case TProbeCause::ProxyHandshakeTimeout: return "proxy_handshake_timeout";
        case TProbeCause::ProxyProtocolMismatch: return "proxy_protocol_mismatch";
    }
    return "connection_closed";
}

}  // namespace upcheck
