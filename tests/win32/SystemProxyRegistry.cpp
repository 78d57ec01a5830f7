// The system route of --diagnose under Wine: the user's Internet settings are
// written into the test prefix's registry, read back through WinHTTP
// (ReadInternetSettings, DefaultSystemProxy), and the route diagnosis probes
// the chosen server (the nginx origin of the peers fixture) by the proxy they
// name: tinyproxy for an HTTP entry, dante for a socks= entry (SOCKS 4).
//
// The settings are written with TScopedInternetSettings (common/InternetSettingsRegistry.h),
// which puts back what was there before; ctest runs these tests one at a time
// (RESOURCE_LOCK internet_settings), so no other test sees them.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "report/f_ReportJson.h"
#include "report/f_RouteWords.h"
#include "common/InternetSettingsRegistry.h"
#include "common/Peers.h"
#include "config/f_ProxyInfor.h"
#include "diagnose/f_RouteDiagnosis.h"
#include "diagnose/f_SystemProxy.h"
#include "connect/f_TestReport.h"
#include "connect/f_TestUpdateServer.h"
#include "platform/f_InternetSettings.h"

using namespace upcheck;
using test::PeerKind;

namespace {

using test::kSettingsAutoDetect;
using test::kSettingsDirect;
using test::kSettingsProxy;
using test::kSettingsScript;

using test::ProgramPeers;

class SystemProxyRegistry : public ::testing::Test {
protected:
    void Write(std::uint32_t flags, const std::string& proxy, const std::string& bypass = "",
               const std::string& script = "") {
        settings_.Write(flags, proxy, bypass, script);
    }

    // The nginx origin as the test's chosen server, probed by every route;
    // the configured route is direct (the command's --noproxy).
    static TTestReport Diagnosed(const TSystemProxyLookup& lookup) {
        TTestReport report;
        TServerReport server;
        server.Address = "127.0.0.1";
        server.Port = ProgramPeers().Get(PeerKind::Origin).Port();
        report.Servers.push_back(server);
        report.Chosen = 0;
        report.Timeout = 5000;
        report.Limits.emplace(5000);
        TTestOverrides overrides;
        overrides.Proxy = TProxyInfor{"0", "0", "", "80", "0", "", ""};
        DiagnoseRoutes(report, &overrides, lookup);
        return report;
    }

    static const TRouteReport* SystemEntry(const TTestReport& report) {
        if (!report.Alternatives) return nullptr;
        for (const TRouteReport& route : *report.Alternatives) {
            for (const std::string& name : route.Routes) {
                if (name == "system") return &route;
            }
        }
        return nullptr;
    }

    test::TScopedInternetSettings settings_;
};

std::string Local(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

}  // namespace

TEST_F(SystemProxyRegistry, TheHttpEntryIsTheSystemRouteAndIsProbed) {
    const std::uint16_t tinyproxy = ProgramPeers().Get(PeerKind::HttpProxy).Port();
    const std::uint16_t dante = ProgramPeers().Get(PeerKind::Dante).Port();
    struct TCase {
        const char* Name;
        std::string Proxy;
    } cases[] = {
        {"host:port", Local(tinyproxy)},
        {"http= beside socks=", "socks=" + Local(dante) + ";http=" + Local(tinyproxy) + ";https=127.0.0.1:9"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Write(kSettingsDirect | kSettingsProxy, c.Proxy, "<local>");
        const std::optional<TInternetSettings> read = ReadInternetSettings();
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(read->Origin, TInternetSettings::TOrigin::CurrentUser);
        EXPECT_EQ(read->Proxy, c.Proxy);
        EXPECT_EQ(read->Bypass, "<local>");
        EXPECT_FALSE(read->AutoDetect);
        EXPECT_EQ(read->AutoConfigUrl, "");

        const TTestReport report = Diagnosed(DefaultSystemProxy());
        const TRouteReport* system = SystemEntry(report);
        ASSERT_NE(system, nullptr);
        EXPECT_EQ(system->Routes, std::vector<std::string>{"system"});
        EXPECT_EQ(system->ProxyUrl, "http://" + Local(tinyproxy));
        EXPECT_EQ(system->Outcome.Cause, TProbeCause::Ok) << system->Outcome.Detail;
        EXPECT_EQ(system->Outcome.Status, 200);
        EXPECT_EQ(system->Outcome.Remote, Local(tinyproxy));  // connected to the proxy, not the origin
        ASSERT_NE(system->System.Source, nullptr);
        EXPECT_STREQ(system->System.Source, "internet-settings");
        EXPECT_FALSE(system->System.SocksAsSocks4);
        const std::string json = ReportToJson(report);
        EXPECT_NE(json.find("\"source\":\"internet-settings\""), std::string::npos) << json;
    }
}

TEST_F(SystemProxyRegistry, OnlyASocksEntryIsTriedAsSocks4) {
    const std::uint16_t dante = ProgramPeers().Get(PeerKind::Dante).Port();
    Write(kSettingsDirect | kSettingsProxy, "socks=" + Local(dante) + ";https=127.0.0.1:9");
    const TTestReport report = Diagnosed(DefaultSystemProxy());
    const TRouteReport* system = SystemEntry(report);
    ASSERT_NE(system, nullptr);
    EXPECT_EQ(system->ProxyUrl, "socks4://" + Local(dante));
    EXPECT_EQ(system->Outcome.Cause, TProbeCause::Ok) << system->Outcome.Detail;
    EXPECT_EQ(system->Outcome.Remote, Local(dante));
    EXPECT_TRUE(system->System.SocksAsSocks4);
    bool said = false;
    for (const std::string& note : RouteNotes(*system, TLanguage::English)) said |= note.find("SOCKS 4") != std::string::npos;
    EXPECT_TRUE(said);
}

TEST_F(SystemProxyRegistry, AScriptIsReportedAndTheBypassListHonoured) {
    const std::uint16_t tinyproxy = ProgramPeers().Get(PeerKind::HttpProxy).Port();
    // A script and automatic detection, no static proxy: the system route is
    // the direct one, with both noted.
    Write(kSettingsDirect | kSettingsScript | kSettingsAutoDetect, "", "", "http://wpad.invalid/proxy.pac");
    const std::optional<TInternetSettings> read = ReadInternetSettings();
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->AutoConfigUrl, "http://wpad.invalid/proxy.pac");
    EXPECT_TRUE(read->AutoDetect);
    TTestReport report = Diagnosed(DefaultSystemProxy());
    const TRouteReport* system = SystemEntry(report);
    ASSERT_NE(system, nullptr);
    EXPECT_EQ(system->Routes, (std::vector<std::string>{"configured", "direct", "system"}));
    EXPECT_EQ(system->System.AutoConfigUrl, "http://wpad.invalid/proxy.pac");
    EXPECT_TRUE(system->System.AutoDetect);
    EXPECT_EQ(system->Outcome.Cause, TProbeCause::Ok) << system->Outcome.Detail;
    const std::string json = ReportToJson(report);
    EXPECT_NE(json.find("an auto-config script is set (http://wpad.invalid/proxy.pac); it is not evaluated"),
              std::string::npos)
        << json;

    // The bypass list names the chosen server: direct, though a proxy is set.
    Write(kSettingsDirect | kSettingsProxy, Local(tinyproxy), "<local>;127.0.0.*");
    report = Diagnosed(DefaultSystemProxy());
    system = SystemEntry(report);
    ASSERT_NE(system, nullptr);
    EXPECT_EQ(system->Routes, (std::vector<std::string>{"configured", "direct", "system"}));
    EXPECT_FALSE(system->ProxyUrl.has_value());

    // A proxy that does not listen: the system route is tried, and fails at the proxy.
    const std::uint16_t stopped = test::StoppedPeerPort();
    Write(kSettingsDirect | kSettingsProxy, "http=" + Local(stopped), "<local>");
    report = Diagnosed(DefaultSystemProxy());
    system = SystemEntry(report);
    ASSERT_NE(system, nullptr);
    EXPECT_EQ(system->ProxyUrl, "http://" + Local(stopped));
    EXPECT_EQ(system->Outcome.Cause, TProbeCause::ConnectRefused) << ProbeCauseName(system->Outcome.Cause);
    EXPECT_TRUE(system->Outcome.AtProxy);
}

TEST_F(SystemProxyRegistry, WithoutTheProxyFlagOrAnySettingsTheSystemGoesDirect) {
    const std::uint16_t tinyproxy = ProgramPeers().Get(PeerKind::HttpProxy).Port();
    struct TCase {
        const char* Name;
        bool Clear;
    } cases[] = {{"a proxy list without the proxy flag", false}, {"no settings ever written", true}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        if (c.Clear) {
            settings_.Clear();
        } else {
            Write(kSettingsDirect, Local(tinyproxy), "<local>");
        }
        const std::optional<TInternetSettings> read = ReadInternetSettings();
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(read->Origin, TInternetSettings::TOrigin::CurrentUser);
        EXPECT_EQ(read->Proxy, "");
        const TTestReport report = Diagnosed(DefaultSystemProxy());
        const TRouteReport* system = SystemEntry(report);
        ASSERT_NE(system, nullptr);
        EXPECT_EQ(system->Routes, (std::vector<std::string>{"configured", "direct", "system"}));
        EXPECT_EQ(system->Outcome.Cause, TProbeCause::Ok) << system->Outcome.Detail;
        ASSERT_NE(system->System.Source, nullptr);
        EXPECT_STREQ(system->System.Source, "internet-settings");
    }
}
