// Who made a reply head, and what the report keeps of it: the facts of the
// head (status line, a bounded set of headers), the rule that gives a reply
// through an HTTP proxy to the proxy on evidence alone, the direct route's
// reply that settles what the reply left open, and the words that follow
// (hint, verdict, text and JSON). The system's message of every reply stays
// what the status gave before.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "connect/f_HttPTestConnect.h"
#include "connect/f_TestReport.h"
#include "protocol/f_HttpCodec.h"
#include "report/f_Diagnosis.h"
#include "report/f_ReportJson.h"
#include "report/f_ReportText.h"
#include "report/f_RouteWords.h"

using namespace upcheck;

namespace {

TReplyHead Head(const std::string& bytes) {
    const TReplyHead head = ParseReplyHead(bytes);
    EXPECT_EQ(head.State, THeadState::Complete) << bytes;
    return head;
}

std::string Joined(const TReplyFacts& facts) {
    std::string text;
    for (const TReplyHeader& header : facts.Headers) text += std::string(header.Name) + "=" + header.Value + "|";
    return text;
}

}  // namespace

TEST(ReplyFacts, TheHeadKeepsItsStatusLineAndABoundedSetOfHeaders) {
    const std::string longValue(1000, 'v');
    const std::string longReason(400, 'r');
    struct Row {
        const char* Name;
        std::string Bytes;
        std::string StatusLine;
        std::string Headers;
    } rows[] = {
        {"kept headers in order, others left",
         "HTTP/1.1 403 Filtered\r\nServer: tinyproxy/1.11.1\r\nDate: x\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 403 Filtered", "Server=tinyproxy/1.11.1|Content-Type=text/html|"},
        {"every kept header, names in any case, blanks trimmed",
         "HTTP/1.0 503 Service Unavailable\nserver:  squid/5.7  \nVIA: 1.1 vm (squid/5.7)\nlocation: /x\n"
         "proxy-authenticate: Basic realm=\"p\"\nWww-Authenticate: Basic realm=\"w\"\nx-squid-error: ERR_CONNECT_FAIL 111\n"
         "content-type: text/html\n\n",
         "HTTP/1.0 503 Service Unavailable",
         "Server=squid/5.7|Via=1.1 vm (squid/5.7)|Location=/x|Proxy-Authenticate=Basic realm=\"p\"|"
         "WWW-Authenticate=Basic realm=\"w\"|X-Squid-Error=ERR_CONNECT_FAIL 111|Content-Type=text/html|"},
        {"a repeated header kept three times", "HTTP/1.1 502 Bad\r\nVia: a\r\nVia: b\r\nvia: c\r\nVia: d\r\n\r\n",
         "HTTP/1.1 502 Bad", "Via=a|Via=b|Via=c|"},
        {"a long value and a long reason cut", "HTTP/1.1 500 " + longReason + "\r\nServer: " + longValue + "\r\n\r\n",
         ("HTTP/1.1 500 " + longReason).substr(0, kMaxReplyFactBytes),
         "Server=" + longValue.substr(0, kMaxReplyFactBytes) + "|"},
        {"only the final head's facts", "HTTP/1.1 103 Early\r\nServer: early\r\n\r\nHTTP/1.1 204 No Content\r\nServer: late\r\n\r\n",
         "HTTP/1.1 204 No Content", "Server=late|"},
        {"control bytes kept as received", "HTTP/1.1 404 \x1b[31mgone\r\nServer: a\x01" "b\r\n\r\n", "HTTP/1.1 404 \x1b[31mgone",
         "Server=a\x01" "b|"},
        {"a status line without a reason", "HTTP/1.1 407\r\n\r\n", "HTTP/1.1 407", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        const TReplyHead head = Head(row.Bytes);
        EXPECT_EQ(head.Facts.StatusLine, row.StatusLine);
        EXPECT_EQ(Joined(head.Facts), row.Headers);
        EXPECT_TRUE(head.Facts.LeadBytes.empty());
    }
}

// Every row: the reply, the route, what the rule decides, and the system's
// message, which is the status's as it always was.
TEST(ReplyAttribution, TheProxyMakesAReplyOnEvidenceAloneAndTheMessageStays) {
    using C = TProbeCause;
    using A = TAnswerer;
    using E = TAnswerEvidence;
    struct Row {
        const char* Name;
        std::string Bytes;
        bool ThroughProxy;
        C Cause;
        A By;
        E Evidence;
        const char* Message;
    } rows[] = {
        {"direct 403", "HTTP/1.1 403 Forbidden\r\nServer: nginx/1.22.1\r\n\r\n", false, C::HttpStatus, A::Server, E::Direct,
         "禁止访问"},
        {"direct 407 (an origin's)", "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n", false,
         C::HttpStatus, A::Server, E::Direct, "代理用户名或口令验证失败"},
        {"direct, a proxy program named", "HTTP/1.1 503 x\r\nServer: squid/5.7\r\nX-Squid-Error: ERR\r\n\r\n", false,
         C::HttpStatus, A::Server, E::Direct, "503:网络连接异常"},
        {"tinyproxy's filter", "HTTP/1.1 403 Filtered\r\nServer: tinyproxy/1.11.1\r\nContent-Type: text/html\r\n\r\n", true,
         C::ProxyDenied, A::Proxy, E::ProxySoftware, "禁止访问"},
        {"squid cannot connect", "HTTP/1.1 503 Service Unavailable\r\nServer: squid/5.7\r\nX-Squid-Error: ERR_CONNECT_FAIL 111\r\n\r\n",
         true, C::ProxyUpstreamFailed, A::Proxy, E::ProxyErrorHeader, "503:网络连接异常"},
        {"squid reads a reset, its error header alone", "HTTP/1.1 502 Bad Gateway\r\nX-Squid-Error: ERR_READ_ERROR 104\r\n\r\n",
         true, C::ProxyUpstreamFailed, A::Proxy, E::ProxyErrorHeader, "502:网络连接异常"},
        {"squid denies access", "HTTP/1.1 403 Forbidden\r\nX-Squid-Error: ERR_ACCESS_DENIED 0\r\n\r\n", true, C::ProxyDenied,
         A::Proxy, E::ProxyErrorHeader, "禁止访问"},
        {"tinyproxy cannot connect", "HTTP/1.1 500 Unable to connect\r\nServer: tinyproxy/1.11.1\r\n\r\n", true,
         C::ProxyUpstreamFailed, A::Proxy, E::ProxySoftware, "500:网络连接异常"},
        {"tinyproxy's 401 for a wrong login, by its realm", "HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"Tinyproxy\"\r\n\r\n",
         true, C::ProxyAuthFailed, A::Proxy, E::ProxySoftware, "需要ssl验证"},
        {"an origin's 401 through a proxy", "HTTP/1.1 401 Unauthorized\r\nServer: nginx\r\nWWW-Authenticate: Basic realm=\"updates\"\r\n\r\n",
         true, C::HttpStatus, A::Unknown, E::None, "需要ssl验证"},
        {"a proxy's 407 with its challenge", "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"corp\"\r\n\r\n",
         true, C::ProxyAuthFailed, A::Proxy, E::ProxyChallenge, "代理用户名或口令验证失败"},
        {"squid's 407 with its error header", "HTTP/1.1 407 x\r\nX-Squid-Error: ERR_CACHE_ACCESS_DENIED 0\r\nProxy-Authenticate: Basic\r\n\r\n",
         true, C::ProxyAuthFailed, A::Proxy, E::ProxyErrorHeader, "代理用户名或口令验证失败"},
        {"an origin's 407 relayed (no challenge)", "HTTP/1.1 407 Proxy Authentication Required\r\nServer: nginx/1.22.1\r\nVia: 1.1 vm (squid/5.7)\r\n\r\n",
         true, C::HttpStatus, A::Server, E::ChallengeMissing, "代理用户名或口令验证失败"},
        {"a 404 through a proxy, no evidence", "HTTP/1.1 404 Not Found\r\nServer: nginx/1.22.1\r\nVia: 1.1 vm (squid/5.7)\r\n\r\n",
         true, C::HttpStatus, A::Unknown, E::None, "目标地址无法到达"},
        {"a 302 through a proxy, no evidence", "HTTP/1.1 302 Found\r\nLocation: http://elsewhere/\r\n\r\n", true, C::HttpStatus,
         A::Unknown, E::None, "302:网络连接异常"},
        {"a name that only starts like a proxy program's", "HTTP/1.1 403 x\r\nServer: squidward/1\r\n\r\n", true, C::HttpStatus,
         A::Unknown, E::None, "禁止访问"},
        {"a success through a proxy", "HTTP/1.1 200 OK\r\nServer: nginx\r\n\r\n", true, C::Ok, A::None, E::None, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        const TReplyHead head = Head(row.Bytes);
        TProbeOutcome outcome;
        ApplyReplyRule(head, row.ThroughProxy, outcome);
        EXPECT_STREQ(ProbeCauseName(outcome.Cause), ProbeCauseName(row.Cause));
        EXPECT_EQ(outcome.AnsweredBy, row.By);
        EXPECT_EQ(outcome.Evidence, row.Evidence);
        EXPECT_EQ(outcome.AtProxy, row.By == A::Proxy);
        ASSERT_TRUE(outcome.Reply.has_value());
        EXPECT_EQ(outcome.Reply->StatusLine, head.Facts.StatusLine);
        // The system's message: the status's, whoever made the reply.
        EXPECT_EQ(ProbeMessage(outcome), row.Message);
        if (outcome.Cause != C::Ok) {
            EXPECT_EQ(ProbeMessage(outcome), StatusMessage(head.Status));
        }
    }
}

TEST(ReplyAttribution, SocksBytesAndProxyProgramsAreRecognised) {
    EXPECT_TRUE(LooksLikeSocksReply(std::string("\x05\xff", 2)));
    EXPECT_TRUE(LooksLikeSocksReply(std::string("\x05\x00", 2)));
    EXPECT_TRUE(LooksLikeSocksReply(std::string("\x00\x5a\x00\x00", 4)));
    EXPECT_TRUE(LooksLikeSocksReply(std::string("\x00\x5d", 2)));
    EXPECT_FALSE(LooksLikeSocksReply(std::string("\x00\x59", 2)));
    EXPECT_FALSE(LooksLikeSocksReply(std::string("\x05", 1)));
    EXPECT_FALSE(LooksLikeSocksReply("SSH-2.0"));
    for (const char* name : {"squid/5.7", "tinyproxy/1.11.1", "Tinyproxy", " SQUID", "privoxy", "polipo", "3proxy/0.9"})
        EXPECT_TRUE(NamesProxyProgram(name)) << name;
    for (const char* name : {"nginx/1.22.1", "squidward", "my tinyproxy", "", "Apache"})
        EXPECT_FALSE(NamesProxyProgram(name)) << name;
    EXPECT_EQ(ProxyReplyCause(401), TProbeCause::ProxyAuthFailed);
    EXPECT_EQ(ProxyReplyCause(407), TProbeCause::ProxyAuthFailed);
    EXPECT_EQ(ProxyReplyCause(403), TProbeCause::ProxyDenied);
    EXPECT_EQ(ProxyReplyCause(302), TProbeCause::ProxyDenied);
    EXPECT_EQ(ProxyReplyCause(502), TProbeCause::ProxyUpstreamFailed);
    for (TProbeCause cause : {TProbeCause::ProxyDenied, TProbeCause::ProxyUpstreamFailed, TProbeCause::ProxyProtocolMismatch})
        EXPECT_STRNE(ProbeCauseName(cause), "connection_closed");
    EXPECT_STREQ(ProbeCauseName(TProbeCause::ProxyDenied), "proxy_denied");
    EXPECT_STREQ(ProbeCauseName(TProbeCause::ProxyUpstreamFailed), "proxy_upstream_failed");
    EXPECT_STREQ(ProbeCauseName(TProbeCause::ProxyProtocolMismatch), "proxy_protocol_mismatch");
}

// The direct route's reply to the same request settles what a reply through
// the proxy left open; it overrules a proxy program's name or error header
// (the server may stand behind a cache that sends them), never a proxy's
// challenge.
TEST(ReplyAttribution, TheDirectRoutesReplySettlesWhatTheReplyLeftOpen) {
    auto through = [](const std::string& bytes) {
        TProbeOutcome o;
        ApplyReplyRule(ParseReplyHead(bytes), true, o);
        return o;
    };
    auto direct = [](const std::string& bytes) {
        TProbeOutcome o;
        ApplyReplyRule(ParseReplyHead(bytes), false, o);
        return o;
    };
    // A 407 to a probe that could send none of the offered logins.
    auto unanswerable = [](const std::string& bytes) {
        TProbeOutcome o;
        o.AuthUnanswerable = true;
        ApplyReplyRule(ParseReplyHead(bytes), true, o);
        return o;
    };
    TProbeOutcome refused;
    refused.Cause = TProbeCause::ConnectRefused;
    const std::string nginx404 = "HTTP/1.1 404 Not Found\r\nServer: nginx/1.22.1\r\n\r\n";
    const std::string ok = "HTTP/1.1 200 OK\r\nServer: nginx/1.22.1\r\n\r\n";
    struct Row {
        const char* Name;
        TProbeOutcome Through;
        TProbeOutcome Direct;
        TProbeCause Cause;
        TAnswerer By;
        TAnswerEvidence Evidence;
    } rows[] = {
        {"the same 404 with the same Server: the server's", through(nginx404 + ""), direct(nginx404), TProbeCause::HttpStatus,
         TAnswerer::Server, TAnswerEvidence::DirectRoute},
        {"a 403 through, a 200 direct: the proxy's", through("HTTP/1.1 403 Forbidden\r\n\r\n"), direct(ok),
         TProbeCause::ProxyDenied, TAnswerer::Proxy, TAnswerEvidence::DirectRoute},
        {"a 502 through, a 200 direct: the proxy's", through("HTTP/1.1 502 Bad Gateway\r\nServer: nginx/1.22.1\r\n\r\n"),
         direct(ok), TProbeCause::ProxyUpstreamFailed, TAnswerer::Proxy, TAnswerEvidence::DirectRoute},
        {"the same status from another Server: the proxy's", through("HTTP/1.1 404 Not Found\r\nServer: corp-gw\r\n\r\n"),
         direct(nginx404), TProbeCause::ProxyDenied, TAnswerer::Proxy, TAnswerEvidence::DirectRoute},
        {"no direct reply: still not known", through(nginx404), refused, TProbeCause::HttpStatus, TAnswerer::Unknown,
         TAnswerEvidence::None},
        {"a proxy program named, the server names it too: the server's",
         through("HTTP/1.1 503 x\r\nServer: squid/6.1\r\n\r\n"), direct("HTTP/1.1 503 x\r\nServer: squid/6.1\r\n\r\n"),
         TProbeCause::HttpStatus, TAnswerer::Server, TAnswerEvidence::DirectRoute},
        {"a proxy program named, the direct route works: still the proxy's",
         through("HTTP/1.1 403 Filtered\r\nServer: tinyproxy/1.11.1\r\n\r\n"), direct(ok), TProbeCause::ProxyDenied,
         TAnswerer::Proxy, TAnswerEvidence::ProxySoftware},
        {"the proxy's error header, the direct reply without it: still the proxy's",
         through("HTTP/1.1 404 x\r\nServer: nginx/1.22.1\r\nX-Squid-Error: ERR_X 0\r\n\r\n"), direct(nginx404),
         TProbeCause::ProxyDenied, TAnswerer::Proxy, TAnswerEvidence::ProxyErrorHeader},
        {"an error header that the direct reply carries too: the server's (a cache in front of it)",
         through("HTTP/1.1 503 x\r\nServer: squid\r\nX-Squid-Error: ERR_CONNECT_FAIL 111\r\n\r\n"),
         direct("HTTP/1.1 503 x\r\nServer: squid\r\nX-Squid-Error: ERR_CONNECT_FAIL 111\r\n\r\n"),
         TProbeCause::HttpStatus, TAnswerer::Server, TAnswerEvidence::DirectRoute},
        {"a proxy's challenge is never overruled",
         through("HTTP/1.1 407 x\r\nProxy-Authenticate: Basic\r\n\r\n"),
         direct("HTTP/1.1 407 x\r\nProxy-Authenticate: Basic\r\n\r\n"), TProbeCause::ProxyAuthFailed, TAnswerer::Proxy,
         TAnswerEvidence::ProxyChallenge},
        {"the proxy's error header on a 407 offering no login the probe can send: still unsupported",
         unanswerable("HTTP/1.1 407 x\r\nServer: squid/5.7\r\nX-Squid-Error: ERR_CACHE_ACCESS_DENIED 0\r\n"
                      "Proxy-Authenticate: NTLM\r\n\r\n"),
         direct(ok), TProbeCause::ProxyAuthUnsupported, TAnswerer::Proxy, TAnswerEvidence::ProxyErrorHeader},
    };
    for (Row& row : rows) {
        SCOPED_TRACE(row.Name);
        TProbeOutcome settled = row.Through;
        const std::string message = ProbeMessage(settled);
        SettleByDirectReply(settled, row.Direct);
        EXPECT_STREQ(ProbeCauseName(settled.Cause), ProbeCauseName(row.Cause));
        EXPECT_EQ(settled.AnsweredBy, row.By);
        EXPECT_EQ(settled.Evidence, row.Evidence);
        EXPECT_EQ(settled.AtProxy, row.By == TAnswerer::Proxy);
        EXPECT_EQ(ProbeMessage(settled), message);
    }
}

namespace {

TTestReport ThroughProxyReport(TProbeOutcome final) {
    TTestReport report;
    report.ConfigFile = "/opt/suite/MainCommunication.ncc";
    report.Timeout = 5000;
    report.Servers.push_back({});
    report.Servers[0].Address = "update.example.test";
    report.Servers[0].Port = 8080;
    report.Chosen = 0;
    report.Proxy.Enabled = true;
    report.Proxy.Type = TProxyScheme::Http;
    report.Proxy.Host = "127.0.0.1";
    report.Proxy.Port = "3128";
    report.Final = std::move(final);
    return report;
}

TProbeOutcome Applied(const std::string& bytes, bool throughProxy = true) {
    TProbeOutcome o;
    ApplyReplyRule(ParseReplyHead(bytes), throughProxy, o);
    return o;
}

}  // namespace

// The hint speaks of the party that made the reply, in both languages; a
// reply whose maker is not known says so.
TEST(ReplyAttribution, TheHintNamesWhoAnswered) {
    TProbeOutcome socks;
    socks.Cause = TProbeCause::ProxyProtocolMismatch;
    socks.AtProxy = true;
    socks.AnsweredBy = TAnswerer::Proxy;
    socks.Evidence = TAnswerEvidence::ProtocolBytes;
    socks.Reply.emplace();
    socks.Reply->LeadBytes = std::string("\x05\xff", 2);
    struct Row {
        const char* Name;
        TProbeOutcome Final;
        std::string English;
        std::string Chinese;
    } rows[] = {
        {"tinyproxy's filter", Applied("HTTP/1.1 403 Filtered\r\nServer: tinyproxy/1.11.1\r\n\r\n"),
         "The HTTP proxy 127.0.0.1:3128 refused the request itself (403 Filtered); its rules do not let the request to "
         "the server update.example.test:8080 through: check the proxy's settings or ask its administrator.",
         "HTTP 代理 127.0.0.1:3128 自己拒绝了请求（403 Filtered），其规则不放行到服务器 update.example.test:8080 的请求：请检查代理的设置，或联系代理管理员。"},
        {"squid cannot connect", Applied("HTTP/1.1 503 Service Unavailable\r\nX-Squid-Error: ERR_CONNECT_FAIL 111\r\n\r\n"),
         "The HTTP proxy 127.0.0.1:3128 could not reach the server update.example.test:8080 or lost its answer (503 "
         "Service Unavailable, X-Squid-Error: ERR_CONNECT_FAIL 111); check that the server can be reached from the proxy, or ask the proxy's "
         "administrator.",
         "HTTP 代理 127.0.0.1:3128 无法连到服务器 update.example.test:8080 或未收到其应答（503 Service Unavailable, X-Squid-Error: "
         "ERR_CONNECT_FAIL 111），请确认代理能访问该服务器，或联系代理管理员。"},
        {"SOCKS bytes", socks,
         "The proxy 127.0.0.1:3128 answered an HTTP request in another proxy protocol (bytes 05 ff); the port belongs to "
         "a SOCKS proxy: check ProxyMode and ProxyPort.",
         "代理 127.0.0.1:3128 以另一种代理协议应答 HTTP 请求（bytes 05 ff），该端口属于 SOCKS 代理：请检查 ProxyMode 和 ProxyPort。"},
        {"not known who made a 404", Applied("HTTP/1.1 404 Not Found\r\n\r\n"),
         "It is not known whether the proxy 127.0.0.1:3128 or the server update.example.test:8080 made the reply 404 Not "
         "Found; a direct connection that answers would settle it (--diagnose); otherwise check SERVERACTION in "
         "/opt/suite/MainCommunication.ncc and ask the proxy's administrator.",
         "不确定是代理 127.0.0.1:3128 还是服务器 update.example.test:8080 作出了应答 404 Not Found；能应答的直接连接可以判定（--diagnose）；"
         "否则请检查 /opt/suite/MainCommunication.ncc 中的 SERVERACTION，并询问代理管理员。"},
        {"a 302 shows its Location", Applied("HTTP/1.1 302 Found\r\nLocation: http://new.example.test/u\r\n\r\n", false),
         "The server update.example.test:8080 answered 302 and points to http://new.example.test/u; check SERVERIP and "
         "SERVERACTION in /opt/suite/MainCommunication.ncc.",
         "服务器 update.example.test:8080 应答 302，指向 http://new.example.test/u，请检查 /opt/suite/MainCommunication.ncc 中的 "
         "SERVERIP 和 SERVERACTION。"},
        {"an origin's 407 relayed", Applied("HTTP/1.1 407 Proxy Authentication Required\r\n\r\n"),
         "The server update.example.test:8080 answered 407; check SERVERACTION in /opt/suite/MainCommunication.ncc.",
         "服务器 update.example.test:8080 应答 407，请检查 /opt/suite/MainCommunication.ncc 中的 SERVERACTION。"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        const TTestReport report = ThroughProxyReport(row.Final);
        EXPECT_EQ(ProbeHint(report, TLanguage::English), row.English);
        EXPECT_EQ(ProbeHint(report, TLanguage::Chinese), row.Chinese);
    }
    // After --diagnose, whose direct route got no reply, the hint does not
    // send the reader to --diagnose.
    TTestReport diagnosed = ThroughProxyReport(Applied("HTTP/1.1 404 Not Found\r\n\r\n"));
    diagnosed.Alternatives.emplace();
    EXPECT_EQ(ProbeHint(diagnosed, TLanguage::English),
              "It is not known whether the proxy 127.0.0.1:3128 or the server update.example.test:8080 made the reply 404 "
              "Not Found: the direct route got no reply to compare; check SERVERACTION in /opt/suite/MainCommunication.ncc "
              "and ask the proxy's administrator.");
}

// The text report shows the reply's facts with control bytes escaped and who
// made it; the JSON carries them as strings.
TEST(ReplyAttribution, TextAndJsonCarryTheFacts) {
    const TTestReport report =
        ThroughProxyReport(Applied("HTTP/1.1 403 Fil\x1btered\r\nServer: tinyproxy/1.11.1\r\nVia: a\r\nVia: b\r\n\r\n"));
    const std::string text = ReportText(report, TLanguage::English);
    EXPECT_NE(text.find("reply:         HTTP/1.1 403 Fil\\x1btered; Server: tinyproxy/1.11.1; Via: a; Via: b\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("answered by:   the proxy 127.0.0.1:3128 (the reply names a proxy program)\n"), std::string::npos)
        << text;
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
    const std::string chinese = ReportText(report, TLanguage::Chinese);
    EXPECT_NE(chinese.find("应答方：  代理 127.0.0.1:3128（应答中写明了代理程序）\n"), std::string::npos) << chinese;

    const nlohmann::json j = nlohmann::json::parse(ReportToJson(report));
    const nlohmann::json expected = nlohmann::json::parse(R"({
        "status_line": "HTTP/1.1 403 Fil\u001btered", "lead_bytes": null, "answered_by": "proxy",
        "evidence": "proxy_software",
        "headers": [{"name": "Server", "value": "tinyproxy/1.11.1"}, {"name": "Via", "value": "a"},
                    {"name": "Via", "value": "b"}]})");
    EXPECT_EQ(j["final"]["reply"], expected) << j["final"]["reply"].dump();
    EXPECT_EQ(j["final"]["cause"], "proxy_denied");

    // Not known: the text says so rather than naming one.
    const std::string unknown = ReportText(ThroughProxyReport(Applied("HTTP/1.1 404 Not Found\r\n\r\n")), TLanguage::English);
    EXPECT_NE(unknown.find("answered by:   not known (the proxy 127.0.0.1:3128 or the server)\n"), std::string::npos)
        << unknown;
    // No reply, no facts.
    TProbeOutcome refused;
    refused.Cause = TProbeCause::ConnectRefused;
    const std::string none = ReportText(ThroughProxyReport(refused), TLanguage::English);
    EXPECT_EQ(none.find("reply:"), std::string::npos) << none;
    EXPECT_TRUE(nlohmann::json::parse(ReportToJson(ThroughProxyReport(refused)))["final"]["reply"].is_null());
}

// The verdict of --diagnose names the proxy for a reply the proxy made, and
// says that it is not known for one whose maker is not known.
TEST(ReplyAttribution, TheVerdictFollowsWhoAnswered) {
    auto withRoutes = [](TProbeOutcome configured) {
        TTestReport report = ThroughProxyReport(configured);
        TRouteReport a;
        a.Routes = {"configured"};
        a.ProxyAddress = "127.0.0.1:3128";
        a.Outcome = configured;
        TRouteReport b;
        b.Routes = {"direct", "system"};
        b.Outcome.Cause = TProbeCause::Ok;
        b.Outcome.Status = 200;
        report.Alternatives = std::vector<TRouteReport>{a, b};
        return report;
    };
    EXPECT_EQ(RouteVerdict(withRoutes(Applied("HTTP/1.1 403 Filtered\r\nServer: tinyproxy/1.11.1\r\n\r\n")), TLanguage::English),
              "The configured proxy 127.0.0.1:3128 refused the request itself (HTTP 403); a direct connection works.");
    EXPECT_EQ(RouteVerdict(withRoutes(Applied("HTTP/1.1 502 x\r\nX-Squid-Error: ERR_READ_ERROR 104\r\n\r\n")), TLanguage::Chinese),
              "当前设置的代理 127.0.0.1:3128 无法连到服务器（HTTP 502）；直接连接可用。");
    EXPECT_EQ(RouteVerdict(withRoutes(Applied("HTTP/1.1 404 Not Found\r\n\r\n")), TLanguage::English),
              "The configured route through 127.0.0.1:3128 fails (HTTP 404; whether the proxy or the server made the reply "
              "is not known); a direct connection works.");
}
