// Who answered, through the command against the real peers (tinyproxy's
// filter and its 500 and 401, squid that cannot connect or reads a reset,
// an HTTP proxy setting pointed at microsocks, nginx's 302 and its 407
// relayed) and fault peers where no real peer makes the case. Every row
// checks the cause, the status, who made the reply, the system's message
// (the status's, as always), the hint's subject in both languages and, with
// --diagnose, the verdict's. The checker returns what differs, so that a
// row written wrong is shown to fail.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/CommandRun.h"
#include "common/FaultServer.h"
#include "common/Peers.h"

namespace upcheck {
namespace {

using namespace upcheck::test;

std::string PortOf(PeerKind kind) { return ProgramPeers().Get(kind).PortText(); }

std::string ClosedPort() {
    std::uint16_t port;
    {
        FaultServer gone(ReplyWithStatus(200));
        port = gone.Port();
    }
    return std::to_string(port);
}

// What a row expects; a subject is "proxy", "server", "unknown" or, for a
// verdict about the route as a whole, "route".
struct TExpect {
    const char* Cause;
    int Status;           // 0: none
    const char* AnsweredBy;  // null: no reply judged
    const char* Message;  // the system's message of the probe
    const char* Hint;     // the hint's subject
    const char* Verdict;  // the verdict's subject; null without --diagnose
};

struct TRow {
    const char* Name;
    std::function<std::vector<std::string>()> Args;  // the command's arguments (built once the peers run)
    std::vector<std::string> Env;                    // added to the environment
    TExpect Expect;
};

// What one row's runs showed.
struct TSeen {
    std::string Cause;
    int Status = 0;
    std::string AnsweredBy;
    std::string Message;
    std::string Hint, HintChinese;
    std::string Verdict, VerdictChinese;
    std::string Text;  // the Chinese text report, for the messages
};

std::string Subject(const std::string& sentence, bool chinese) {
    struct Start {
        const char* Prefix;
        const char* Subject;
    };
    static const Start kEnglish[] = {{"The HTTP proxy ", "proxy"},         {"The proxy ", "proxy"},
                                     {"The server ", "server"},            {"It is not known ", "unknown"},
                                     {"The configured proxy ", "proxy"},   {"The configured route through ", "route"}};
    static const Start kChinese[] = {{"HTTP 代理 ", "proxy"},   {"代理 ", "proxy"},           {"服务器 ", "server"},
                                     {"不确定", "unknown"},     {"当前设置的代理 ", "proxy"}, {"经当前设置的代理 ", "route"}};
    // A route whose maker is not known says so inside the sentence.
    if (sentence.find(chinese ? "不确定应答" : "is not known") != std::string::npos &&
        sentence.rfind(chinese ? "经当前设置的代理 " : "The configured route through ", 0) == 0)
        return "unknown";
    for (const Start& s : chinese ? std::vector<Start>(std::begin(kChinese), std::end(kChinese))
                                  : std::vector<Start>(std::begin(kEnglish), std::end(kEnglish))) {
        if (sentence.rfind(s.Prefix, 0) == 0) return s.Subject;
    }
    return "other: " + sentence;
}

// The value of a labelled line, without the blanks that pad the label to its column.
std::string LineAfter(const std::string& text, const std::string& label) {
    const std::size_t at = text.find("\n" + label);
    if (at == std::string::npos) return std::string();
    std::size_t start = at + 1 + label.size();
    while (start < text.size() && text[start] == ' ') ++start;
    return text.substr(start, text.find('\n', start) - start);
}

// What differs between a row's expectation and what its runs showed; empty
// when nothing does.
std::vector<std::string> Mismatches(const TExpect& want, const TSeen& seen) {
    std::vector<std::string> out;
    auto check = [&](const char* what, const std::string& expected, const std::string& got) {
        if (expected != got) out.push_back(std::string(what) + ": expected \"" + expected + "\", got \"" + got + "\"");
    };
    check("cause", want.Cause, seen.Cause);
    check("status", std::to_string(want.Status), std::to_string(seen.Status));
    check("answered by", want.AnsweredBy ? want.AnsweredBy : "", seen.AnsweredBy);
    check("message", want.Message, seen.Message);
    check("hint's subject", want.Hint, Subject(seen.Hint, false));
    check("hint's subject (Chinese)", want.Hint, Subject(seen.HintChinese, true));
    if (seen.Text.find(std::string("（") + want.Message + "）") == std::string::npos &&
        seen.Text.find(std::string("(") + want.Message + ")") == std::string::npos)
        out.push_back("message not shown in the text: " + std::string(want.Message));
    if (want.Verdict) {
        check("verdict's subject", want.Verdict, Subject(seen.Verdict, false));
        check("verdict's subject (Chinese)", want.Verdict, Subject(seen.VerdictChinese, true));
    }
    return out;
}

class ReplyAttributionCommand : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device random;
        root_ = std::filesystem::temp_directory_path() / ("upcheck-attribution-" + std::to_string(random()));
        std::filesystem::create_directories(root_ / "home");
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    std::vector<std::string> Env(const std::string& lang, const std::vector<std::string>& extra) const {
        std::vector<std::string> e = {"HOME=" + (root_ / "home").string(), "PATH=/usr/bin:/bin", "LANG=" + lang};
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
            if (const char* v = std::getenv(name)) e.push_back(std::string(name) + "=" + v);
        }
        e.insert(e.end(), extra.begin(), extra.end());
        return e;
    }

    // Runs the row as JSON (English) and as text (Chinese).
    TSeen Run(const TRow& row) const {
        TSeen seen;
        std::vector<std::string> args = row.Args();
        args.insert(args.end(), {"--quiet", "--timeout", "2000"});
        std::vector<std::string> jsonArgs = args;
        jsonArgs.push_back("--json");
        const CommandRun json = RunCommand(UPCHECK_CLI_PATH, jsonArgs, Env("C.UTF-8", row.Env));
        EXPECT_EQ(json.Exit, 1) << json.Out << json.Err;
        nlohmann::json report;
        try {
            report = nlohmann::json::parse(json.Out);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "not JSON: " << e.what() << "\n" << json.Out << json.Err;
            return seen;
        }
        const nlohmann::json& final = report["final"];
        seen.Cause = final["cause"].is_string() ? final["cause"].get<std::string>() : "";
        seen.Status = final["status"].is_number() ? final["status"].get<int>() : 0;
        if (final["reply"].is_object() && final["reply"]["answered_by"].is_string())
            seen.AnsweredBy = final["reply"]["answered_by"].get<std::string>();
        seen.Message = report["detail"].get<std::string>();
        seen.Hint = report["hint"].get<std::string>();
        if (report["verdict"].is_string()) seen.Verdict = report["verdict"].get<std::string>();

        const CommandRun text = RunCommand(UPCHECK_CLI_PATH, args, Env("zh_CN.UTF-8", row.Env));
        EXPECT_EQ(text.Exit, 1) << text.Out << text.Err;
        seen.Text = text.Out;
        seen.HintChinese = LineAfter("\n" + text.Out, "建议：");
        seen.VerdictChinese = LineAfter("\n" + text.Out, "结论：");
        return seen;
    }

    std::filesystem::path root_;
};

TEST_F(ReplyAttributionCommand, EachReplyIsPutOnWhoMadeIt) {
    const PeerLogin http = HttpProxyPeerLogin();
    const std::string origin = "http://127.0.0.1:" + PortOf(PeerKind::Origin);
    const std::string closed = "http://127.0.0.1:" + ClosedPort() + "/";
    auto tinyproxy = [] { return "http://127.0.0.1:" + PortOf(PeerKind::HttpProxy); };
    auto squid = [http] { return "http://" + http.User + "@127.0.0.1:" + PortOf(PeerKind::SquidLogin); };
    const std::string squidPassword = "UPCHECK_PROXY_PASSWORD=" + http.Password;

    // Fault peers: an origin that resets after the request (squid reads the
    // reset), and proxies that no real one stands for: a bare 403 of no
    // known program, and SOCKS 4 bytes on an HTTP proxy's port.
    FaultServer resetting(Behaviour(FaultAction::Reset));
    FaultServer bareProxy(Behaviour(FaultAction::Reply, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"));
    FaultServer socks4Proxy(Behaviour(FaultAction::Reply, std::string("\x00\x5b\x00\x00\x00\x00\x00\x00", 8)));
    const std::string reset = "http://127.0.0.1:" + resetting.PortText() + "/";

    using V = std::vector<std::string>;
    const TRow rows[] = {
        {"tinyproxy's filter denies the target",
         [&] { return V{"--server", origin + "/" + ProxyFilteredPath(), "--proxy", tinyproxy(), "--diagnose"}; }, {},
         {"proxy_denied", 403, "proxy", "禁止访问", "proxy", "proxy"}},
        {"squid cannot connect",
         [&] { return V{"--server", closed, "--proxy", squid(), "--diagnose"}; }, {squidPassword},
         {"proxy_upstream_failed", 503, "proxy", "503:网络连接异常", "proxy", "proxy"}},
        {"squid reads a reset", [&] { return V{"--server", reset, "--proxy", squid()}; }, {squidPassword},
         {"proxy_upstream_failed", 502, "proxy", "502:网络连接异常", "proxy", nullptr}},
        {"tinyproxy cannot connect", [&] { return V{"--server", closed, "--proxy", tinyproxy()}; }, {},
         {"proxy_upstream_failed", 500, "proxy", "500:网络连接异常", "proxy", nullptr}},
        {"tinyproxy's 401 for a wrong password",
         [&] {
             return V{"--server", origin + "/", "--proxy", "http://" + http.User + "@127.0.0.1:" + PortOf(PeerKind::HttpProxyLogin),
                      "--diagnose"};
         },
         {"UPCHECK_PROXY_PASSWORD=wrong"}, {"proxy_auth_failed", 401, "proxy", "需要ssl验证", "proxy", "proxy"}},
        {"ProxyMode HTTP at a SOCKS 5 port",
         [&] { return V{"--server", origin + "/", "--proxy", "http://127.0.0.1:" + PortOf(PeerKind::Socks5)}; }, {},
         {"proxy_protocol_mismatch", 0, "proxy", "网络连接异常", "proxy", nullptr}},
        {"SOCKS 4 bytes on an HTTP proxy's port",
         [&] { return V{"--server", origin + "/", "--proxy", "http://127.0.0.1:" + socks4Proxy.PortText()}; }, {},
         {"proxy_protocol_mismatch", 0, "proxy", "网络连接异常", "proxy", nullptr}},
        {"nginx's 302, direct", [&] { return V{"--server", origin + "/" + OriginStatusPath(302), "--noproxy"}; }, {},
         {"http_status", 302, "server", "302:网络连接异常", "server", nullptr}},
        {"nginx's 407 relayed by tinyproxy without login",
         [&] { return V{"--server", origin + "/" + OriginStatusPath(407), "--proxy", tinyproxy()}; }, {},
         {"http_status", 407, "server", "代理用户名或口令验证失败", "server", nullptr}},
        {"nginx's 407 relayed by squid",
         [&] { return V{"--server", origin + "/" + OriginStatusPath(407), "--proxy", squid()}; }, {squidPassword},
         {"http_status", 407, "server", "代理用户名或口令验证失败", "server", nullptr}},
        {"nginx's 404 through tinyproxy: not known who made it",
         [&] { return V{"--server", origin + "/" + OriginStatusPath(404), "--proxy", tinyproxy()}; }, {},
         {"http_status", 404, "unknown", "目标地址无法到达", "unknown", nullptr}},
        {"nginx's 404 through tinyproxy, the direct route answers the same",
         [&] { return V{"--server", origin + "/" + OriginStatusPath(404), "--proxy", tinyproxy(), "--diagnose"}; }, {},
         {"http_status", 404, "server", "目标地址无法到达", "server", "route"}},
        {"a bare 403 of a proxy: not known who made it",
         [&] { return V{"--server", origin + "/", "--proxy", "http://127.0.0.1:" + bareProxy.PortText()}; }, {},
         {"http_status", 403, "unknown", "禁止访问", "unknown", nullptr}},
        {"a bare 403 of a proxy, the direct route refused: still not known",
         [&] { return V{"--server", closed, "--proxy", "http://127.0.0.1:" + bareProxy.PortText(), "--diagnose"}; }, {},
         {"http_status", 403, "unknown", "禁止访问", "unknown", "unknown"}},
        {"a bare 403 of a proxy, the direct route works",
         [&] { return V{"--server", origin + "/", "--proxy", "http://127.0.0.1:" + bareProxy.PortText(), "--diagnose"}; },
         {}, {"proxy_denied", 403, "proxy", "禁止访问", "proxy", "proxy"}},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        const TSeen seen = Run(row);
        for (const std::string& mismatch : Mismatches(row.Expect, seen)) ADD_FAILURE() << mismatch << "\n" << seen.Text;
    }

    // The checker catches a row written wrong: tinyproxy's filter expected
    // as the server's 403, as the report had it before.
    const TRow wrong = {"tinyproxy's filter, expected wrong",
                        rows[0].Args, {}, {"http_status", 403, "server", "禁止访问", "server", "route"}};
    const std::vector<std::string> caught = Mismatches(wrong.Expect, Run(wrong));
    std::string all;
    for (const std::string& m : caught) all += m + "\n";
    for (const char* what : {"cause:", "answered by:", "hint's subject:", "hint's subject (Chinese):", "verdict's subject:"})
        EXPECT_NE(all.find(what), std::string::npos) << what << " not caught:\n" << all;
    EXPECT_EQ(all.find("message"), std::string::npos) << all;  // the message is the same either way
}

}  // namespace
}  // namespace upcheck
