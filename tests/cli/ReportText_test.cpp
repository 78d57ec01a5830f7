// The command's texts beside the report: the line per run of --repeat, the
// closing summary in text and JSON, and the routes of --diagnose.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "report/f_ReportText.h"

using namespace upcheck;

namespace {

// Builds a finished test with one server, chosen as [0], and a final probe whose cause follows
// `reachable`: Ok, or ConnectRefused together with a detail. Message, Error and Alternatives stay
// as a new TTestReport has them, so each test adds what it needs.
TTestReport Report(bool reachable, std::int64_t ms) {
    TTestReport r;
    r.Reachable = reachable;
    r.ElapsedMs = ms;
    TServerReport s;
    s.Address = "update\x1b[2J.invalid";  // a control character from the file, escaped when shown
    s.Port = 8080;
    r.Servers.push_back(s);
    r.Chosen = 0;
    r.Final = TProbeOutcome{};
    r.Final->Cause = reachable ? TProbeCause::Ok : TProbeCause::ConnectRefused;
    if (!reachable) r.Detail = "网络连接异常";
    return r;
}

}  // namespace

// Compares whole lines, punctuation included. A reachable run shows its time and server; a failed
// one puts the cause, with the detail in brackets, after the time; a report with Error shows that
// text instead. Chinese lines use full-width commas and colons between the parts.
TEST(CommandText, OneLinePerRunInTheLocalesLanguage) {
    // With just Error set there is no server and no probe, hence the expected 0 ms and no server
    // part at the end of the line.
    TTestReport early;
    early.Error = "the configuration file /a/MainCommunication.ncc does not exist";
    TTestReport diagnosed = Report(false, 3);
    // An empty list is different from none: it says routes were asked for but none was tried. Row
    // 6 then ends in a verdict after " | ", while row 2, the same report without the list, ends at
    // the server.
    diagnosed.Alternatives = std::vector<TRouteReport>{};
    // In Line the escape is written with a doubled backslash: the four visible characters \x1b are
    // expected where the address holds one byte.
    struct TCase {
        std::int64_t Run;
        TTestReport Report;
        TLanguage Language;
        const char* Line;
    } cases[] = {
        {1, Report(true, 12), TLanguage::English, "run 1: REACHABLE, 12 ms, server [0] update\\x1b[2J.invalid:8080"},
        {2, Report(false, 3), TLanguage::English,
         "run 2: NOT REACHABLE, 3 ms: connection refused (网络连接异常), server [0] update\\x1b[2J.invalid:8080"},
        {3, early, TLanguage::English,
         "run 3: NOT REACHABLE, 0 ms: the configuration file /a/MainCommunication.ncc does not exist"},
        {4, Report(true, 7), TLanguage::Chinese, "第 4 次：可以访问，7 毫秒，服务器 [0] update\\x1b[2J.invalid:8080"},
        {5, Report(false, 3), TLanguage::Chinese,
         "第 5 次：无法访问，3 毫秒：连接被拒绝 (网络连接异常)，服务器 [0] update\\x1b[2J.invalid:8080"},
        {6, diagnosed, TLanguage::English,
         "run 6: NOT REACHABLE, 3 ms: connection refused (网络连接异常), server [0] update\\x1b[2J.invalid:8080 | "
         "verdict: No route was probed: the test ended before it chose a server."},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Line);
        EXPECT_EQ(RunLine(c.Run, c.Report, c.Language), c.Line);
    }
}

// Feeds each row's runs to a new summary and checks the English text, the Chinese text, the JSON
// and the exit status from the same numbers. With no run, the share and times are a dash in the
// text and null in the JSON.
TEST(CommandText, TheSummaryCountsRunsReachableShareAndTimes) {
    struct TCase {
        const char* Name;
        // Pairs of reachable and milliseconds in the order they are added, which need not be
        // sorted: 30, 5, 10 must still give min 5, median 10, max 30.
        std::vector<std::pair<bool, std::int64_t>> Runs;
        // Handed to Text and Json at the end rather than added with the runs. It has no part in
        // the exit status: the interrupted row with four reachable runs expects 0.
        bool Interrupted;
        const char* English;
        const char* Chinese;
        const char* Json;
        // 0 when there was at least one run and each was reachable, else 1: two of three gives 1,
        // and so does no run at all.
        int Exit;
    } cases[] = {
        {"no run", {}, true, "0 runs (interrupted), 0 reachable (-), total time min/median/max = -",
         "运行 0 次（已中断），可以访问 0 次（-），总耗时 最小/中位/最大 = -",
         R"({"summary":{"interrupted":true,"reachable":0,"runs":0,"share":null,"total_ms":{"max":null,"median":null,"min":null}}})",
         1},
        {"one reachable", {{true, 12}}, false, "1 run, 1 reachable (100.0%), total time min/median/max = 12/12/12 ms",
         "运行 1 次，可以访问 1 次（100.0%），总耗时 最小/中位/最大 = 12/12/12 毫秒",
         R"({"summary":{"interrupted":false,"reachable":1,"runs":1,"share":1.0,"total_ms":{"max":12,"median":12,"min":12}}})",
         0},
        {"odd count, unsorted", {{true, 30}, {false, 5}, {true, 10}}, false,
         "3 runs, 2 reachable (66.7%), total time min/median/max = 5/10/30 ms",
         "运行 3 次，可以访问 2 次（66.7%），总耗时 最小/中位/最大 = 5/10/30 毫秒",
         R"({"summary":{"interrupted":false,"reachable":2,"runs":3,"share":0.6666666666666666,"total_ms":{"max":30,"median":10,"min":5}}})",
         1},
        {"even count: the mean of the middle two", {{true, 4}, {true, 1}, {true, 2}, {true, 9}}, true,
         "4 runs (interrupted), 4 reachable (100.0%), total time min/median/max = 1/3/9 ms",
         "运行 4 次（已中断），可以访问 4 次（100.0%），总耗时 最小/中位/最大 = 1/3/9 毫秒",
         R"({"summary":{"interrupted":true,"reachable":4,"runs":4,"share":1.0,"total_ms":{"max":9,"median":3,"min":1}}})",
         0},
        {"a half millisecond", {{false, 1}, {false, 2}}, false,
         "2 runs, 0 reachable (0.0%), total time min/median/max = 1/1.5/2 ms",
         "运行 2 次，可以访问 0 次（0.0%），总耗时 最小/中位/最大 = 1/1.5/2 毫秒",
         R"({"summary":{"interrupted":false,"reachable":0,"runs":2,"share":0.0,"total_ms":{"max":2,"median":1.5,"min":1}}})",
         1},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TRunSummary summary;
        // An even count takes the mean of the middle two: 4, 1, 2, 9 sorts to 1, 2, 4, 9, so the
        // median is (2 + 4) / 2 = 3; 1 and 2 give 1.5.
        for (const auto& [reachable, ms] : c.Runs) summary.Add(reachable, ms);
        EXPECT_EQ(summary.Text(TLanguage::English, c.Interrupted),
                  std::string("--- upcheck summary ---\n") + c.English + "\n");
        EXPECT_EQ(summary.Text(TLanguage::Chinese, c.Interrupted), std::string("--- upcheck 统计 ---\n") + c.Chinese + "\n");
        // Both sides are parsed, so key order and spacing do not matter, and a median of 3.0
        // equals the expected 3.
        EXPECT_EQ(nlohmann::json::parse(summary.Json(c.Interrupted)), nlohmann::json::parse(c.Json));
        // Parsing accepts line breaks between values, so the check above would not notice one.
        EXPECT_EQ(summary.Json(c.Interrupted).find('\n'), std::string::npos);  // one line
        EXPECT_EQ(summary.ExitStatus(), c.Exit);
    }
}

// Two routes are listed, the name and proxy columns each padded to their widest entry plus two
// spaces: configured+system has 17 characters, so direct, with 6, is followed by 13 spaces. The
// verdict weighs the routes against each other and comes after them.
TEST(CommandText, TheRoutesOfDiagnoseLineUpWithTheVerdictLast) {
    TTestReport report = Report(false, 3);
    // Alternatives is not set yet, and the text must then be empty, heading included.
    EXPECT_EQ(AlternativesText(report, TLanguage::English), "");
    TRouteReport configured;
    configured.Routes = {"configured", "system"};
    configured.ProxyUrl = "http://bob@127.0.0.1:1";
    configured.ProxyAddress = "127.0.0.1:1";
    configured.Outcome.Cause = TProbeCause::ConnectRefused;
    configured.Outcome.AtProxy = true;
    configured.Outcome.OsError = "Connection refused";
    // Times are rounded to whole milliseconds: 0.4 shows as 0 ms, and the 2.6 of the direct route
    // as 3 ms.
    configured.Outcome.TimingsMs.Total = 0.4;
    configured.Message = "网络连接异常";
    TRouteReport direct;
    direct.Routes = {"direct"};
    direct.Outcome.Cause = TProbeCause::Ok;
    direct.Outcome.Status = 200;
    direct.Outcome.Remote = "127.0.0.1:8080";
    direct.Outcome.TimingsMs.Total = 2.6;
    report.Alternatives = std::vector<TRouteReport>{configured, direct};
    EXPECT_EQ(AlternativesText(report, TLanguage::English),
              "routes:\n"
              "  configured+system  http://bob@127.0.0.1:1  connection refused (网络连接异常): Connection refused, 0 ms\n"
              "  direct             -                       answered, 127.0.0.1:8080, 3 ms\n"
              "verdict:       The configured proxy 127.0.0.1:1 cannot be reached (connection refused); a direct "
              "connection works.\n");
    const std::string chinese = AlternativesText(report, TLanguage::Chinese);
    // rfind with position 0 can match at the very start alone, so this tests how the text begins.
    EXPECT_EQ(chinese.rfind("线路：\n  当前设置+系统代理  http://bob@127.0.0.1:1  连接被拒绝 (网络连接异常)", 0), 0u) << chinese;
    EXPECT_NE(chinese.find("\n结论：    无法连到当前设置的代理 127.0.0.1:1（连接被拒绝）；直接连接可用。\n"), std::string::npos)
        << chinese;
}

// Checks what the settings of the system proxy add below its route: one note each for the source,
// the SOCKS 4 choice and the auto-config script, indented to the second column.
TEST(CommandText, TheSystemRoutesNotesFollowItsLine) {
    TTestReport report = Report(false, 3);
    TRouteReport configured;
    configured.Routes = {"configured", "direct"};
    configured.Outcome.Cause = TProbeCause::ConnectRefused;
    TRouteReport system;
    system.Routes = {"system"};
    system.ProxyUrl = "socks4://127.0.0.1:1080";
    system.ProxyAddress = "127.0.0.1:1080";
    system.Outcome.Cause = TProbeCause::Ok;
    system.Outcome.Status = 200;
    system.System.Source = "internet-settings";
    system.System.SocksAsSocks4 = true;
    system.System.AutoConfigUrl = "http://wpad.invalid/\x1b[2Jproxy.pac";
    report.Alternatives = std::vector<TRouteReport>{configured, system};
    const std::string text = AlternativesText(report, TLanguage::English);
    // The pattern runs from the system route to the verdict label, so the three notes must come in
    // this order with nothing between.
    EXPECT_NE(text.find("  system             socks4://127.0.0.1:1080  answered\n"
                        "                     note: system proxy from the user's Internet settings\n"
                        "                     note: the settings name only a SOCKS proxy (socks=), tried as SOCKS 4 as they "
                        "mean it\n"
                        "                     note: an auto-config script is set (http://wpad.invalid/\\x1b[2Jproxy.pac); it "
                        "is not evaluated\n"
                        "verdict:"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("\x1b"), std::string::npos);  // the URL comes from the settings: shown escaped
    const std::string chinese = AlternativesText(report, TLanguage::Chinese);
    EXPECT_NE(chinese.find("注：系统代理取自用户的 Internet 设置\n"), std::string::npos) << chinese;
}

namespace {

// A test through a SOCKS 5 proxy with a login (given by --proxy) over two
// timed servers, the second chosen, its final probe refused.
TTestReport ProxiedReport() {
    TTestReport r;
    // The control byte turns up twice in the expected text, in the configuration line and in the
    // hint, and must be escaped in both.
    r.ConfigFile = "/app/Main\x1b[2JCommunication.ncc";
    r.Proxy.Enabled = true;
    r.Proxy.Type = TProxyScheme::Socks5;
    r.Proxy.Host = "127.0.0.1";
    r.Proxy.Port = "1080";
    r.Proxy.Login = true;
    r.Proxy.User = "bob";
    r.Proxy.Source = "--proxy";
    TServerReport fast;
    fast.Address = "update.example";
    fast.Port = 8080;
    fast.Action = "check";
    fast.Ok = true;
    fast.ElapsedMs = 4;
    TServerReport refused;
    refused.Address = "10.0.0.2";
    refused.Port = 80;
    refused.Ok = false;
    refused.Detail = "网络连接异常";
    refused.Outcome = TProbeOutcome{};
    refused.Outcome->Cause = TProbeCause::ConnectRefused;
    refused.Outcome->OsError = "Connection refused";
    r.Servers = {fast, refused};
    r.Chosen = 1;
    r.Final = TProbeOutcome{};
    // For this cause the text gives the status, HTTP 404, and the hint turns to SERVERACTION in
    // the configuration file.
    r.Final->Cause = TProbeCause::HttpStatus;
    r.Final->Status = 404;
    r.Final->Remote = "127.0.0.1:1080";
    r.Final->TimingsMs.Total = 2.4;
    r.Message = "网络连接异常";
    r.Detail = "网络连接异常";
    r.Timeout = 5;
    r.ElapsedMs = 17;
    return r;
}

// A direct test of the one server --server named, which is not timed.
TTestReport DirectReport() {
    TTestReport r;
    r.ServerGiven = true;
    r.Proxy.Source = "--noproxy";
    TServerReport only;
    // An IPv6 address is listed as it is, but the hint puts it in brackets to keep its colons
    // apart from the port.
    only.Address = "::1";
    only.Port = 8080;
    r.Servers = {only};
    r.Chosen = 0;
    r.Final = TProbeOutcome{};
    r.Final->Cause = TProbeCause::Ok;
    r.Final->Status = 200;
    r.Reachable = true;
    r.ElapsedMs = 3;
    return r;
}

}  // namespace

// Compares the complete report, so a line added, dropped or moved fails. English values follow 15
// characters of label and padding. Chinese labels are padded by display width, a full-width
// character counting two: the proxy label takes 6 columns and 4 spaces, the configuration label 10
// and none.
TEST(CommandText, TheTextReportHasOneLabelledLinePerFactInEitherLanguage) {
    struct TCase {
        const char* Name;
        TTestReport Report;
        TLanguage Language;
        const char* Text;
    } cases[] = {
        {"proxied, English", ProxiedReport(), TLanguage::English,
         "configuration: /app/Main\\x1b[2JCommunication.ncc\n"
         "proxy:         socks5 127.0.0.1:1080, login yes, user bob, names resolved by the proxy (--proxy)\n"
         "servers:\n"
         "  [0] update.example:8080 /check  4 ms\n"
         "  [1] 10.0.0.2:80  connection refused (网络连接异常): Connection refused\n"
         "chosen:        [1]\n"
         "final probe:   HTTP 404 (网络连接异常), 127.0.0.1:1080, 2 ms\n"
         "result:        NOT REACHABLE (17 ms)\n"
         "message:       网络连接异常\n"
         "detail:        网络连接异常\n"
         "error:         -\n"
         "hint:          The server 10.0.0.2:80 answered 404; check SERVERACTION in "
         "/app/Main\\x1b[2JCommunication.ncc.\n"},
        {"proxied, Chinese", ProxiedReport(), TLanguage::Chinese,
         "配置文件：/app/Main\\x1b[2JCommunication.ncc\n"
         "代理：    socks5 127.0.0.1:1080，登录 是，用户 bob，域名由代理解析 (--proxy)\n"
         "服务器：\n"
         "  [0] update.example:8080 /check  4 ms\n"
         "  [1] 10.0.0.2:80  连接被拒绝 (网络连接异常): Connection refused\n"
         "选定：    [1]\n"
         "最终探测：HTTP 404 (网络连接异常), 127.0.0.1:1080, 2 ms\n"
         "结果：    无法访问 (17 ms)\n"
         "消息：    网络连接异常\n"
         "详情：    网络连接异常\n"
         "错误：    -\n"
         "建议：    服务器 10.0.0.2:80 应答 404，请检查 /app/Main\\x1b[2JCommunication.ncc 中的 SERVERACTION。\n"},
        {"direct, English", DirectReport(), TLanguage::English,
         "configuration: none (--server)\n"
         "proxy:         none (direct) (--noproxy)\n"
         "servers:\n"
         "  [0] ::1:8080  (not timed: single server)\n"
         "chosen:        [0]\n"
         "final probe:   answered\n"
         "result:        REACHABLE (3 ms)\n"
         "message:       -\n"
         "detail:        -\n"
         "error:         -\n"
         "hint:          The update server [::1]:8080 answered; nothing to do.\n"},
        {"direct, Chinese", DirectReport(), TLanguage::Chinese,
         "配置文件：无（--server）\n"
         "代理：    无（直接连接） (--noproxy)\n"
         "服务器：\n"
         "  [0] ::1:8080  （未测速：只有一台服务器）\n"
         "选定：    [0]\n"
         "最终探测：已应答\n"
         "结果：    可以访问 (3 ms)\n"
         "消息：    -\n"
         "详情：    -\n"
         "错误：    -\n"
         "建议：    更新服务器 [::1]:8080 已应答，无需处理。\n"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(ReportText(c.Report, c.Language), c.Text);
    }
    // Before any probe: no servers, the reason as the error and the hint.
    TTestReport early;
    early.Error = "the configuration file /a/MainCommunication.ncc does not exist";
    early.ConfigFile = "/a/MainCommunication.ncc";
    // The chosen and final probe lines are missing here altogether, while message and detail stay
    // as dashes. The proxy line has no source in brackets, as none was set.
    EXPECT_EQ(ReportText(early, TLanguage::English),
              "configuration: /a/MainCommunication.ncc\n"
              "proxy:         none (direct)\n"
              "servers:       none\n"
              "result:        NOT REACHABLE (0 ms)\n"
              "message:       -\n"
              "detail:        -\n"
              "error:         the configuration file /a/MainCommunication.ncc does not exist\n"
              "hint:          The test could not start: the configuration file /a/MainCommunication.ncc does not "
              "exist.\n");
}
