// The whole connectivity test against project fault servers on 127.0.0.1:
// server choice, the final probe, proxy use for every probe, the failure
// messages of each step, and nested tests started from the message pump.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "report/f_ReportJson.h"
#include "common/FaultServer.h"
#include "common/TestFiles.h"
#include "config/f_CommunicationConfig.h"
#include "config/f_LoadCommuniConfig.h"
#include "connect/f_SelectFastestServer.h"
#include "connect/f_TestObserver.h"
#include "connect/f_TestReport.h"
#include "connect/f_TestUpdateServer.h"
#include "host/f_FrameKit.h"
#include "platform/f_Clock.h"
#include "platform/f_MessagePump.h"
#include "platform/f_ProfileFile.h"
#include "support/f_DataVO.h"
#include "support/f_TimeStamp.h"

using namespace upcheck;
using namespace upcheck::test;
namespace fs = std::filesystem;

namespace {

// The caller's message and the observer's message differ: kFailed is the general text that Run
// hands back, while kException and kIncomplete are looked for in the observer's FinalMessage,
// where the cause of the failure is kept. TestServerConnect puts kIncomplete straight into its
// request object.
const std::string kFailed = "更新服务器通讯测试失败！";
const std::string kException = "测试网络连接出现异常。";
const std::string kIncomplete = "测试网络连接出错：传入的参数不完整。";

// A port on 127.0.0.1 on which nothing listens.
std::uint16_t RefusingPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves sin_port at 0, which asks the kernel to pick a free port at bind;
    // getsockname is then needed to learn which one it picked.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

FaultBehaviour DelayedOk(int ms) {
    // The tests use this delay as a lower bound for the elapsed time measured for the server, so
    // the gap between two delays decides which server should win.
    FaultBehaviour b = ReplyWithStatus(200);
    b.Delay = std::chrono::milliseconds(ms);
    return b;
}

struct Server {
    // An empty action makes WriteConfig leave out the SERVERACTION element altogether instead of
    // writing an empty one.
    Server(std::string address, std::uint16_t port, std::string action = "")
        : Address(std::move(address)), Port(port), Action(std::move(action)) {}
    std::string Address;
    std::uint16_t Port;
    std::string Action;
};

// An application folder with its MainCommunication.ncc and an in-memory user
// configuration.
class FakeHost : public IHostServices {
public:
    FakeHost() {
        std::random_device random;
        // The random suffix gives each host a folder of its own. The nested test depends on this,
        // as it has two hosts alive at once, each with a different MainCommunication.ncc.
        Folder = fs::temp_directory_path() / ("upcheck-entry-" + std::to_string(random()) + std::to_string(random()));
        fs::create_directories(Folder);
    }
    ~FakeHost() override {
        std::error_code ec;
        // The error_code overload reports a failed removal through ec instead of throwing, which a
        // destructor must not do.
        fs::remove_all(Folder, ec);
    }

    // The position of a server in the list is the index by which the observer later names it in
    // Timed and Chosen. Values go into the XML unescaped, so addresses and actions must be free of
    // markup characters.
    void WriteConfig(const std::vector<Server>& servers, int timeout = 3000) {
        std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ROOT><COMMUNICATIONS><C><NAME>update</NAME>";
        xml += "<TIMEOUT>" + std::to_string(timeout) + "</TIMEOUT><SERVERS>";
        for (const Server& s : servers) {
            xml += "<S><SERVERIP>" + s.Address + "</SERVERIP><PORT>" + std::to_string(s.Port) + "</PORT>";
            if (!s.Action.empty()) xml += "<SERVERACTION>" + s.Action + "</SERVERACTION>";
            xml += "</S>";
        }
        xml += "</SERVERS></C></COMMUNICATIONS></ROOT>";
        WriteRaw(xml);
    }
    // Writes the bytes unchanged, so that tests can supply truncated or malformed configurations
    // that WriteConfig would not produce.
    void WriteRaw(const std::string& bytes) { test::WriteTestFile(ConfigPath(), bytes); }
    std::string ConfigPath() const { return AppPath() + "MainCommunication.ncc"; }
    // The trailing slash is needed because ConfigPath simply appends the file name, and tests
    // compare the resulting path with the one in messages and reports.
    std::string AppPath() const { return Folder.string() + "/"; }

    std::string GetAppPath() override { return AppPath(); }
    std::string GetUserConfigParam(const std::string& section, const std::string& key,
                                   const std::string& defaultValue) override {
        ++ConfigReads;
        // The order sets the precedence: a simulated failure beats the profile file, and the
        // profile file beats the in-memory map.
        if (FailReads) throw std::runtime_error("the host's configuration store is unavailable");
        if (UserFile) return ReadProfileString(*UserFile, section, key, defaultValue);
        if (section != "NetWork") return defaultValue;
        auto it = NetWork.find(key);
        // A key that is present with an empty value returns the empty string, not the default. The
        // tests with an empty ProxyAuthor rely on this difference between an empty and an absent
        // setting.
        return it == NetWork.end() ? defaultValue : it->second;
    }
    std::string GetCol(const std::string& text, std::int32_t index, char separator) override {
        return SplitColumn(text, index, separator);
    }

    fs::path Folder;
    std::map<std::string, std::string> NetWork;
    std::optional<std::string> UserFile;  // read as a profile file instead of NetWork
    bool FailReads = false;
    int ConfigReads = 0;
};

// Records what the steps of a test reported.
struct Recorder : ITestObserver {
    void ServerTimed(std::int32_t index, bool ok, std::optional<std::int64_t> elapsed, const std::string&) override {
        // Entries are appended in the order of the reports, and the tests read them by position,
        // so Timed[1] stands for server 1 only while servers are reported in list order.
        Timed.push_back({index, ok, elapsed});
    }
    void ServerChosen(std::int32_t index) override { Chosen = index; }
    void ProbeFinished(bool ok, const std::string& message) override {
        FinalOk = ok;
        FinalMessage = message;
    }
    void TestFailedBeforeProbe(TSetupFailure failure, const std::string& file, const std::string&) override {
        // A list rather than a single value, so that a failure reported twice shows up as a size
        // of 2 instead of silently overwriting the first.
        SetupFailures.push_back({failure, file});
    }
    struct TimedEntry {
        int Index;
        bool Ok;
        std::optional<std::int64_t> Elapsed;
    };
    std::vector<TimedEntry> Timed;
    // Stays empty when no choice is reported, which keeps "no selection took place" distinct from
    // "server 0 was chosen".
    std::optional<int> Chosen;
    std::optional<bool> FinalOk;
    std::string FinalMessage;
    std::vector<std::pair<TSetupFailure, std::string>> SetupFailures;
};

class TestEntry : public ::testing::Test {
protected:
    TestEntry() : Scope(Host) {}
    bool Run(std::string& message) { return DoTestUpdateServer(message, &Observed); }

    // Members are constructed in the order of declaration and destroyed in reverse. Host must stay
    // ahead of Scope, which is built from it and has to go first.
    FakeHost Host;
    ScopedHostServices Scope;
    Recorder Observed;
};

}  // namespace

TEST_F(TestEntry, FastestOfThreeServersIsChosenAndProbedAgain) {
    FaultServer slow(DelayedOk(300)), fast(DelayedOk(120));
    // The fastest server stands last, behind a refusing and a slower one, so picking the first
    // entry or the first that answers would give index 0 or 1 instead of 2.
    Host.WriteConfig({{"127.0.0.1", RefusingPort()}, {"127.0.0.1", slow.Port()}, {"127.0.0.1", fast.Port()}});
    std::string message = "before";
    EXPECT_TRUE(Run(message));
    EXPECT_EQ(message, "before");  // left as it was on success
    ASSERT_EQ(Observed.Timed.size(), 3u);
    EXPECT_FALSE(Observed.Timed[0].Ok);
    EXPECT_TRUE(Observed.Timed[1].Ok);
    EXPECT_TRUE(Observed.Timed[2].Ok);
    EXPECT_EQ(Observed.Chosen, 2);
    EXPECT_EQ(slow.Accepted(), 1);
    EXPECT_EQ(fast.Accepted(), 2);  // timed once, then the final probe
    EXPECT_EQ(Observed.FinalMessage, "");
    // The measured times against the servers' known delays.
    EXPECT_GE(*Observed.Timed[1].Elapsed, 300);
    EXPECT_GE(*Observed.Timed[2].Elapsed, 120);
}

namespace {
// A clock whose monotonic time is real but whose wall clock steps back an
// hour on every other reading, as a time synchronisation might.
class SteppingWallClock : public IClock {
public:
    std::chrono::nanoseconds Monotonic() override { return DefaultClock().Monotonic(); }
    TLocalTime LocalNow() override {
        TLocalTime t = DefaultClock().LocalNow();
        // The counter is raised before the test, so the first reading is true and the second is
        // 3,600,000 ms early. A probe of 300 ms timed by two such consecutive readings would seem
        // to last -3,599,700 ms.
        if (++Reads % 2 == 0) t = CalendarFromMilliseconds(CalendarMilliseconds(t) - 3'600'000);
        return t;
    }
    int Reads = 0;
};

// A monotonic clock that stands still in 10-second steps: every probe of a
// short test lasts exactly 0 ms by it.
class CoarseClock : public IClock {
public:
    std::chrono::nanoseconds Monotonic() override {
        const auto t = DefaultClock().Monotonic() - Origin;
        // The cast drops fractions of a second and the integer division drops the rest of the
        // step: 9.7 s becomes 9 and then 0, while 12.3 s becomes 12 and then 10.
        return std::chrono::duration_cast<std::chrono::seconds>(t) / 10 * 10;
    }
    TLocalTime LocalNow() override { return DefaultClock().LocalNow(); }
    // Counting from construction puts the start of the test at the start of a step. With the raw
    // clock value a 10-second boundary could fall in the middle of a probe, which would then last
    // 10 s instead of 0.
    std::chrono::nanoseconds Origin = DefaultClock().Monotonic();
};
}  // namespace

TEST_F(TestEntry, WallClockStepsDoNotChangeTheWinner) {
    SteppingWallClock clock;
    // Declared after the clock it is given, so it is destroyed while that clock still exists.
    ScopedClock useClock(clock);
    FaultServer slow(DelayedOk(300)), fast(DelayedOk(120));
    Host.WriteConfig({{"127.0.0.1", slow.Port()}, {"127.0.0.1", fast.Port()}});
    std::string message;
    EXPECT_TRUE(Run(message));
    EXPECT_EQ(Observed.Chosen, 1);
    ASSERT_EQ(Observed.Timed.size(), 2u);
    // Each duration is the server's own delay, not an hour off.
    EXPECT_GE(*Observed.Timed[0].Elapsed, 300);
    // The upper bound is the delay of 300 ms plus a second of slack for a busy machine, still far
    // below the hour by which the wall clock jumps.
    EXPECT_LT(*Observed.Timed[0].Elapsed, 1300);
    EXPECT_GE(*Observed.Timed[1].Elapsed, 120);
    EXPECT_LT(*Observed.Timed[1].Elapsed, 1120);
    EXPECT_GE(clock.Reads, 2);  // the step did happen between the readings
}

TEST_F(TestEntry, EqualTimesChooseTheEarlierServer) {
    CoarseClock clock;
    ScopedClock useClock(clock);
    FaultServer first(ReplyWithStatus(200)), second(ReplyWithStatus(200));
    // Server 0 refuses, so the tie is between servers 1 and 2. Choosing 1 shows both that the
    // lower index wins and that a failed server ahead of it does not count.
    Host.WriteConfig({{"127.0.0.1", RefusingPort()}, {"127.0.0.1", first.Port()}, {"127.0.0.1", second.Port()}});
    std::string message;
    EXPECT_TRUE(Run(message));
    ASSERT_EQ(Observed.Timed.size(), 3u);
    // An empty optional is not equal to 0, so this also checks that a time was recorded at all.
    EXPECT_EQ(Observed.Timed[1].Elapsed, 0);
    EXPECT_EQ(Observed.Timed[2].Elapsed, 0);
    EXPECT_EQ(Observed.Chosen, 1);
    EXPECT_EQ(first.Accepted(), 2);
    EXPECT_EQ(second.Accepted(), 1);
}

TEST_F(TestEntry, AllServersFailingChooseTheFirstAndReportItsFailure) {
    FaultServer notFound(ReplyWithStatus(404)), broken(ReplyWithStatus(500));
    Host.WriteConfig({{"127.0.0.1", notFound.Port()}, {"127.0.0.1", broken.Port()}});
    std::string message;
    EXPECT_FALSE(Run(message));
    EXPECT_EQ(message, kFailed);
    // With no successful timing the choice falls back to index 0. The final probe then goes to the
    // 404 server, which explains its second connection and why the observer sees the 404 text and
    // nothing of the 500.
    EXPECT_EQ(Observed.Chosen, 0);
    EXPECT_EQ(Observed.FinalMessage, "目标地址无法到达");
    EXPECT_EQ(notFound.Accepted(), 2);
    EXPECT_EQ(broken.Accepted(), 1);
}

TEST_F(TestEntry, EveryProbeGoesThroughTheSocks5ProxyOfTheUserSettings) {
    FaultServer a(ReplyWithStatus(200)), b(DelayedOk(50));
    FaultSocksProxy proxy({.Version = 5, .Fault = SocksFault::None, .Login = SocksLogin{"alice", "s3cret"}});
    Host.WriteConfig({{"127.0.0.1", a.Port()}, {"127.0.0.1", b.Port()}});
    // The mode is given with blanks around it and a capital letter, and the connections still have
    // to arrive at the SOCKS 5 proxy. ProxyPassword-like data is absent from the map, so the host
    // returns the caller's default for it.
    Host.NetWork = {{"ProxyEnable", "1"},       {"ProxyMode", " Socket5 "},
                    {"ProxyServer", "127.0.0.1"}, {"ProxyPort", proxy.PortText()},
                    {"ProxyAuthor", "1"},       {"ProxyUser", "alice"}};
    // No stored password: the proxy refuses the empty one.
    std::string message;
    EXPECT_FALSE(Run(message));
    // A refused login does not cut the run short: both timing probes fail, and the final probe is
    // still made through the proxy. The zero count on the origins below shows that no probe falls
    // back to a direct connection.
    EXPECT_EQ(proxy.Accepted(), 3);  // two timing probes and the final one
    EXPECT_EQ(a.Accepted() + b.Accepted(), 0);
    ASSERT_TRUE(proxy.LastSeen());
    EXPECT_EQ(proxy.LastSeen()->User, "alice");
    EXPECT_EQ(proxy.LastSeen()->Password, "");
}

TEST_F(TestEntry, SingleServerIsProbedOnceAndNotTimed) {
    // Status 204 has to count as success just as 200 does. The action is configured without a
    // leading slash, and the request line checked below must contain one.
    FaultServer only(ReplyWithStatus(204));
    Host.WriteConfig({{"127.0.0.1", only.Port(), "check/now"}});
    std::string message;
    EXPECT_TRUE(Run(message));
    EXPECT_TRUE(Observed.Timed.empty());
    // The single server is still reported as chosen although no timing led to it.
    EXPECT_EQ(Observed.Chosen, 0);
    EXPECT_EQ(only.Accepted(), 1);
    EXPECT_NE(only.LastRequest().find("HEAD /check/now HTTP/1.1"), std::string::npos);
}

TEST_F(TestEntry, EmptyProxyAuthorFailsBeforeAnythingIsSent) {
    FaultServer a(ReplyWithStatus(200)), b(ReplyWithStatus(200));
    for (bool proxyOn : {false, true}) {
        for (int servers : {1, 2}) {
            Observed = Recorder{};
            std::vector<Server> list = {{"127.0.0.1", a.Port()}, {"127.0.0.1", b.Port()}};
            // Cuts the list to its first `servers` entries: for 1 the second server is erased, for
            // 2 nothing is. Both the path without timing and the path with timing are thus
            // covered, each with the proxy off and on.
            list.erase(list.begin() + servers, list.end());
            Host.WriteConfig(list);
            Host.NetWork = {{"ProxyEnable", proxyOn ? "1" : "0"}, {"ProxyAuthor", ""}};
            std::string message;
            EXPECT_FALSE(Run(message));
            EXPECT_EQ(message, kFailed);
            EXPECT_EQ(Observed.FinalMessage, kException);
            // The servers live across all four combinations and their counts are never reset, so
            // zero here covers the earlier rounds too.
            EXPECT_EQ(a.Accepted() + b.Accepted(), 0);
        }
    }
}

TEST_F(TestEntry, LoaderFailuresGiveTheLoaderMessageWithTheFullPath) {
    std::string message;
    // Nothing has been written to the new folder yet, so this first run meets a missing file.
    EXPECT_FALSE(Run(message));
    EXPECT_EQ(message, "网络配置文件[" + Host.ConfigPath() + "]不存在,请检查配置!");

    // The elements are left open, so the XML itself cannot be parsed; the next document is well
    // formed and fails on the value of TIMEOUT instead.
    Host.WriteRaw("<ROOT><COMMUNICATIONS>");
    EXPECT_FALSE(Run(message));
    EXPECT_EQ(message, "网络配置文件[" + Host.ConfigPath() + "]加载失败,请检查!");

    Host.WriteRaw("<ROOT><COMMUNICATIONS><C><NAME>x</NAME><TIMEOUT>ten</TIMEOUT></C></COMMUNICATIONS></ROOT>");
    EXPECT_FALSE(Run(message));
    EXPECT_EQ(message, "网络配置文件[" + Host.ConfigPath() + "]格式不正确,请检查!");

    // A NAME without a value raises out of the loader: the test fails as a whole.
    Host.WriteRaw("<ROOT><COMMUNICATIONS><C><NAME></NAME></C></COMMUNICATIONS></ROOT>");
    EXPECT_FALSE(Run(message));
    EXPECT_EQ(message, kFailed);
    // Observed is not reset between the runs above, so an empty value shows that none of the four
    // reached the final probe.
    EXPECT_FALSE(Observed.FinalOk.has_value());  // no probe ran
}

TEST_F(TestEntry, ConfigurationWithoutServersOrWithoutConfigurationFails) {
    // An empty COMMUNICATIONS element yields no configuration at all and hence the message about
    // incomplete parameters. The second document does hold a configuration, but one with no server
    // to take.
    Host.WriteRaw("<ROOT><COMMUNICATIONS/></ROOT>");
    std::string message;
    EXPECT_FALSE(Run(message));
    EXPECT_EQ(message, kFailed);
    EXPECT_EQ(Observed.FinalMessage, kIncomplete);

    Host.WriteRaw("<ROOT><COMMUNICATIONS><C><NAME>x</NAME></C></COMMUNICATIONS></ROOT>");
    EXPECT_FALSE(Run(message));
    EXPECT_EQ(Observed.FinalMessage, kException);  // server 0 of an empty list
}

TEST_F(TestEntry, ExplicitServerInfoIsProbedWithTheRequestTimeoutAndNoSelection) {
    FaultServer origin(ReplyWithStatus(200));
    TDataVO request;
    auto given = std::make_unique<TServerInfoObject>();
    given->Info.ServerAddress = "127.0.0.1";
    given->Info.ServerPortText = origin.PortText();
    request.SetObject("ServerInfo", std::move(given));
    request.SetInteger("Timeout", 3000);
    // A configuration with other servers is not consulted on this path.
    EXPECT_TRUE(TestServerConnect(request, &Observed));
    // The default "unset" would come back if the key were missing, so the empty result proves that
    // success writes an empty message into the request.
    EXPECT_EQ(request.GetString("ResultMsgStr", "unset"), "");
    EXPECT_FALSE(Observed.Chosen.has_value());
    EXPECT_EQ(origin.Accepted(), 1);

    TDataVO empty;
    // With neither server information nor a timeout in the request the call must fail and explain
    // itself through the same object.
    EXPECT_FALSE(TestServerConnect(empty));
    EXPECT_EQ(empty.GetString("ResultMsgStr", ""), kIncomplete);
}

TEST_F(TestEntry, RequestWithoutProxyVOTimesItsServersWithoutProxy) {
    FaultServer slow(DelayedOk(200)), fast(ReplyWithStatus(200));
    auto config = std::make_unique<TCommuniConfigImpl>();
    config->SetTimeout(3000);
    // The slower server is added first, so the expected result 1 cannot be mistaken for the
    // fallback to index 0.
    for (auto* s : {&slow, &fast}) {
        auto server = std::make_unique<TCommuniServer>();
        server->Address = "127.0.0.1";
        server->Port = s->Port();
        config->AddServer(std::move(server));
    }
    TDataVO request;
    EXPECT_EQ(SelectFastestServer(*config, request), 1);
    // One connection each: SelectFastestServer is called directly, so the final probe that follows
    // the choice in a whole test does not take place.
    EXPECT_EQ(slow.Accepted(), 1);
    EXPECT_EQ(fast.Accepted(), 1);
}

TEST_F(TestEntry, NestedTestFromThePumpGivesItsOwnAnswer) {
    // The outer test reaches a slow server; while it waits, the pump starts a
    // second test against an application folder whose only server refuses.
    FaultServer slow(DelayedOk(300));
    Host.WriteConfig({{"127.0.0.1", slow.Port()}});
    FakeHost inner;
    inner.WriteConfig({{"127.0.0.1", RefusingPort()}});

    std::optional<bool> innerResult;
    std::string innerMessage;
    std::string message;
    bool outer = false;
    {
        // The callback refers to local variables, so the inner block limits its life to the outer
        // run.
        ScopedMessagePumpCallback pump([&] {
            if (innerResult) return;
            // The value has to be set before the nested test starts. That test pumps messages
            // while it waits, and the check above must already see a value then, or the callback
            // would start test within test.
            innerResult = false;  // once only, also for the pumps of the nested test
            ScopedHostServices useInner(inner);
            // No observer is passed, so the nested test cannot mix its steps into the outer test's
            // record.
            innerResult = DoTestUpdateServer(innerMessage);
        });
        outer = Run(message);
    }
    EXPECT_TRUE(outer);
    ASSERT_TRUE(innerResult.has_value());
    EXPECT_FALSE(*innerResult);
    EXPECT_EQ(innerMessage, kFailed);
    EXPECT_EQ(slow.Accepted(), 1);
}

TEST_F(TestEntry, ReportCollectsEveryStepAndNeverThePassword) {
    FaultServer ok(ReplyWithStatus(200));
    Host.WriteConfig({{"127.0.0.1", RefusingPort()}, {"127.0.0.1", ok.Port(), "ping"}});
    // The proxy is switched off but its mode is still given, since the report has to show the
    // parsed type, Socks4, next to Enabled being false.
    Host.NetWork = {{"ProxyEnable", "0"}, {"ProxyMode", "socket4"}, {"ProxyAuthor", "0"}, {"ProxyUser", "bob"}};
    TTestReport report;
    EXPECT_TRUE(RunReportedTest(report));
    EXPECT_TRUE(report.Reachable);
    EXPECT_EQ(report.ConfigFile, Host.ConfigPath());
    EXPECT_EQ(report.Proxy.Type, TProxyScheme::Socks4);
    EXPECT_FALSE(report.Proxy.Enabled);
    EXPECT_EQ(report.Proxy.Login, false);
    ASSERT_EQ(report.Servers.size(), 2u);
    EXPECT_EQ(report.Servers[0].Ok, false);
    EXPECT_EQ(report.Servers[0].Detail, "网络连接异常");
    EXPECT_EQ(report.Servers[1].Ok, true);
    EXPECT_EQ(report.Servers[1].Action, "ping");
    EXPECT_EQ(report.Chosen, 1);
    const std::string json = ReportToJson(report);
    EXPECT_NE(json.find("\"reachable\":true"), std::string::npos);
    EXPECT_NE(json.find("\"elapsed_ms\":null"), std::string::npos);  // the refused server
}

// Every way a test can end before its first probe is named once, with the
// file concerned, and the report explains it in its `error`; a test that
// probes names none.
TEST_F(TestEntry, FailuresBeforeTheFirstProbeAreNamedOnceAndExplainedInTheReport) {
    FaultServer ok(ReplyWithStatus(200));
    const fs::path bigSettings = Host.Folder / "big-user.ini";
    {
        std::ofstream out(bigSettings, std::ios::binary | std::ios::trunc);
        out << "[NetWork]\nProxyEnable=1\n";
        // One semicolon, 4,094 letters and a line feed make 4,096 bytes. The loop adds such
        // comment lines until the size passes kMaxProfileBytes, so the file ends at most one line
        // above the limit. The enclosing block closes the stream before any test reads the file.
        const std::string filler = ";" + std::string(4094, 'f') + "\n";
        while (static_cast<std::size_t>(out.tellp()) <= kMaxProfileBytes) out << filler;
    }
    const std::string config = Host.ConfigPath();
    std::string manyServers = "<ROOT><COMMUNICATIONS><C><NAME>x</NAME><SERVERS>";
    // The <= writes one entry more than the limit: with the 256 named in the expected error, 257
    // servers.
    for (int i = 0; i <= kMaxServersPerConfig; ++i) manyServers += "<S/>";
    manyServers += "</SERVERS></C></COMMUNICATIONS></ROOT>";
    const auto goodConfig = [&] { Host.WriteConfig({{"127.0.0.1", ok.Port()}}); };

    // Whether the server is probed and answers.
    enum class Probe { None, Answered, Failed };
    // Each row changes the host through Setup and states what must follow. File is compared
    // exactly and is empty where the observer gets no file name, even if the report's error
    // mentions the path; Error need only occur somewhere in the report's text.
    const struct {
        const char* Name;
        std::function<void()> Setup;
        Probe Probed;
        std::optional<TSetupFailure> Failure;
        std::string File;   // named with the failure
        std::string Error;  // a part of the report's error
    } cases[] = {
        {"user settings file too large",
         [&] {
             // A valid configuration is written first, so that the settings file is the only
             // possible cause of the failure.
             goodConfig();
             Host.UserFile = bigSettings.string();
         },
         Probe::None, TSetupFailure::SettingsFileTooLarge, bigSettings.string(),
         bigSettings.string() + " is larger than 16 MiB"},
        {"user settings unreadable",
         [&] {
             goodConfig();
             Host.FailReads = true;
         },
         Probe::None, TSetupFailure::SettingsUnreadable, "", "proxy settings could not be read"},
        {"configuration file missing", [&] { fs::remove(config); }, Probe::None, TSetupFailure::ConfigMissing,
         config, config + " does not exist"},
        {"configuration file not loadable", [&] { Host.WriteRaw("<ROOT><COMMUNICATIONS>"); }, Probe::None,
         TSetupFailure::ConfigNotLoadable, config, config + " could not be loaded"},
        {"configuration malformed",
         [&] {
             Host.WriteRaw(
                 "<ROOT><COMMUNICATIONS><C><NAME>x</NAME><TIMEOUT>ten</TIMEOUT></C></COMMUNICATIONS></ROOT>");
         },
         Probe::None, TSetupFailure::ConfigMalformed, config, config + " is malformed"},
        {"configuration with an empty NAME",
         [&] { Host.WriteRaw("<ROOT><COMMUNICATIONS><C><NAME></NAME></C></COMMUNICATIONS></ROOT>"); }, Probe::None,
         TSetupFailure::ConfigMalformed, config, config + " is malformed"},
        {"too many servers", [&] { Host.WriteRaw(manyServers); }, Probe::None, TSetupFailure::TooManyServers,
         config, config + " lists more than 256 servers"},
        {"no configuration", [&] { Host.WriteRaw("<ROOT><COMMUNICATIONS/></ROOT>"); }, Probe::None,
         TSetupFailure::NoConfiguration, "", config + " holds no configuration"},
        {"no servers", [&] { Host.WriteRaw("<ROOT><COMMUNICATIONS><C><NAME>x</NAME></C></COMMUNICATIONS></ROOT>"); },
         Probe::None, TSetupFailure::NoServers, "", config + " lists no servers"},
        {"proxy login setting not a Boolean, one server",
         [&] {
             goodConfig();
             Host.NetWork = {{"ProxyAuthor", "yes"}};
         },
         Probe::None, TSetupFailure::ProxyLoginInvalid, "", "ProxyAuthor"},
        {"proxy login setting not a Boolean, two servers",
         [&] {
             // Both entries point to the same server, so its one counter catches a request from
             // either timing probe.
             Host.WriteConfig({{"127.0.0.1", ok.Port()}, {"127.0.0.1", ok.Port()}});
             Host.NetWork = {{"ProxyAuthor", ""}};
         },
         Probe::None, TSetupFailure::ProxyLoginInvalid, "", "ProxyAuthor"},
        {"reachable", goodConfig, Probe::Answered, std::nullopt, "", ""},
        {"probe fails", [&] { Host.WriteConfig({{"127.0.0.1", RefusingPort()}}); }, Probe::Failed, std::nullopt,
         "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Host outlives the rows, so settings made by one row are cleared before the next. The
        // configuration file is not cleared: every Setup has to write or remove it itself.
        Host.UserFile.reset();
        Host.FailReads = false;
        Host.NetWork.clear();
        c.Setup();
        // The server's count grows over the rows, so the check for stray requests compares it with
        // this starting value rather than with zero.
        const int accepted = ok.Accepted();

        Observed = Recorder{};
        std::string message;
        const bool result = Run(message);
        // Expects false both for a test that ended before probing and for one whose probe failed;
        // the setup failures below tell the two apart.
        EXPECT_EQ(result, c.Probed == Probe::Answered);
        if (c.Failure) {
            // An assertion that ends the test is needed here, because the next lines read element
            // 0 and would go out of bounds on an empty list.
            ASSERT_EQ(Observed.SetupFailures.size(), 1u);
            EXPECT_EQ(Observed.SetupFailures[0].first, *c.Failure);
            EXPECT_EQ(Observed.SetupFailures[0].second, c.File);
            EXPECT_EQ(ok.Accepted(), accepted) << "a request went out";
        } else {
            EXPECT_TRUE(Observed.SetupFailures.empty());
        }

        TTestReport report;
        // Runs the whole test a second time under the same host state, now through the report, and
        // both ways must agree on the result. A row that probes therefore contacts its server
        // again.
        EXPECT_EQ(RunReportedTest(report), result);
        // Parsing the text undoes JSON escaping, so the error can be compared as a value, and a
        // null can be told from an empty string.
        const nlohmann::json json = nlohmann::json::parse(ReportToJson(report));
        if (c.Failure) {
            ASSERT_TRUE(report.Error.has_value());
            EXPECT_NE(report.Error->find(c.Error), std::string::npos) << *report.Error;
            EXPECT_EQ(json["error"], *report.Error);
        } else {
            // The streamed expression is evaluated only when the expectation fails, that is, when
            // Error does hold a value to dereference.
            EXPECT_FALSE(report.Error.has_value()) << *report.Error;
            EXPECT_TRUE(json["error"].is_null());
        }
    }
}
