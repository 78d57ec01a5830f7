// Causes that name the phase that failed, as the report says them: a name
// lookup that hangs (the server's name or the proxy's), a SOCKS proxy that
// takes the connection and then keeps silent or answers in HTTP (real HTTP
// proxies, squid and tinyproxy, at their ports; fault peers for the rest),
// a proxy port that is no number, an HTTP proxy or a SOCKS proxy without a
// host, and every route failing on the same name. Each row runs the test as
// the command does (the settings' texts in place of the user's, one server,
// a short time-out), then --diagnose's routes, and checks the cause, whether
// it is the proxy's, the system's Boolean and message, and the text report's
// proxy, hint and verdict lines in both languages.
//
// Name lookups go through the library's lookup seam: names under
// hang.upcheck.test are held (until the test ends), names under
// fail.upcheck.test fail at once, every other name goes to the tests' own
// resolver. No lookup leaves the machine.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/FaultServer.h"
#include "common/Peers.h"
#include "connect/f_TestReport.h"
#include "connect/f_TestUpdateServer.h"
#include "diagnose/f_RouteDiagnosis.h"
#include "platform/f_NameLookup.h"
#include "report/f_Diagnosis.h"
#include "report/f_ReportJson.h"
#include "report/f_ReportText.h"

namespace upcheck {
namespace {

using namespace upcheck::test;

const char* const kAbnormal = "网络连接异常";
const char* const kTimedOut = "网络连接超时";
const char* const kTestFailed = "更新服务器通讯测试失败！";

constexpr std::int32_t kPhaseLimitMs = 300;

// The lookup seam: held names wait until Release (or a bound far beyond
// every row's limit), failing names fail at once.
struct THeldLookups {
    std::mutex Lock;
    std::condition_variable Wake;
    bool Released = false;
};
THeldLookups& Held() {
    static THeldLookups* held = new THeldLookups;  // lookup threads may outlive the test
    return *held;
}

bool EndsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

TLookupOutcome SeamLookup(const std::string& host, bool ipv4Only) {
    if (EndsWith(host, ".hang.upcheck.test")) {
        THeldLookups& held = Held();
        std::unique_lock<std::mutex> guard(held.Lock);
        held.Wake.wait_for(guard, std::chrono::seconds(20), [&] { return held.Released; });
        TLookupOutcome failed;
        failed.ErrorText = "held by the test";
        return failed;
    }
    if (EndsWith(host, ".fail.upcheck.test")) {
        TLookupOutcome failed;
        failed.ErrorText = "Host not found (authoritative)";
        return failed;
    }
    return ResolveHostBlocking(host, ipv4Only);
}

class TLookupSeam {
public:
    TLookupSeam() { SetBlockingLookup(&SeamLookup); }
    ~TLookupSeam() {
        SetBlockingLookup(nullptr);
        THeldLookups& held = Held();
        std::lock_guard<std::mutex> guard(held.Lock);
        held.Released = true;
        held.Wake.notify_all();
    }
};

// The settings' texts of a proxy, as a user's file holds them.
TProxyInfor Settings(const std::string& mode, const std::string& server, const std::string& port) {
    TProxyInfor p;
    p.ProxyEnable = "1";
    p.ProxyMode = mode;
    p.ProxyServer = server;
    p.ProxyPort = port;
    p.ProxyAuthor = "0";
    return p;
}

TTestOverrides Overrides(TProxyInfor proxy, const std::string& host, std::int32_t port) {
    TTestOverrides o;
    o.Proxy = std::move(proxy);
    o.Server = TCommuniServer{host, port, ""};
    o.Timeout = kPhaseLimitMs;
    return o;
}

std::int32_t OriginPort() { return ProgramPeers().Get(PeerKind::Origin).Port(); }
std::string PortOf(PeerKind kind) { return ProgramPeers().Get(kind).PortText(); }

struct TSetUp {
    TTestOverrides Overrides;
    std::vector<std::shared_ptr<void>> Keep;  // fault peers that live as long as the row
};

// What a row expects. Texts are parts of the text report's lines (the line's
// label included) that must be there, in English and in Chinese.
struct TExpect {
    const char* Cause;
    bool AtProxy;
    bool Reachable;
    const char* Detail;  // the final probe's message, the system's
    std::vector<std::string> English;
    std::vector<std::string> Chinese;
};

struct TRow {
    const char* Name;
    std::function<TSetUp()> Make;
    TExpect Want;
};

struct TRun {
    TTestReport Report;
    std::string English, Chinese, Json;
};

TRun RunRow(const TRow& row) {
    TSetUp setUp = row.Make();
    TRun run;
    RunReportedTest(run.Report, nullptr, &setUp.Overrides);
    // No proxy in the environment: the system's route is the direct one.
    DiagnoseRoutes(run.Report, &setUp.Overrides, TEnvironmentLookup([](const char*) { return std::optional<std::string>(); }));
    run.English = ReportText(run.Report, TLanguage::English);
    run.Chinese = ReportText(run.Report, TLanguage::Chinese);
    run.Json = ReportToJson(run.Report);
    return run;
}

// Every way the run differs from the row's expectation; empty when none.
std::vector<std::string> Mismatches(const TRun& run, const TExpect& want) {
    std::vector<std::string> wrong;
    const TTestReport& r = run.Report;
    if (!r.Final) {
        wrong.push_back("no final probe: " + r.Error.value_or("-"));
        return wrong;
    }
    const std::string cause = ProbeCauseName(r.Final->Cause);
    if (cause != want.Cause) wrong.push_back("cause " + cause + " (" + r.Final->Detail + "), not " + want.Cause);
    if (r.Final->AtProxy != want.AtProxy) wrong.push_back(std::string("at_proxy ") + (r.Final->AtProxy ? "true" : "false"));
    if (r.Reachable != want.Reachable) wrong.push_back(std::string("reachable ") + (r.Reachable ? "true" : "false"));
    if (r.Detail != want.Detail) wrong.push_back("message \"" + r.Detail + "\", not \"" + want.Detail + "\"");
    const std::string testMessage = want.Reachable ? "" : kTestFailed;
    if (r.Message != testMessage) wrong.push_back("test message \"" + r.Message + "\"");
    nlohmann::json json;
    try {
        json = nlohmann::json::parse(run.Json);
        if (json["final"]["cause"] != want.Cause) wrong.push_back("JSON cause " + json["final"]["cause"].dump());
    } catch (const std::exception& e) {
        wrong.push_back(std::string("JSON: ") + e.what());
    }
    for (const std::string& part : want.English) {
        if (run.English.find(part) == std::string::npos) wrong.push_back("English text lacks \"" + part + "\"");
    }
    // The Chinese labels are padded to their column: the parts name them unpadded.
    std::string chinese = run.Chinese;
    for (std::size_t at = 0; (at = chinese.find("：", at)) != std::string::npos;) {
        at += std::string_view("：").size();
        std::size_t end = at;
        while (end < chinese.size() && chinese[end] == ' ') ++end;
        chinese.erase(at, end - at);
    }
    for (const std::string& part : want.Chinese) {
        if (chinese.find(part) == std::string::npos) wrong.push_back("Chinese text lacks \"" + part + "\"");
    }
    return wrong;
}

std::string Joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& line : lines) out += "  " + line + "\n";
    return out;
}

// A fault peer that answers whatever comes, at once, with an HTTP error.
std::shared_ptr<FaultServer> HttpAnswerer() {
    FaultBehaviour b = Behaviour(FaultAction::Reply, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
    b.ReadRequestFirst = false;
    return std::make_shared<FaultServer>(b);
}

// A fault peer that takes the connection and never says a word.
std::shared_ptr<FaultServer> SilentPeer() {
    FaultBehaviour b = Behaviour(FaultAction::Silence);
    b.ReadRequestFirst = false;
    return std::make_shared<FaultServer>(b);
}

std::vector<TRow> Rows() {
    const std::string origin = "127.0.0.1:" + std::to_string(OriginPort());
    return {
        {"a hanging lookup of the server's name, direct",
         [] {
             TTestOverrides o = Overrides(Settings("0", "", "80"), "update.hang.upcheck.test", 80);
             o.Proxy->ProxyEnable = "0";
             return TSetUp{o, {}};
         },
         {"resolve_timeout", false, false, kTimedOut,
          {"final probe:   name lookup time-out (网络连接超时)",
           "hint:          Looking up the server's name update.hang.upcheck.test took longer than 300 ms",
           "verdict:       A direct connection fails (name lookup time-out); there is no other route to try."},
          {"最终探测：域名解析超时 (网络连接超时)", "建议：解析服务器的域名 update.hang.upcheck.test 超过 300 毫秒",
           "结论：直接连接失败（域名解析超时）；没有其他线路可试。"}}},
        {"a hanging lookup of the proxy's name",
         [] { return TSetUp{Overrides(Settings("0", "proxy.hang.upcheck.test", "3128"), "127.0.0.1", OriginPort()), {}}; },
         {"resolve_timeout", true, false, kTimedOut,
          {"hint:          Looking up the proxy's name proxy.hang.upcheck.test took longer than 300 ms",
           "verdict:       The configured proxy proxy.hang.upcheck.test:3128 cannot be reached (name lookup time-out); "
           "a direct connection works."},
          {"建议：解析代理的域名 proxy.hang.upcheck.test 超过 300 毫秒",
           "结论：无法连到当前设置的代理 proxy.hang.upcheck.test:3128（域名解析超时）；直接连接可用。"}}},
        {"every route hangs on the server's name (SOCKS 4 through dante, direct)",
         [] {
             return TSetUp{Overrides(Settings("1", "127.0.0.1", PortOf(PeerKind::Dante)), "update.hang.upcheck.test", 80), {}};
         },
         {"resolve_timeout", false, false, kTimedOut,
          {"hint:          Looking up the server's name update.hang.upcheck.test",
           "verdict:       No route could resolve the server's name update.hang.upcheck.test (name lookup time-out); the "
           "fault is the name lookup, not the server: check the DNS settings and SERVERIP in the --server URL."},
          {"结论：所有线路都无法解析服务器的域名 update.hang.upcheck.test（域名解析超时），故障在域名解析而不在服务器"}}},
        {"every route fails on the server's name (SOCKS 4 through dante, direct)",
         [] {
             return TSetUp{Overrides(Settings("1", "127.0.0.1", PortOf(PeerKind::Dante)), "update.fail.upcheck.test", 80), {}};
         },
         {"resolve_failed", false, false, kAbnormal,
          {"verdict:       No route could resolve the server's name update.fail.upcheck.test (name not resolved);"},
          {"结论：所有线路都无法解析服务器的域名 update.fail.upcheck.test（域名无法解析）"}}},
        {"SOCKS 5 at squid's port: the greeting goes unanswered",
         [] { return TSetUp{Overrides(Settings("2", "127.0.0.1", PortOf(PeerKind::SquidLogin)), "127.0.0.1", OriginPort()), {}}; },
         {"proxy_handshake_timeout", true, false, kTimedOut,
          {"final probe:   proxy handshake time-out (网络连接超时)",
           "sent nothing back to the SOCKS 5 greeting within 300 ms; it is likely not a SOCKS 5 proxy (an HTTP proxy's "
           "port, for instance): check ProxyMode and ProxyPort.",
           "did not answer as a proxy (proxy handshake time-out); a direct connection works."},
          {"最终探测：代理握手超时 (网络连接超时)", "在 300 毫秒内没有回应 SOCKS 5 握手，它可能不是 SOCKS 5 代理",
           "的应答不符合代理协议（代理握手超时）；直接连接可用。"}}},
        {"SOCKS 4 at tinyproxy's port: the request goes unanswered",
         [] { return TSetUp{Overrides(Settings("1", "127.0.0.1", PortOf(PeerKind::HttpProxy)), "127.0.0.1", OriginPort()), {}}; },
         {"proxy_handshake_timeout", true, false, kTimedOut,
          {"sent nothing back to the SOCKS 4 request within 300 ms; if it is not a SOCKS 4 proxy (an HTTP proxy's port, "
           "for instance) check ProxyMode and ProxyPort"},
          {"在 300 毫秒内没有回应 SOCKS 4 请求：如果它不是 SOCKS 4 代理"}}},
        {"SOCKS 5 at a peer that takes the connection and keeps silent",
         [] {
             auto peer = SilentPeer();
             return TSetUp{Overrides(Settings("2", "127.0.0.1", peer->PortText()), "127.0.0.1", OriginPort()), {peer}};
         },
         {"proxy_handshake_timeout", true, false, kTimedOut,
          {"took the connection but sent nothing back to the SOCKS 5 greeting"}, {"接受了连接，但在 300 毫秒内没有回应 SOCKS 5 握手"}}},
        {"SOCKS 5 answered in HTTP",
         [] {
             auto peer = HttpAnswerer();
             return TSetUp{Overrides(Settings("2", "127.0.0.1", peer->PortText()), "127.0.0.1", OriginPort()), {peer}};
         },
         {"proxy_protocol_mismatch", true, false, kAbnormal,
          {"final probe:   proxy answered in another protocol (网络连接异常)",
           "answered the SOCKS 5 greeting in HTTP: it is an HTTP proxy; set ProxyMode to HTTP (0)",
           "answers in another proxy protocol; check ProxyMode; a direct connection works."},
          {"以 HTTP 应答了 SOCKS 5 握手，它是 HTTP 代理：请将 ProxyMode 设为 HTTP（0）"}}},
        {"SOCKS 4 answered in HTTP",
         [] {
             auto peer = HttpAnswerer();
             return TSetUp{Overrides(Settings("1", "127.0.0.1", peer->PortText()), "127.0.0.1", OriginPort()), {peer}};
         },
         {"proxy_protocol_mismatch", true, false, kAbnormal,
          {"answered the SOCKS 4 request in HTTP: it is an HTTP proxy"}, {"以 HTTP 应答了 SOCKS 4 请求"}}},
        {"a SOCKS 5 proxy that answers the greeting, not the CONNECT",
         [] {
             auto proxy = std::make_shared<FaultSocksProxy>(SocksOptions(5, SocksFault::Silence));
             return TSetUp{Overrides(Settings("2", "127.0.0.1", proxy->PortText()), "127.0.0.1", OriginPort()), {proxy}};
         },
         {"proxy_handshake_timeout", true, false, kTimedOut,
          {"answered the greeting but not the request to connect to the server " + origin + " within 300 ms",
           "answered but did not get through to the server in time (proxy handshake time-out); a direct connection works."},
          {"回应了握手，但在 300 毫秒内没有回应连接服务器 " + origin + " 的请求", "有应答，但未能及时连到服务器（代理握手超时）；直接连接可用。"}}},
        {"ProxyPort=abc: port 80 is tried",
         [] { return TSetUp{Overrides(Settings("0", "127.0.0.1", "abc"), "127.0.0.1", OriginPort()), {}}; },
         {"connect_refused", true, false, kAbnormal,
          {"proxy:         http 127.0.0.1:abc (not a number: port 80 tried), login no",
           "hint:          The proxy 127.0.0.1:80 refused the connection;",
           "ProxyPort \"abc\" is not a number, so port 80 was tried, as the suite reads it.",
           "verdict:       The configured proxy 127.0.0.1:80 cannot be reached (connection refused); a direct connection works."},
          {"代理：http 127.0.0.1:abc（不是数字：尝试了端口 80）", "建议：代理 127.0.0.1:80 拒绝连接",
           "ProxyPort \"abc\" 不是数字，因此按套件的规则尝试了端口 80。"}}},
        {"ProxyMode HTTP without ProxyServer: the test goes direct",
         [] { return TSetUp{Overrides(Settings("0", "", "3128"), "127.0.0.1", OriginPort()), {}}; },
         {"ok", false, true, "",
          {"proxy:         none (direct): ProxyMode is HTTP but ProxyServer is empty",
           "ProxyMode is HTTP but ProxyServer is empty, so the test went direct, as the suite does."},
          {"代理：无（直接连接）：ProxyMode 为 HTTP 但 ProxyServer 为空", "因此测试按套件的规则直接连接。"}}},
        {"SOCKS 5 without ProxyServer: nothing is sent",
         [] { return TSetUp{Overrides(Settings("2", "", "1080"), "127.0.0.1", OriginPort()), {}}; },
         {"invalid_target", true, false, kAbnormal,
          {"hint:          ProxyServer is empty while ProxyMode is SOCKS 5, so nothing was sent;",
           "verdict:       The configured proxy settings cannot form a connection; a direct connection works."},
          {"建议：ProxyMode 为 SOCKS 5，但 ProxyServer 为空，因此未发送请求", "结论：当前的代理设置无法建立连接；直接连接可用。"}}},
    };
}

}  // namespace

TEST(PhaseCauses, EachCaseNamesItsPhaseInTheCauseTheHintAndTheVerdict) {
    const TLookupSeam seam;
    for (const TRow& row : Rows()) {
        SCOPED_TRACE(row.Name);
        const TRun run = RunRow(row);
        const std::vector<std::string> wrong = Mismatches(run, row.Want);
        EXPECT_TRUE(wrong.empty()) << Joined(wrong) << run.English << run.Chinese;
    }
}

// The checker itself: a row whose expectation is wrong (a cause, a hint of
// the other branch, a message that is not the system's) is caught.
TEST(PhaseCauses, ADeliberatelyWrongRowFails) {
    const TLookupSeam seam;
    const TRow wrong = {"SOCKS 5 answered in HTTP, expected as a silent proxy",
                        [] {
                            auto peer = HttpAnswerer();
                            return TSetUp{Overrides(Settings("2", "127.0.0.1", peer->PortText()), "127.0.0.1", OriginPort()),
                                          {peer}};
                        },
                        {"proxy_handshake_timeout", true, false, kTimedOut,
                         {"sent nothing back to the SOCKS 5 greeting"}, {"没有回应 SOCKS 5 握手"}}};
    const std::vector<std::string> found = Mismatches(RunRow(wrong), wrong.Want);
    const std::string all = Joined(found);
    EXPECT_NE(all.find("cause proxy_protocol_mismatch"), std::string::npos) << all;
    EXPECT_NE(all.find("message \"网络连接异常\""), std::string::npos) << all;
    EXPECT_NE(all.find("English text lacks \"sent nothing back"), std::string::npos) << all;
    EXPECT_NE(all.find("Chinese text lacks"), std::string::npos) << all;
}

}  // namespace upcheck
