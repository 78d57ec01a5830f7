#include "protocol/f_Handshake.h"

#include <string>
#include <utility>

#include "protocol/f_HttpCodec.h"
#include "protocol/f_Socks.h"

namespace upcheck {

namespace {

[[noreturn]] void Raise(TProbeCause cause, std::string detail, std::string osError = {}) {
    throw TProbeFailure{cause, std::move(detail), std::move(osError)};
}

// Reads a SOCKS reply exactly: as many bytes as the parser asks for, so that
// nothing of what follows the reply is taken from the stream.
// `received`, when given, gets the bytes read.
template <class Parse>
TSocksReply ReadSocksReply(IProbeStream& stream, Parse parse, std::string_view what, std::string* received = nullptr) {
    std::string local;
    std::string& buffer = received ? *received : local;
    buffer.clear();
    for (;;) {
        const TSocksReply reply = parse(std::string_view(buffer));
        if (reply.Status != TSocksStatus::NeedMore) return reply;
        std::size_t have = buffer.size();
        if (have >= reply.Length) return TSocksReply{TSocksStatus::Malformed, have, 0};  // a parser that asks for nothing more
        buffer.resize(reply.Length);
        while (have < reply.Length) have += stream.ReadSome(&buffer[have], reply.Length - have, what);
    }
}

// The first answer of a proxy in HTTP ("HTTP/1.1 400 Bad Request"): as far
// as the SOCKS reply's length went, the bytes are those of an HTTP status
// line. Two bytes ("HT", a SOCKS 5 method reply's length) are enough, as no
// SOCKS reply starts with them.
bool AnswersInHttp(std::string_view bytes) {
    constexpr std::string_view kHttp = "HTTP/";
    if (bytes.size() < 2) return false;
    const std::size_t n = bytes.size() < kHttp.size() ? bytes.size() : kHttp.size();
    return bytes.substr(0, n) == kHttp.substr(0, n);
}

// Runs a sequence that raises TProbeFailure, returning what it raised.
template <class Steps>
std::optional<TProbeFailure> Run(Steps steps) {
    try {
        steps();
    } catch (const TProbeFailure& failure) {
        return failure;
    }
    return std::nullopt;
}

}  // namespace

std::optional<TProbeFailure> RunSocks4Handshake(IProbeStream& stream, std::string_view connectRequest) {
    return Run([&] {
        stream.EnterPhase(TProbePhase::Proxy);
        stream.WriteAll(connectRequest);
        std::string bytes;
        const TSocksReply reply = ReadSocksReply(stream, Socks4ParseReply, "SOCKS 4 reply", &bytes);
        if (reply.Status == TSocksStatus::Malformed) {
            if (AnswersInHttp(bytes)) {
                Raise(TProbeCause::ProxyProtocolMismatch, "the proxy answered the SOCKS 4 request in HTTP",
                      "an HTTP reply to a SOCKS request");
            }
            Raise(TProbeCause::BadReply, "the SOCKS 4 reply is not SOCKS 4");
        }
        if (reply.Status != TSocksStatus::Granted) {
            Raise(TProbeCause::ProxyRejected, "SOCKS 4 proxy refused the connection (" + std::to_string(reply.Code) + ")",
                  Socks4ReplyMeaning(reply.Code));
        }
    });
}

std::optional<TProbeFailure> RunSocks5Handshake(IProbeStream& stream, TSecretText* loginRequest,
                                               std::string_view connectRequest) {
    return Run([&] {
        const bool login = loginRequest != nullptr;
        stream.EnterPhase(TProbePhase::Proxy);
        stream.WriteAll(Socks5Greeting(login));
        std::string bytes;
        const TSocksReply method = ReadSocksReply(
            stream, [login](std::string_view bytes) { return Socks5ParseMethodReply(bytes, login); },
            "SOCKS 5 method reply", &bytes);
        if (method.Status == TSocksStatus::Malformed) {
            if (AnswersInHttp(bytes)) {
                Raise(TProbeCause::ProxyProtocolMismatch, "the proxy answered the SOCKS 5 greeting in HTTP",
                      "an HTTP reply to a SOCKS request");
            }
            Raise(TProbeCause::BadReply, "the SOCKS 5 method reply is not SOCKS 5");
        }
        if (method.Status != TSocksStatus::Granted) {
            if (method.Code == kSocks5NoAcceptable) {
                Raise(TProbeCause::ProxyAuthUnsupported, "SOCKS 5 proxy accepts none of the offered methods",
                      "no acceptable authentication method");
            }
            Raise(TProbeCause::BadReply,
                  "SOCKS 5 proxy chose a method that was not offered (" + std::to_string(method.Code) + ")");
        }
        if (method.Code == kSocks5UserPass) {
            // Granted only when it was offered, that is with a login at hand.
            try {
                stream.WriteAll(*loginRequest);
            } catch (...) {
                loginRequest->Wipe();
                throw;
            }
            loginRequest->Wipe();  // sent: no need to keep it through the rest of the exchange
            const TSocksReply granted = ReadSocksReply(stream, Socks5ParseLoginReply, "SOCKS 5 login reply");
            if (granted.Status == TSocksStatus::Malformed) {
                Raise(TProbeCause::BadReply, "the SOCKS 5 login reply is malformed");
            }
            if (granted.Status != TSocksStatus::Granted) {
                Raise(TProbeCause::ProxyAuthFailed, "SOCKS 5 login refused", "user name or password refused");
            }
        }
        stream.WriteAll(connectRequest);
        const TSocksReply reply = ReadSocksReply(stream, Socks5ParseConnectReply, "SOCKS 5 connect reply");
        if (reply.Status == TSocksStatus::Malformed) Raise(TProbeCause::BadReply, "the SOCKS 5 reply is not SOCKS 5");
        if (reply.Status != TSocksStatus::Granted) {
            Raise(TProbeCause::ProxyRejected, "SOCKS 5 proxy refused the connection (" + std::to_string(reply.Code) + ")",
                  Socks5ReplyMeaning(reply.Code));
        }
    });
}

std::optional<TProbeFailure> RunHeadExchange(IProbeStream& stream, std::string_view request, bool throughHttpProxy,
                                             TProbeOutcome& outcome) {
    return Run([&] {
        // One limit for the whole phase, from the moment the request is
        // written until the reply head is complete: a peer that trickles its
        // head a byte at a time cannot stretch the phase by keeping each read
        // short. The head comes in reads of up to 4 KiB.
        stream.EnterPhase(TProbePhase::Reply);
        stream.WriteAll(request);

        std::string received;
        char chunk[4096];
        // A close after a 1xx head is a close before the reply: the detail
        // names the interim code that came.
        std::string reading = "reply head";
        for (;;) {
            const std::size_t count = stream.ReadSome(chunk, sizeof chunk, reading);
            received.append(chunk, count);
            const TReplyHead head = ParseReplyHead(received);
            if (head.Interim != 0) reading = "reply head after an interim " + std::to_string(head.Interim) + " reply";
            switch (head.State) {
                case THeadState::Complete:
                    ApplyReplyRule(head, throughHttpProxy, outcome);
                    return;
                case THeadState::Malformed:
                    // Through an HTTP proxy, SOCKS bytes say that the proxy's
                    // port speaks another proxy protocol: the proxy answered.
                    // A first byte that may begin them waits for the second,
                    // so that the verdict does not depend on how the reply is
                    // split.
                    if (throughHttpProxy && received.size() < 2 && (received[0] == 0x05 || received[0] == 0x00)) break;
                    if (throughHttpProxy && LooksLikeSocksReply(received)) {
                        TReplyFacts facts;
                        facts.LeadBytes = received.substr(0, kMaxReplyLeadBytes);
                        outcome.Reply = std::move(facts);
                        outcome.AnsweredBy = TAnswerer::Proxy;
                        outcome.Evidence = TAnswerEvidence::ProtocolBytes;
                        Raise(TProbeCause::ProxyProtocolMismatch,
                              received[0] == 0x05 ? "the HTTP proxy's port answered in SOCKS 5"
                                                  : "the HTTP proxy's port answered in SOCKS 4");
                    }
                    Raise(TProbeCause::BadReply, "the reply is not HTTP");
                case THeadState::TooLarge:
                    Raise(TProbeCause::BadReply, "the reply head is too large");
                case THeadState::Incomplete:
                    break;
            }
        }
    });
}

}  // namespace upcheck
