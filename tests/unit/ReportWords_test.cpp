// The Chinese report in Chinese words: every phrase the probe and the test
// write in English (a close, a SOCKS reply's meaning, why the test could not
// start) reaches the Chinese report translated, with the names and the
// system's texts it quotes as they are; and the hints name the host they
// speak of in both languages.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "common/ScriptedStream.h"
#include "connect/f_TestReport.h"
#include "protocol/f_Handshake.h"
#include "protocol/f_HttpCodec.h"
#include "protocol/f_ProbeStream.h"
#include "protocol/f_Socks.h"
#include "report/f_DetailWords.h"
#include "report/f_Diagnosis.h"
#include "report/f_ReportText.h"

using namespace upcheck;
using upcheck::test::ScriptedStream;

namespace {

// Takes ints so that values above 0x7F can be listed without a narrowing error. The string is
// built byte by byte and keeps zero bytes, at which a plain C string would end.
std::string Bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

// The words of two or more ASCII letters in `text` that are not names a
// Chinese text keeps as they are (protocols, setting names, units).
std::vector<std::string> EnglishWords(const std::string& text) {
    // Matched whole and by case. Digits end a word, so IPv4 is looked up as IPv, which is why the
    // set holds that form.
    static const std::set<std::string> kKept = {"SOCKS", "HTTP", "IPv", "identd", "NUL", "MiB",  "TTL",
                                                "NAME",  "XML",  "ProxyAuthor", "true", "false", "DNS",
                                                "SERVERIP", "ProxyMode", "ProxyPort", "ProxyServer"};
    std::vector<std::string> words;
    std::string word;
    // Ends the current word. Single letters are dropped, and clearing the word even when it is not
    // kept in the list stops it from running into the next one.
    const auto flush = [&] {
        if (word.size() >= 2 && kKept.count(word) == 0) words.push_back(word);
        word.clear();
    };
    for (const char c : text) {
        // The bytes of a Chinese character in UTF-8 lie outside ASCII, so they take the other
        // branch and separate words like a space does.
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
            word.push_back(c);
        } else {
            flush();
        }
    }
    // A word that reaches the end of the text has no separator after it and would be lost without
    // this call.
    flush();
    return words;
}

// An empty list gives an empty string. The tests compare with that, so a failure prints the
// leftover English words themselves.
std::string Joined(const std::vector<std::string>& words) {
    std::string out;
    for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
    return out;
}

// Every detail and OsError the sequences give, run over scripted streams
// that close, fail or answer wrongly at each step. The system's text of a
// stream failure is Chinese here, so that what is left in English is ours.
std::vector<TProbeFailure> SequenceFailures() {
    const std::string system = "系统的说明";
    const std::string socks4 = *Socks4ConnectRequest({127, 0, 0, 1}, 8080, "");
    const std::string socks5 = *Socks5ConnectRequest("127.0.0.1", 8080);
    const std::string greeting = Socks5Greeting(false), greetingLogin = Socks5Greeting(true);
    const std::string login = std::string(Socks5LoginRequest("u", "p")->view());
    const std::string head = "HEAD / HTTP/1.1\r\n\r\n";
    // Becomes a reply head that grows past kMaxReplyHead and has no blank line to end it. Each
    // filler line adds 10 + 100 + 2 = 112 bytes.
    std::string tooLarge = "HTTP/1.1 200 OK\r\n";
    while (tooLarge.size() <= kMaxReplyHead) tooLarge += "X-Filler: " + std::string(100, 'a') + "\r\n";

    // The runs are collected first and executed further down. Their lambdas copy the script, a
    // parameter of the helper that is gone by then. What the scripts capture by reference are
    // locals of this function, which are still alive when the runs execute.
    std::vector<std::function<std::optional<TProbeFailure>()>> runs;
    const auto socks4Run = [&](std::function<void(ScriptedStream&)> script) {
        runs.push_back([=] {
            ScriptedStream s;
            // The request is expected first in every SOCKS 4 run, so the scripts passed in
            // describe the reply alone.
            s.Write(socks4);
            script(s);
            return RunSocks4Handshake(s, socks4);
        });
    };
    // Expects no bytes by itself, since the greeting depends on whether a login is offered. Each
    // script lists the whole exchange from the greeting on.
    const auto socks5Run = [&](bool withLogin, std::function<void(ScriptedStream&)> script) {
        runs.push_back([=] {
            ScriptedStream s;
            script(s);
            // Lives outside the if because the handshake gets a pointer to its content; a null
            // pointer stands for a run without login.
            std::optional<TSecretText> request;
            if (withLogin) request = Socks5LoginRequest("u", "p");
            return RunSocks5Handshake(s, withLogin ? &*request : nullptr, socks5);
        });
    };
    const auto headRun = [&](std::function<void(ScriptedStream&)> script) {
        runs.push_back([=] {
            ScriptedStream s;
            s.Write(head);
            script(s);
            TProbeOutcome outcome;
            return RunHeadExchange(s, head, false, outcome);
        });
    };
    socks4Run([](ScriptedStream& s) { s.End(); });
    socks4Run([&](ScriptedStream& s) { s.Fail(ReadFailure("SOCKS 4 reply", system)); });
    // The reply's first byte should be 0. Here it is 9, so the run has to fail although the second
    // byte, 0x5A, means granted.
    socks4Run([](ScriptedStream& s) { s.Read(Bytes({9, 0x5A, 0, 0, 0, 0, 0, 0})); });
    // The loop variable is captured by value, since the script runs after the loop has ended. 0x5B
    // to 0x5D are the refusals SOCKS 4 defines; 0x10 is none of its codes.
    for (int code : {0x5B, 0x5C, 0x5D, 0x10}) socks4Run([=](ScriptedStream& s) { s.Read(Bytes({0, code, 0, 0, 0, 0, 0, 0})); });
    socks5Run(false, [&](ScriptedStream& s) { s.Write(greeting).End(); });
    // 0xFF is the SOCKS 5 answer that no offered method is acceptable. The next two scripts choose
    // the login method, which this greeting did not offer, and answer with version 4.
    socks5Run(false, [&](ScriptedStream& s) { s.Write(greeting).Read(Bytes({5, 0xFF})); });
    socks5Run(false, [&](ScriptedStream& s) { s.Write(greeting).Read(Bytes({5, 2})); });
    socks5Run(false, [&](ScriptedStream& s) { s.Write(greeting).Read(Bytes({4, 0})); });
    socks5Run(false, [&](ScriptedStream& s) { s.Write(greeting).Read(Bytes({5, 0})).Write(socks5).End(); });
    socks5Run(false, [&](ScriptedStream& s) { s.Write(greeting).Read(Bytes({5, 0})).Write(socks5).Read(Bytes({4, 0, 0, 1, 0, 0, 0, 0, 0, 0})); });
    // SOCKS 5 defines the failure codes 1 to 8, so 9 covers the words for an unknown one. The
    // reply is otherwise well formed, its port bytes 0x1f 0x90 being 31 * 256 + 144 = 8080.
    for (int code = 1; code <= 9; ++code) {
        socks5Run(false, [&, code](ScriptedStream& s) {
            s.Write(greeting).Read(Bytes({5, 0})).Write(socks5).Read(Bytes({5, code, 0, 1, 127, 0, 0, 1, 0x1f, 0x90}));
        });
    }
    socks5Run(true, [&](ScriptedStream& s) { s.Write(greetingLogin).Read(Bytes({5, 2})).WriteWiped(login).End(); });
    // The login reply has a version of its own, 1, so a 5 is wrong even with the status 0 for
    // success. The next script has the right version and a status other than 0, which refuses the
    // login.
    socks5Run(true, [&](ScriptedStream& s) { s.Write(greetingLogin).Read(Bytes({5, 2})).WriteWiped(login).Read(Bytes({5, 0})); });
    socks5Run(true, [&](ScriptedStream& s) { s.Write(greetingLogin).Read(Bytes({5, 2})).WriteWiped(login).Read(Bytes({1, 1})); });
    headRun([](ScriptedStream& s) { s.End(); });
    // The interim 100 reply does not finish the exchange. The close after it gives a detail that
    // names the interim reply, a phrase of its own to translate.
    headRun([](ScriptedStream& s) { s.Read("HTTP/1.1 100 Continue\r\n\r\n").End(); });
    headRun([&](ScriptedStream& s) { s.Fail(ReadFailure("reply head", system)); });
    headRun([](ScriptedStream& s) { s.Read("SSH-2.0-server\r\n\r\n"); });
    headRun([&](ScriptedStream& s) { s.Read(tooLarge); });

    std::vector<TProbeFailure> failures;
    for (const auto& run : runs) {
        const std::optional<TProbeFailure> failure = run();
        // A run that ends without a failure adds nothing here, so the caller's lower bound on the
        // count is what notices scripts that stopped failing.
        if (failure) failures.push_back(*failure);
    }
    // The stream's own failures, as every stream raises them.
    for (const TProbeFailure& f : {SendFailure(system), DeadlineFailure(TProbePhase::Connect),
                                   DeadlineFailure(TProbePhase::Reply), CancelledFailure(), GivenUpFailure()}) {
        failures.push_back(f);
    }
    return failures;
}

}  // namespace

TEST(ReportWords, EveryDetailOfTheSequencesHasItsChineseWords) {
    const std::vector<TProbeFailure> failures = SequenceFailures();
    ASSERT_GE(failures.size(), 30u);  // each run above ends in a failure
    for (const TProbeFailure& f : failures) {
        for (const std::string& text : {f.Detail, f.OsError}) {
            if (text.empty()) continue;
            // In English the words must come back unchanged, which shows that the details are
            // written in English and translated only for the Chinese report.
            EXPECT_EQ(DetailWords(text, TLanguage::English), text);
            const std::string chinese = DetailWords(text, TLanguage::Chinese);
            // Any word outside the kept names counts as untranslated. This works because the
            // system's text in these failures is Chinese; a real English one would be listed too.
            EXPECT_EQ(Joined(EnglishWords(chinese)), "") << text << " -> " << chinese;
            // The system's text is quoted as it is.
            if (text.find("系统的说明") != std::string::npos) {
                EXPECT_NE(chinese.find("系统的说明"), std::string::npos) << chinese;
            }
        }
    }
    // The transport's and the waiter's details (platform/, connect/), with
    // the names and system texts they quote.
    const struct {
        // Written-out pairs, compared whole. They pin the word order, as the address moves to the
        // front in the first rows, and the full-width colon, while names, numbers and quoted
        // system texts stay.
        const char* English;
        const char* Chinese;
    } rows[] = {
        {"no IPv4 address for 127.0.0.1", "127.0.0.1 没有 IPv4 地址"},
        {"no address for 10.0.0.1", "10.0.0.1 没有地址"},
        {"cannot resolve 更新.测试: 名称无法解析", "无法解析 更新.测试：名称无法解析"},
        {"cannot connect to 127.0.0.1:80: 拒绝", "无法连接 127.0.0.1:80：拒绝"},
        {"connection failed: 重置", "连接失败：重置"},
        {"cannot make a socket: 不足", "无法创建套接字：不足"},
        {"given up after 10 s", "10 秒后已放弃"},
        {"reply head: connection closed early", "应答头：连接被提前关闭"},
        {"reply head after an interim 103 reply: connection closed early", "临时应答 103 之后的应答头：连接被提前关闭"},
        {"the probe failed unexpectedly", "探测意外失败"},
        {"no thread could be started for the probe", "无法为探测启动线程"},
        {"cancelled before the request started", "请求开始之前已取消"},
        {"the probes ran out of memory", "探测时内存不足"},
        // The system's own text, which is none of the probe's phrases, stays.
        {"Connection refused", "Connection refused"},
        {"reply head: Connection reset by peer", "应答头：Connection reset by peer"},
    };
    for (const auto& row : rows) EXPECT_EQ(DetailWords(row.English, TLanguage::Chinese), row.Chinese) << row.English;
}

TEST(ReportWords, WhyTheTestCouldNotStartIsSaidInChinese) {
    // Walks the enumerators by number from 0, so it relies on them being contiguous and on
    // ProxyLoginInvalid being the last. One added after it needs a new bound here.
    for (int f = 0; f <= static_cast<int>(TSetupFailure::ProxyLoginInvalid); ++f) {
        TTestReport report;
        // The paths and the reason are Chinese, so an English word found in the sentence can come
        // only from the sentence itself.
        report.ConfigFile = "/应用/配置";
        const auto failure = static_cast<TSetupFailure>(f);
        report.SetupFailure = failure;
        report.SetupFile = "/应用/设置";
        report.SetupReason = "权限不够";
        // Built from the same parts as the report's fields, so the English words of the report
        // must equal it exactly.
        report.Error = SetupFailureText(failure, report.SetupFile, report.ConfigFile, report.SetupReason);
        EXPECT_EQ(SetupFailureWords(report, TLanguage::English), *report.Error);
        const std::string chinese = SetupFailureWords(report, TLanguage::Chinese);
        EXPECT_EQ(Joined(EnglishWords(chinese)), "") << f << ": " << chinese;
        // The file it names, in the Chinese sentence as in the English one.
        for (const std::string& file : {report.SetupFile, report.ConfigFile, report.SetupReason}) {
            // Compares two yes-or-no answers: a part must be in both sentences or in neither,
            // since not every failure names both files and the reason.
            EXPECT_EQ(chinese.find(file) != std::string::npos, report.Error->find(file) != std::string::npos)
                << f << ": " << chinese << " / " << *report.Error;
        }
        const std::string hint = ProbeHint(report, TLanguage::Chinese);
        EXPECT_EQ(hint, "测试未能开始：" + chinese + "。");
        const std::string text = ReportText(report, TLanguage::Chinese);
        // The newline after the sentence makes sure that nothing follows it on the error line.
        EXPECT_NE(text.find("错误：    " + chinese + "\n"), std::string::npos) << text;
    }
    TTestReport missing;
    missing.SetupFailure = TSetupFailure::ConfigMissing;
    // A path in Latin letters this time, to show that it is quoted letter by letter in the Chinese
    // text.
    missing.SetupFile = "/x/MainCommunication.ncc";
    missing.Error = SetupFailureText(TSetupFailure::ConfigMissing, missing.SetupFile, "");
    EXPECT_EQ(ProbeHint(missing, TLanguage::Chinese), "测试未能开始：配置文件 /x/MainCommunication.ncc 不存在。");
    // The 2 is the number of the run. ElapsedMs was not set, so the line says 0 milliseconds, and
    // unlike the hint it ends without a full stop.
    EXPECT_EQ(RunLine(2, missing, TLanguage::Chinese), "第 2 次：无法访问，0 毫秒：配置文件 /x/MainCommunication.ncc 不存在");
}

namespace {

// A finished report with one chosen server and the given cause. The flag adds an HTTP proxy, which
// changes whom the hint names. An empty osError leaves the detail as the text to quote.
TTestReport HintReport(TProbeCause cause, bool proxy, std::string detail, std::string osError = "") {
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
    TProbeOutcome o;
    o.Cause = cause;
    o.Detail = std::move(detail);
    o.OsError = std::move(osError);
    report.Final = o;
    return report;
}

}  // namespace

TEST(ReportWords, HintsNameTheHostTheySpeakOf) {
    // The bracketed text shows which field is quoted. With OsError given, that is used as it is,
    // even where a detail exists too, as in the second row. Otherwise the detail is used and
    // translated for the Chinese hint. Closed connections are named with host and port, failed
    // lookups by the host name alone.
    const struct {
        const char* Name;
        TTestReport Report;
        const char* English;
        const char* Chinese;
    } rows[] = {
        {"end of stream, direct", HintReport(TProbeCause::ConnectionClosed, false, "reply head: connection closed early"),
         "The connection to the server update.example.test:8080 was closed before a whole reply arrived (reply head: "
         "connection closed early); a proxy or firewall may cut it.",
         "到服务器 update.example.test:8080 的连接在收到完整应答之前被关闭（应答头：连接被提前关闭），可能被代理或防火墙切断。"},
        {"reset through an HTTP proxy",
         HintReport(TProbeCause::ConnectionClosed, true, "reply head: Connection reset by peer", "Connection reset by peer"),
         "The connection through the proxy 127.0.0.1:3128 to the server update.example.test:8080 was closed before a "
         "whole reply arrived (Connection reset by peer); the proxy, the server or a firewall may cut it.",
         "经代理 127.0.0.1:3128 到服务器 update.example.test:8080 的连接在收到完整应答之前被关闭（Connection reset by "
         "peer），可能被代理、服务器或防火墙切断。"},
        {"the server's name", HintReport(TProbeCause::ResolveFailed, false, "", "Name or service not known"),
         "The server's name update.example.test could not be resolved (Name or service not known); check the DNS "
         "settings and SERVERIP in /opt/suite/MainCommunication.ncc.",
         "服务器的域名 update.example.test 无法解析（Name or service not known），请检查 DNS 设置和 "
         "/opt/suite/MainCommunication.ncc 中的 SERVERIP。"},
        {"no IPv4 address of the server", HintReport(TProbeCause::ResolveFailed, false, "no IPv4 address for update.example.test"),
         "The server's name update.example.test could not be resolved (no IPv4 address for update.example.test); check "
         "the DNS settings and SERVERIP in /opt/suite/MainCommunication.ncc.",
         "服务器的域名 update.example.test 无法解析（update.example.test 没有 IPv4 地址），请检查 DNS 设置和 "
         "/opt/suite/MainCommunication.ncc 中的 SERVERIP。"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(ProbeHint(row.Report, TLanguage::English), row.English) << row.Name;
        EXPECT_EQ(ProbeHint(row.Report, TLanguage::Chinese), row.Chinese) << row.Name;
    }
}
