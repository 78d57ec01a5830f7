// The words and the hint of a report: the language follows the locale
// variables, every cause has its words in both languages, and the hint
// names the right party (proxy or server) with the values that help.
#include <gtest/gtest.h>

#include <string>

#include "report/f_Diagnosis.h"
#include "connect/f_TestReport.h"

using namespace upcheck;

namespace {

// The address, ports, time-out and path set here reappear word for word in the expected hints
// below, so a change here must be made there too.
TTestReport ReportWith(TProbeOutcome final, bool proxy) {
    TTestReport report;
    report.ConfigFile = "/opt/suite/MainCommunication.ncc";
    report.Timeout = 5000;
    report.Servers.push_back({});
    report.Servers[0].Address = "update.example.test";
    report.Servers[0].Port = 8080;
    report.Chosen = 0;
    if (proxy) {
        report.Proxy.Enabled = true;
        report.Proxy.Type = TProxyScheme::Http;
        report.Proxy.Host = "127.0.0.1";
        report.Proxy.Port = "3128";
    }
    report.Final = std::move(final);
    return report;
}

// The defaults describe a failure on the server's side with no HTTP status and no system error
// text.
TProbeOutcome Outcome(TProbeCause cause, int status = 0, bool atProxy = false, std::string osError = "") {
    TProbeOutcome o;
    o.Cause = cause;
    o.Status = status;
    o.AtProxy = atProxy;
    o.OsError = std::move(osError);
    return o;
}

}  // namespace

// The order is LcAll, LcMessages, Lang. Null and empty both count as unset, and the first value
// left decides alone: "C" gives English even though Lang is zh_CN. A zh value gives Chinese
// whatever its region or encoding, and other languages fall back to English.
TEST(Diagnosis, LanguageFollowsTheFirstLocaleVariableThatIsSet) {
    struct Case {
        const char* LcAll;
        const char* LcMessages;
        const char* Lang;
        TLanguage Expected;
    } cases[] = {
        {nullptr, nullptr, nullptr, TLanguage::English},
        {nullptr, nullptr, "zh_CN.UTF-8", TLanguage::Chinese},
        {nullptr, "zh_TW.UTF-8", "en_US.UTF-8", TLanguage::Chinese},
        {"C", nullptr, "zh_CN.UTF-8", TLanguage::English},
        {"", "", "zh_CN.GB18030", TLanguage::Chinese},
        {"zh", nullptr, nullptr, TLanguage::Chinese},
        {nullptr, nullptr, "de_DE.UTF-8", TLanguage::English},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LanguageFromLocale(c.LcAll, c.LcMessages, c.Lang), c.Expected)
            << (c.LcAll ? c.LcAll : "-") << " " << (c.LcMessages ? c.LcMessages : "-") << " " << (c.Lang ? c.Lang : "-");
    }
}

TEST(Diagnosis, EveryCauseHasWordsInBothLanguages) {
    // Walks the causes by number from 0, so ProxyProtocolMismatch has to stay the last enumerator;
    // one added after it would not be reached.
    for (int c = 0; c <= static_cast<int>(TProbeCause::ProxyProtocolMismatch); ++c) {
        const TProbeOutcome o = Outcome(static_cast<TProbeCause>(c));
        const std::string english = CauseWords(o, TLanguage::English);
        const std::string chinese = CauseWords(o, TLanguage::Chinese);
        EXPECT_FALSE(english.empty()) << ProbeCauseName(o.Cause);
        EXPECT_FALSE(chinese.empty()) << ProbeCauseName(o.Cause);
        // Equal texts would mean a cause was left untranslated.
        EXPECT_NE(english, chinese) << ProbeCauseName(o.Cause);
        const std::string hint = ProbeHint(ReportWith(o, true), TLanguage::English);
        EXPECT_EQ(hint.back(), '.') << hint;
        // None of the values in ReportWith contains a brace, so one found here can only come from
        // the hint's own template.
        EXPECT_EQ(hint.find('{'), std::string::npos) << "a placeholder left: " << hint;
        // The final full stop is not checked for Chinese: it ends in a multi-byte character, which
        // back() cannot compare as one char.
        const std::string hintZh = ProbeHint(ReportWith(o, true), TLanguage::Chinese);
        EXPECT_EQ(hintZh.find('{'), std::string::npos) << "a placeholder left: " << hintZh;
    }
    EXPECT_EQ(CauseWords(Outcome(TProbeCause::HttpStatus, 404), TLanguage::English), "HTTP 404");
}

TEST(Diagnosis, HintNamesThePartyAndTheNextStep) {
    struct Case {
        const char* Name;
        TProbeOutcome Final;
        // Kept apart from the outcome's AtProxy, so that a row can make the two disagree.
        bool Proxy;
        std::string Expected;
    } cases[] = {
        {"407 from the HTTP proxy", Outcome(TProbeCause::ProxyAuthFailed, 407, true), true,
         "The proxy 127.0.0.1:3128 rejected the user name or password (407); check ProxyUser and ProxyPassword."},
        {"the proxy refuses connections", Outcome(TProbeCause::ConnectRefused, 0, true, "Connection refused"), true,
         "The proxy 127.0.0.1:3128 refused the connection; check that it is running and that ProxyPort is right."},
        {"the server refuses connections", Outcome(TProbeCause::ConnectRefused, 0, false, "Connection refused"), false,
         "The server update.example.test:8080 refused the connection; the update service may be down or PORT may be "
         "wrong."},
        // A failure marked as the proxy's while no proxy is in the route is the server's.
        {"no proxy in the route", Outcome(TProbeCause::ConnectRefused, 0, true), false,
         "The server update.example.test:8080 refused the connection; the update service may be down or PORT may be "
         "wrong."},
        {"the server's name", Outcome(TProbeCause::ResolveFailed, 0, false, "Name or service not known"), false,
         "The server's name update.example.test could not be resolved (Name or service not known); check the DNS "
         "settings and SERVERIP in /opt/suite/MainCommunication.ncc."},
        {"a reply time-out", Outcome(TProbeCause::ReplyTimeout), false,
         "The server update.example.test:8080 did not send a whole reply within 5000 ms; it may be overloaded, or a "
         "proxy holds the request."},
        {"a give-up", Outcome(TProbeCause::Cancelled), false,
         "No answer came within 5000 seconds, and the test gave up; the network is very slow or a name lookup hangs."},
        {"a redirect", Outcome(TProbeCause::HttpStatus, 302), false,
         "The server update.example.test:8080 answered 302 and points elsewhere; check SERVERIP and SERVERACTION in "
         "/opt/suite/MainCommunication.ncc."},
    };
    for (const Case& c : cases) {
        // Whole sentences are compared, so rewording a hint means changing its row as well.
        EXPECT_EQ(ProbeHint(ReportWith(c.Final, c.Proxy), TLanguage::English), c.Expected) << c.Name;
    }
    // The setting names ProxyUser and ProxyPassword stay untranslated, since the reader has to
    // find them in the configuration.
    EXPECT_EQ(ProbeHint(ReportWith(Outcome(TProbeCause::ProxyAuthFailed, 407, true), true), TLanguage::Chinese),
              "代理 127.0.0.1:3128 拒绝了用户名或口令（407），请检查 ProxyUser 和 ProxyPassword。");

    // Only Error is set, with no server and no outcome, so the hint must be built from Error
    // alone. It adds the opening words and the closing full stop itself, which is why the Error
    // text ends without one.
    TTestReport failed;
    failed.Error = "the configuration file /x/MainCommunication.ncc does not exist";
    EXPECT_EQ(ProbeHint(failed, TLanguage::English),
              "The test could not start: the configuration file /x/MainCommunication.ncc does not exist.");
}
