// The report's JSON and the text conversions at the library's edge: the JSON
// is UTF-8 whatever the system's encoding, with the messages as written and
// the system's texts (configuration, user settings, paths) converted.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "report/f_ReportJson.h"
#include "report/f_ReportMetrics.h"
#include "common/PlatformFacts.h"
#include "connect/f_TestReport.h"
#include "platform/f_TextEncoding.h"

using namespace upcheck;

namespace {

// UTF-8 samples and their form in the system's encoding.
const char* const kSamples[] = {
    "",
    "plain ASCII 0123 !\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~",
    "网络连接异常",
    "代理服务器 proxy.税务.local",
    "C:\\税务软件\\MainCommunication.ncc",
};

TEST(TextEncodingEdge, SystemAndUtf8ConvertBothWays) {
    for (const char* sample : kSamples) {
        const std::string utf8 = sample;
        const std::string system = test::NativeText(utf8);
        EXPECT_EQ(Utf8ToSystem(utf8), system) << utf8;
        EXPECT_EQ(SystemToUtf8(system), utf8) << utf8;
    }
}

#if !defined(_WIN32)
// On POSIX the system's encoding is UTF-8: both directions hand the bytes on
// unchanged, even bytes that are no valid UTF-8.
TEST(TextEncodingEdge, PosixConversionsAreTheIdentity) {
    const std::string samples[] = {"网络配置文件[", std::string("\xB8\xFC\xD0\xC2", 4), std::string("a\0b\xFF", 4)};
    for (const std::string& s : samples) {
        EXPECT_EQ(SystemToUtf8(s), s);
        EXPECT_EQ(Utf8ToSystem(s), s);
    }
}
#endif

TTestReport ChineseReport() {
    TTestReport report;
    report.Reachable = false;
    // Messages: UTF-8 as the source writes them.
    report.Message = "更新服务器通讯测试失败！";
    report.Detail = "网络连接异常";
    // Texts of the system: in its encoding.
    report.ConfigFile = test::NativeText("C:\\税务软件\\MainCommunication.ncc");
    report.Proxy.Enabled = true;
    report.Proxy.Type = TProxyScheme::Socks5;
    report.Proxy.Host = test::NativeText("代理.local");
    report.Proxy.Port = "1080";
    report.Proxy.Login = true;
    report.Proxy.User = test::NativeText("用户甲");
    TServerReport server;
    server.Address = test::NativeText("更新.local");
    server.Port = 8080;
    server.Action = test::NativeText("检查");
    server.Ok = false;
    server.ElapsedMs = 12;
    server.Detail = "网络连接超时";
    report.Servers.push_back(server);
    report.Chosen = 0;
    report.ElapsedMs = 34;
    return report;
}

TEST(TestReportJson, IsValidUtf8WithMessagesAndSystemTextsInUtf8) {
    const std::string json = ReportToJson(ChineseReport());
    nlohmann::json parsed;
    // The parser refuses text that is not valid UTF-8.
    ASSERT_NO_THROW(parsed = nlohmann::json::parse(json)) << json;
    EXPECT_EQ(parsed["reachable"], false);
    EXPECT_EQ(parsed["message"], "更新服务器通讯测试失败！");
    EXPECT_EQ(parsed["detail"], "网络连接异常");
    EXPECT_EQ(parsed["config_file"], "C:\\税务软件\\MainCommunication.ncc");
    EXPECT_EQ(parsed["proxy"]["host"], "代理.local");
    EXPECT_EQ(parsed["proxy"]["user"], "用户甲");
    EXPECT_EQ(parsed["proxy"]["port"], "1080");
    ASSERT_EQ(parsed["servers"].size(), 1u);
    EXPECT_EQ(parsed["servers"][0]["address"], "更新.local");
    EXPECT_EQ(parsed["servers"][0]["action"], "检查");
    EXPECT_EQ(parsed["servers"][0]["detail"], "网络连接超时");
    EXPECT_EQ(parsed["chosen"], 0);
    // Non-ASCII characters are written as they are, not as \u escapes.
    EXPECT_NE(json.find("网络连接异常"), std::string::npos);
}

}  // namespace

TEST(TestReportJson, ErrorIsNullUnlessTheTestEndedBeforeItsFirstProbe) {
    TTestReport report = ChineseReport();
    nlohmann::json parsed = nlohmann::json::parse(ReportToJson(report));
    ASSERT_TRUE(parsed.contains("error"));
    EXPECT_TRUE(parsed["error"].is_null());

    // The sentence quotes a path in the system's encoding; the JSON has it in UTF-8.
    const std::string path = "C:\\税务软件\\MainCommunication.ncc";
    report.Error = SetupFailureText(TSetupFailure::ConfigMissing, test::NativeText(path), std::string());
    parsed = nlohmann::json::parse(ReportToJson(report));
    ASSERT_TRUE(parsed["error"].is_string());
    EXPECT_EQ(parsed["error"], "the configuration file " + path + " does not exist");
}

// Each reason has a sentence of its own that names the file where there is one.
TEST(TestReportJson, EverySetupFailureHasItsOwnSentence) {
    const TSetupFailure all[] = {
        TSetupFailure::SettingsFileTooLarge, TSetupFailure::SettingsFileUnreadable,
        TSetupFailure::SettingsUnreadable,   TSetupFailure::ConfigMissing,
        TSetupFailure::ConfigNotLoadable,    TSetupFailure::ConfigMalformed,    TSetupFailure::TooManyServers,
        TSetupFailure::ConfigUnavailable,    TSetupFailure::NoConfiguration,    TSetupFailure::NoServers,
        TSetupFailure::ProxyLoginInvalid,
    };
    std::set<std::string> sentences;
    for (const TSetupFailure failure : all) {
        const std::string text = SetupFailureText(failure, "/the/file", "/the/config.ncc");
        EXPECT_FALSE(text.empty());
        EXPECT_TRUE(sentences.insert(text).second) << "said twice: " << text;
    }
    for (const TSetupFailure failure : {TSetupFailure::SettingsFileTooLarge, TSetupFailure::SettingsFileUnreadable,
                                        TSetupFailure::ConfigMissing,
                                        TSetupFailure::ConfigNotLoadable, TSetupFailure::ConfigMalformed,
                                        TSetupFailure::TooManyServers}) {
        EXPECT_NE(SetupFailureText(failure, "/the/file", "").find("/the/file"), std::string::npos);
    }
    for (const TSetupFailure failure : {TSetupFailure::NoConfiguration, TSetupFailure::NoServers}) {
        EXPECT_NE(SetupFailureText(failure, "", "/the/config.ncc").find("/the/config.ncc"), std::string::npos);
    }
    // A file that cannot be read: the file and the system's reason.
    EXPECT_EQ(SetupFailureText(TSetupFailure::SettingsFileUnreadable, "/the/user.ini", "", "Permission denied"),
              "the settings were not read: the file /the/user.ini cannot be read: Permission denied");
}

// The JSON's proxy object says whether the test went through the proxy and
// which port it tried when Port is no number; the metrics' upcheck_info
// names the proxy the test went through, none when it went direct.
TEST(TestReportJson, ProxyObjectSaysWhetherTheTestWentThroughItAndThePortTried) {
    const struct {
        const char* Name;
        TProxyScheme Type;
        const char* Host;
        const char* Port;
        std::optional<std::uint16_t> Tried;
        bool NotNumber;
        bool WentThrough;
        const char* InfoType;
    } rows[] = {
        {"HTTP proxy", TProxyScheme::Http, "127.0.0.1", "3128", 3128, false, true, "http"},
        {"HTTP proxy, port no number", TProxyScheme::Http, "127.0.0.1", "abc", 80, true, true, "http"},
        {"HTTP proxy without a host", TProxyScheme::Http, "", "3128", 3128, false, false, "none"},
        {"SOCKS 5 proxy", TProxyScheme::Socks5, "127.0.0.1", "1080", 1080, false, true, "socks5"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        TTestReport report;
        report.Proxy.Enabled = true;
        report.Proxy.Type = row.Type;
        report.Proxy.Host = row.Host;
        report.Proxy.Port = row.Port;
        report.Proxy.PortTried = row.Tried;
        report.Proxy.PortNotNumber = row.NotNumber;
        const nlohmann::json p = nlohmann::json::parse(ReportToJson(report))["proxy"];
        EXPECT_EQ(p["went_through"], row.WentThrough) << p.dump();
        EXPECT_EQ(p["port_tried"], *row.Tried) << p.dump();
        const std::string metrics = ReportToOpenMetrics(report, "1");
        EXPECT_NE(metrics.find(std::string("proxy_type=\"") + row.InfoType + "\""), std::string::npos) << metrics;
    }
}
