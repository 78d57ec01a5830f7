/*
 * Turns the enum values that describe how a probe ended into fixed lower-case texts, and looks up
 * a reply header by name. The name functions are plain switches that return string literals, so
 * their results need no freeing and outlive the caller. The list of causes is not written out a
 * second time: it is derived by asking the cause naming function about each candidate value, so
 * the two depend on each other. That list is the one piece of shared state, and it is constant
 * once built.
 */
#include "protocol/f_ProbeOutcome.h"

#include <array>
#include <cstddef>
#include <cstring>
#include <string_view>

namespace upcheck {

// A value that is no enumerator gets the text of ConnectionClosed, never null. ProbeCauses relies
// on this: a new cause without a case here, or with the text "connection_closed", would be left
// out of its list.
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
        case TProbeCause::ProxyDenied: return "proxy_denied";
        case TProbeCause::ProxyUpstreamFailed: return "proxy_upstream_failed";
        case TProbeCause::ResolveTimeout: return "resolve_timeout";
        case TProbeCause::ProxyHandshakeTimeout: return "proxy_handshake_timeout";
        case TProbeCause::ProxyProtocolMismatch: return "proxy_protocol_mismatch";
    }
    return "connection_closed";
}

// The causes come in ascending order of their numeric values. The span views static storage, so it
// stays valid after the call.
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
                // ConnectionClosed is let in by value because its name equals the fallback. For
                // example, a value with no case yields "connection_closed" and is skipped, while
                // Ok yields "ok" and is kept.
                if (cause == TProbeCause::ConnectionClosed || std::string_view(ProbeCauseName(cause)) != fallback) {
                    Causes[Count++] = cause;
                }
            }
        }
    };
    // Built on the first call; the language makes this initialization run once even when threads
    // race to it.
    static const TList list;
    // Only the first Count entries are filled, so the span must stop there.
    return {list.Causes.data(), list.Count};
}

// None and values outside the enum give null, so check the result before making a string of it.
const char* AnswererName(TAnswerer answerer) {
    switch (answerer) {
        case TAnswerer::None: return nullptr;
        case TAnswerer::Server: return "server";
        case TAnswerer::Proxy: return "proxy";
        case TAnswerer::Unknown: return "unknown";
    }
    return nullptr;
}

// Null for None and for unknown values, as in AnswererName.
const char* AnswerEvidenceName(TAnswerEvidence evidence) {
    switch (evidence) {
        case TAnswerEvidence::None: return nullptr;
        case TAnswerEvidence::Direct: return "direct";
        case TAnswerEvidence::ProxyErrorHeader: return "proxy_error_header";
        case TAnswerEvidence::ProxyChallenge: return "proxy_challenge";
        case TAnswerEvidence::ChallengeMissing: return "challenge_missing";
        case TAnswerEvidence::ProxySoftware: return "proxy_software";
        case TAnswerEvidence::ProtocolBytes: return "protocol_bytes";
        case TAnswerEvidence::DirectRoute: return "direct_route";
    }
    return nullptr;
}

// Never null: a value outside the enum reads as "not_tried_time_up".
const char* AddressResultName(TAddressResult result) {
    switch (result) {
        case TAddressResult::Answered: return "answered";
        case TAddressResult::Refused: return "refused";
        case TAddressResult::Failed: return "failed";
        case TAddressResult::Silent: return "silent";
        case TAddressResult::Overtaken: return "overtaken";
        case TAddressResult::Cancelled: return "cancelled";
        case TAddressResult::NotTriedIpv6: return "not_tried_ipv6";
        case TAddressResult::NotTriedIpv4: return "not_tried_ipv4";
        case TAddressResult::NotTriedConnected: return "not_tried_connected";
        case TAddressResult::NotTriedTimeUp: return "not_tried_time_up";
        case TAddressResult::NotTriedCancelled: return "not_tried_cancelled";
        case TAddressResult::SentToProxy: return "sent_to_proxy";
        case TAddressResult::NotSent: return "not_sent";
    }
    return "not_tried_time_up";
}

// The match is exact, including case, and the first of several equal names wins. Null means no
// such header, while a header with an empty value gives a pointer to an empty string. The pointer
// refers to the stored value, so it must not be used after Headers changes or goes away.
const std::string* TReplyFacts::Find(const char* name) const {
    for (const TReplyHeader& header : Headers) {
        if (std::strcmp(header.Name, name) == 0) return &header.Value;
    }
    return nullptr;
}

}  // namespace upcheck
