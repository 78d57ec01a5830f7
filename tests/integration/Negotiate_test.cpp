// The system's Negotiate login (GSSAPI, loaded at first use) against a real
// Kerberos realm on 127.0.0.1 (tests/common/KerberosRealm.h): the token made
// from the user's ticket is accepted by the proxy's side (squid's
// negotiate_kerberos_auth with the service keytab); a missing ticket, a
// service the realm does not know and a bad proxy answer fail with a reason
// that says so; a KDC that holds the connection without answering is left
// at the step's deadline, the steps left behind are capped, and each ends
// later on its own.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/KerberosRealm.h"
#include "common/Peers.h"
#include "common/TestSocket.h"
#include "platform/f_Gssapi_posix.h"
#include "platform/f_SecurityLogin.h"

using namespace upcheck;
using namespace upcheck::test;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Generous for a step the KDC answers; the silent KDC's steps get less.
constexpr auto kAnsweredStep = 10s;
constexpr auto kSilentStep = 300ms;
constexpr auto kLeftBehindEnd = 20s;

// One realm for the program's tests (each test also runs alone, in a
// process of its own, under ctest).
KerberosRealm& Realm() {
    static std::unique_ptr<KerberosRealm> realm = KerberosRealm::Start();
    return *realm;
}

// The Kerberos library reads these when a step runs: set only while no step
// is running, so that no step thread reads the environment meanwhile.
void UseKerberos(const std::string& config, const std::string& cache) {
    const auto bound = Clock::now() + kLeftBehindEnd;
    while (detail::GssapiStepsRunning() != 0 && Clock::now() < bound) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(detail::GssapiStepsRunning(), 0) << "a Kerberos step is still running";
    ::setenv("KRB5_CONFIG", config.c_str(), 1);
    ::setenv("KRB5CCNAME", cache.c_str(), 1);
}

// Whether a test of this process has asked for a session (which loads GSSAPI).
bool gAskedForSession = false;

std::unique_ptr<ILoginSession> StartNegotiate(const char* proxyHost) {
    gAskedForSession = true;
    TLoginStart start = StartSystemLogin(TAuthScheme::Negotiate, TLoginIdentity{"", "", proxyHost});
    EXPECT_TRUE(start.Session) << start.WhyNot;
    if (start.Session) {
        EXPECT_EQ(start.Session->Scheme(), TAuthScheme::Negotiate);
    }
    return std::move(start.Session);
}

const char* KindName(TLoginStep::TKind kind) {
    switch (kind) {
        case TLoginStep::TKind::Send: return "Send";
        case TLoginStep::TKind::Failed: return "Failed";
        case TLoginStep::TKind::TimedOut: return "TimedOut";
    }
    return "?";
}

std::string Base64Of(const TSecretText& value) {
    const std::string_view text = value;
    return std::string(text.substr(std::string_view("Negotiate ").size()));
}

std::string DecodeBase64(const std::string& text) {
    std::string bytes;
    unsigned group = 0;
    int bits = 0;
    for (const char c : text) {
        const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        const char* at = c == '=' ? nullptr : std::strchr(digits, c);
        if (at == nullptr) break;
        group = (group << 6) | static_cast<unsigned>(at - digits);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<char>((group >> bits) & 0xff));
        }
    }
    return bytes;
}

// A TCP listener on 127.0.0.1 that accepts nothing and answers nothing:
// connections wait in its queue until it is closed, which resets them.
class SilentListener {
public:
    SilentListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(fd_, 128) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("silent listener: " + std::string(std::strerror(errno)));
        port_ = ntohs(addr.sin_port);
    }
    ~SilentListener() { Close(); }
    std::uint16_t Port() const { return port_; }
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// Sends one request to 127.0.0.1:`port` and returns what came back before
// the proxy closed the connection (or a few seconds passed).
std::string Exchange(std::uint16_t port, const std::string& request) {
    const sock::Socket s = sock::Connect("127.0.0.1", port);
    if (s == sock::kNoSocket) return "no connection";
    sock::Send(s, request.data(), request.size());
    std::string reply;
    const auto bound = Clock::now() + 5s;
    while (Clock::now() < bound) {
        bool ready = false;
        if (sock::WaitReadable(&s, &ready, 1, 200) <= 0) continue;
        char buffer[4096];
        const long got = sock::Receive(s, buffer, sizeof buffer);
        if (got <= 0) break;
        reply.append(buffer, static_cast<std::size_t>(got));
    }
    sock::Close(s);
    return reply;
}

bool GssapiMapped() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find("libgssapi_krb5.so") != std::string::npos) return true;
    return false;
}

}  // namespace

// Nothing of this program links the Kerberos libraries: GSSAPI is mapped
// only once a Negotiate session is asked for.
TEST(Negotiate, GssapiIsLoadedAtTheFirstSession) {
    if (!gAskedForSession) {
        EXPECT_FALSE(GssapiMapped()) << "libgssapi_krb5 was loaded before any session";
    }
    const TLoginStart start = StartSystemLogin(TAuthScheme::Negotiate, TLoginIdentity{"", "", "localhost"});
    gAskedForSession = true;
    EXPECT_TRUE(start.Session) << start.WhyNot;
    EXPECT_TRUE(GssapiMapped());
}

TEST(Negotiate, TheTokenFromTheUsersTicketIsAcceptedByTheProxysSide) {
    KerberosRealm& realm = Realm();
    UseKerberos(realm.ClientConfig(), realm.MakeTicketCache("accepted.ccache"));
    std::unique_ptr<ILoginSession> session = StartNegotiate("localhost");
    ASSERT_TRUE(session);

    const TLoginStep step = session->Next("", Clock::now() + kAnsweredStep);
    ASSERT_EQ(step.Kind, TLoginStep::TKind::Send) << step.Reason;
    const std::string_view value = step.Value;
    ASSERT_EQ(value.substr(0, 10), "Negotiate ");
    EXPECT_EQ(value.find_first_of("\r\n"), std::string_view::npos);
    // SPNEGO's initial token: an application [0] (0x60) whose first part
    // names 1.3.6.1.5.5.2, not Kerberos's own token (1.2.840.113554.1.2.2).
    const std::string token = DecodeBase64(Base64Of(step.Value));
    ASSERT_GT(token.size(), 12u);
    EXPECT_EQ(static_cast<unsigned char>(token[0]), 0x60);
    EXPECT_NE(token.substr(0, 12).find(std::string("\x06\x06\x2b\x06\x01\x05\x05\x02", 8)), std::string::npos);

    const std::string answer = realm.AcceptToken(Base64Of(step.Value));
    EXPECT_EQ(answer.rfind("OK ", 0), 0u) << answer;
    EXPECT_NE(answer.find("user=" + realm.UserPrincipal()), std::string::npos) << answer;
}

// Sessions on several threads at once (the routes of --diagnose each run
// their own): each makes a token of its own that the proxy's side accepts.
TEST(Negotiate, SessionsOnSeveralThreadsAtOnce) {
    KerberosRealm& realm = Realm();
    UseKerberos(realm.ClientConfig(), realm.MakeTicketCache("threads.ccache"));
    constexpr int kThreads = 6;
    std::vector<TLoginStep> steps(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&steps, i] {
            TLoginStart start = StartSystemLogin(TAuthScheme::Negotiate, TLoginIdentity{"", "", "localhost"});
            if (start.Session) steps[i] = start.Session->Next("", Clock::now() + kAnsweredStep);
            else steps[i].Reason = start.WhyNot;
        });
    }
    for (std::thread& thread : threads) thread.join();
    gAskedForSession = true;
    std::set<std::string> tokens;
    for (const TLoginStep& step : steps) {
        ASSERT_EQ(step.Kind, TLoginStep::TKind::Send) << step.Reason;
        tokens.insert(Base64Of(step.Value));
        const std::string answer = realm.AcceptToken(Base64Of(step.Value));
        EXPECT_EQ(answer.rfind("OK ", 0), 0u) << answer;
    }
    EXPECT_EQ(tokens.size(), static_cast<std::size_t>(kThreads));
}

TEST(Negotiate, EachFailureSaysWhy) {
    KerberosRealm& realm = Realm();
    const std::string ticket = realm.MakeTicketCache("failures.ccache");
    struct Row {
        const char* Name;
        std::string Cache;
        const char* ProxyHost;
        const char* SecondChallenge;  // nullptr: the first step is the one that fails
        std::vector<std::string> ReasonHas;
    };
    const std::vector<Row> rows = {
        {"empty ticket cache", "FILE:" + realm.Dir() + "/none.ccache", "localhost", nullptr,
         {"no Kerberos ticket for HTTP/localhost", "No Kerberos credentials available", "none.ccache"}},
        {"service unknown to the realm", ticket, "127.0.0.1", nullptr,
         {"the Kerberos login for HTTP/127.0.0.1 failed", "not found in Kerberos database"}},
        {"proxy asks again without a token", ticket, "localhost", "",
         {"the proxy refused the Kerberos login for HTTP/localhost"}},
        {"proxy's token is not base64", ticket, "localhost", "YII*Cg==", {"not base64"}},
        {"proxy's token is not SPNEGO", ticket, "localhost", "AAECAwQFBgcICQ==",
         {"the proxy's Negotiate token is not valid", "GSSAPI: "}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        UseKerberos(realm.ClientConfig(), row.Cache);
        std::unique_ptr<ILoginSession> session = StartNegotiate(row.ProxyHost);
        ASSERT_TRUE(session);
        TLoginStep step = session->Next("", Clock::now() + kAnsweredStep);
        if (row.SecondChallenge != nullptr) {
            ASSERT_EQ(step.Kind, TLoginStep::TKind::Send) << step.Reason;
            step = session->Next(row.SecondChallenge, Clock::now() + kAnsweredStep);
        }
        EXPECT_STREQ(KindName(step.Kind), "Failed");
        EXPECT_TRUE(step.Value.empty());
        for (const std::string& part : row.ReasonHas) EXPECT_NE(step.Reason.find(part), std::string::npos) << step.Reason;
        EXPECT_EQ(step.Reason.find_first_of("\r\n"), std::string::npos);
        // A spent session makes no more tokens.
        const TLoginStep after = session->Next("", Clock::now() + kAnsweredStep);
        EXPECT_STREQ(KindName(after.Kind), "Failed");
        EXPECT_EQ(after.Reason, step.Reason);
    }
}

TEST(Negotiate, NoSessionForWhatCannotBeAnsweredHere) {
    struct Row {
        TAuthScheme Scheme;
        const char* ProxyHost;
        const char* WhyNotHas;
    };
    const Row rows[] = {
        {TAuthScheme::Negotiate, "", "cannot name a Kerberos service"},
        {TAuthScheme::Negotiate, "proxy@OTHER.REALM", "cannot name a Kerberos service"},
        {TAuthScheme::Negotiate, "proxy/admin", "cannot name a Kerberos service"},
        {TAuthScheme::Negotiate, "proxy\r\nX: y", "cannot name a Kerberos service"},
        {TAuthScheme::Ntlm, "localhost", "NTLM needs a user name"},
        {TAuthScheme::Basic, "localhost", "no connection-bound login"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.ProxyHost);
        const TLoginStart start = StartSystemLogin(row.Scheme, TLoginIdentity{"", "", row.ProxyHost});
        EXPECT_FALSE(start.Session);
        EXPECT_NE(start.WhyNot.find(row.WhyNotHas), std::string::npos) << start.WhyNot;
    }
}

// A step that asks a KDC which holds the connection is left at its
// deadline; at the cap no step is started; once the KDC's listener goes
// away each left-behind step ends by itself and releases its objects
// (AddressSanitizer's leak check at the end sees any it kept).
TEST(Negotiate, ASilentKdcIsLeftAtTheDeadlineAndTheLeftStepsAreCapped) {
    KerberosRealm& realm = Realm();
    SilentListener silent;
    // A ticket-granting ticket, but no service ticket: the first step must
    // ask the KDC, which is now the silent listener.
    const std::string cache = realm.MakeTicketCache("silent.ccache");
    UseKerberos(realm.WriteClientConfig("silent-krb5.conf", silent.Port()), cache);
    ASSERT_EQ(detail::GssapiStepsAbandoned(), 0);

    {
        std::unique_ptr<ILoginSession> session = StartNegotiate("localhost");
        ASSERT_TRUE(session);
        const auto deadline = Clock::now() + kSilentStep;
        const TLoginStep step = session->Next("", deadline);
        EXPECT_GE(Clock::now(), deadline);
        ASSERT_STREQ(KindName(step.Kind), "TimedOut") << step.Reason;
        EXPECT_TRUE(step.Value.empty());
        EXPECT_NE(step.Reason.find("HTTP/localhost did not end in time"), std::string::npos) << step.Reason;
        EXPECT_EQ(detail::GssapiStepsAbandoned(), 1);
        EXPECT_EQ(detail::GssapiStepsRunning(), 1);
        // The session goes before its step: the step keeps what it uses.
    }

    // Up to the cap, each further step is left behind in turn (a short
    // deadline each); past it, none is started.
    std::vector<std::unique_ptr<ILoginSession>> sessions;
    while (detail::GssapiStepsAbandoned() < detail::kMaxAbandonedLoginSteps) {
        sessions.push_back(StartNegotiate("localhost"));
        ASSERT_TRUE(sessions.back());
        const TLoginStep step = sessions.back()->Next("", Clock::now() + 20ms);
        ASSERT_STREQ(KindName(step.Kind), "TimedOut") << step.Reason;
        ASSERT_LE(sessions.size(), static_cast<std::size_t>(detail::kMaxAbandonedLoginSteps));
    }
    EXPECT_EQ(detail::GssapiStepsRunning(), detail::kMaxAbandonedLoginSteps);
    std::unique_ptr<ILoginSession> overCap = StartNegotiate("localhost");
    ASSERT_TRUE(overCap);
    const TLoginStep refused = overCap->Next("", Clock::now() + kSilentStep);
    EXPECT_STREQ(KindName(refused.Kind), "Failed");
    EXPECT_NE(refused.Reason.find("32 Kerberos steps given up on earlier are still running"), std::string::npos)
        << refused.Reason;
    EXPECT_EQ(detail::GssapiStepsRunning(), detail::kMaxAbandonedLoginSteps);

    // The listener goes: its queued connections are reset, every left step
    // fails on its own and ends.
    silent.Close();
    const auto bound = Clock::now() + kLeftBehindEnd;
    while ((detail::GssapiStepsRunning() != 0 || detail::GssapiStepsAbandoned() != 0) && Clock::now() < bound)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(detail::GssapiStepsAbandoned(), 0);
    EXPECT_EQ(detail::GssapiStepsRunning(), 0);
    sessions.clear();

    // And with the realm's own KDC again, a new session makes its token.
    UseKerberos(realm.ClientConfig(), cache);
    std::unique_ptr<ILoginSession> again = StartNegotiate("localhost");
    ASSERT_TRUE(again);
    const TLoginStep step = again->Next("", Clock::now() + kAnsweredStep);
    ASSERT_EQ(step.Kind, TLoginStep::TKind::Send) << step.Reason;
    EXPECT_EQ(realm.AcceptToken(Base64Of(step.Value)).rfind("OK ", 0), 0u);
}

// squid with negotiate_kerberos_auth as the Negotiate proxy: a request
// without a token is refused with a Negotiate challenge, one with the
// session's token goes through to the origin.
TEST(Negotiate, SquidLetsTheSessionsTokenThrough) {
    KerberosRealm& realm = Realm();
    UseKerberos(realm.ClientConfig(), realm.MakeTicketCache("squid.ccache"));
    std::unique_ptr<PeerProcess> squid =
        StartSquidNegotiate(realm.ClientConfig(), realm.ServiceKeytab(), realm.ServicePrincipal());
    PeerProcess& origin = ProgramPeers().Get(PeerKind::Origin);
    const std::string head = "HEAD http://127.0.0.1:" + origin.PortText() + "/ HTTP/1.1\r\nHost: 127.0.0.1:" +
                             origin.PortText() + "\r\n";

    const std::string refused = Exchange(squid->Port(), head + "Connection: close\r\n\r\n");
    EXPECT_EQ(refused.rfind("HTTP/1.1 407", 0), 0u) << refused;
    EXPECT_NE(refused.find("Proxy-Authenticate: Negotiate"), std::string::npos) << refused;

    std::unique_ptr<ILoginSession> session = StartNegotiate("localhost");
    ASSERT_TRUE(session);
    const TLoginStep step = session->Next("", Clock::now() + kAnsweredStep);
    ASSERT_EQ(step.Kind, TLoginStep::TKind::Send) << step.Reason;
    const std::string accepted = Exchange(
        squid->Port(), head + "Proxy-Authorization: " + std::string(std::string_view(step.Value)) +
                           "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(accepted.rfind("HTTP/1.1 200", 0), 0u) << accepted << squid->LogTail();
}
