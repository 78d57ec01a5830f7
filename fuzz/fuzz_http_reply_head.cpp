// Fuzz target: the parser of the HTTP reply head. The input is the bytes
// received so far. Beside the sanitizers it checks what the transport relies
// on: a complete head lies within the bytes (and the size cap), and parsing
// exactly the head again gives the same verdict, as it does for the transport
// that reads the reply in pieces, and no shorter piece of it is refused.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "FuzzCheck.h"
#include "protocol/f_HttpCodec.h"

using namespace upcheck;
using upcheck::fuzzing::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const TReplyHead head = ParseReplyHead(bytes);
    Check(head.Interim == 0 || (head.Interim >= 100 && head.Interim <= 199), "an interim code outside 1xx");

    switch (head.State) {
        case THeadState::Complete: {
            Check(head.Length > 0 && head.Length <= size && head.Length <= kMaxReplyHead, "head length outside the bytes");
            Check(head.Status < 100 || head.Status > 199, "an interim status taken as final");
            Check(head.Status >= 0 && head.Status <= 999, "status outside three digits");
            const TReplyHead again = ParseReplyHead(bytes.substr(0, head.Length));
            Check(again.State == THeadState::Complete && again.Status == head.Status &&
                      again.HasLocation == head.HasLocation && again.Length == head.Length &&
                      again.Interim == head.Interim,
                  "the head alone parses differently");
            // Every shorter piece of the head is still incomplete: a transport
            // that reads in pieces neither stops early nor refuses it.
            const std::size_t cuts[] = {1, 2, 4, 5, 8, 9, 12, 13, 16, head.Length / 2, head.Length - 1};
            for (std::size_t cut : cuts) {
                if (cut == 0 || cut >= head.Length) continue;
                Check(ParseReplyHead(bytes.substr(0, cut)).State == THeadState::Incomplete,
                      "a piece of a complete head is not incomplete");
            }
            // The facts kept stay within their bounds, and the same whatever
            // follows the head.
            Check(head.Facts.StatusLine.size() <= kMaxReplyFactBytes && !head.Facts.StatusLine.empty() &&
                      head.Facts.LeadBytes.empty(),
                  "a status line fact outside its bound");
            Check(head.Facts.Headers.size() <= 7 * kMaxRepeatedReplyHeader, "more header facts than kept");
            for (const TReplyHeader& header : head.Facts.Headers) {
                Check(header.Value.size() <= kMaxReplyFactBytes, "a header fact outside its bound");
                std::size_t copies = 0;
                for (const TReplyHeader& other : head.Facts.Headers) copies += other.Name == header.Name ? 1 : 0;
                Check(copies <= kMaxRepeatedReplyHeader, "more copies of one header than kept");
            }
            Check(again.Facts.StatusLine == head.Facts.StatusLine && again.Facts.Headers.size() == head.Facts.Headers.size(),
                  "the head alone keeps other facts");
            // Who made the reply: direct always the server; through an HTTP
            // proxy, the proxy's only with the cause at the proxy.
            for (const bool throughProxy : {false, true}) {
                TProbeOutcome outcome;
                ApplyReplyRule(head, throughProxy, outcome);
                Check(outcome.Status == head.Status && outcome.Reply.has_value(), "the rule drops the status or the facts");
                if (outcome.Cause == TProbeCause::Ok) {
                    Check(IsSuccessReply(head), "a success that the head is not");
                } else if (!throughProxy) {
                    Check(outcome.Cause == TProbeCause::HttpStatus && outcome.AnsweredBy == TAnswerer::Server && !outcome.AtProxy,
                          "a direct reply not the server's");
                } else if (outcome.AnsweredBy == TAnswerer::Proxy) {
                    Check(outcome.AtProxy && outcome.Cause == ProxyReplyCause(head.Status), "a proxy's reply not at the proxy");
                } else {
                    Check(outcome.Cause == TProbeCause::HttpStatus && !outcome.AtProxy &&
                              (outcome.AnsweredBy == TAnswerer::Unknown || outcome.AnsweredBy == TAnswerer::Server),
                          "a reply through the proxy with a maker it may not have");
                }
            }
            break;
        }
        case THeadState::TooLarge:
            Check(size >= kMaxReplyHead, "too large below the cap");
            break;
        case THeadState::Incomplete:
            Check(size < kMaxReplyHead, "incomplete at or past the cap");
            break;
        case THeadState::Malformed:
            (void)LooksLikeSocksReply(bytes);
            break;
        default:
            Check(false, "state outside the enumeration");
    }

    // A head that is still incomplete cannot have been complete in an earlier
    // piece of the same bytes.
    if (head.State == THeadState::Incomplete && size > 1) {
        const TReplyHead half = ParseReplyHead(bytes.substr(0, size / 2));
        Check(half.State != THeadState::Complete, "a prefix completed a head the whole bytes do not");
    }
    return 0;
}
