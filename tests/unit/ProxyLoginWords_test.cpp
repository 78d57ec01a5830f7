// The words of an HTTP proxy's login in the report: the proxy login line
// (what the 407 offered, what went out, the rounds and the skipped offers),
// the cause words and the hints of a proxy that takes no Basic and of an
// NTLM login cut in the middle, in both languages.
#include <gtest/gtest.h>

#include <string>

#include "connect/f_TestReport.h"
#include "report/f_Diagnosis.h"

using namespace upcheck;

namespace {

TTestReport ProxyReport(TProbeOutcome final) {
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

TProbeOutcome Login407(TProbeCause cause, std::vector<std::string> offered, std::string used) {
    TProbeOutcome o;
    o.Cause = cause;
    o.Status = 407;
    o.AtProxy = true;
    o.AuthOffered = std::move(offered);
    o.AuthUsed = std::move(used);
    o.AuthRounds = 1;
    o.AuthConnections = 1;
    return o;
}

}  // namespace

TEST(ProxyLoginWords, TheLineSaysWhatWasOfferedSentAndSkipped) {
    TProbeOutcome o = Login407(TProbeCause::ProxyAuthUnsupported, {"negotiate", "ntlm", "bearer"}, "none");
    o.AuthSkipped = {"negotiate: no Kerberos ticket for HTTP/proxy", "ntlm: no NTLM code here"};
    EXPECT_EQ(ProxyLoginWords(o, TLanguage::English),
              "offered Negotiate, NTLM, bearer; sent no login; not answered: negotiate: no Kerberos ticket for "
              "HTTP/proxy; not answered: ntlm: no NTLM code here");
    o = Login407(TProbeCause::Ok, {"digest"}, "digest");
    o.AuthRounds = 3;
    o.AuthConnections = 2;
    EXPECT_EQ(ProxyLoginWords(o, TLanguage::English), "offered Digest; sent Digest, 3 requests over 2 connection(s)");
    EXPECT_EQ(ProxyLoginWords(o, TLanguage::Chinese), "代理提供 Digest；发送 Digest，3 次请求，2 个连接");
    // No 407 came: nothing to say.
    EXPECT_EQ(ProxyLoginWords(Login407(TProbeCause::Ok, {}, "basic"), TLanguage::English), "");
}

TEST(ProxyLoginWords, AProxyWithoutBasicIsNotAWrongPassword) {
    const TTestReport report = ProxyReport(Login407(TProbeCause::ProxyAuthUnsupported, {"digest", "ntlm"}, "basic"));
    EXPECT_EQ(CauseWords(*report.Final, TLanguage::English), "HTTP 407 proxy takes no login that was or could be sent");
    EXPECT_EQ(ProbeHint(report, TLanguage::English),
              "The proxy 127.0.0.1:3128 accepts Digest, NTLM logins only, not the Basic login that the suite sends, so "
              "the password is not at fault; ask the proxy's administrator for Basic on another port, or for a bypass "
              "of the proxy for the update server update.example.test:8080.");
    EXPECT_EQ(ProbeHint(report, TLanguage::Chinese),
              "代理 127.0.0.1:3128 只接受 Digest, NTLM 认证，不接受套件发送的 Basic 认证，因此问题不在口令；请向代理管理员"
              "申请一个接受 Basic 的端口，或让更新服务器 update.example.test:8080 不经过代理。");
    // The command's rounds found nothing to answer with.
    const TTestReport rounds = ProxyReport(Login407(TProbeCause::ProxyAuthUnsupported, {"negotiate"}, "none"));
    EXPECT_EQ(ProbeHint(rounds, TLanguage::English),
              "The proxy 127.0.0.1:3128 offers Negotiate logins, and none of them could be made here (see the proxy "
              "login line); the suite sends Basic: ask the proxy's administrator for Basic on another port, or for a "
              "bypass of the proxy for the update server update.example.test:8080.");
}

TEST(ProxyLoginWords, AnNtlmLoginCutInTheMiddleSaysSo) {
    TProbeOutcome o = Login407(TProbeCause::ConnectionClosed, {"ntlm"}, "ntlm");
    o.Status = 0;
    o.OsError = "NTLM needs all its rounds on one connection";
    EXPECT_EQ(ProbeHint(ProxyReport(o), TLanguage::English),
              "The proxy 127.0.0.1:3128 closed the connection in the middle of the NTLM login (NTLM needs all its "
              "rounds on one connection); that login needs all its rounds on one connection, which the proxy or a "
              "device between does not keep.");
}
