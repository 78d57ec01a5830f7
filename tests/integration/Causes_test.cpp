// What each probe records beside the system's Boolean and message: one row
// per cause, produced by the real peer that produces it where one does
// (squid's 407, microsocks refusing a login or demanding one, dante's reply
// 91 for a refused target, tinyproxy down) and by the fault servers for the
// rest. Each row checks the cause, the status, whether a system error text
// and an address connected are there, which phases were reached, and that
// the system's message is unchanged.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>

#include "common/CommandRun.h"
#include "common/FaultServer.h"
#include "common/Peers.h"
#include "common/TestFiles.h"
#include "connect/f_HttPTestConnect.h"
#include "connect/f_ServerInfo.h"

namespace upcheck {
namespace {

using namespace upcheck::test;

const char* const kAbnormal = "网络连接异常";
const char* const kTimedOut = "网络连接超时";

TServerInfo Direct(const std::string& host, const std::string& port, const std::string& action = "") {
    TServerInfo info;
    info.ServerAddress = host;
    info.ServerPortText = port;
    info.ServerAction = action;
    return info;
}

TServerInfo Through(std::uint8_t type, std::uint16_t proxyPort, const std::optional<PeerLogin>& login,
                    const std::string& host, const std::string& port) {
    TServerInfo info = Direct(host, port);
    info.UseProxy = true;
    info.ProxyType = type;
    info.ProxyHost = "127.0.0.1";
    info.ProxyPortText = std::to_string(proxyPort);
    if (login) {
        info.ProxyNeedsLogin = true;
        info.ProxyLoginName = login->User;
        info.ProxyLoginPassword = login->Password;
    }
    return info;
}

std::string OriginPort() { return ProgramPeers().Get(PeerKind::Origin).PortText(); }

// A port of 127.0.0.1 where nothing listens.
std::string ClosedPort() {
    std::uint16_t port;
    {
        FaultServer gone(ReplyWithStatus(200));
        port = gone.Port();
    }
    return std::to_string(port);
}

// The phases a probe reached, as flags.
enum TPhase : unsigned { kResolve = 1, kConnect = 2, kProxy = 4, kReply = 8 };

struct TRow {
    const char* Name;
    TProbeCause Cause;
    int Status;                          // 0: none
    const char* Message;
    bool OsError;                        // a system error text (or SOCKS meaning) is given
    bool Remote;                         // an address was connected
    bool AtProxy;
    unsigned Reached;                    // phases with a time; the others are null
    std::int32_t Timeout = 3000;
};

struct TSetUp {
    TServerInfo Server;
    std::vector<std::shared_ptr<void>> Keep;
};

}  // namespace

TEST(ProbeCauses, EachCauseIsRecordedWithItsStatusErrorAddressAndPhases) {
    const PeerLogin socksLogin = SocksPeerLogin();
    const PeerLogin httpLogin = HttpProxyPeerLogin();
    struct TCase {
        TRow Row;
        std::function<TSetUp()> Make;
    };
    const std::vector<TCase> cases = {
        {{"ok, direct to nginx", TProbeCause::Ok, 200, "", false, true, false, kResolve | kConnect | kReply},
         [] { return TSetUp{Direct("127.0.0.1", OriginPort()), {}}; }},
        {{"invalid target: port 0", TProbeCause::InvalidTarget, 0, kAbnormal, false, false, false, 0},
         [] { return TSetUp{Direct("127.0.0.1", "0"), {}}; }},
        {{"invalid target: no SOCKS host", TProbeCause::InvalidTarget, 0, kAbnormal, false, false, true, 0},
         [] {
             TServerInfo info = Through(2, 1080, std::nullopt, "127.0.0.1", "80");
             info.ProxyHost.clear();
             return TSetUp{info, {}};
         }},
        {{"resolve failed: the server's name", TProbeCause::ResolveFailed, 0, kAbnormal, true, false, false,
          kResolve},
         [] { return TSetUp{Direct("no-such-host.invalid", "80"), {}}; }},
        {{"resolve failed: the proxy's name", TProbeCause::ResolveFailed, 0, kAbnormal, true, false, true,
          kResolve},
         [] {
             TServerInfo info = Through(0, 3128, std::nullopt, "127.0.0.1", "80");
             info.ProxyHost = "no-such-proxy.invalid";
             return TSetUp{info, {}};
         }},
        {{"connect refused by the server", TProbeCause::ConnectRefused, 0, kAbnormal, true, false, false,
          kResolve | kConnect},
         [] { return TSetUp{Direct("127.0.0.1", ClosedPort()), {}}; }},
        {{"tinyproxy down: connect refused by the proxy", TProbeCause::ConnectRefused, 0, kAbnormal, true, false,
          true, kResolve | kConnect},
         [] { return TSetUp{Through(0, StoppedPeerPort(), std::nullopt, "127.0.0.1", OriginPort()), {}}; }},
        {{"connect failed: a broadcast address takes no connection", TProbeCause::ConnectFailed, 0, kAbnormal, true,
          false, false, kResolve | kConnect},
         [] { return TSetUp{Direct("255.255.255.255", "80"), {}}; }},
        {{"proxy handshake time-out: a SOCKS 5 proxy silent after the greeting", TProbeCause::ProxyHandshakeTimeout, 0, kTimedOut,
          false, true, true, kResolve | kConnect | kProxy, 300},
         [] {
             auto proxy = std::make_shared<FaultSocksProxy>(SocksOptions(5, SocksFault::SilenceAtGreeting));
             return TSetUp{Through(2, proxy->Port(), std::nullopt, "127.0.0.1", "80"), {proxy}};
         }},
        {{"dante: SOCKS 4 reply 91 for a refused target", TProbeCause::ProxyRejected, 0, kAbnormal, true, true, true,
          kResolve | kConnect | kProxy},
         [] { return TSetUp{Through(1, ProgramPeers().Get(PeerKind::Dante).Port(), std::nullopt, "127.0.0.1", ClosedPort()), {}}; }},
        {{"dante: SOCKS 5 reply for a refused target", TProbeCause::ProxyRejected, 0, kAbnormal, true, true, true,
          kResolve | kConnect | kProxy},
         [] { return TSetUp{Through(2, ProgramPeers().Get(PeerKind::Dante).Port(), std::nullopt, "127.0.0.1", ClosedPort()), {}}; }},
        {{"squid: 407 for a wrong password", TProbeCause::ProxyAuthFailed, 407, "代理用户名或口令验证失败", false, true,
          true, kResolve | kConnect | kReply},
         [httpLogin] {
             return TSetUp{Through(0, ProgramPeers().Get(PeerKind::SquidLogin).Port(), PeerLogin{httpLogin.User, "wrong"},
                                   "127.0.0.1", OriginPort()),
                           {}};
         }},
        {{"microsocks: login refused", TProbeCause::ProxyAuthFailed, 0, kAbnormal, true, true, true,
          kResolve | kConnect | kProxy},
         [socksLogin] {
             return TSetUp{Through(2, ProgramPeers().Get(PeerKind::Socks5Login).Port(), PeerLogin{socksLogin.User, "wrong"},
                                   "127.0.0.1", OriginPort()),
                           {}};
         }},
        {{"microsocks: a login demanded, none offered", TProbeCause::ProxyAuthUnsupported, 0, kAbnormal, true, true,
          true, kResolve | kConnect | kProxy},
         [] {
             return TSetUp{Through(2, ProgramPeers().Get(PeerKind::Socks5Login).Port(), std::nullopt, "127.0.0.1", OriginPort()),
                           {}};
         }},
        {{"reply time-out: a silent server", TProbeCause::ReplyTimeout, 0, kTimedOut, false, true, false,
          kResolve | kConnect | kReply, 300},
         [] {
             auto origin = std::make_shared<FaultServer>(Behaviour(FaultAction::Silence));
             return TSetUp{Direct("127.0.0.1", origin->PortText()), {origin}};
         }},
        {{"connection closed before a reply", TProbeCause::ConnectionClosed, 0, kAbnormal, false, true, false,
          kResolve | kConnect | kReply},
         [] {
             auto origin = std::make_shared<FaultServer>(Behaviour(FaultAction::Close));
             return TSetUp{Direct("127.0.0.1", origin->PortText()), {origin}};
         }},
        {{"connection reset before a reply", TProbeCause::ConnectionClosed, 0, kAbnormal, true, true, false,
          kResolve | kConnect | kReply},
         [] {
             auto origin = std::make_shared<FaultServer>(Behaviour(FaultAction::Reset));
             return TSetUp{Direct("127.0.0.1", origin->PortText()), {origin}};
         }},
        {{"bad reply: not HTTP", TProbeCause::BadReply, 0, kAbnormal, false, true, false,
          kResolve | kConnect | kReply},
         [] {
             auto origin = std::make_shared<FaultServer>(Behaviour(FaultAction::Reply, "SSH-2.0-OpenSSH_9.2\r\n"));
             return TSetUp{Direct("127.0.0.1", origin->PortText()), {origin}};
         }},
        {{"bad reply: a SOCKS 5 method that was not offered", TProbeCause::BadReply, 0, kAbnormal, false, true, true,
          kResolve | kConnect | kProxy},
         [] {
             auto proxy = std::make_shared<FaultSocksProxy>(SocksOptions(5, SocksFault::PickMethod, std::nullopt, 0x01));
             return TSetUp{Through(2, proxy->Port(), std::nullopt, "127.0.0.1", "80"), {proxy}};
         }},
        {{"proxy protocol mismatch: HTTP bytes to a SOCKS 5 greeting", TProbeCause::ProxyProtocolMismatch, 0, kAbnormal,
          true, true, true, kResolve | kConnect | kProxy},
         [] {
             auto proxy = std::make_shared<FaultSocksProxy>(SocksOptions(5, SocksFault::GarbleGreeting));
             return TSetUp{Through(2, proxy->Port(), std::nullopt, "127.0.0.1", "80"), {proxy}};
         }},
        {{"http status: nginx 404", TProbeCause::HttpStatus, 404, "目标地址无法到达", false, true, false,
          kResolve | kConnect | kReply},
         [] { return TSetUp{Direct("127.0.0.1", OriginPort(), OriginStatusPath(404)), {}}; }},
        {{"http status: a redirect", TProbeCause::HttpStatus, 200, "200:网络连接异常", false, true, false,
          kResolve | kConnect | kReply},
         [] { return TSetUp{Direct("127.0.0.1", OriginPort(), OriginLocationPath()), {}}; }},
        {{"cancelled: T = 0 and a silent server", TProbeCause::Cancelled, 0, kAbnormal, false, false, false, 0, 0},
         [] {
             auto origin = std::make_shared<FaultServer>(Behaviour(FaultAction::Silence));
             return TSetUp{Direct("127.0.0.1", origin->PortText()), {origin}};
         }},
    };

    for (const TCase& c : cases) {
        const TRow& row = c.Row;
        SCOPED_TRACE(row.Name);
        TSetUp setUp = c.Make();
        std::string message = "before";
        TProbeOutcome outcome;
        const bool ok = WaitTestConnect(setUp.Server, message, row.Timeout, &outcome);
        EXPECT_EQ(ok, row.Cause == TProbeCause::Ok);
        EXPECT_EQ(message, row.Message);
        EXPECT_STREQ(ProbeCauseName(outcome.Cause), ProbeCauseName(row.Cause)) << outcome.Detail;
        EXPECT_EQ(outcome.Status, row.Status) << outcome.Detail;
        EXPECT_EQ(!outcome.OsError.empty(), row.OsError) << "os_error \"" << outcome.OsError << "\"";
        EXPECT_EQ(!outcome.Remote.empty(), row.Remote) << "remote \"" << outcome.Remote << "\"";
        if (row.Remote) {
            EXPECT_EQ(outcome.Remote.rfind("127.0.0.1:", 0), 0u) << outcome.Remote;
        }
        if (row.Cause != TProbeCause::Cancelled) {
            EXPECT_EQ(outcome.AtProxy, row.AtProxy);
        }
        const TPhaseTimings& t = outcome.TimingsMs;
        EXPECT_EQ(t.Resolve.has_value(), (row.Reached & kResolve) != 0);
        EXPECT_EQ(t.Connect.has_value(), (row.Reached & kConnect) != 0);
        EXPECT_EQ(t.Proxy.has_value(), (row.Reached & kProxy) != 0);
        EXPECT_EQ(t.Reply.has_value(), (row.Reached & kReply) != 0);
        ASSERT_TRUE(t.Total.has_value());
        for (const std::optional<double>& phase : {t.Resolve, t.Connect, t.Proxy, t.Reply}) {
            if (phase) {
                EXPECT_GE(*phase, 0.0);
                EXPECT_LE(*phase, *t.Total + 0.001);
            }
        }
    }
}

// The command shows each server's cause in words and ends with the hint: in
// Chinese when the locale is Chinese, in English otherwise; the JSON hint is
// English whatever the locale.
TEST(ProbeCauses, CommandShowsCausesAndHintInTheLocalesLanguage) {
    namespace fs = std::filesystem;
    std::random_device random;
    const fs::path root = fs::temp_directory_path() / ("upcheck-causes-" + std::to_string(random()));
    fs::create_directories(root / "app");
    fs::create_directories(root / "home");
    const std::string closed = ClosedPort();
    WriteTestFile(root / "app" / "MainCommunication.ncc",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ROOT><COMMUNICATIONS><C><NAME>u</NAME><TIMEOUT>2000</TIMEOUT>"
                  "<SERVERS><S><SERVERIP>127.0.0.1</SERVERIP><PORT>" + closed + "</PORT></S>"
                  "<S><SERVERIP>127.0.0.1</SERVERIP><PORT>" + closed +
                      "</PORT></S></SERVERS></C></COMMUNICATIONS></ROOT>");
    WriteTestFile(root / "user.ini", "[NetWork]\nProxyEnable=0\n");
    const std::vector<std::string> args = {"--app-dir", (root / "app").string(), "--user-config",
                                           (root / "user.ini").string()};
    auto env = [&](const std::string& lang) {
        std::vector<std::string> e = {"HOME=" + (root / "home").string(), "PATH=/usr/bin:/bin", "LANG=" + lang};
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
            if (const char* v = std::getenv(name)) e.push_back(std::string(name) + "=" + v);
        }
        return e;
    };
    const std::string server = "127.0.0.1:" + closed;
    struct Case {
        const char* Lang;
        std::vector<std::string> Shown;
        std::string Progress;  // the progress line on a terminal, in the labels' language
    } cases[] = {
        {"C.UTF-8",
         {"  [0] " + server + "  connection refused (网络连接异常): ",
          "final probe:   connection refused (网络连接异常)", "result:        NOT REACHABLE",
          "hint:          The server " + server + " refused the connection;"},
         "timing server 1 of 2: 127.0.0.1  0."},
        {"zh_CN.UTF-8",
         {"  [0] " + server + "  连接被拒绝 (网络连接异常): ", "最终探测：连接被拒绝 (网络连接异常)", "结果：    无法访问",
          "建议：    服务器 " + server + " 拒绝连接，"},
         "正在测速第 1 台服务器（共 2 台）：127.0.0.1  0."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Lang);
        const test::CommandRun text = test::RunCommand(UPCHECK_CLI_PATH, args, env(c.Lang));
        EXPECT_EQ(text.Exit, 1) << text.Out << text.Err;
        for (const std::string& shown : c.Shown) EXPECT_NE(text.Out.find(shown), std::string::npos) << shown << "\n" << text.Out;
        const test::CommandRun onTerminal = test::RunCommand(UPCHECK_CLI_PATH, args, env(c.Lang), true);
        EXPECT_EQ(onTerminal.Exit, 1) << onTerminal.Out << onTerminal.Err;
        EXPECT_NE(onTerminal.Err.find("\r\x1b[K" + c.Progress), std::string::npos) << onTerminal.Err;

        std::vector<std::string> jsonArgs = args;
        jsonArgs.push_back("--json");
        const test::CommandRun json = test::RunCommand(UPCHECK_CLI_PATH, jsonArgs, env(c.Lang));
        EXPECT_EQ(json.Exit, 1);
        nlohmann::json report;
        ASSERT_NO_THROW(report = nlohmann::json::parse(json.Out)) << json.Out;
        EXPECT_EQ(report["final"]["cause"], "connect_refused");
        EXPECT_EQ(report["servers"][1]["cause"], "connect_refused");
        EXPECT_TRUE(report["final"]["remote"].is_null());
        EXPECT_EQ(report["hint"].get<std::string>().rfind("The server " + server + " refused the connection;", 0), 0u)
            << report["hint"];
    }
    std::error_code ec;
    fs::remove_all(root, ec);
}

}  // namespace upcheck
