// The proxy login over rounds (protocol/f_Handshake.h RunLoginRounds) and
// what the suite's one request learns from a 407 (RunHeadExchange), as rows
// over a scripted stream: the requests written round by round, byte for
// byte, the reconnects, and the cause, the offered and used schemes and the
// skipped offers each script ends with. Connection-bound logins come from a
// scripted session in place of the system's.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/ScriptedStream.h"
#include "protocol/f_DigestAuth.h"
#include "protocol/f_Handshake.h"
#include "protocol/f_HttpCodec.h"

using namespace upcheck;
using upcheck::test::ScriptedStream;

namespace {

// The URL's text is written out again in Request, in DigestValue and in the request literals of
// the last test, so a change here has to be made there too. The optional result is dereferenced
// while the constants are initialised, before a test can report anything, so the text must parse.
const TProbeTarget kTarget = *ParseProbeUrl("http://origin.test:8080/update/check");
constexpr const char* kUser = "alice";
constexpr const char* kPassword = "s3cret-password";
// RunRow hands this out through MakeCnonce, and DigestValue puts it into the expected answer. Both
// sides need the same value, because a Digest answer depends on the client's nonce and could not
// be compared byte for byte if it changed from run to run.
constexpr const char* kCnonce = "0a4f113b0a4f113b";

// A login round's request, written out as it must go on the wire.
std::string Request(const std::string& authorization, bool keepAlive) {
    // Spelled out rather than built with BuildLoginRoundRequest, so a change in the header order
    // or line ends of the real request shows up as a mismatch. The request line carries the
    // absolute URL, as a request to a proxy does.
    std::string out = "HEAD http://origin.test:8080/update/check HTTP/1.1\r\nHost: origin.test:8080\r\n"
                      "User-Agent: upcheck/" UPCHECK_VERSION "\r\nAccept: */*\r\n";
    // An empty value means that the header is absent, not present and blank. The first request of
    // a login is made this way.
    if (!authorization.empty()) out += "Proxy-Authorization: " + authorization + "\r\n";
    // The two endings differ in the header's name as well as its value: a round that may be
    // followed by another asks the proxy to keep the connection, and the last one uses plain
    // Connection: close.
    out += keepAlive ? "Proxy-Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    return out;
}
// The expected opening request carries no login, even in rows where one is at hand: the loop has
// to see the proxy's offers before it answers any.
std::string First() { return Request("", true); }

// Each challenge gets a header line of its own, in the order given, which is the order the offered
// schemes are expected in. The text in extra goes in raw, so it must bring its own CRLF, as
// "Connection: close\r\n" does.
std::string Challenge407(const std::vector<std::string>& challenges, const std::string& extra = "") {
    std::string out = "HTTP/1.1 407 Proxy Authentication Required\r\nServer: squid/5.7\r\n";
    for (const std::string& c : challenges) out += "Proxy-Authenticate: " + c + "\r\n";
    // The head announces 3400 bytes that the scripts do not send. A reply to HEAD has no body
    // whatever its length header says, so the next round must follow straight after the blank line
    // instead of waiting for those bytes.
    return out + extra + "Content-Length: 3400\r\n\r\n";
}
const std::string kOk = "HTTP/1.1 204 No Content\r\nServer: origin\r\n\r\n";

// The nonces n1, n2 and n3 keep the rounds apart: an answer computed for an older nonce does not
// match the request the script expects next.
const std::string kDigest1 = R"(Digest realm="proxy", nonce="n1", qop="auth")";
// In Digest, stale=true says that the nonce ran out and not that the password was wrong, which is
// why this challenge earns another answer with the same login.
const std::string kDigestStale = R"(Digest realm="proxy", nonce="n2", qop="auth", stale=true)";
const std::string kDigestStale3 = R"(Digest realm="proxy", nonce="n3", qop="auth", stale=true)";

// Gives the Proxy-Authorization value expected for a nonce. It is computed with BuildDigestAnswer,
// so the rows check which challenge is answered and when, not the hash arithmetic.
std::string DigestValue(const std::string& nonce, const char* password = kPassword) {
    TDigestChallenge c;
    c.Realm = "proxy";
    c.Nonce = nonce;
    // These fields must repeat what the kDigest constants say, since the answer is computed over
    // them; a realm or qop changed in one place alone makes the expected requests differ.
    c.Qop = "auth";
    TDigestLogin login;
    login.User = kUser;
    login.Password = password;
    login.Uri = "http://origin.test:8080/update/check";
    login.Cnonce = kCnonce;
    // The view points into the temporary answer, so it is copied into a string before the
    // statement ends and the temporary goes.
    return std::string(BuildDigestAnswer(c, login).Value.view());
}
const std::string kBasic = "Basic YWxpY2U6czNjcmV0LXBhc3N3b3Jk";  // alice:s3cret-password

// A session that answers by a script: the token each step must get and the
// value (or failure) it gives.
struct SessionStep {
    // The text that follows the scheme's name in the proxy's challenge. A bare "NTLM" gives the
    // empty token, and "NTLM CHAL==" gives "CHAL==".
    std::string expectToken;
    TLoginStep::TKind kind = TLoginStep::TKind::Send;
    std::string value;  // or the reason
};
// Stands in for a system login session. It reports a departure from its script by writing to a
// string that RunRow compares with the empty one after the run, so the loop under test still runs
// to its end.
class ScriptedSession final : public ILoginSession {
public:
    ScriptedSession(TAuthScheme scheme, std::vector<SessionStep> steps, std::string* error)
        : scheme_(scheme), steps_(std::move(steps)), error_(error) {}
    TAuthScheme Scheme() const override { return scheme_; }
    // The deadline is ignored; a step that runs out of time is scripted with the kind TimedOut
    // instead of by waiting.
    TLoginStep Next(std::string_view token, std::chrono::steady_clock::time_point) override {
        TLoginStep step;
        // Being asked once more than scripted is an error of its own. It catches a loop that goes
        // on with a login the proxy has already refused, or that asks for a token it may no longer
        // send.
        if (next_ >= steps_.size()) {
            *error_ = "a session step past its script";
            step.Reason = "script";
            return step;
        }
        const SessionStep& s = steps_[next_++];
        // A wrong token is noted, yet the scripted value is still given, so the stream's own
        // checks can also show where the run went astray. A later mismatch replaces the text of an
        // earlier one.
        if (token != s.expectToken) *error_ = "the session got the token \"" + std::string(token) + "\"";
        step.Kind = s.kind;
        if (s.kind == TLoginStep::TKind::Send) {
            step.Value = s.value;
        } else {
            // Failed and TimedOut share the reason field but lead to different ends. In mode Any a
            // failed first step passes the login on to the next scheme, with the reason listed as
            // skipped; a timed-out step ends the probe with ReplyTimeout.
            step.Reason = s.value;
        }
        return step;
    }

private:
    TAuthScheme scheme_;
    std::vector<SessionStep> steps_;
    std::size_t next_ = 0;
    // Points at a local of RunRow, which is declared before the plan and so outlives the run and
    // its sessions.
    std::string* error_;
};

struct Sessions {
    std::optional<std::vector<SessionStep>> ntlm, negotiate;  // unset: no session ("no NTLM here")
};

// The rows fill this by position, so a field added in the middle shifts their values; the defaults
// at the end let a row leave out what it does not need.
struct Want {
    TProbeCause cause;
    std::vector<std::string> offered;
    // The scheme last sent to the proxy, or "none" when no request carried a login. A scheme that
    // was offered but could not be answered does not count.
    std::string used;
    std::vector<std::string> skipped;
    // Counts requests written, with a repeated one counted again: first request, answer that met a
    // close, and the same answer on a new connection make 3.
    int rounds;
    // Includes the first connection, so a login that never reconnects has 1 and one that
    // reconnects once has 2.
    int connections;
    // The default suits the rows that end in the proxy's refusal, in offers that cannot be
    // answered, or in a close in the middle of NTLM. Rows that end in success, a plain close, a
    // timeout or a 407 without a challenge set it to false.
    bool atProxy = true;
    // Empty means that the detail is not compared, not that it must be empty.
    std::string detail = "";
};

struct Row {
    const char* name;
    TProxyAuthMode mode;
    // Whether the plan carries a user and password. Mode Any without them still reads the offers,
    // but has nothing to answer Digest with.
    bool login;
    Sessions sessions;
    // Loads the whole conversation into a fresh stream before the run starts. Write is a request
    // that must come, Read the reply it gets, End a close in place of a reply, and NewConnection a
    // reconnect that must happen at that point.
    std::function<void(ScriptedStream&)> script;
    Want want;
};

// Plays one row: loads the stream, builds a plan whose random and system-dependent parts are
// fixed, runs the login, and compares the outcome. The checks do not stop the test, so one run
// shows all the differences of a row and goes on to the next.
void RunRow(const Row& row) {
    SCOPED_TRACE(row.name);
    ScriptedStream stream;
    row.script(stream);
    std::string sessionError;
    TLoginRounds plan;
    plan.Mode = row.mode;
    plan.Target = kTarget;
    plan.HasLogin = row.login;
    plan.User = row.login ? kUser : "";
    plan.Password = row.login ? kPassword : "";
    plan.ProxyHost = "proxy.test";
    plan.MakeCnonce = [] { return std::string(kCnonce); };
    // Called when the loop wants a connection-bound login. A null result with whyNot filled means
    // the scheme cannot be used here, and the loop reports that text after the scheme's name, as
    // in "ntlm: no NTLM code here".
    plan.StartSession = [&](TAuthScheme scheme, const TLoginIdentity& identity,
                            std::string& whyNot) -> std::unique_ptr<ILoginSession> {
        EXPECT_EQ(identity.ProxyHost, "proxy.test");
        // Without a login the session is still asked for, with an empty user; the Negotiate row
        // relies on this, as such a login can rest on a ticket instead of a password.
        EXPECT_EQ(identity.User, row.login ? kUser : "");
        const auto& steps = scheme == TAuthScheme::Ntlm ? row.sessions.ntlm : row.sessions.negotiate;
        if (!steps) {
            whyNot = scheme == TAuthScheme::Ntlm ? "no NTLM code here" : "GSSAPI library not found";
            return nullptr;
        }
        // The steps are copied into the session, so the row stays unchanged and the session keeps
        // its own place in the script.
        return std::make_unique<ScriptedSession>(scheme, *steps, &sessionError);
    };
    // The deadline is due the moment it is handed out. The scripted session does not look at it,
    // so the rows do not depend on the speed of the machine.
    plan.StepDeadline = [] { return TStepDeadline{std::chrono::steady_clock::now(), false}; };
    TProbeOutcome outcome;
    const std::optional<TProbeFailure> failure = RunLoginRounds(stream, plan, outcome);
    // The script's own errors are compared before the outcome, because a wrong request or token
    // usually explains the wrong cause reported further down.
    EXPECT_EQ(stream.ScriptError(), "");
    EXPECT_EQ(sessionError, "");
    // A run that gives up too early can still end with the cause the row wants; steps left over in
    // the script reveal it.
    EXPECT_EQ(stream.StepsLeft(), 0u) << "the sequence stopped before the end of its script";
    // A run that ends without a usable reply hands its cause back in the failure, while a run that
    // ends on a reply leaves it in the outcome. Folding the two together lets one comparison serve
    // both.
    if (failure) outcome.Cause = failure->Cause;
    // Compared by name, so that a mismatch prints words, followed by the detail of whichever side
    // ended the run.
    EXPECT_EQ(ProbeCauseName(outcome.Cause), std::string(ProbeCauseName(row.want.cause)))
        << (failure ? failure->Detail : outcome.Detail);
    EXPECT_EQ(outcome.AuthOffered, row.want.offered);
    EXPECT_EQ(outcome.AuthUsed, row.want.used);
    EXPECT_EQ(outcome.AuthSkipped, row.want.skipped);
    EXPECT_EQ(outcome.AuthRounds, row.want.rounds);
    EXPECT_EQ(outcome.AuthConnections, row.want.connections);
    EXPECT_EQ(outcome.AtProxy, row.want.atProxy);
    if (!row.want.detail.empty()) {
        EXPECT_EQ(failure ? failure->Detail : outcome.Detail, row.want.detail);
    }
}

using K = TLoginStep::TKind;

}  // namespace

// A Digest or Basic answer is complete in itself, so it can move to a new connection when the old
// one is gone. These rows fix when the loop may reconnect, when it may repeat an answer, and which
// cause it ends with when it may do neither.
TEST(LoginRounds, DigestBasicAndTheirConnections) {
    const Row rows[] = {
        {"any: Digest preferred to Basic, one connection", TProxyAuthMode::Any, true, {},
         [](ScriptedStream& s) {
             // Both schemes could be answered with the login at hand; the next request shows that
             // Digest is taken, so the password does not go out in the easily decoded form Basic
             // uses.
             s.Write(First()).Read(Challenge407({kDigest1, R"(Basic realm="proxy")"}));
             s.Write(Request(DigestValue("n1"), true)).Read(kOk);
         },
         {TProbeCause::Ok, {"digest", "basic"}, "digest", {}, 2, 1, false}},
        {"digest: a stale nonce is answered once more", TProxyAuthMode::Digest, true, {},
         [](ScriptedStream& s) {
             s.Write(First()).Read(Challenge407({kDigest1}));
             s.Write(Request(DigestValue("n1"), true)).Read(Challenge407({kDigestStale}));
             // The second answer must be computed for n2, the nonce the stale reply brought;
             // repeating the one for n1 would not match.
             s.Write(Request(DigestValue("n2"), true)).Read(kOk);
         },
         {TProbeCause::Ok, {"digest"}, "digest", {}, 3, 1, false}},
        {"digest: stale twice is given up after the one retry", TProxyAuthMode::Digest, true, {},
         [](ScriptedStream& s) {
             s.Write(First()).Read(Challenge407({kDigest1}));
             s.Write(Request(DigestValue("n1"), true)).Read(Challenge407({kDigestStale}));
             // The script ends here although n3 is stale as well. A fourth request would find no
             // step to match, so the single retry is what keeps a proxy that calls each nonce
             // stale from holding the loop.
             s.Write(Request(DigestValue("n2"), true)).Read(Challenge407({kDigestStale3}));
         },
         {TProbeCause::ProxyAuthFailed, {"digest"}, "digest", {}, 3, 1}},
        {"digest: a refused answer is a refused password", TProxyAuthMode::Digest, true, {},
         [](ScriptedStream& s) {
             s.Write(First()).Read(Challenge407({kDigest1}));
             // A fresh nonce without stale=true means the login itself was refused, so n9 is not
             // answered. Sending the same password again could not help.
             s.Write(Request(DigestValue("n1"), true)).Read(Challenge407({R"(Digest realm="proxy", nonce="n9", qop="auth")"}));
         },
         {TProbeCause::ProxyAuthFailed, {"digest"}, "digest", {}, 2, 1}},
        {"any: Basic alone is answered, and closes the connection after", TProxyAuthMode::Any, true, {},
         [](ScriptedStream& s) {
             s.Write(First()).Read(Challenge407({R"(Basic realm="proxy")"}));
             // Basic has no further round after its answer, so this request asks for the
             // connection to be closed instead of kept.
             s.Write(Request(kBasic, false)).Read(kOk);
         },
         {TProbeCause::Ok, {"basic"}, "basic", {}, 2, 1, false}},
        {"digest: a 407 that says close: the answer goes on a new connection", TProxyAuthMode::Digest, true, {},
         [](ScriptedStream& s) {
             s.Write(First()).Read(Challenge407({kDigest1}, "Connection: close\r\n"));
             // The nonce from the first connection is answered on the second, which works because
             // a Digest challenge is not tied to the connection it came on. The count becomes 2
             // rounds over 2 connections.
             s.NewConnection().Write(Request(DigestValue("n1"), true)).Read(kOk);
         },
         {TProbeCause::Ok, {"digest"}, "digest", {}, 2, 2, false}},
        {"digest: an HTTP/1.0 407 without keep-alive: a new connection",
         TProxyAuthMode::Digest, true, {},
         [](ScriptedStream& s) {
             // HTTP/1.0 closes after a reply unless keep-alive is agreed, so the missing header
             // has to be read as a close here, whereas in an HTTP/1.1 reply it means the
             // connection stays.
             s.Write(First()).Read("HTTP/1.0 407 Proxy Authentication Required\r\nProxy-Authenticate: " + kDigest1 + "\r\n\r\n");
             s.NewConnection().Write(Request(DigestValue("n1"), true)).Read(kOk);
         },
         {TProbeCause::Ok, {"digest"}, "digest", {}, 2, 2, false}},
        {"digest: a body after the 407's head: the connection is dropped", TProxyAuthMode::Digest, true, {},
         [](ScriptedStream& s) {
             // The bytes after the blank line would be taken for the start of the next reply if
             // the connection were used again, so the loop must leave it.
             s.Write(First()).Read(Challenge407({kDigest1}) + "<html>");
             s.NewConnection().Write(Request(DigestValue("n1"), true)).Read(kOk);
         },
         {TProbeCause::Ok, {"digest"}, "digest", {}, 2, 2, false}},
        {"digest: the kept connection turns out closed: the round again on a new one", TProxyAuthMode::Digest, true, {},
         [](ScriptedStream& s) {
             s.Write(First()).Read(Challenge407({kDigest1}));
             s.Write(Request(DigestValue("n1"), true)).End();
             // The proxy may have closed an idle connection just before the answer was written, so
             // the close says nothing about the login. The same answer for n1 goes out again,
             // which makes 3 rounds over 2 connections.
             s.NewConnection().Write(Request(DigestValue("n1"), true)).Read(kOk);
         },
         {TProbeCause::Ok, {"digest"}, "digest", {}, 3, 2, false}},
        {"digest: closed again on the new connection is a close", TProxyAuthMode::Digest, true, {},
         [](ScriptedStream& s) {
             s.Write(First()).Read(Challenge407({kDigest1}));
             s.Write(Request(DigestValue("n1"), true)).End();
             // The allowance for a close covers a connection that had been kept, not a fresh one.
             // A second close is therefore the result, and the loop does not reconnect for ever.
             s.NewConnection().Write(Request(DigestValue("n1"), true)).End();
         },
         {TProbeCause::ConnectionClosed, {"digest"}, "digest", {}, 3, 2, false, "reply head: connection closed early"}},
        {"the first request closed: a close, no second try", TProxyAuthMode::Any, true, {},
         [](ScriptedStream& s) { s.Write(First()).End(); },
         {TProbeCause::ConnectionClosed, {}, "none", {}, 1, 1, false}},
        {"any without a login: Digest cannot be answered, the login is missing", TProxyAuthMode::Any, false, {},
         [](ScriptedStream& s) { s.Write(First()).Read(Challenge407({kDigest1})); },
         {TProbeCause::ProxyAuthFailed, {"digest"}, "none", {"digest: no login to answer it with"}, 1, 1}},
        {"any: nothing offered can be made here", TProxyAuthMode::Any, true, {},
         [](ScriptedStream& s) {
             // Each offer fails for a reason of its own, and both reasons are listed. The cause is
             // ProxyAuthUnsupported and not ProxyAuthFailed, because no password was ever sent
             // that could have been refused.
             s.Write(First()).Read(Challenge407({R"(Digest realm="p", nonce="n", qop="auth", algorithm=SHA-512-256)",
                                                  R"(Bearer realm="p")"}));
         },
         {TProbeCause::ProxyAuthUnsupported,
          {"digest", "bearer"},
          "none",
          {"digest: an algorithm this program does not compute", "bearer: a scheme this program does not speak"},
          1,
          1}},
        {"ntlm: a proxy that offers Basic alone", TProxyAuthMode::Ntlm, true, {},
         [](ScriptedStream& s) { s.Write(First()).Read(Challenge407({R"(Basic realm="proxy")"})); },
         {TProbeCause::ProxyAuthUnsupported, {"basic"}, "none", {}, 1, 1}},
        {"a 407 without a challenge is the server's", TProxyAuthMode::Any, true, {},
         [](ScriptedStream& s) { s.Write(First()).Read("HTTP/1.1 407 Nope\r\n\r\n"); },
         {TProbeCause::HttpStatus, {}, "none", {}, 1, 1, false}},
        {"no login asked for: the first reply stands", TProxyAuthMode::Any, true, {},
         [](ScriptedStream& s) { s.Write(First()).Read(kOk); },
         {TProbeCause::Ok, {}, "none", {}, 1, 1, false}},
    };
    for (const Row& row : rows) RunRow(row);
}

// NTLM logs in the connection, not the single request, so its rounds must stay on one connection.
// A close in the middle is therefore final here, where the Digest rows above would reconnect; and
// a scheme that cannot start gives way to the next one offered.
TEST(LoginRounds, ConnectionBoundLoginsAndTheirFallbacks) {
    // The usual exchange: the bare offer gives the empty token and T1 is sent, then the proxy's
    // "CHAL==" gives T3. A third call would run past the script and be reported.
    const std::vector<SessionStep> ntlm = {{"", K::Send, "NTLM T1"}, {"CHAL==", K::Send, "NTLM T3"}};
    const Row rows[] = {
        {"any: NTLM in three rounds on one connection", TProxyAuthMode::Any, true, {ntlm, std::nullopt},
         [](ScriptedStream& s) {
             s.Write(First()).Read(Challenge407({"NTLM", R"(Basic realm="proxy")"}));
             s.Write(Request("NTLM T1", true)).Read(Challenge407({"NTLM CHAL=="}));
             s.Write(Request("NTLM T3", true)).Read(kOk);
         },
         {TProbeCause::Ok, {"ntlm", "basic"}, "ntlm", {}, 3, 1, false}},
        {"any: Negotiate without a ticket, no NTLM here: Basic", TProxyAuthMode::Any, true,
         {std::nullopt, std::vector<SessionStep>{{"", K::Failed, "no Kerberos ticket for HTTP/proxy.test"}}},
         [](ScriptedStream& s) {
             // Negotiate is tried first and fails for want of a ticket, then NTLM finds no
             // session, then Basic is left. The two failures happen before anything is written, so
             // the login still takes only 2 rounds.
             s.Write(First()).Read(Challenge407({"Negotiate", "NTLM", R"(Basic realm="proxy")"}));
             s.Write(Request(kBasic, false)).Read(kOk);
         },
         {TProbeCause::Ok,
          {"negotiate", "ntlm", "basic"},
          "basic",
          {"negotiate: no Kerberos ticket for HTTP/proxy.test", "ntlm: no NTLM code here"},
          2,
          1,
          false}},
        {"ntlm: the proxy refuses the answer", TProxyAuthMode::Ntlm, true, {ntlm, std::nullopt},
         [](ScriptedStream& s) {
             s.Write(First()).Read(Challenge407({"NTLM"}));
             s.Write(Request("NTLM T1", true)).Read(Challenge407({"NTLM CHAL=="}));
             // After T3 a bare "NTLM" is an offer to start over, which means the answer was
             // refused. Starting over would send the same password again, so the login ends as
             // failed.
             s.Write(Request("NTLM T3", true)).Read(Challenge407({"NTLM"}));
         },
         {TProbeCause::ProxyAuthFailed, {"ntlm"}, "ntlm", {}, 3, 1}},
        {"ntlm: the challenge's 407 closes the connection", TProxyAuthMode::Ntlm, true, {ntlm, std::nullopt},
         [](ScriptedStream& s) {
             s.Write(First()).Read(Challenge407({"NTLM"}));
             // The challenge is good but belongs to a connection that is about to close, so T3 is
             // not written at all and the count stays at 2 rounds.
             s.Write(Request("NTLM T1", true)).Read(Challenge407({"NTLM CHAL=="}, "Proxy-Connection: close\r\n"));
         },
         {TProbeCause::ConnectionClosed, {"ntlm"}, "ntlm", {}, 2, 1, true,
          "the proxy closed the connection in the middle of the NTLM login"}},
        {"ntlm: the connection found closed in the middle", TProxyAuthMode::Ntlm, true, {ntlm, std::nullopt},
         [](ScriptedStream& s) {
             s.Write(First()).Read(Challenge407({"NTLM"}));
             s.Write(Request("NTLM T1", true)).Read(Challenge407({"NTLM CHAL=="}));
             // Here the close shows only after T3 was written, so the round counts and the total
             // is 3. The answer cannot be repeated elsewhere, because the challenge it answers
             // went with the old connection.
             s.Write(Request("NTLM T3", true)).End();
         },
         {TProbeCause::ConnectionClosed, {"ntlm"}, "ntlm", {}, 3, 1, true,
          "the proxy closed the connection in the middle of the NTLM login"}},
        {"ntlm: the first 407 closes: the login starts on a new connection", TProxyAuthMode::Ntlm, true,
         {ntlm, std::nullopt},
         [](ScriptedStream& s) {
             s.Write(First()).Read(Challenge407({"NTLM"}, "Connection: close\r\n"));
             // The first 407 only offers the scheme and no token has been exchanged yet, so
             // nothing is lost by beginning on a new connection. From T1 on the connection has to
             // stay the same.
             s.NewConnection().Write(Request("NTLM T1", true)).Read(Challenge407({"NTLM CHAL=="}));
             s.Write(Request("NTLM T3", true)).Read(kOk);
         },
         {TProbeCause::Ok, {"ntlm"}, "ntlm", {}, 3, 2, false}},
        {"ntlm: a challenge the session cannot answer", TProxyAuthMode::Ntlm, true,
         {std::vector<SessionStep>{{"", K::Send, "NTLM T1"}, {"BAD", K::Failed, "malformed challenge message"}},
          std::nullopt},
         [](ScriptedStream& s) {
             s.Write(First()).Read(Challenge407({"NTLM"}));
             // The session gives up on the token "BAD", so no third request follows. NTLM is
             // listed as skipped and also as used, since T1 had already gone out under its name.
             s.Write(Request("NTLM T1", true)).Read(Challenge407({"NTLM BAD"}));
         },
         {TProbeCause::ProxyAuthFailed, {"ntlm"}, "ntlm", {"ntlm: malformed challenge message"}, 2, 1, true,
          "NTLM: malformed challenge message"}},
        {"negotiate: a step that passes its deadline ends the probe", TProxyAuthMode::Negotiate, false,
         {std::nullopt, std::vector<SessionStep>{{"", K::TimedOut, "the KDC did not answer"}}},
         [](ScriptedStream& s) { s.Write(First()).Read(Challenge407({"Negotiate"})); },
         {TProbeCause::ReplyTimeout, {"negotiate"}, "none", {}, 1, 1, false}},
        {"never more than four requests", TProxyAuthMode::Ntlm, true,
         {std::vector<SessionStep>{{"", K::Send, "NTLM T1"}, {"A", K::Send, "NTLM T2"}, {"B", K::Send, "NTLM T3"}},
          std::nullopt},
         [](ScriptedStream& s) {
             s.Write(First()).Read(Challenge407({"NTLM"}));
             s.Write(Request("NTLM T1", true)).Read(Challenge407({"NTLM A"}));
             s.Write(Request("NTLM T2", true)).Read(Challenge407({"NTLM B"}));
             // The fourth request is the last one allowed, so the token "C" is not passed on. The
             // session has three steps, and asking it for another would be reported as an error.
             s.Write(Request("NTLM T3", true)).Read(Challenge407({"NTLM C"}));
         },
         {TProbeCause::ProxyAuthFailed, {"ntlm"}, "ntlm", {}, 4, 1}},
    };
    for (const Row& row : rows) RunRow(row);
}

// The suite's own request: one request, Basic with it or no login; the
// 407's offers are read, and a proxy that does not offer Basic is not said
// to have refused the password.
TEST(LoginRounds, TheSuitesOneRequestReadsTheOffers) {
    const struct {
        const char* name;
        // RunHeadExchange cannot tell from the request text what login it carried, so the caller
        // says it through AuthUsed. The verdict turns on it: Basic sent to a proxy that does not
        // offer Basic is unsupported, while no login sent to a Digest-only proxy is a failed
        // login.
        const char* used;
        std::string reply;
        TProbeCause cause;
        std::vector<std::string> offered;
    } rows[] = {
        {"Basic to a Digest-only proxy", "basic", Challenge407({kDigest1}), TProbeCause::ProxyAuthUnsupported, {"digest"}},
        {"Basic to an NTLM and Negotiate proxy", "basic", Challenge407({"Negotiate", "NTLM"}),
         TProbeCause::ProxyAuthUnsupported, {"negotiate", "ntlm"}},
        {"Basic refused by a Basic proxy", "basic", Challenge407({R"(Basic realm="p")", kDigest1}),
         TProbeCause::ProxyAuthFailed, {"basic", "digest"}},
        {"no login to a Digest-only proxy", "none", Challenge407({kDigest1}), TProbeCause::ProxyAuthFailed, {"digest"}},
        {"schemes each once, in the proxy's order", "basic",
         Challenge407({R"(Digest realm="a", nonce="1", algorithm=SHA-256, Digest realm="a", nonce="2")", "ntlm"}),
         TProbeCause::ProxyAuthUnsupported, {"digest", "ntlm"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedStream stream;
        // The request text is a mere placeholder: the exchange sends what it is given, and what is
        // tested lies in reading the reply.
        stream.Write("HEAD x").Read(row.reply);
        TProbeOutcome outcome;
        outcome.AuthUsed = row.used;
        const auto failure = RunHeadExchange(stream, "HEAD x", true, outcome);
        // A 407 is a complete reply, so it must not come back as a failure; the verdict is left in
        // the outcome.
        ASSERT_FALSE(failure) << failure->Detail;
        EXPECT_EQ(ProbeCauseName(outcome.Cause), std::string(ProbeCauseName(row.cause)));
        EXPECT_EQ(outcome.Status, 407);
        // The last row puts two Digest challenges into one header line, the first with a parameter
        // list of its own. The commas between parameters must not be taken for new schemes, and
        // the repeated scheme is listed once.
        EXPECT_EQ(outcome.AuthOffered, row.offered);
        EXPECT_EQ(outcome.AuthRounds, 1);
        EXPECT_TRUE(outcome.AtProxy);
    }
}

TEST(LoginRounds, ARoundsRequestKeepsTheConnectionOrClosesIt) {
    // Checks the builder directly against literal text, apart from the Request helper, so that the
    // two cannot drift together. The copy into a string is made while the temporary request still
    // exists.
    EXPECT_EQ(std::string(BuildLoginRoundRequest(kTarget, "", true).view()),
              "HEAD http://origin.test:8080/update/check HTTP/1.1\r\nHost: origin.test:8080\r\nUser-Agent: upcheck/" UPCHECK_VERSION
              "\r\nAccept: */*\r\nProxy-Connection: keep-alive\r\n\r\n");
    // The authorization is placed as given, between Accept and the connection header, with no
    // scheme name added by the builder.
    EXPECT_EQ(std::string(BuildLoginRoundRequest(kTarget, "NTLM TlRM", false).view()),
              "HEAD http://origin.test:8080/update/check HTTP/1.1\r\nHost: origin.test:8080\r\nUser-Agent: upcheck/" UPCHECK_VERSION
              "\r\nAccept: */*\r\nProxy-Authorization: NTLM TlRM\r\nConnection: close\r\n\r\n");
    // Ties the encoded constant used in the Basic rows to the user and password declared above; if
    // either changes, this check fails along with those rows.
    EXPECT_EQ(std::string(BasicAuthorization("alice", "s3cret-password").view()), kBasic);
}
