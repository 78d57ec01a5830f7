#include "protocol/f_Handshake.h"

#include <string>
#include <utility>
#include <vector>

#include "base/f_AsciiText.h"
#include "protocol/f_DigestAuth.h"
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

namespace {

// Reads up to the end of the final reply head (interim 1xx heads skipped);
// `received` gets every byte read. A head that is not HTTP, or none within
// kMaxReplyHead bytes, raises BadReply (through an HTTP proxy, SOCKS bytes
// raise ProxyProtocolMismatch, with the first bytes kept in `outcome`).
TReplyHead ReadReplyHead(IProbeStream& stream, bool throughHttpProxy, TProbeOutcome& outcome, std::string& received) {
    received.clear();
    char chunk[4096];
    // A close after a 1xx head is a close before the reply: the detail
    // names the interim code that came.
    std::string reading = "reply head";
    for (;;) {
        const std::size_t count = stream.ReadSome(chunk, sizeof chunk, reading);
        received.append(chunk, count);
        TReplyHead head = ParseReplyHead(received);
        if (head.Interim != 0) reading = "reply head after an interim " + std::to_string(head.Interim) + " reply";
        switch (head.State) {
            case THeadState::Complete:
                return head;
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
}

// The report's name of an offered scheme: the known ones by their names,
// any other by its own in small letters.
std::string OfferedName(const TAuthChallenge& challenge) {
    if (challenge.Scheme != TAuthScheme::Other) return AuthSchemeName(challenge.Scheme);
    return AsciiLower(challenge.SchemeName);
}

// Adds the schemes of a 407's challenges to AuthOffered, each once, in the
// order the proxy sent them.
void NoteOffered(const TAuthChallengeList& list, TProbeOutcome& outcome) {
    for (const TAuthChallenge& challenge : list.Challenges) {
        std::string name = OfferedName(challenge);
        bool known = false;
        for (const std::string& have : outcome.AuthOffered) known = known || have == name;
        if (!known) outcome.AuthOffered.push_back(std::move(name));
    }
}

void NoteSkipped(TProbeOutcome& outcome, std::string note) {
    for (const std::string& have : outcome.AuthSkipped) {
        if (have == note) return;
    }
    outcome.AuthSkipped.push_back(std::move(note));
}

std::string SkipWords(TAuthSkip why) {
    switch (why) {
        case TAuthSkip::NoToken: return "no login to answer it with";
        case TAuthSkip::UnknownScheme: return "a scheme this program does not speak";
        case TAuthSkip::DigestAlgorithm: return "an algorithm this program does not compute";
        case TAuthSkip::DigestQop: return "no qop=auth offered";
        case TAuthSkip::DigestIncomplete: return "no realm or nonce";
    }
    return "not answerable";
}

TDigestChallenge DigestChallengeOf(const TAuthChallenge& challenge) {
    const auto text = [&](std::string_view name) {
        const std::string* value = challenge.Param(name);
        return value ? *value : std::string();
    };
    TDigestChallenge digest;
    digest.Realm = text("realm");
    digest.Nonce = text("nonce");
    if (const std::string* opaque = challenge.Param("opaque")) digest.Opaque = *opaque;
    digest.Algorithm = text("algorithm");
    if (const std::string* qop = challenge.Param("qop")) digest.Qop = *qop;
    digest.Stale = text("stale");
    digest.Charset = text("charset");
    digest.Userhash = text("userhash");
    return digest;
}

// Whether a comma list of field values holds `token` (any letter case).
bool ListHolds(const std::vector<std::string>& values, std::string_view token) {
    for (const std::string& value : values) {
        std::string_view rest = value;
        while (!rest.empty()) {
            const std::size_t comma = rest.find(',');
            std::string_view item = rest.substr(0, comma);
            while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
            while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
            if (AsciiEqualsNoCase(item, token)) return true;
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return false;
}

// Whether the connection can carry the next request after this reply
// head: the proxy did not say "close", an HTTP/1.0 reply said keep-alive,
// and nothing came after the head (a reply to HEAD has no body; bytes
// after it leave the connection's state unknown, so it is dropped).
bool ConnectionKept(const TReplyHead& head, std::string_view received) {
    if (received.size() > head.Length) return false;
    const std::string_view text = received.substr(0, head.Length);
    std::vector<std::string> connection = FieldLineValues(text, "Connection");
    for (std::string& value : FieldLineValues(text, "Proxy-Connection")) connection.push_back(std::move(value));
    if (ListHolds(connection, "close")) return false;
    if (head.Facts.StatusLine.compare(0, 8, "HTTP/1.0") == 0) return ListHolds(connection, "keep-alive");
    return true;
}

// The first challenge of `scheme` that carries a token68, or null.
const TAuthChallenge* TokenChallenge(const TAuthChallengeList& list, TAuthScheme scheme) {
    for (const TAuthChallenge& challenge : list.Challenges) {
        if (challenge.Scheme == scheme && !challenge.Token68.empty()) return &challenge;
    }
    return nullptr;
}

// The first Digest challenge that can be answered, else the first one; null for none.
const TAuthChallenge* DigestChallengeIn(const TAuthChallengeList& list) {
    const TAuthChallenge* first = nullptr;
    for (const TAuthChallenge& challenge : list.Challenges) {
        if (challenge.Scheme != TAuthScheme::Digest) continue;
        if (JudgeChallenge(challenge, TAuthSchemeSet{TAuthScheme::Digest}).Answerable) return &challenge;
        if (!first) first = &challenge;
    }
    return first;
}

TAuthSchemeSet Without(TAuthSchemeSet set, TAuthScheme scheme) {
    TAuthSchemeSet out;
    for (TAuthScheme s : {TAuthScheme::Basic, TAuthScheme::Digest, TAuthScheme::Ntlm, TAuthScheme::Negotiate}) {
        if (s != scheme && set.Has(s)) out.Add(s);
    }
    return out;
}

std::string SchemeTitle(TAuthScheme scheme) {
    switch (scheme) {
        case TAuthScheme::Basic: return "Basic";
        case TAuthScheme::Digest: return "Digest";
        case TAuthScheme::Ntlm: return "NTLM";
        case TAuthScheme::Negotiate: return "Negotiate";
        case TAuthScheme::Other: break;
    }
    return "other";
}

// One round of the login: what the next request carries and the state of
// the login so far.
class TLoginRun {
public:
    TLoginRun(IProbeStream& stream, const TLoginRounds& plan, TProbeOutcome& outcome)
        : stream_(stream), plan_(plan), outcome_(outcome) {
        if (plan.HasLogin) {
            answerable_.Add(TAuthScheme::Basic);
            answerable_.Add(TAuthScheme::Digest);
        }
        answerable_.Add(TAuthScheme::Ntlm);
        answerable_.Add(TAuthScheme::Negotiate);
    }

    void Go() {
        outcome_.AuthUsed = "none";
        outcome_.AuthConnections = 1;
        for (;;) {
            std::string received;
            const TReplyHead head = SendRound(received);
            kept_ = ConnectionKept(head, received);
            if (head.Status != 407) return Finish(head);
            const TAuthChallengeList list = ParseProxyChallenges(std::string_view(received).substr(0, head.Length));
            NoteOffered(list, outcome_);
            // A 407 without the proxy's challenge is the server's, relayed: the rule says so.
            if (list.Challenges.empty()) return Finish(head);
            if (outcome_.AuthRounds >= kMaxLoginRounds) return Finish(head);
            if (session_) {
                if (!Continue(list)) return Finish(head);
            } else if (used_ != TAuthScheme::Other) {
                if (!RetryDigest(list)) return Finish(head);
            } else if (!Choose(list)) {
                outcome_.AuthUnanswerable = plan_.HasLogin;
                return Finish(head);
            }
        }
    }

private:
    // Writes the next request (on a new connection when the last one is not
    // kept) and reads the reply head. A kept connection that turns out closed
    // before the reply carries the round once more on a new connection,
    // unless a connection-bound login is under way on it.
    TReplyHead SendRound(std::string& received) {
        for (bool again = false;; again = true) {
            if (!kept_) {
                if (midSession_) MidSessionClosed();
                stream_.Reconnect();
                ++outcome_.AuthConnections;
                kept_ = true;
                reused_ = false;
            }
            const bool keepAlive = used_ != TAuthScheme::Basic;
            const TSecretText request = BuildLoginRoundRequest(plan_.Target, authorization_.view(), keepAlive);
            const bool sessionGoing = midSession_;  // the proxy holds the session's state on this connection
            try {
                stream_.EnterPhase(TProbePhase::Reply);
                stream_.WriteAll(request);
                ++outcome_.AuthRounds;
                if (!authorization_.empty()) outcome_.AuthUsed = AuthSchemeName(used_);
                if (session_) midSession_ = true;
                TReplyHead head = ReadReplyHead(stream_, true, outcome_, received);
                reused_ = true;
                return head;
            } catch (const TProbeFailure& failure) {
                const bool closed = failure.Cause == TProbeCause::ConnectionClosed && received.empty();
                if (closed && sessionGoing) MidSessionClosed();
                if (!closed || !reused_ || again || outcome_.AuthRounds >= kMaxLoginRounds) throw;
                kept_ = false;
                midSession_ = false;
            }
        }
    }

    [[noreturn]] void MidSessionClosed() {
        outcome_.AtProxy = true;
        Raise(TProbeCause::ConnectionClosed,
              "the proxy closed the connection in the middle of the " + SchemeTitle(used_) + " login",
              SchemeTitle(used_) + " needs all its rounds on one connection");
    }

    void Finish(const TReplyHead& head) { ApplyReplyRule(head, true, outcome_); }

    // The next step of the connection-bound session; false when the proxy's
    // 407 has no token for it (the login was refused) or the session cannot
    // answer it.
    bool Continue(const TAuthChallengeList& list) {
        const TAuthChallenge* challenge = TokenChallenge(list, session_->Scheme());
        if (!challenge) return false;  // refused
        if (!kept_) MidSessionClosed();
        TLoginStep step = Step(challenge->Token68);
        if (step.Kind != TLoginStep::TKind::Send) {
            NoteSkipped(outcome_, std::string(AuthSchemeName(session_->Scheme())) + ": " + step.Reason);
            outcome_.Detail = SchemeTitle(session_->Scheme()) + ": " + step.Reason;
            return false;
        }
        authorization_ = std::move(step.Value);
        return true;
    }

    // A refused Digest answer: answered once more when the proxy called the
    // nonce stale, and only once.
    bool RetryDigest(const TAuthChallengeList& list) {
        if (used_ != TAuthScheme::Digest) return false;  // Basic refused
        const TAuthChallenge* challenge = DigestChallengeIn(list);
        if (!challenge) return false;
        const TDigestChallenge digest = DigestChallengeOf(*challenge);
        if (DecideDigestRetry(staleRetries_, digest) != TDigestRetry::Retry) return false;
        ++staleRetries_;
        return AnswerDigest(digest);
    }

    bool AnswerDigest(const TDigestChallenge& digest) {
        const std::string cnonce = plan_.MakeCnonce ? plan_.MakeCnonce() : std::string("0a4f113b");
        const std::string uri = plan_.Target.AbsoluteTarget();
        TDigestLogin login;
        login.User = plan_.User;
        login.Password = plan_.Password;
        login.Method = "HEAD";
        login.Uri = uri;
        login.NonceCount = 1;  // every answer answers a nonce of its own
        login.Cnonce = cnonce;
        TDigestAnswer answer = BuildDigestAnswer(digest, login);
        if (answer.Verdict != TDigestVerdict::Ok) {
            NoteSkipped(outcome_, std::string("digest: ") + DigestVerdictName(answer.Verdict));
            return false;
        }
        authorization_ = std::move(answer.Value);
        used_ = TAuthScheme::Digest;
        return true;
    }

    TLoginStep Step(std::string_view token) {
        const TStepDeadline bound = plan_.StepDeadline ? plan_.StepDeadline()
                                                       : TStepDeadline{std::chrono::steady_clock::now() + std::chrono::hours(24), false};
        TLoginStep step = session_->Next(token, bound.At);
        if (step.Kind == TLoginStep::TKind::TimedOut) {
            if (bound.GiveUp) throw GivenUpFailure();
            TProbeFailure failure = DeadlineFailure(TProbePhase::Reply);
            failure.Detail += ": the " + SchemeTitle(session_->Scheme()) + " login step did not end in time";
            if (!step.Reason.empty()) failure.OsError = step.Reason;
            throw failure;
        }
        return step;
    }

    // The first answer: the best offer that can be answered here. A scheme
    // whose login cannot be made is dropped and the choice made again.
    bool Choose(const TAuthChallengeList& list) {
        for (;;) {
            const TAuthChoice choice = ChooseProxyAuth(list.Challenges, plan_.Mode, answerable_);
            for (const TAuthSkipped& skipped : choice.Skipped) {
                if (dropped_.Has(skipped.Scheme)) continue;  // its reason is noted already
                const TAuthChallenge& offer = list.Challenges[skipped.Index];
                NoteSkipped(outcome_, OfferedName(offer) + ": " + SkipWords(skipped.Why));
            }
            if (choice.State != TAuthChoiceState::Chosen) return false;
            const TAuthChallenge& challenge = list.Challenges[choice.Index];
            switch (challenge.Scheme) {
                case TAuthScheme::Basic:
                    authorization_ = BasicAuthorization(plan_.User, plan_.Password);
                    used_ = TAuthScheme::Basic;
                    return true;
                case TAuthScheme::Digest:
                    if (AnswerDigest(DigestChallengeOf(challenge))) return true;
                    break;
                case TAuthScheme::Ntlm:
                case TAuthScheme::Negotiate:
                    if (StartSession(challenge.Scheme)) return true;
                    break;
                case TAuthScheme::Other:
                    return false;
            }
            answerable_ = Without(answerable_, challenge.Scheme);
            dropped_.Add(challenge.Scheme);
        }
    }

    // A session of a connection-bound scheme and its first value; false,
    // with the reason noted, when none can be made.
    bool StartSession(TAuthScheme scheme) {
        std::string whyNot;
        TLoginIdentity identity;
        identity.User = plan_.HasLogin ? plan_.User : std::string_view();
        identity.Password = plan_.HasLogin ? plan_.Password : std::string_view();
        identity.ProxyHost = plan_.ProxyHost;
        std::unique_ptr<ILoginSession> session =
            plan_.StartSession ? plan_.StartSession(scheme, identity, whyNot) : nullptr;
        if (!session) {
            NoteSkipped(outcome_, std::string(AuthSchemeName(scheme)) + ": " +
                                      (whyNot.empty() ? std::string("no login of this kind can be made here") : whyNot));
            return false;
        }
        session_ = std::move(session);
        TLoginStep step = Step({});
        if (step.Kind != TLoginStep::TKind::Send) {
            NoteSkipped(outcome_, std::string(AuthSchemeName(scheme)) + ": " + step.Reason);
            session_.reset();
            return false;
        }
        authorization_ = std::move(step.Value);
        used_ = scheme;
        return true;
    }

    IProbeStream& stream_;
    const TLoginRounds& plan_;
    TProbeOutcome& outcome_;
    TAuthSchemeSet answerable_;
    TAuthSchemeSet dropped_;  // answerable at first, dropped as their login could not be made
    TSecretText authorization_;  // the next request's Proxy-Authorization value; empty: none
    TAuthScheme used_ = TAuthScheme::Other;  // the scheme answered; Other before any answer
    std::unique_ptr<ILoginSession> session_;
    bool midSession_ = false;  // a value of the session went out on this connection
    bool kept_ = true;         // the connection may carry the next request
    bool reused_ = false;      // the connection has carried a request already
    unsigned staleRetries_ = 0;
};

}  // namespace

std::optional<TProbeFailure> RunHeadExchange(IProbeStream& stream, std::string_view request, bool throughHttpProxy,
                                             TProbeOutcome& outcome) {
    return Run([&] {
        // One limit for the whole phase, from the moment the request is
        // written until the reply head is complete: a peer that trickles its
        // head a byte at a time cannot stretch the phase by keeping each read
        // short. The head comes in reads of up to 4 KiB.
        stream.EnterPhase(TProbePhase::Reply);
        stream.WriteAll(request);
        if (throughHttpProxy) {
            outcome.AuthRounds = 1;
            outcome.AuthConnections = 1;
        }
        std::string received;
        const TReplyHead head = ReadReplyHead(stream, throughHttpProxy, outcome, received);
        if (throughHttpProxy && head.Status == 407) {
            const TAuthChallengeList list = ParseProxyChallenges(std::string_view(received).substr(0, head.Length));
            NoteOffered(list, outcome);
            if (outcome.AuthUsed == "basic" && !list.Challenges.empty() &&
                !OfferedSchemes(list.Challenges).Has(TAuthScheme::Basic))
                outcome.AuthUnanswerable = true;
        }
        ApplyReplyRule(head, throughHttpProxy, outcome);
    });
}

std::optional<TProbeFailure> RunLoginRounds(IProbeStream& stream, const TLoginRounds& plan, TProbeOutcome& outcome) {
    return Run([&] { TLoginRun(stream, plan, outcome).Go(); });
}

}  // namespace upcheck
