// Proxy logins against real squids on 127.0.0.1, one per scheme (Basic by
// basic_ncsa_auth, Digest by digest_file_auth, NTLM by ntlm_fake_auth):
// each squid x {right password, wrong password, no login} x {the default
// Basic, --proxy-auth of its scheme, --proxy-auth any} through the command,
// with the cause, the offered and sent schemes and the suite's own answer
// (the report's reachable, message and detail: TestUpdateServer's). Then the
// rounds of an NTLM login on one connection, counted in squid's access log,
// with a scripted session in place of the system's.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <utility>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/CommandRun.h"
#include "common/KerberosRealm.h"
#include "common/Peers.h"
#include "connect/f_HttPTestConnect.h"
#include "platform/f_SecurityLogin.h"
#include "protocol/f_HttpCodec.h"

using namespace upcheck;
using namespace upcheck::test;
using nlohmann::json;

namespace {

const PeerLogin kLogin{"alice", "s3cret-Pass"};

enum class Cred { Right, Wrong, None };
enum class Mode { Default, Scheme, Any };

struct Squids {
    std::unique_ptr<PeerProcess> basic, digest, ntlm;
};
Squids& Peers() {
    static Squids squids = [] {
        Squids s;
        s.basic = StartSquidAuth(SquidAuth::Basic, kLogin);
        s.digest = StartSquidAuth(SquidAuth::Digest, kLogin);
        s.ntlm = StartSquidAuth(SquidAuth::Ntlm, kLogin);
        return s;
    }();
    return squids;
}

class ProxyLogins : public ::testing::Test {
protected:
    static void TearDownTestSuite() {
        Squids& s = Peers();
        for (auto* peer : {&s.basic, &s.digest, &s.ntlm}) {
            if (*peer) (*peer)->Stop();
        }
    }
};

// Whether this build makes NTLM logins itself (the system's security login
// for NTLM gives a session whose first step makes a value); when not, why.
bool NtlmHere(std::string& whyNot) {
    TLoginIdentity identity{kLogin.User, kLogin.Password, "127.0.0.1"};
    TLoginStart start = StartSystemLogin(TAuthScheme::Ntlm, identity);
    if (!start.Session) {
        whyNot = start.WhyNot;
        return false;
    }
    TLoginStep step = start.Session->Next({}, std::chrono::steady_clock::now() + std::chrono::seconds(2));
    whyNot = step.Reason;
    return step.Kind == TLoginStep::TKind::Send;
}

json RunCommandJson(std::uint16_t proxyPort, Cred cred, const char* mode) {
    const std::string origin = ProgramPeers().Get(PeerKind::Origin).PortText();
    std::string proxy = "http://";
    if (cred != Cred::None) proxy += kLogin.User + "@";
    proxy += "127.0.0.1:" + std::to_string(proxyPort);
    std::vector<std::string> args = {"--proxy", proxy, "--server", "http://127.0.0.1:" + origin + "/", "--json",
                                     "--timeout", "3000", "--quiet"};
    if (mode) args.insert(args.end(), {"--proxy-auth", mode});
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
    if (cred != Cred::None)
        env.push_back("UPCHECK_PROXY_PASSWORD=" + (cred == Cred::Right ? kLogin.Password : std::string("wrong")));
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
    }
    const CommandRun run = RunCommand(UPCHECK_CLI_PATH, args, env, false, std::chrono::seconds(30));
    EXPECT_FALSE(run.TimedOut);
    json j = json::parse(run.Out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << run.Out << run.Err;
    EXPECT_EQ(run.Exit, j.is_object() && j["reachable"] == true ? 0 : 1);
    return j;
}

struct Expect {
    const char* cause;
    json offered;  // null or an array of names
    const char* used;
    json skipped = nullptr;
    const char* hintPart = "";
    std::string skippedPrefix = "";  // instead of `skipped`: one entry that starts so
};

std::string RowName(const char* squid, Cred cred, Mode mode) {
    static const char* creds[] = {"right password", "wrong password", "no login"};
    static const char* modes[] = {"default (Basic)", "its scheme", "any"};
    return std::string(squid) + ", " + creds[static_cast<int>(cred)] + ", " + modes[static_cast<int>(mode)];
}

}  // namespace

TEST_F(ProxyLogins, EachSquidEachLoginEachMode) {
    std::string whyNoNtlm;
    const bool ntlmHere = NtlmHere(whyNoNtlm);
    const json basic = json::array({"basic"}), digest = json::array({"digest"}), ntlm = json::array({"ntlm"});
    const json noLoginBasic = json::array({"basic: no login to answer it with"});
    const json noLoginDigest = json::array({"digest: no login to answer it with"});
    const json noNtlm = json::array({"ntlm: " + whyNoNtlm});
    const char* suiteUnsupported = "not the Basic login that the suite sends";
    struct Row {
        const char* squid;
        Cred cred;
        Mode mode;
        Expect want;
    };
    std::vector<Row> rows = {
        {"basic", Cred::Right, Mode::Default, {"ok", nullptr, "basic"}},
        {"basic", Cred::Right, Mode::Scheme, {"ok", nullptr, "basic"}},
        {"basic", Cred::Right, Mode::Any, {"ok", basic, "basic"}},
        {"basic", Cred::Wrong, Mode::Default, {"proxy_auth_failed", basic, "basic", nullptr, "rejected the user name or password"}},
        {"basic", Cred::Wrong, Mode::Scheme, {"proxy_auth_failed", basic, "basic"}},
        {"basic", Cred::Wrong, Mode::Any, {"proxy_auth_failed", basic, "basic"}},
        {"basic", Cred::None, Mode::Default, {"proxy_auth_failed", basic, "none", nullptr, "but none was sent"}},
        {"basic", Cred::None, Mode::Scheme, {"proxy_auth_failed", basic, "none"}},
        {"basic", Cred::None, Mode::Any, {"proxy_auth_failed", basic, "none", noLoginBasic}},
        {"digest", Cred::Right, Mode::Default, {"proxy_auth_unsupported", digest, "basic", nullptr, suiteUnsupported}},
        {"digest", Cred::Right, Mode::Scheme, {"ok", digest, "digest"}},
        {"digest", Cred::Right, Mode::Any, {"ok", digest, "digest"}},
        {"digest", Cred::Wrong, Mode::Default, {"proxy_auth_unsupported", digest, "basic", nullptr, suiteUnsupported}},
        {"digest", Cred::Wrong, Mode::Scheme, {"proxy_auth_failed", digest, "digest", nullptr, "rejected the user name or password"}},
        {"digest", Cred::Wrong, Mode::Any, {"proxy_auth_failed", digest, "digest"}},
        {"digest", Cred::None, Mode::Default, {"proxy_auth_failed", digest, "none", nullptr, "The proxy offers Digest logins, not the Basic"}},
        {"digest", Cred::None, Mode::Scheme, {"proxy_auth_failed", digest, "none", noLoginDigest}},
        {"digest", Cred::None, Mode::Any, {"proxy_auth_failed", digest, "none", noLoginDigest}},
        {"ntlm", Cred::Right, Mode::Default, {"proxy_auth_unsupported", ntlm, "basic", nullptr, suiteUnsupported}},
        {"ntlm", Cred::Wrong, Mode::Default, {"proxy_auth_unsupported", ntlm, "basic", nullptr, suiteUnsupported}},
        {"ntlm", Cred::None, Mode::Default, {"proxy_auth_failed", ntlm, "none", nullptr, "The proxy offers NTLM logins"}},
    };
    // With NTLM made here: its NEGOTIATE goes out, ntlm_fake_auth's
    // CHALLENGE (a target name field pointing outside the message, no target
    // info) is answered, and the fake helper takes any password: a wrong one
    // passes too. Without a login no NTLM session is made. Without NTLM
    // here, NTLM is skipped and nothing is left.
    const TLoginStart noUser = StartSystemLogin(TAuthScheme::Ntlm, TLoginIdentity{"", "", "127.0.0.1"});
    for (Cred cred : {Cred::Right, Cred::Wrong, Cred::None}) {
        for (Mode mode : {Mode::Scheme, Mode::Any}) {
            if (ntlmHere && cred == Cred::None) {
                rows.push_back({"ntlm", cred, mode,
                                {"proxy_auth_failed", ntlm, "none", json::array({"ntlm: " + noUser.WhyNot})}});
            } else if (ntlmHere) {
                rows.push_back({"ntlm", cred, mode, {"ok", ntlm, "ntlm"}});
            } else {
                rows.push_back({"ntlm", cred, mode,
                                {cred == Cred::None ? "proxy_auth_failed" : "proxy_auth_unsupported", ntlm, "none", noNtlm}});
            }
        }
    }
    Squids& squids = Peers();
    for (const Row& row : rows) {
        const std::string name = RowName(row.squid, row.cred, row.mode);
        SCOPED_TRACE(name);
        const std::string squid = row.squid;
        PeerProcess& peer = squid == "basic" ? *squids.basic : squid == "digest" ? *squids.digest : *squids.ntlm;
        const char* mode = row.mode == Mode::Default ? nullptr : row.mode == Mode::Any ? "any" : row.squid;
        const json j = RunCommandJson(peer.Port(), row.cred, mode);
        ASSERT_TRUE(j.is_object());
        const json& final = j["final"];
        EXPECT_EQ(final["cause"], row.want.cause) << final.dump();
        EXPECT_EQ(final["auth_offered"], row.want.offered) << final.dump();
        EXPECT_EQ(final["auth_used"], row.want.used) << final.dump();
        if (row.want.skippedPrefix.empty()) {
            EXPECT_EQ(final["auth_skipped"], row.want.skipped) << final.dump();
        } else {
            ASSERT_TRUE(final["auth_skipped"].is_array() && final["auth_skipped"].size() == 1) << final.dump();
            EXPECT_EQ(final["auth_skipped"][0].get<std::string>().rfind(row.want.skippedPrefix, 0), 0u) << final.dump();
        }
        EXPECT_NE(j["hint"].get<std::string>().find(row.want.hintPart), std::string::npos) << j["hint"];
        // The suite's own answer: the login rounds never change it.
        const bool ok = std::string(row.want.cause) == "ok";
        if (row.mode == Mode::Default || row.squid == std::string("basic")) {
            EXPECT_EQ(j["reachable"], ok);
            if (!ok) {
                EXPECT_EQ(j["message"], "更新服务器通讯测试失败！");
                EXPECT_EQ(j["detail"], "代理用户名或口令验证失败");
            }
        }
    }
}

namespace {

// NTLM's messages, well-formed but of no real login: ntlm_fake_auth takes
// any user's answer, which is all this needs to count the rounds.
std::string NtlmNegotiate() {
    std::string m("NTLMSSP\0", 8);
    m += std::string("\x01\x00\x00\x00", 4);
    m += std::string("\x07\x82\x08\x00", 4);  // flags: unicode, OEM, request target, NTLM, always sign
    m += std::string(16, '\0');               // no domain, no workstation
    return m;
}
void PutBuffer(std::string& m, std::size_t at, std::size_t length, std::size_t offset) {
    m[at] = static_cast<char>(length);
    m[at + 2] = static_cast<char>(length);
    m[at + 4] = static_cast<char>(offset);
}
std::string NtlmAuthenticate() {
    std::string m("NTLMSSP\0", 8);
    m += std::string("\x03\x00\x00\x00", 4);
    m += std::string(48, '\0');
    m += std::string("\x02\x02\x00\x00", 4);  // flags: OEM, NTLM
    const std::string domain = "CORP", user = "alice", host = "WS";
    std::size_t at = m.size();
    PutBuffer(m, 12, 24, at);
    m += std::string(24, '\0');
    PutBuffer(m, 20, 24, at + 24);
    m += std::string(24, '\0');
    PutBuffer(m, 28, domain.size(), m.size());
    m += domain;
    PutBuffer(m, 36, user.size(), m.size());
    m += user;
    PutBuffer(m, 44, host.size(), m.size());
    m += host;
    PutBuffer(m, 52, 0, m.size());
    return m;
}

std::atomic<int> gTokensSeen{0};

class CannedNtlm final : public ILoginSession {
public:
    TAuthScheme Scheme() const override { return TAuthScheme::Ntlm; }
    TLoginStep Next(std::string_view token, std::chrono::steady_clock::time_point) override {
        TLoginStep step;
        step.Kind = TLoginStep::TKind::Send;
        if (step_++ == 0) {
            step.Value = "NTLM " + std::string(Base64Encode(NtlmNegotiate()).view());
        } else {
            if (!token.empty()) ++gTokensSeen;
            step.Value = "NTLM " + std::string(Base64Encode(NtlmAuthenticate()).view());
        }
        return step;
    }

private:
    int step_ = 0;
};

TLoginStart CannedFactory(TAuthScheme scheme, const TLoginIdentity&) {
    if (scheme != TAuthScheme::Ntlm) return TLoginStart{nullptr, "only NTLM in this test"};
    return TLoginStart{std::make_unique<CannedNtlm>(), {}};
}

std::vector<std::string> Lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace

// Once with a canned session (which also counts that the proxy's challenge
// reached it), once with the library's own NTLM.
TEST_F(ProxyLogins, NtlmTakesItsRoundsOnOneConnection) {
  for (const bool canned : {true, false}) {
    SCOPED_TRACE(canned ? "canned session" : "the library's NTLM");
    PeerProcess& squid = *Peers().ntlm;
    const std::size_t before = Lines(SquidAccessLogPath(squid)).size();
    gTokensSeen = 0;
    if (canned) SetSystemLoginFactory(&CannedFactory);
    TServerInfo info;
    info.ServerAddress = "127.0.0.1";
    info.ServerPortText = ProgramPeers().Get(PeerKind::Origin).PortText();
    info.UseProxy = true;
    info.ProxyType = kProxyHttp;
    info.ProxyHost = "127.0.0.1";
    info.ProxyPortText = squid.PortText();
    info.ProxyNeedsLogin = true;
    info.ProxyLoginName = kLogin.User;
    info.ProxyLoginPassword = kLogin.Password;
    info.ProxyAuth = TProxyAuthMode::Ntlm;
    std::string message;
    TProbeOutcome outcome;
    const bool ok = WaitTestConnect(info, message, TProbeLimits(3000), &outcome);
    // The suite's own probe of the same record, without the rounds: Basic
    // goes to a proxy that takes NTLM alone.
    info.ProxyAuth.reset();
    std::string suiteMessage;
    TProbeOutcome suite;
    const bool suiteOk = WaitTestConnect(info, suiteMessage, TProbeLimits(3000), &suite);
    SetSystemLoginFactory(nullptr);

    EXPECT_TRUE(ok) << ProbeCauseName(outcome.Cause) << ": " << outcome.Detail;
    EXPECT_EQ(outcome.AuthUsed, "ntlm");
    EXPECT_EQ(outcome.AuthRounds, 3);
    EXPECT_EQ(outcome.AuthConnections, 1);
    if (canned) {
        EXPECT_EQ(gTokensSeen.load(), 1) << "the session was not handed the proxy's challenge";
    }
    EXPECT_FALSE(suiteOk);
    EXPECT_EQ(suiteMessage, "代理用户名或口令验证失败");
    EXPECT_EQ(suite.Cause, TProbeCause::ProxyAuthUnsupported);

    // squid's own count: the three requests of the login came over one
    // client port, the last one answered 200 for the user; the suite's
    // probe after them is the fourth request. squid writes a line when it
    // is done with a request: wait (bounded) until all four are there, so
    // that none of them falls into the next round's count.
    // Status 0: a kept connection that its client closed without a
    // request (the earlier probes'), no request of this login.
    std::vector<std::string> lines;
    std::set<std::string> ports;
    std::vector<std::string> statuses;
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);;) {
        lines = Lines(SquidAccessLogPath(squid));
        ports.clear();
        statuses.clear();
        std::size_t requests = 0;
        for (std::size_t i = before; i < lines.size(); ++i) {
            std::istringstream fields(lines[i]);
            std::string address, port, status, user;
            fields >> address >> port >> status >> user;
            if (status == "0") continue;
            if (++requests > 3) continue;
            ports.insert(port);
            statuses.push_back(status);
        }
        if (requests >= 4 || std::chrono::steady_clock::now() >= until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(ports.size(), 1u) << "the login's requests came over more than one connection";
    EXPECT_EQ(statuses, (std::vector<std::string>{"407", "407", "200"}));
    if (HasFailure()) {
        std::string all;
        for (const std::string& line : lines) all += line + "\n";
        ADD_FAILURE() << "squid's access log:\n" << all;
    }
  }
}

TEST(ProxyLoginsOption, AModeThatIsNoneOfTheFiveIsBadUsage) {
    for (const char* bad : {"foo", "Basic", "", "ntlm,basic"}) {
        SCOPED_TRACE(bad);
        const CommandRun run = RunCommand(UPCHECK_CLI_PATH, {"--proxy-auth", bad, "--server", "http://127.0.0.1:1/"},
                                          {"PATH=/usr/bin:/bin", "LANG=C.UTF-8"}, false, std::chrono::seconds(30));
        EXPECT_EQ(run.Exit, 2);
        EXPECT_NE(run.Err.find("--proxy-auth"), std::string::npos) << run.Err;
        EXPECT_EQ(run.Out, "");
    }
}

// Negotiate through the system's GSSAPI against squid's
// negotiate_kerberos_auth and a KDC of the test's own: --proxy-auth any
// with the user's ticket logs in by Negotiate; with a cache that holds no
// ticket the scheme is skipped, with the reason, and the proxy offers
// nothing else. The suite's own probe stays a 407 that is no wrong password.
TEST(ProxyLoginsNegotiate, AnyUsesTheTicketAndSaysWhyWhenThereIsNone) {
    std::unique_ptr<KerberosRealm> realm = KerberosRealm::Start();
    const std::string withTicket = realm->MakeTicketCache("rounds.ccache");
    const std::string empty = "FILE:" + realm->Dir() + "/empty.ccache";
    // Set before any step runs: the Kerberos library reads them then.
    ::setenv("KRB5_CONFIG", realm->ClientConfig().c_str(), 1);
    std::unique_ptr<PeerProcess> squid =
        StartSquidNegotiate(realm->ClientConfig(), realm->ServiceKeytab(), realm->ServicePrincipal());
    TServerInfo info;
    info.ServerAddress = "127.0.0.1";
    info.ServerPortText = ProgramPeers().Get(PeerKind::Origin).PortText();
    info.UseProxy = true;
    info.ProxyType = kProxyHttp;
    info.ProxyHost = "localhost";  // the service principal HTTP/localhost
    info.ProxyPortText = squid->PortText();
    const auto probe = [&](const std::string& cache, std::optional<TProxyAuthMode> mode) {
        ::setenv("KRB5CCNAME", cache.c_str(), 1);
        info.ProxyAuth = mode;
        std::string message;
        TProbeOutcome outcome;
        WaitTestConnect(info, message, TProbeLimits(5000), &outcome);
        return std::make_pair(message, outcome);
    };
    {
        const auto [message, o] = probe(withTicket, TProxyAuthMode::Any);
        EXPECT_EQ(o.Cause, TProbeCause::Ok) << ProbeCauseName(o.Cause) << ": " << o.Detail << squid->LogTail();
        EXPECT_EQ(o.AuthOffered, std::vector<std::string>{"negotiate"});
        EXPECT_EQ(o.AuthUsed, "negotiate");
        EXPECT_EQ(o.AuthRounds, 2);
        EXPECT_EQ(o.AuthConnections, 1);
        EXPECT_EQ(message, "");
    }
    {
        const auto [message, o] = probe(empty, TProxyAuthMode::Any);
        EXPECT_EQ(o.Cause, TProbeCause::ProxyAuthFailed) << ProbeCauseName(o.Cause);  // no login was given
        EXPECT_EQ(o.AuthUsed, "none");
        ASSERT_EQ(o.AuthSkipped.size(), 1u);
        EXPECT_EQ(o.AuthSkipped[0].rfind("negotiate: ", 0), 0u) << o.AuthSkipped[0];
        EXPECT_GT(o.AuthSkipped[0].size(), std::string("negotiate: ").size());
        EXPECT_EQ(message, "代理用户名或口令验证失败");
    }
    {
        // The suite's own probe with a login: Basic, which the proxy does not offer.
        info.ProxyNeedsLogin = true;
        info.ProxyLoginName = kLogin.User;
        info.ProxyLoginPassword = kLogin.Password;
        const auto [message, o] = probe(withTicket, std::nullopt);
        EXPECT_EQ(o.Cause, TProbeCause::ProxyAuthUnsupported) << ProbeCauseName(o.Cause);
        EXPECT_EQ(o.AuthUsed, "basic");
        EXPECT_EQ(message, "代理用户名或口令验证失败");
    }
    ::unsetenv("KRB5CCNAME");
    ::unsetenv("KRB5_CONFIG");
}

namespace {

// The command with --diagnose through one squid, the JSON report or the
// text report in `lang`.
CommandRun RunDiagnose(std::uint16_t proxyPort, Cred cred, bool asJson, const char* lang = "C.UTF-8") {
    const std::string origin = ProgramPeers().Get(PeerKind::Origin).PortText();
    std::string proxy = "http://";
    if (cred != Cred::None) proxy += kLogin.User + "@";
    proxy += "127.0.0.1:" + std::to_string(proxyPort);
    std::vector<std::string> args = {"--proxy", proxy, "--server", "http://127.0.0.1:" + origin + "/", "--diagnose",
                                     "--timeout", "3000", "--quiet"};
    if (asJson) args.push_back("--json");
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", std::string("LANG=") + lang};
    if (cred != Cred::None)
        env.push_back("UPCHECK_PROXY_PASSWORD=" + (cred == Cred::Right ? kLogin.Password : std::string("wrong")));
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
    }
    CommandRun run = RunCommand(UPCHECK_CLI_PATH, args, env, false, std::chrono::seconds(30));
    EXPECT_FALSE(run.TimedOut);
    return run;
}

}  // namespace

// --diagnose adds the route "configured-login" (the configured proxy with
// the login rounds of --proxy-auth any) only when the test's 407 offered a
// scheme other than Basic; the route's result and the verdict's words; the
// suite's answer and the exit code stay the configured route's.
TEST_F(ProxyLogins, DiagnoseAddsTheLoginRouteForOtherSchemes) {
    std::string whyNoNtlm;
    const bool ntlmHere = NtlmHere(whyNoNtlm);
    struct Row {
        const char* squid;
        Cred cred;
        const char* configuredCause;
        const char* loginCause;  // nullptr: no login route
        const char* loginUsed;
        const char* verdict;     // part of the English verdict
    };
    std::vector<Row> rows = {
        {"basic", Cred::Right, "ok", nullptr, nullptr, "The configured route works; nothing to change."},
        {"basic", Cred::Wrong, "proxy_auth_failed", nullptr, nullptr, "refused the login; a direct connection works."},
        {"digest", Cred::Right, "proxy_auth_unsupported", "ok", "digest",
         "wants a login by Digest, which the suite cannot send; a login by Digest works: ask for Basic on the proxy or a "
         "bypass for the update server. A direct connection works too."},
        {"digest", Cred::Wrong, "proxy_auth_unsupported", "proxy_auth_failed", "digest",
         "wants a login by Digest, which the suite cannot send; a login by Digest fails too ("},
    };
    if (ntlmHere) {
        rows.push_back({"ntlm", Cred::Right, "proxy_auth_unsupported", "ok", "ntlm",
                        "wants a Windows domain login (NTLM), which the suite cannot send; a login by NTLM works: ask "
                        "for Basic on the proxy or a bypass for the update server."});
    } else {
        rows.push_back({"ntlm", Cred::Right, "proxy_auth_unsupported", "proxy_auth_unsupported", "none",
                        "wants a Windows domain login (NTLM), which the suite cannot send; a login by NTLM fails too ("});
    }
    Squids& squids = Peers();
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.squid) + (row.cred == Cred::Right ? ", right password" : ", wrong password"));
        const std::string squid = row.squid;
        PeerProcess& peer = squid == "basic" ? *squids.basic : squid == "digest" ? *squids.digest : *squids.ntlm;
        const CommandRun run = RunDiagnose(peer.Port(), row.cred, true);
        const json j = json::parse(run.Out, nullptr, false);
        ASSERT_TRUE(j.is_object()) << run.Out << run.Err;
        // The exit code follows the suite's answer, which the routes never change.
        const bool ok = std::string(row.configuredCause) == "ok";
        EXPECT_EQ(j["reachable"], ok);
        EXPECT_EQ(run.Exit, ok ? 0 : 1);
        if (!ok) {
            EXPECT_EQ(j["detail"], "代理用户名或口令验证失败");
        }
        // The direct route's reply leaves the test's cause as it was.
        EXPECT_EQ(j["final"]["cause"], row.configuredCause) << j["final"].dump();
        const json& routes = j["alternatives"];
        ASSERT_TRUE(routes.is_array()) << j.dump();
        std::vector<std::string> names;
        for (const json& route : routes) names.push_back(route["route"]);
        const std::vector<std::string> want =
            row.loginCause ? std::vector<std::string>{"configured", "direct+system", "configured-login"}
                           : std::vector<std::string>{"configured", "direct+system"};
        EXPECT_EQ(names, want) << routes.dump();
        EXPECT_EQ(routes[0]["cause"], row.configuredCause) << routes.dump();
        EXPECT_EQ(routes[0]["auth_used"], row.cred == Cred::None ? "none" : "basic") << routes.dump();
        EXPECT_EQ(routes[1]["cause"], "ok") << routes.dump();
        if (row.loginCause) {
            ASSERT_EQ(routes.size(), 3u);
            EXPECT_EQ(routes[2]["cause"], row.loginCause) << routes.dump();
            EXPECT_EQ(routes[2]["auth_used"], row.loginUsed) << routes.dump();
            EXPECT_EQ(routes[2]["proxy"], routes[0]["proxy"]);
            EXPECT_EQ(routes[2]["ok"], std::string(row.loginCause) == "ok");
        }
        const std::string verdict = j["verdict"];
        EXPECT_NE(verdict.find(row.verdict), std::string::npos) << verdict;
    }
    // The text report, in both languages, names the route by the scheme it
    // logged in with and says the same verdict.
    const CommandRun english = RunDiagnose(squids.digest->Port(), Cred::Right, false);
    EXPECT_EQ(english.Exit, 1);
    EXPECT_NE(english.Out.find("configured proxy, login by Digest"), std::string::npos) << english.Out;
    EXPECT_NE(english.Out.find("a login by Digest works: ask for Basic on the proxy"), std::string::npos) << english.Out;
    const CommandRun chinese = RunDiagnose(squids.digest->Port(), Cred::Right, false, "zh_CN.UTF-8");
    EXPECT_EQ(chinese.Exit, 1);
    EXPECT_NE(chinese.Out.find("当前设置的代理，以 Digest 登录"), std::string::npos) << chinese.Out;
    EXPECT_NE(chinese.Out.find("要求以 Digest 登录，而套件无法发送这种登录；以 Digest 登录可用"), std::string::npos)
        << chinese.Out;
}
