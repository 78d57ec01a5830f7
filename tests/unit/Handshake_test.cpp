// The SOCKS 4, SOCKS 5 and HEAD sequences (protocol/f_Handshake.h) as rows of
// tables over a scripted stream: what each writes, how it reads replies that
// come in pieces, and which cause and words each answer, close or stream
// failure gives. No threads, no sockets.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/ScriptedStream.h"
#include "protocol/f_Handshake.h"
#include "protocol/f_HttpCodec.h"
#include "protocol/f_Socks.h"

using namespace upcheck;
using upcheck::test::ScriptedStream;

namespace {

// Protocol messages are written as numbers because they contain zero bytes, at which a plain
// string literal would end when turned into a std::string.
std::string Bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

// What a row expects of the sequence.
struct Expect {
    std::optional<TProbeCause> cause;  // nullopt: the step succeeded
    std::string detail;
    // The words that explain the cause: a system error such as "Broken pipe", but also the meaning
    // of a proxy's reply code, such as "connection refused".
    std::string osError;
};

Expect Succeeds() { return Expect{}; }
// A row that leaves out the last argument expects no such words; CheckResult compares the empty
// text like any other, so an explanation that turns up unexpectedly fails the row.
Expect Fails(TProbeCause cause, std::string detail, std::string osError = {}) {
    return Expect{cause, std::move(detail), std::move(osError)};
}

// Compares one run with its row: first that the script was followed, then how far it was read,
// then the failure itself. The order helps in reading a broken test, because a departure from the
// script usually explains the wrong cause reported after it.
void CheckResult(const std::string& row, const ScriptedStream& stream, const std::optional<TProbeFailure>& got,
                 const Expect& want) {
    SCOPED_TRACE(row);
    // A write that differs from the script also ends the sequence with a failure. Checked first,
    // this shows the difference itself and not just a cause that does not match the row.
    EXPECT_EQ(stream.ScriptError(), "");
    // A step that succeeds reads its replies exactly to their end; one that
    // fails may leave the rest of the piece it decided on.
    if (!want.cause) {
        EXPECT_EQ(stream.UnreadBytes(), 0u) << "the sequence read less than the whole reply";
    }
    // A piece that has been read in part still counts as a step, so one step may be left when
    // bytes are unread and none otherwise. A sequence that gives up a whole step too early is
    // caught here even if its cause and words are right.
    EXPECT_EQ(stream.StepsLeft(), stream.UnreadBytes() > 0 ? 1u : 0u) << "the sequence stopped before the end of its script";
    // Guards the dereferences below. ASSERT leaves this helper and not the calling test, so the
    // caller still checks its phases and goes on to the next row.
    ASSERT_EQ(got.has_value(), want.cause.has_value()) << (got ? got->Detail : std::string("succeeded"));
    if (got) {
        EXPECT_EQ(got->Cause, *want.cause) << ProbeCauseName(got->Cause);
        EXPECT_EQ(got->Detail, want.detail);
        EXPECT_EQ(got->OsError, want.osError);
    }
}

// The messages the sequences are handed, made by the codecs.
const std::string kSocks4Connect = *Socks4ConnectRequest({127, 0, 0, 1}, 8080, "alice");
const std::string kSocks5Connect = *Socks5ConnectRequest("origin.test", 8080);
// Version 5, one method offered, method 0: no login. The sequence sends this greeting when it is
// given no login.
const std::string kGreetingNoLogin = Bytes({5, 1, 0});
// Two methods offered, 0 for no login and 2 for user name and password. The choice is the proxy's,
// so a sequence that has a login must also be able to go on without sending it.
const std::string kGreetingLogin = Bytes({5, 2, 0, 2});
// view() refers to a temporary that lives until the end of this statement; the copy into a
// std::string is what keeps the bytes for the tests.
const std::string kLogin = std::string(Socks5LoginRequest("alice", "s3cret-password")->view());

// A SOCKS 5 CONNECT reply with an IPv4 bound address.
std::string Socks5Reply(int code) { return Bytes({5, code, 0, 1, 127, 0, 0, 1, 0x1f, 0x90}); }
// Ten bytes: version, code 0 for granted, a reserved byte, address type 1, four address bytes and
// the port, where 0x1f 0x90 is 8080.
const std::string kGranted5 = Socks5Reply(0);

}  // namespace

TEST(HandshakeSocks4, RepliesClosesAndFailures) {
    // A SOCKS 4 reply has a fixed length of eight bytes, and 0x5A, decimal 90, is the code for
    // granted. The port and address after it are not compared with the request: another row is
    // granted with zeros in their place.
    const std::string granted = Bytes({0, 0x5A, 0x1f, 0x90, 127, 0, 0, 1});
    // The first byte may be 0 or 4, while 5 makes the reply malformed. An answer in HTTP gets a
    // cause of its own, since it points to a wrong proxy type and not to a broken proxy; "HTX"
    // shares just two letters with it and stays an ordinary bad reply. A code from 91 to 93 has
    // words of its own, and 1 is reported by its number.
    const struct {
        const char* name;
        // A function, so that each row fills its own fresh stream. The lambdas capture by
        // reference, which holds because they are called while the table and the local messages
        // still exist.
        std::function<void(ScriptedStream&)> script;
        Expect want;
    } rows[] = {
        {"granted in one piece", [&](ScriptedStream& s) { s.Write(kSocks4Connect).Read(granted); }, Succeeds()},
        {"granted in pieces",
         [&](ScriptedStream& s) { s.Write(kSocks4Connect).Read(granted.substr(0, 1)).Read(granted.substr(1, 3)).Read(granted.substr(4)); },
         Succeeds()},
        {"version 4 in the reply is accepted",
         [&](ScriptedStream& s) { s.Write(kSocks4Connect).Read(Bytes({4, 0x5A, 0, 0, 0, 0, 0, 0})); }, Succeeds()},
        {"91", [&](ScriptedStream& s) { s.Write(kSocks4Connect).Read(Bytes({0, 91, 0, 0, 0, 0, 0, 0})); },
         Fails(TProbeCause::ProxyRejected, "SOCKS 4 proxy refused the connection (91)", "request rejected or failed")},
        {"92", [&](ScriptedStream& s) { s.Write(kSocks4Connect).Read(Bytes({0, 92, 0, 0, 0, 0, 0, 0})); },
         Fails(TProbeCause::ProxyRejected, "SOCKS 4 proxy refused the connection (92)",
               "request rejected: the proxy cannot reach the client's identd")},
        {"93 in pieces",
         [&](ScriptedStream& s) { s.Write(kSocks4Connect).Read(Bytes({0, 93})).Read(Bytes({0, 0, 0, 0, 0, 0})); },
         Fails(TProbeCause::ProxyRejected, "SOCKS 4 proxy refused the connection (93)",
               "request rejected: identd reports a different user id")},
        {"a code SOCKS 4 does not define",
         [&](ScriptedStream& s) { s.Write(kSocks4Connect).Read(Bytes({0, 1, 0, 0, 0, 0, 0, 0})); },
         Fails(TProbeCause::ProxyRejected, "SOCKS 4 proxy refused the connection (1)", "reply code 1")},
        {"a SOCKS 5 answer", [&](ScriptedStream& s) { s.Write(kSocks4Connect).Read(Bytes({5, 0})).Read(kGranted5); },
         Fails(TProbeCause::BadReply, "the SOCKS 4 reply is not SOCKS 4")},
        {"HTTP bytes: an HTTP proxy's port",
         [&](ScriptedStream& s) { s.Write(kSocks4Connect).Read("HTTP/1.1 400 Bad Request\r\n"); },
         Fails(TProbeCause::ProxyProtocolMismatch, "the proxy answered the SOCKS 4 request in HTTP",
               "an HTTP reply to a SOCKS request")},
        {"bytes that only start like HTTP", [&](ScriptedStream& s) { s.Write(kSocks4Connect).Read("HTX/1.1 400\r\n"); },
         Fails(TProbeCause::BadReply, "the SOCKS 4 reply is not SOCKS 4")},
        {"closed before the reply", [&](ScriptedStream& s) { s.Write(kSocks4Connect).End(); },
         Fails(TProbeCause::ConnectionClosed, "SOCKS 4 reply: connection closed early")},
        {"closed inside the reply", [&](ScriptedStream& s) { s.Write(kSocks4Connect).Read(granted.substr(0, 5)).End(); },
         Fails(TProbeCause::ConnectionClosed, "SOCKS 4 reply: connection closed early")},
        {"the request cannot be sent",
         [&](ScriptedStream& s) { s.Fail(SendFailure("Broken pipe")); },
         Fails(TProbeCause::ConnectionClosed, "send failed: Broken pipe", "Broken pipe")},
        {"reset while reading",
         [&](ScriptedStream& s) { s.Write(kSocks4Connect).Fail(ReadFailure("SOCKS 4 reply", "Connection reset by peer")); },
         Fails(TProbeCause::ConnectionClosed, "SOCKS 4 reply: Connection reset by peer", "Connection reset by peer")},
        {"the connect deadline passes",
         [&](ScriptedStream& s) { s.Write(kSocks4Connect).Fail(DeadlineFailure(TProbePhase::Proxy)); },
         Fails(TProbeCause::ProxyHandshakeTimeout, "proxy handshake time-out")},
        {"cancelled", [&](ScriptedStream& s) { s.Write(kSocks4Connect).Fail(CancelledFailure()); },
         Fails(TProbeCause::Cancelled, "cancelled")},
    };
    for (const auto& row : rows) {
        ScriptedStream stream;
        row.script(stream);
        // The request is passed in ready made, so the rows test the conversation and not the
        // building of the message.
        const std::optional<TProbeFailure> got = RunSocks4Handshake(stream, kSocks4Connect);
        CheckResult(row.name, stream, got, row.want);
        // Exactly one phase is announced, and before the first write: the row whose request cannot
        // be sent expects it too. The deadline row relies on the phase for its cause, as a
        // deadline in the proxy phase is a handshake time-out.
        EXPECT_EQ(stream.Phases(), std::vector<TProbePhase>{TProbePhase::Proxy}) << row.name;
    }
}

TEST(HandshakeSocks5, WithoutLogin) {
    // The conversation has two rounds, greeting and method reply, then request and connect reply.
    // The words of a failure name the round: a close is reported for the "method reply" or the
    // "connect reply", depending on where it happens.
    const struct {
        const char* name;
        std::function<void(ScriptedStream&)> script;
        Expect want;
    } rows[] = {
        {"granted", [&](ScriptedStream& s) { s.Write(kGreetingNoLogin).Read(Bytes({5, 0})).Write(kSocks5Connect).Read(kGranted5); },
         Succeeds()},
        {"every reply in pieces",
         [&](ScriptedStream& s) {
             // The two-byte method reply arrives one byte at a time. Acting on the first byte
             // alone would send the request before the proxy has chosen a method.
             s.Write(kGreetingNoLogin).Read(Bytes({5})).Read(Bytes({0})).Write(kSocks5Connect);
             // The first piece ends before the address type and the second inside the address, so
             // the length of the reply is not known until the second piece is in.
             s.Read(kGranted5.substr(0, 2)).Read(kGranted5.substr(2, 4)).Read(kGranted5.substr(6));
         },
         Succeeds()},
        {"a bound address given as a name",
         [&](ScriptedStream& s) {
             s.Write(kGreetingNoLogin).Read(Bytes({5, 0})).Write(kSocks5Connect);
             // Type 3 is a name with its length in front: 5 bytes up to the length, 4 for "host"
             // and 2 for the port make 11. The fifth byte has to be read before the end of the
             // reply can be known, and a wrong sum would leave bytes unread.
             s.Read(Bytes({5, 0, 0, 3, 4}) + "host" + Bytes({0, 80}));
         },
         Succeeds()},
        {"an IPv6 bound address",
         [&](ScriptedStream& s) {
             s.Write(kGreetingNoLogin).Read(Bytes({5, 0})).Write(kSocks5Connect);
             // An IPv6 address takes 16 bytes, so the reply has 4 + 16 + 2 = 22. Code that assumed
             // the ten bytes of an IPv4 reply would stop 12 bytes short, which CheckResult reports
             // as unread.
             s.Read(Bytes({5, 0, 0, 4}) + std::string(16, '\0') + Bytes({0, 80}));
         },
         Succeeds()},
        {"no method acceptable (0xFF)", [&](ScriptedStream& s) { s.Write(kGreetingNoLogin).Read(Bytes({5, 0xFF})); },
         Fails(TProbeCause::ProxyAuthUnsupported, "SOCKS 5 proxy accepts none of the offered methods",
               "no acceptable authentication method")},
        {"a login chosen that was not offered", [&](ScriptedStream& s) { s.Write(kGreetingNoLogin).Read(Bytes({5, 2})); },
         Fails(TProbeCause::BadReply, "SOCKS 5 proxy chose a method that was not offered (2)")},
        {"a method reply of SOCKS 4", [&](ScriptedStream& s) { s.Write(kGreetingNoLogin).Read(Bytes({4, 0})); },
         Fails(TProbeCause::BadReply, "the SOCKS 5 method reply is not SOCKS 5")},
        {"a connect reply of another version",
         [&](ScriptedStream& s) { s.Write(kGreetingNoLogin).Read(Bytes({5, 0})).Write(kSocks5Connect).Read(Bytes({4, 0, 0, 1, 127, 0, 0, 1, 0, 80})); },
         Fails(TProbeCause::BadReply, "the SOCKS 5 reply is not SOCKS 5")},
        {"an address type SOCKS 5 does not define",
         [&](ScriptedStream& s) {
             // Type 9 gives no way to tell how long the address is, so the reply has to be judged
             // from these five bytes; waiting for more would have no end to wait for.
             s.Write(kGreetingNoLogin).Read(Bytes({5, 0})).Write(kSocks5Connect).Read(Bytes({5, 0, 0, 9, 0}));
         },
         Fails(TProbeCause::BadReply, "the SOCKS 5 reply is not SOCKS 5")},
        {"closed before the method reply", [&](ScriptedStream& s) { s.Write(kGreetingNoLogin).End(); },
         Fails(TProbeCause::ConnectionClosed, "SOCKS 5 method reply: connection closed early")},
        {"closed inside the method reply", [&](ScriptedStream& s) { s.Write(kGreetingNoLogin).Read(Bytes({5})).End(); },
         Fails(TProbeCause::ConnectionClosed, "SOCKS 5 method reply: connection closed early")},
        {"closed before the connect reply",
         [&](ScriptedStream& s) { s.Write(kGreetingNoLogin).Read(Bytes({5, 0})).Write(kSocks5Connect).End(); },
         Fails(TProbeCause::ConnectionClosed, "SOCKS 5 connect reply: connection closed early")},
        {"closed inside the connect reply",
         [&](ScriptedStream& s) {
             // Seven of the ten bytes, with the granting code among them. The code alone is not a
             // success: the reply has to be complete, because what follows it on the connection
             // belongs to the next protocol.
             s.Write(kGreetingNoLogin).Read(Bytes({5, 0})).Write(kSocks5Connect).Read(kGranted5.substr(0, 7)).End();
         },
         Fails(TProbeCause::ConnectionClosed, "SOCKS 5 connect reply: connection closed early")},
        {"the connect request cannot be sent",
         [&](ScriptedStream& s) { s.Write(kGreetingNoLogin).Read(Bytes({5, 0})).Fail(SendFailure("Connection reset by peer")); },
         Fails(TProbeCause::ConnectionClosed, "send failed: Connection reset by peer", "Connection reset by peer")},
        {"the connect deadline passes",
         [&](ScriptedStream& s) { s.Write(kGreetingNoLogin).Fail(DeadlineFailure(TProbePhase::Proxy)); },
         Fails(TProbeCause::ProxyHandshakeTimeout, "proxy handshake time-out")},
        {"HTTP bytes to the greeting: an HTTP proxy's port",
         [&](ScriptedStream& s) { s.Write(kGreetingNoLogin).Read("HTTP/1.1 400 Bad Request\r\n\r\n"); },
         Fails(TProbeCause::ProxyProtocolMismatch, "the proxy answered the SOCKS 5 greeting in HTTP",
               "an HTTP reply to a SOCKS request")},
        {"given up", [&](ScriptedStream& s) { s.Write(kGreetingNoLogin).Read(Bytes({5, 0})).Write(kSocks5Connect).Fail(GivenUpFailure()); },
         Fails(TProbeCause::Cancelled, "given up")},
    };
    for (const auto& row : rows) {
        ScriptedStream stream;
        row.script(stream);
        // The null pointer stands for a proxy without a login. Method 2 then was not offered, so a
        // proxy that chooses it is reported for a bad reply and not for a missing login.
        const std::optional<TProbeFailure> got = RunSocks5Handshake(stream, nullptr, kSocks5Connect);
        CheckResult(row.name, stream, got, row.want);
        // Both rounds belong to the one Proxy phase; it is not announced again for the connect
        // request.
        EXPECT_EQ(stream.Phases(), std::vector<TProbePhase>{TProbePhase::Proxy}) << row.name;
    }
}

TEST(HandshakeSocks5, ReplyCodesOneToEight) {
    // Entry code - 1 holds the words for a code, so the array covers 1 to 8. The loop goes one
    // further to reach a code without a meaning, for which the words are "reply code 9" and the
    // array is not read.
    const char* const meanings[] = {"general SOCKS server failure", "connection not allowed by ruleset",
                                    "network unreachable",          "host unreachable",
                                    "connection refused",           "TTL expired",
                                    "command not supported",        "address type not supported"};
    for (int code = 1; code <= 9; ++code) {
        ScriptedStream stream;
        // Two bytes and then three make up the five that decide, and the script ends there. The
        // last one, 127, is only the start of an address.
        stream.Write(kGreetingNoLogin).Read(Bytes({5, 0})).Write(kSocks5Connect).Read(Bytes({5, code})).Read(Bytes({0, 1, 127}));
        const std::optional<TProbeFailure> got = RunSocks5Handshake(stream, nullptr, kSocks5Connect);
        // A refusal is decided from the first five bytes, which every reply
        // has: the rest of the reply is not waited for.
        CheckResult("code " + std::to_string(code), stream, got,
                    Fails(TProbeCause::ProxyRejected,
                          "SOCKS 5 proxy refused the connection (" + std::to_string(code) + ")",
                          code <= 8 ? meanings[code - 1] : "reply code 9"));
    }
}

TEST(HandshakeSocks5, WithLogin) {
    const struct {
        const char* name;
        std::function<void(ScriptedStream&)> script;
        Expect want;
        // True by default, so just the rows in which the proxy does not choose method 2 state it.
        // It is also true where the login could not be sent, since the sequence had already turned
        // to it.
        bool asked = true;  // the proxy chose the login
    } rows[] = {
        {"login accepted",
         [&](ScriptedStream& s) {
             // The login has its own small protocol with version 1: {1, 0} accepts, {1, 1}
             // refuses, and {5, 0} is malformed although 0 would mean success. WriteWiped expects
             // the bytes and also that their buffer is cleared by the next step.
             s.Write(kGreetingLogin).Read(Bytes({5, 2})).WriteWiped(kLogin).Read(Bytes({1, 0}));
             s.Write(kSocks5Connect).Read(kGranted5);
         },
         Succeeds()},
        {"the login reply in pieces",
         [&](ScriptedStream& s) {
             // The second byte carries the verdict, so the request must not follow the first one.
             s.Write(kGreetingLogin).Read(Bytes({5, 2})).WriteWiped(kLogin).Read(Bytes({1})).Read(Bytes({0}));
             s.Write(kSocks5Connect).Read(kGranted5);
         },
         Succeeds()},
        {"a proxy that needs no login",
         [&](ScriptedStream& s) { s.Write(kGreetingLogin).Read(Bytes({5, 0})).Write(kSocks5Connect).Read(kGranted5); },
         Succeeds(), false},
        {"login refused",
         [&](ScriptedStream& s) { s.Write(kGreetingLogin).Read(Bytes({5, 2})).WriteWiped(kLogin).Read(Bytes({1, 1})); },
         Fails(TProbeCause::ProxyAuthFailed, "SOCKS 5 login refused", "user name or password refused")},
        {"a login reply of version 5",
         [&](ScriptedStream& s) { s.Write(kGreetingLogin).Read(Bytes({5, 2})).WriteWiped(kLogin).Read(Bytes({5, 0})); },
         Fails(TProbeCause::BadReply, "the SOCKS 5 login reply is malformed")},
        {"no method acceptable (0xFF)", [&](ScriptedStream& s) { s.Write(kGreetingLogin).Read(Bytes({5, 0xFF})); },
         Fails(TProbeCause::ProxyAuthUnsupported, "SOCKS 5 proxy accepts none of the offered methods",
               "no acceptable authentication method"),
         false},
        {"a method that was not offered", [&](ScriptedStream& s) { s.Write(kGreetingLogin).Read(Bytes({5, 1})); },
         Fails(TProbeCause::BadReply, "SOCKS 5 proxy chose a method that was not offered (1)"), false},
        {"closed before the login reply",
         [&](ScriptedStream& s) { s.Write(kGreetingLogin).Read(Bytes({5, 2})).WriteWiped(kLogin).End(); },
         Fails(TProbeCause::ConnectionClosed, "SOCKS 5 login reply: connection closed early")},
        {"closed inside the login reply",
         [&](ScriptedStream& s) { s.Write(kGreetingLogin).Read(Bytes({5, 2})).WriteWiped(kLogin).Read(Bytes({1})).End(); },
         Fails(TProbeCause::ConnectionClosed, "SOCKS 5 login reply: connection closed early")},
        {"closed after the login",
         [&](ScriptedStream& s) {
             // The login was accepted, so the close is reported for the connect reply and not as a
             // failed login.
             s.Write(kGreetingLogin).Read(Bytes({5, 2})).WriteWiped(kLogin).Read(Bytes({1, 0})).Write(kSocks5Connect).End();
         },
         Fails(TProbeCause::ConnectionClosed, "SOCKS 5 connect reply: connection closed early")},
        {"the login cannot be sent",
         [&](ScriptedStream& s) { s.Write(kGreetingLogin).Read(Bytes({5, 2})).Fail(SendFailure("Broken pipe")); },
         Fails(TProbeCause::ConnectionClosed, "send failed: Broken pipe", "Broken pipe")},
        {"refused after the login",
         [&](ScriptedStream& s) {
             s.Write(kGreetingLogin).Read(Bytes({5, 2})).WriteWiped(kLogin).Read(Bytes({1, 0}));
             // Code 5 after a good login is a refused connection: the cause is ProxyRejected, and
             // ProxyAuthFailed is kept for the login's own reply.
             s.Write(kSocks5Connect).Read(Socks5Reply(5));
         },
         Fails(TProbeCause::ProxyRejected, "SOCKS 5 proxy refused the connection (5)", "connection refused")},
    };
    for (const auto& row : rows) {
        ScriptedStream stream;
        row.script(stream);
        // Made anew for each row and not const, because the sequence overwrites it. A login shared
        // between rows would be empty from the second one on.
        TSecretText login = *Socks5LoginRequest("alice", "s3cret-password");
        const std::optional<TProbeFailure> got = RunSocks5Handshake(stream, &login, kSocks5Connect);
        CheckResult(row.name, stream, got, row.want);
        EXPECT_EQ(stream.Phases(), std::vector<TProbePhase>{TProbePhase::Proxy}) << row.name;
        // Once sent (or found not sendable), the login is overwritten; a
        // proxy that never asked for it leaves it as it was.
        EXPECT_EQ(login.empty(), row.asked) << row.name;
    }
}

TEST(HandshakeSocks5, TheLoginIsOverwrittenRightAfterItIsSent) {
    // The stream checks, at the sequence's next step, that the buffer it was
    // handed for the login holds zeros; here the check itself is shown to
    // catch a login left in place.
    ScriptedStream stream;
    // The read is scripted so that there is a next step at which the check can run.
    stream.WriteWiped("secret").Read("x");
    // Must outlive the read below, since the stream looks at this buffer again after the write.
    // Being const, it still holds "secret" then.
    const std::string kept = "secret";
    // The write itself is accepted, for its bytes match the script; whether the buffer was cleared
    // cannot be known until the caller has had its turn.
    stream.WriteAll(kept);
    char byte = 0;
    // The call throws and does not deliver the "x". The line after it makes sure that the error is
    // recorded as one of the script and is not merely a failed read.
    EXPECT_THROW(stream.ReadSome(&byte, 1, "next"), TProbeFailure);
    EXPECT_NE(stream.ScriptError(), "");
}

TEST(HandshakeHead, RepliesClosesAndFailures) {
    const std::string request = "HEAD /status HTTP/1.1\r\nHost: origin.test\r\nConnection: close\r\n\r\n";
    // Begins as a good head and grows by 112 bytes a line until it just passes the limit, without
    // a blank line to end it. The size is thus the one thing wrong with it, and the failure cannot
    // come from a malformed status line.
    std::string tooLarge = "HTTP/1.1 200 OK\r\n";
    while (tooLarge.size() <= kMaxReplyHead) tooLarge += "X-Filler: " + std::string(100, 'a') + "\r\n";
    const struct {
        const char* name;
        // Changes how the same bytes are judged. 5 and 0xFF are a bad reply from an origin but a
        // protocol mismatch from an HTTP proxy's port, and a 407 with a challenge is charged to
        // the proxy. A lone 5 followed by a close stays a closed connection, as one byte is too
        // little to recognise SOCKS 5.
        bool viaHttpProxy;
        std::function<void(ScriptedStream&)> script;
        // Succeeds() means that a whole final head was read, not that the status is good: the 503
        // and 302 rows succeed here, and their verdict is in the outcome.
        Expect want;
        TProbeCause cause;  // of the outcome, after a whole head
        // The status of the final head, not of an interim one: 103 and 100 are passed over. In
        // rows that fail, this and the other outcome columns are placeholders and are not
        // compared.
        int status;
        bool location;
        // Set in a single row, the 407 that comes through an HTTP proxy with a Proxy-Authenticate
        // header.
        bool atProxy;
    } rows[] = {
        {"200", false, [&](ScriptedStream& s) { s.Write(request).Read("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"); },
         Succeeds(), TProbeCause::Ok, 200, false, false},
        {"200 in pieces", false,
         [&](ScriptedStream& s) { s.Write(request).Read("HTTP/1.1 2").Read("00 OK\r\nContent-Length: 0\r").Read("\n\r\n"); },
         Succeeds(), TProbeCause::Ok, 200, false, false},
        {"200 with bare line ends and a body after", false,
         [&](ScriptedStream& s) { s.Write(request).Read("HTTP/1.0 204 No Content\n\nbody"); },
         Succeeds(), TProbeCause::Ok, 204, false, false},
        {"interim 100 then 200", false,
         [&](ScriptedStream& s) { s.Write(request).Read("HTTP/1.1 100 Continue\r\n\r\n").Read("HTTP/1.1 200 OK\r\n\r\n"); },
         Succeeds(), TProbeCause::Ok, 200, false, false},
        {"interim 103 and 100 in one piece, then 503", false,
         [&](ScriptedStream& s) {
             // Three heads in one piece: what is left after an interim head has to be kept as the
             // start of the next one. Dropping it would leave the sequence waiting for bytes that
             // have already arrived.
             s.Write(request).Read("HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 503 Busy\r\n\r\n");
         },
         Succeeds(), TProbeCause::HttpStatus, 503, false, false},
        {"302 with a target", false,
         [&](ScriptedStream& s) { s.Write(request).Read("HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\n\r\n"); },
         Succeeds(), TProbeCause::HttpStatus, 302, true, false},
        {"407 from an HTTP proxy", true,
         [&](ScriptedStream& s) {
             s.Write(request).Read("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"corp\"\r\n\r\n");
         },
         Succeeds(), TProbeCause::ProxyAuthFailed, 407, false, true},
        // A proxy's own 407 carries its challenge; one without is the
        // origin's, relayed.
        {"407 through an HTTP proxy without a challenge", true,
         [&](ScriptedStream& s) { s.Write(request).Read("HTTP/1.1 407 Proxy Authentication Required\r\n\r\n"); },
         Succeeds(), TProbeCause::HttpStatus, 407, false, false},
        {"407 from the origin", false,
         [&](ScriptedStream& s) { s.Write(request).Read("HTTP/1.1 407 Proxy Authentication Required\r\n\r\n"); },
         Succeeds(), TProbeCause::HttpStatus, 407, false, false},
        {"closed before the reply", false, [&](ScriptedStream& s) { s.Write(request).End(); },
         Fails(TProbeCause::ConnectionClosed, "reply head: connection closed early"), {}, 0, false, false},
        {"closed inside the head", false, [&](ScriptedStream& s) { s.Write(request).Read("HTTP/1.1 200 OK\r\n").End(); },
         Fails(TProbeCause::ConnectionClosed, "reply head: connection closed early"), {}, 0, false, false},
        {"closed after an interim 103", false,
         [&](ScriptedStream& s) { s.Write(request).Read("HTTP/1.1 103 Early Hints\r\n\r\n").End(); },
         Fails(TProbeCause::ConnectionClosed, "reply head after an interim 103 reply: connection closed early"), {}, 0,
         false, false},
        {"non-HTTP bytes", false, [&](ScriptedStream& s) { s.Write(request).Read("SSH-2.0-OpenSSH_9.2\r\n"); },
         Fails(TProbeCause::BadReply, "the reply is not HTTP"), {}, 0, false, false},
        {"a SOCKS answer", false, [&](ScriptedStream& s) { s.Write(request).Read(Bytes({5, 0xFF})); },
         Fails(TProbeCause::BadReply, "the reply is not HTTP"), {}, 0, false, false},
        {"a SOCKS 5 answer through an HTTP proxy", true, [&](ScriptedStream& s) { s.Write(request).Read(Bytes({5, 0xFF})); },
         Fails(TProbeCause::ProxyProtocolMismatch, "the HTTP proxy's port answered in SOCKS 5"), {}, 0, false, false},
        {"a SOCKS 5 answer in two pieces through an HTTP proxy", true,
         [&](ScriptedStream& s) { s.Write(request).Read(Bytes({5})).Read(Bytes({0xFF})); },
         Fails(TProbeCause::ProxyProtocolMismatch, "the HTTP proxy's port answered in SOCKS 5"), {}, 0, false, false},
        {"one byte of SOCKS 5 and a close through an HTTP proxy", true,
         [&](ScriptedStream& s) { s.Write(request).Read(Bytes({5})).End(); },
         Fails(TProbeCause::ConnectionClosed, "reply head: connection closed early"), {}, 0, false, false},
        {"a SOCKS 4 answer through an HTTP proxy", true,
         [&](ScriptedStream& s) { s.Write(request).Read(Bytes({0, 0x5B, 0, 0, 0, 0, 0, 0})); },
         Fails(TProbeCause::ProxyProtocolMismatch, "the HTTP proxy's port answered in SOCKS 4"), {}, 0, false, false},
        {"other bytes through an HTTP proxy", true, [&](ScriptedStream& s) { s.Write(request).Read("SSH-2.0-OpenSSH_9.2\r\n"); },
         Fails(TProbeCause::BadReply, "the reply is not HTTP"), {}, 0, false, false},
        {"a head too large", false, [&](ScriptedStream& s) { s.Write(request).Read(tooLarge); },
         Fails(TProbeCause::BadReply, "the reply head is too large"), {}, 0, false, false},
        {"the request cannot be sent", false, [&](ScriptedStream& s) { s.Fail(SendFailure("Broken pipe")); },
         Fails(TProbeCause::ConnectionClosed, "send failed: Broken pipe", "Broken pipe"), {}, 0, false, false},
        {"reset while reading", false,
         [&](ScriptedStream& s) { s.Write(request).Read("HTTP/1.1 2").Fail(ReadFailure("reply head", "Connection reset by peer")); },
         Fails(TProbeCause::ConnectionClosed, "reply head: Connection reset by peer", "Connection reset by peer"), {}, 0,
         false, false},
        {"the reply deadline passes", false,
         [&](ScriptedStream& s) { s.Write(request).Read("HTTP/1.1 200 OK\r\n").Fail(DeadlineFailure(TProbePhase::Reply)); },
         Fails(TProbeCause::ReplyTimeout, "reply time-out"), {}, 0, false, false},
        {"cancelled", false, [&](ScriptedStream& s) { s.Write(request).Fail(CancelledFailure()); },
         Fails(TProbeCause::Cancelled, "cancelled"), {}, 0, false, false},
    };
    for (const auto& row : rows) {
        ScriptedStream stream;
        row.script(stream);
        // A new outcome for each row, so that no status or flag is carried over from the row
        // before.
        TProbeOutcome outcome;
        const std::optional<TProbeFailure> got = RunHeadExchange(stream, request, row.viaHttpProxy, outcome);
        if (row.want.cause) {
            // CheckResult serves the failures alone. For a success it asks that nothing is left
            // unread, which a HEAD reply with a body after its blank line need not meet, and it
            // knows nothing of the outcome.
            CheckResult(row.name, stream, got, row.want);
        } else {
            // The head is read as far as its end, what follows it is left.
            SCOPED_TRACE(row.name);
            EXPECT_EQ(stream.ScriptError(), "");
            EXPECT_EQ(stream.StepsLeft(), 0u);
            // In the test body itself, ASSERT ends the whole test, so the rows after a failing one
            // are not run. The message is evaluated only when the check fails, and then got does
            // hold a failure.
            ASSERT_FALSE(got.has_value()) << got->Detail;
            EXPECT_EQ(outcome.Cause, row.cause) << ProbeCauseName(outcome.Cause);
            EXPECT_EQ(outcome.Status, row.status);
            EXPECT_EQ(outcome.HasLocation, row.location);
            EXPECT_EQ(outcome.AtProxy, row.atProxy);
        }
        // The exchange has a phase of its own, which is why a passed deadline is a reply time-out
        // here and a handshake time-out in the proxy tests.
        EXPECT_EQ(stream.Phases(), std::vector<TProbePhase>{TProbePhase::Reply}) << row.name;
    }
}

TEST(HandshakeScript, AWriteThatDiffersFromTheScriptEndsTheSequence) {
    ScriptedStream stream;
    // The script expects the greeting that offers a login, but a sequence given none sends {5, 1,
    // 0}: the two differ from the second byte on.
    stream.Write(Bytes({5, 2, 0, 2})).Read(Bytes({5, 0}));
    const std::optional<TProbeFailure> got = RunSocks5Handshake(stream, nullptr, kSocks5Connect);
    // The mismatch comes back as an ordinary failure, so a test that looked just for some failure
    // would pass with a wrong script. CheckResult therefore asks for the script's error as well.
    ASSERT_TRUE(got.has_value());
    EXPECT_NE(stream.ScriptError().find("where the script expects"), std::string::npos) << stream.ScriptError();
}
