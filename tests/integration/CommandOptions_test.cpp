// The upcheck command's options against real peers on 127.0.0.1: every
// --proxy form through the proxy that speaks it (tinyproxy, squid with a
// login that needs percent-encoding, microsocks with a login, dante for
// SOCKS 4 and 5), --diagnose with a dead configured proxy and a working
// http_proxy and with routes that are the same, its wall time against the
// test's own, --repeat with its summary and Ctrl-C (SIGTERM and SIGHUP
// alike), the OpenMetrics output checked by promtool and by the Python
// client's parser, --output refusing what is not a regular file, and the
// exit status of a report that cannot be written (a full disk, a closed
// pipe). Names that are looked up end in .invalid, which the resolver
// refuses locally.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/CommandRun.h"
#include "common/FaultServer.h"
#include "common/Peers.h"
#include "common/TestFiles.h"

using namespace upcheck::test;
using nlohmann::json;
namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

// A login whose user and password need percent-encoding in a URL.
const PeerLogin kOddLogin{"ops@corp", "p@ss:w/rd 50%+#?"};

std::unique_ptr<PeerProcess>& OddSquidSlot() {
    static std::unique_ptr<PeerProcess> squid;
    return squid;
}

PeerProcess& OddSquid() {
    if (!OddSquidSlot()) OddSquidSlot() = StartSquid(kOddLogin);
    return *OddSquidSlot();
}

// The squid of the odd login is this file's own; the shared peers are
// stopped by ProgramPeers' environment.
class OddSquidEnvironment : public ::testing::Environment {
public:
    void TearDown() override { OddSquidSlot().reset(); }
};
const auto* const kPeerEnvironment = ::testing::AddGlobalTestEnvironment(new OddSquidEnvironment);

std::string Encoded(const std::string& text) {
    static const char* const hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out += {'%', hex[c >> 4], hex[c & 15]};
        }
    }
    return out;
}

std::string OriginPort() { return ProgramPeers().Get(PeerKind::Origin).PortText(); }
std::string PortOf(PeerKind kind) { return ProgramPeers().Get(kind).PortText(); }

// A port of 127.0.0.1 on which nothing listens.
std::string ClosedPort() {
    std::uint16_t port;
    {
        FaultServer gone(ReplyWithStatus(200));
        port = gone.Port();
    }
    return std::to_string(port);
}

// A private folder: application folder, user configuration and a home.
class Folder {
public:
    Folder() {
        std::random_device random;
        Root = fs::temp_directory_path() / ("upcheck-options-" + std::to_string(random()) + std::to_string(random()));
        fs::create_directories(Root / "app");
        fs::create_directories(Root / "home");
        User("[NetWork]\nProxyEnable=0\n");
    }
    ~Folder() {
        std::error_code ec;
        fs::remove_all(Root, ec);
    }
    void Config(const std::vector<std::pair<std::string, std::string>>& servers, int timeout = 3000) {
        std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ROOT><COMMUNICATIONS><C><NAME>u</NAME><TIMEOUT>" +
                          std::to_string(timeout) + "</TIMEOUT><SERVERS>";
        for (const auto& [address, port] : servers)
            xml += "<S><SERVERIP>" + address + "</SERVERIP><PORT>" + port + "</PORT></S>";
        WriteTestFile(Root / "app" / "MainCommunication.ncc", xml + "</SERVERS></C></COMMUNICATIONS></ROOT>");
    }
    void User(const std::string& ini) { WriteTestFile(Root / "user.ini", ini); }
    std::string Read(const fs::path& path) const {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::vector<std::string> Args(std::vector<std::string> more = {}) const {
        std::vector<std::string> args = {"--app-dir", (Root / "app").string(), "--user-config", (Root / "user.ini").string()};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }
    std::vector<std::string> Env(std::vector<std::string> more = {}) const {
        std::vector<std::string> env = {"HOME=" + (Root / "home").string(), "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
            if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
        }
        env.insert(env.end(), more.begin(), more.end());
        return env;
    }
    fs::path Root;
};

CommandRun Upcheck(const std::vector<std::string>& args, const std::vector<std::string>& env,
                   const CommandWatch& watch = nullptr) {
    return RunCommand(UPCHECK_CLI_PATH, args, env, false, std::chrono::seconds(60), watch);
}

json ParseJson(const CommandRun& run) {
    try {
        return json::parse(run.Out);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "not one JSON object: " << e.what() << "\n" << run.Out << run.Err;
        return json::object();
    }
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

int CountPrefix(const std::string& text, const std::string& prefix) {
    int n = 0;
    for (const std::string& line : Lines(text)) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
}

}  // namespace

// --- --proxy -----------------------------------------------------------------

TEST(ProxyOption, EachFormReachesTheServerThroughTheProxyThatSpeaksIt) {
    const PeerLogin http = HttpProxyPeerLogin();
    const PeerLogin socks = SocksPeerLogin();
    struct TCase {
        const char* Name;
        std::function<std::string()> Port;  // the proxy's
        std::function<std::string(const std::string& port)> Url;
        std::vector<std::string> Env;
        int Exit;
        const char* Cause;
        std::function<std::string(const std::string& port)> Shown;  // proxy.url of the report
        std::string Secret;  // must not appear in any output
    };
    const std::vector<TCase> cases = {
        {"tinyproxy, no login", [] { return PortOf(PeerKind::HttpProxy); },
         [](const std::string& p) { return "http://127.0.0.1:" + p; }, {}, 0, "ok",
         [](const std::string& p) { return "http://127.0.0.1:" + p; }, ""},
        {"tinyproxy with its login in the URL", [] { return PortOf(PeerKind::HttpProxyLogin); },
         [http](const std::string& p) { return "http://" + http.User + ":" + http.Password + "@127.0.0.1:" + p; }, {}, 0,
         "ok", [http](const std::string& p) { return "http://" + http.User + "@127.0.0.1:" + p; }, http.Password},
        {"tinyproxy, the password from UPCHECK_PROXY_PASSWORD", [] { return PortOf(PeerKind::HttpProxyLogin); },
         [http](const std::string& p) { return "http://" + http.User + "@127.0.0.1:" + p; },
         {"UPCHECK_PROXY_PASSWORD=" + http.Password}, 0, "ok",
         [http](const std::string& p) { return "http://" + http.User + "@127.0.0.1:" + p; }, http.Password},
        {"squid, a login that needs percent-encoding", [] { return OddSquid().PortText(); },
         [](const std::string& p) {
             return "HTTP://" + Encoded(kOddLogin.User) + ":" + Encoded(kOddLogin.Password) + "@127.0.0.1:" + p;
         },
         {}, 0, "ok", [](const std::string& p) { return "http://" + Encoded(kOddLogin.User) + "@127.0.0.1:" + p; },
         kOddLogin.Password},
        {"squid, that user with another password", [] { return OddSquid().PortText(); },
         [](const std::string& p) { return "http://" + Encoded(kOddLogin.User) + ":wrong%20one@127.0.0.1:" + p; }, {},
         1, "proxy_auth_failed",
         [](const std::string& p) { return "http://" + Encoded(kOddLogin.User) + "@127.0.0.1:" + p; }, "wrong one"},
        {"microsocks, socks5:// with its login", [] { return PortOf(PeerKind::Socks5Login); },
         [socks](const std::string& p) { return "socks5://" + socks.User + ":" + socks.Password + "@127.0.0.1:" + p; },
         {}, 0, "ok", [socks](const std::string& p) { return "socks5://" + socks.User + "@127.0.0.1:" + p; },
         socks.Password},
        {"microsocks, socks5h:// with its login", [] { return PortOf(PeerKind::Socks5Login); },
         [socks](const std::string& p) { return "socks5h://" + socks.User + ":" + socks.Password + "@127.0.0.1:" + p; },
         {}, 0, "ok", [socks](const std::string& p) { return "socks5h://" + socks.User + "@127.0.0.1:" + p; },
         socks.Password},
        {"microsocks, socks5h:// with another password", [] { return PortOf(PeerKind::Socks5Login); },
         [socks](const std::string& p) { return "socks5h://" + socks.User + ":N0tThat@127.0.0.1:" + p; }, {}, 1,
         "proxy_auth_failed", [socks](const std::string& p) { return "socks5h://" + socks.User + "@127.0.0.1:" + p; },
         "N0tThat"},
        {"microsocks without login, socks5h://", [] { return PortOf(PeerKind::Socks5); },
         [](const std::string& p) { return "socks5h://127.0.0.1:" + p; }, {}, 0, "ok",
         [](const std::string& p) { return "socks5h://127.0.0.1:" + p; }, ""},
        {"dante, socks4://", [] { return PortOf(PeerKind::Dante); },
         [](const std::string& p) { return "socks4://127.0.0.1:" + p; }, {}, 0, "ok",
         [](const std::string& p) { return "socks4://127.0.0.1:" + p; }, ""},
        {"dante, socks5://", [] { return PortOf(PeerKind::Dante); },
         [](const std::string& p) { return "socks5://127.0.0.1:" + p; }, {}, 0, "ok",
         [](const std::string& p) { return "socks5://127.0.0.1:" + p; }, ""},
        {"dante, socks5h://", [] { return PortOf(PeerKind::Dante); },
         [](const std::string& p) { return "socks5h://127.0.0.1:" + p; }, {}, 0, "ok",
         [](const std::string& p) { return "socks5h://127.0.0.1:" + p; }, ""},
    };
    Folder folder;
    // The user's settings name a proxy that is down: --proxy replaces them.
    folder.User("[NetWork]\nProxyEnable=1\nProxyMode=http\nProxyServer=127.0.0.1\nProxyPort=" + ClosedPort() + "\n");
    const std::string server = "http://127.0.0.1:" + OriginPort() + "/";
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string port = c.Port();
        const CommandRun run = Upcheck(folder.Args({"--server", server, "--proxy", c.Url(port), "--json", "--timeout", "3000"}),
                                       folder.Env(c.Env));
        EXPECT_EQ(run.Exit, c.Exit) << run.Out << run.Err;
        const json report = ParseJson(run);
        EXPECT_EQ(report["final"]["cause"], c.Cause) << report["final"].dump();
        EXPECT_EQ(report["final"]["remote"], "127.0.0.1:" + port);
        EXPECT_EQ(report["proxy"]["source"], "--proxy");
        EXPECT_EQ(report["config_file"], "");
        // The proxy as the URL named it, without the password.
        const std::string shown = c.Shown(port);
        EXPECT_EQ(report["proxy"]["type"], shown.substr(0, 6) == "socks4" ? "socks4" : shown.substr(0, 5) == "socks" ? "socks5" : "http");
        EXPECT_EQ(report["proxy"]["host"], "127.0.0.1");
        EXPECT_EQ(report["proxy"]["port"], port);
        const std::size_t at = shown.find('@');
        EXPECT_EQ(report["proxy"]["login"], at != std::string::npos);
        if (at != std::string::npos) {
            const std::size_t start = shown.find("://") + 3;
            EXPECT_EQ(Encoded(report["proxy"]["user"].get<std::string>()), shown.substr(start, at - start));
        }
        if (!c.Secret.empty()) {
            EXPECT_EQ(run.Out.find(c.Secret), std::string::npos);
            EXPECT_EQ(run.Out.find(Encoded(c.Secret)), std::string::npos);
            EXPECT_EQ(run.Err.find(c.Secret), std::string::npos);
        }
    }
}

TEST(ProxyOption, Socks5ResolvesTheNameHereAndSocks5hSendsItToTheProxy) {
    FaultSocksProxy proxy(SocksOptions(5));
    Folder folder;
    // socks5://: the name is resolved here (and .invalid is refused here),
    // so the proxy is never asked.
    const CommandRun here = Upcheck(folder.Args({"--server", "http://update.invalid:8080/", "--proxy",
                                                 "socks5://127.0.0.1:" + proxy.PortText(), "--json"}),
                                    folder.Env());
    EXPECT_EQ(here.Exit, 1);
    const json hereReport = ParseJson(here);
    EXPECT_EQ(hereReport["final"]["cause"], "resolve_failed");
    EXPECT_EQ(proxy.Accepted(), 0);
    // An address is sent as an address.
    const CommandRun literal = Upcheck(folder.Args({"--server", "http://127.0.0.1:" + OriginPort() + "/", "--proxy",
                                                    "socks5://127.0.0.1:" + proxy.PortText(), "--json"}),
                                       folder.Env());
    ASSERT_TRUE(proxy.LastSeen().has_value()) << literal.Out;
    EXPECT_EQ(proxy.LastSeen()->AddressType, 1);
    EXPECT_EQ(proxy.LastSeen()->Address, "127.0.0.1");
    // socks5h://: the proxy is sent the name.
    const CommandRun there = Upcheck(folder.Args({"--server", "http://update.invalid:8080/", "--proxy",
                                                  "socks5h://127.0.0.1:" + proxy.PortText(), "--json"}),
                                     folder.Env());
    ASSERT_TRUE(proxy.LastSeen().has_value()) << there.Out;
    EXPECT_EQ(proxy.LastSeen()->AddressType, 3);
    EXPECT_EQ(proxy.LastSeen()->Address, "update.invalid");
    EXPECT_EQ(proxy.LastSeen()->Port, 8080);
}

TEST(ProxyOption, NoproxyAndServerAndTimeoutReplaceTheSettings) {
    FaultServer origin(ReplyWithStatus(200));
    FaultServer silent(Behaviour(FaultAction::Silence));
    Folder folder;
    folder.Config({{"127.0.0.1", silent.PortText()}}, 60000);
    folder.User("[NetWork]\nProxyEnable=1\nProxyMode=Socket5\nProxyServer=127.0.0.1\nProxyPort=" + ClosedPort() + "\n");
    // The configured proxy is down; --noproxy goes direct.
    const CommandRun direct = Upcheck(folder.Args({"--noproxy", "--server", "http://127.0.0.1:" + origin.PortText() + "/x?y=1", "--json"}),
                                      folder.Env());
    EXPECT_EQ(direct.Exit, 0) << direct.Out;
    const json report = ParseJson(direct);
    EXPECT_EQ(report["proxy"]["source"], "--noproxy");
    EXPECT_EQ(report["proxy"]["enabled"], false);
    ASSERT_EQ(report["servers"].size(), 1u);
    EXPECT_EQ(report["servers"][0]["action"], "x?y=1");
    EXPECT_NE(origin.LastRequest().find("HEAD /x?y=1 HTTP/1.1"), std::string::npos) << origin.LastRequest();
    // --timeout replaces the configuration's 60 s: the silent server's probe
    // ends after the reply phase's 300 ms.
    const CommandRun limited = Upcheck(folder.Args({"--noproxy", "--timeout", "300", "--json"}), folder.Env());
    EXPECT_EQ(limited.Exit, 1);
    const json limitedReport = ParseJson(limited);
    EXPECT_EQ(limitedReport["final"]["cause"], "reply_timeout");
    EXPECT_LT(limited.Elapsed, std::chrono::seconds(20));  // no hang
    EXPECT_NE(limitedReport["hint"].get<std::string>().find("300 ms"), std::string::npos) << limitedReport["hint"];
}

// --- --diagnose ----------------------------------------------------------------

TEST(DiagnoseOption, ADeadConfiguredProxyAndAWorkingHttpProxy) {
    Folder folder;
    const std::string dead = ClosedPort();
    const std::string tiny = PortOf(PeerKind::HttpProxy);
    folder.Config({{"127.0.0.1", OriginPort()}});
    const std::string settings =
        "[NetWork]\nProxyEnable=1\nProxyMode=http\nProxyServer=127.0.0.1\nProxyPort=" + dead + "\nProxyAuthor=0\n";
    folder.User(settings);
    const std::vector<std::string> env = folder.Env({"http_proxy=http://127.0.0.1:" + tiny});

    const CommandRun plain = Upcheck(folder.Args({"--json"}), env);
    const CommandRun run = Upcheck(folder.Args({"--json", "--diagnose"}), env);
    EXPECT_EQ(run.Exit, 1) << run.Out << run.Err;
    const json report = ParseJson(run);
    EXPECT_EQ(report["final"]["cause"], "connect_refused");
    const json& alt = report["alternatives"];
    ASSERT_EQ(alt.size(), 3u) << alt.dump();
    EXPECT_EQ(alt[0]["route"], "configured");
    EXPECT_EQ(alt[0]["proxy"], "http://127.0.0.1:" + dead);
    EXPECT_EQ(alt[0]["ok"], false);
    EXPECT_EQ(alt[0]["cause"], "connect_refused");
    EXPECT_TRUE(alt[0]["status"].is_null());
    EXPECT_EQ(alt[1]["route"], "direct");
    EXPECT_TRUE(alt[1]["proxy"].is_null());
    EXPECT_EQ(alt[1]["ok"], true);
    EXPECT_EQ(alt[1]["cause"], "ok");
    EXPECT_EQ(alt[1]["status"], 200);
    EXPECT_EQ(alt[2]["route"], "system");
    EXPECT_EQ(alt[2]["proxy"], "http://127.0.0.1:" + tiny);
    EXPECT_EQ(alt[2]["ok"], true);
    EXPECT_EQ(alt[2]["status"], 200);
    EXPECT_EQ(report["verdict"], "The configured proxy 127.0.0.1:" + dead +
                                     " cannot be reached (connection refused); a direct connection and the system "
                                     "proxy 127.0.0.1:" + tiny + " work.");
    // It never changes a setting.
    EXPECT_EQ(folder.Read(folder.Root / "user.ini"), settings);

    const CommandRun text = Upcheck(folder.Args({"--diagnose"}), env);
    EXPECT_NE(text.Out.find("\nroutes:\n  configured  http://127.0.0.1:" + dead), std::string::npos) << text.Out;
    EXPECT_NE(text.Out.find("\n  direct      -  "), std::string::npos) << text.Out;
    EXPECT_NE(text.Out.find("\nverdict:       The configured proxy 127.0.0.1:" + dead), std::string::npos) << text.Out;

    std::cout << "[ figures  ] --diagnose, a dead configured proxy: the test alone " << plain.Elapsed.count()
              << " ms of wall time (its report " << ParseJson(plain)["elapsed_ms"] << " ms), with --diagnose "
              << run.Elapsed.count() << " ms\n";
}

TEST(DiagnoseOption, RoutesThatAreTheSameAreProbedOnceUnderAllTheirNames) {
    const std::string tiny = PortOf(PeerKind::HttpProxy);
    const std::string dante = PortOf(PeerKind::Dante);
    const std::string tinyProxySettings =
        "[NetWork]\nProxyEnable=1\nProxyMode=0\nProxyServer=127.0.0.1\nProxyPort=" + tiny + "\n";
    struct TCase {
        const char* Name;
        std::string Settings;
        std::vector<std::string> Env;
        std::vector<std::string> Routes;
        int OriginRequests;  // the test's probe and one per route
    } cases[] = {
        {"no proxy anywhere", "[NetWork]\nProxyEnable=0\n", {}, {"configured+direct+system"}, 2},
        {"the system proxy is the configured one", tinyProxySettings, {"http_proxy=http://127.0.0.1:" + tiny},
         {"configured+system", "direct"}, 3},
        {"HTTP_PROXY in upper case is not read", tinyProxySettings, {"HTTP_PROXY=http://127.0.0.1:" + dante},
         {"configured", "direct+system"}, 3},
        {"no_proxy names the server", tinyProxySettings,
         {"http_proxy=socks5h://127.0.0.1:" + dante, "no_proxy=localhost,127.0.0.0/8"}, {"configured", "direct+system"}, 3},
        {"all_proxy when http_proxy is not set", "[NetWork]\nProxyEnable=0\n", {"all_proxy=socks5h://127.0.0.1:" + dante},
         {"configured+direct", "system"}, 3},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        FaultServer origin(ReplyWithStatus(204));
        Folder folder;
        folder.Config({{"127.0.0.1", origin.PortText()}});
        folder.User(c.Settings);
        const CommandRun run = Upcheck(folder.Args({"--json", "--diagnose"}), folder.Env(c.Env));
        EXPECT_EQ(run.Exit, 0) << run.Out << run.Err;
        const json report = ParseJson(run);
        std::vector<std::string> routes;
        for (const json& a : report["alternatives"]) {
            routes.push_back(a["route"]);
            EXPECT_EQ(a["ok"], true) << a.dump();
            EXPECT_EQ(a["status"], 204);
        }
        EXPECT_EQ(routes, c.Routes);
        EXPECT_EQ(origin.Accepted(), c.OriginRequests);
        EXPECT_EQ(report["verdict"], "The configured route works; nothing to change.");
    }
}

TEST(DiagnoseOption, WallTimeIsAtMostTheTestsOwnPlusOneProbesBound) {
    // Every route ends with the reply phase's time-out at a silent server,
    // so each probe takes T; one after another they would take 3 T.
    constexpr int kT = 1500;
    FaultServer silent(Behaviour(FaultAction::Silence));
    Folder folder;
    folder.Config({{"127.0.0.1", silent.PortText()}}, kT);
    folder.User("[NetWork]\nProxyEnable=1\nProxyMode=http\nProxyServer=127.0.0.1\nProxyPort=" +
                PortOf(PeerKind::HttpProxy) + "\n");
    const std::vector<std::string> env = folder.Env({"all_proxy=socks5h://127.0.0.1:" + PortOf(PeerKind::Dante)});
    const CommandRun plain = Upcheck(folder.Args({"--json", "--quiet"}), env);
    const CommandRun run = Upcheck(folder.Args({"--json", "--quiet", "--diagnose"}), env);
    EXPECT_EQ(run.Exit, 1);
    const json report = ParseJson(run);
    ASSERT_EQ(report["alternatives"].size(), 3u) << report["alternatives"].dump();
    double sum = 0;
    for (const json& a : report["alternatives"]) {
        EXPECT_EQ(a["cause"], "reply_timeout") << a.dump();
        sum += a["timings_ms"]["total"].get<double>();
    }
    const auto extra = run.Elapsed - plain.Elapsed;
    std::cout << "[ figures  ] --diagnose, T = " << kT << " ms and every route silent: the test alone "
              << plain.Elapsed.count() << " ms, with --diagnose " << run.Elapsed.count() << " ms (" << extra.count()
              << " ms more; the three probes took " << static_cast<long long>(sum) << " ms together)\n";
    EXPECT_GE(sum, 3.0 * kT * 0.95);
    EXPECT_LE(extra, milliseconds(2 * kT + 1000));
}

// --- --repeat --------------------------------------------------------------------

TEST(RepeatOption, OneLinePerRunThenTheSummary) {
    FaultServer origin(ReplyWithStatus(200));
    Folder folder;
    folder.Config({{"127.0.0.1", origin.PortText()}});
    // Each run reads the configuration again: after the first run's line it
    // names a port where nothing listens.
    const std::string closed = ClosedPort();
    bool moved = false;
    const CommandRun run = Upcheck(folder.Args({"--repeat", "3", "--interval", "0.3", "--quiet"}), folder.Env(),
                                   [&](int, const CommandRun& sofar) {
                                       if (!moved && sofar.Out.find("run 1:") != std::string::npos) {
                                           moved = true;
                                           folder.Config({{"127.0.0.1", closed}});
                                       }
                                   });
    EXPECT_EQ(run.Exit, 1) << run.Out << run.Err;
    const std::vector<std::string> lines = Lines(run.Out);
    ASSERT_EQ(lines.size(), 5u) << run.Out;
    EXPECT_EQ(lines[0].rfind("run 1: REACHABLE, ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("run 2: NOT REACHABLE, ", 0), 0u) << lines[1];
    EXPECT_NE(lines[1].find(": connection refused (网络连接异常), server [0] 127.0.0.1:" + closed), std::string::npos)
        << lines[1];
    EXPECT_EQ(lines[2].rfind("run 3: NOT REACHABLE, ", 0), 0u) << lines[2];
    EXPECT_EQ(lines[3], "--- upcheck summary ---");
    EXPECT_EQ(lines[4].rfind("3 runs, 1 reachable (33.3%), total time min/median/max = ", 0), 0u) << lines[4];

    FaultServer steady(ReplyWithStatus(200));
    folder.Config({{"127.0.0.1", steady.PortText()}});
    const CommandRun all = Upcheck(folder.Args({"--repeat", "2", "--interval", "0", "--json"}), folder.Env());
    EXPECT_EQ(all.Exit, 0) << all.Out;
    const std::vector<std::string> jsonLines = Lines(all.Out);
    ASSERT_EQ(jsonLines.size(), 3u) << all.Out;
    for (int i = 0; i < 2; ++i) {
        const json report = json::parse(jsonLines[static_cast<std::size_t>(i)]);
        EXPECT_EQ(report["reachable"], true);
        EXPECT_TRUE(report.contains("servers"));
    }
    const json summary = json::parse(jsonLines[2]);
    EXPECT_EQ(summary["summary"]["runs"], 2);
    EXPECT_EQ(summary["summary"]["reachable"], 2);
    EXPECT_EQ(summary["summary"]["share"], 1.0);
    EXPECT_EQ(summary["summary"]["interrupted"], false);
    EXPECT_TRUE(summary["summary"]["total_ms"]["median"].is_number());
    EXPECT_EQ(steady.Accepted(), 2);
}

TEST(RepeatOption, CtrlCPrintsTheSummaryOfTheRunsSoFar) {
    FaultServer origin(ReplyWithStatus(200));
    FaultServer silent(Behaviour(FaultAction::Silence));
    Folder folder;
    folder.Config({{"127.0.0.1", origin.PortText()}});
    // Between runs: until interrupted, stopped after the second line.
    bool sent = false;
    const CommandRun run = Upcheck(folder.Args({"--repeat", "0", "--interval", "0.2"}), folder.Env(),
                                   [&](int pid, const CommandRun& sofar) {
                                       if (!sent && CountPrefix(sofar.Out, "run ") >= 2) {
                                           sent = true;
                                           ::kill(pid, SIGINT);
                                       }
                                   });
    ASSERT_TRUE(sent) << run.Out;
    EXPECT_EQ(run.Exit, 0) << run.Out << run.Err;
    const int runs = CountPrefix(run.Out, "run ");
    EXPECT_GE(runs, 2);
    EXPECT_NE(run.Out.find("--- upcheck summary ---\n" + std::to_string(runs) + " runs (interrupted), " +
                           std::to_string(runs) + " reachable (100.0%)"),
              std::string::npos)
        << run.Out;

    // During a probe (the progress line on a terminal shows it is under
    // way): the run is dropped, the summary counts the runs done.
    folder.Config({{"127.0.0.1", silent.PortText()}}, 60000);
    bool interrupted = false;
    const CommandRun held =
        RunCommand(UPCHECK_CLI_PATH, folder.Args({"--repeat", "0"}), folder.Env(), true, std::chrono::seconds(60),
                   [&](int pid, const CommandRun& sofar) {
                       if (!interrupted && sofar.Err.find("probing server 1 of 1") != std::string::npos) {
                           interrupted = true;
                           ::kill(pid, SIGINT);
                       }
                   });
    ASSERT_TRUE(interrupted) << held.Err;
    EXPECT_EQ(held.Exit, 1) << held.Out << held.Err;
    EXPECT_EQ(held.Out, "--- upcheck summary ---\n0 runs (interrupted), 0 reachable (-), total time min/median/max = -\n");
    EXPECT_LT(held.Elapsed, std::chrono::seconds(20));  // the probe's 60 s limit is not waited out
}

// --- OpenMetrics -------------------------------------------------------------------

namespace {

// Parses a file with the Python client's OpenMetrics parser (Debian's
// python3, which has the module): one JSON object per sample.
const char* const kParseMetrics = R"(
import json, sys
from prometheus_client.openmetrics.parser import text_string_to_metric_families
out = []
with open(sys.argv[1], encoding="utf-8") as f:
    for family in text_string_to_metric_families(f.read()):
        for s in family.samples:
            out.append({"family": family.name, "type": family.type, "name": s.name, "labels": s.labels, "value": s.value})
print(json.dumps(out))
)";

CommandRun Promtool(const Folder& folder, const fs::path& file) {
    return RunCommand("/bin/sh", {"-c", "exec /usr/bin/promtool check metrics < \"$0\"", file.string()}, folder.Env());
}

CommandRun PythonParse(const Folder& folder, const fs::path& file) {
    return RunCommand("/usr/bin/python3", {"-c", kParseMetrics, file.string()}, folder.Env());
}

// The samples of a parsed file as "name{k=v,...}" -> value (labels sorted).
std::map<std::string, double> Samples(const json& parsed) {
    std::map<std::string, double> out;
    for (const json& s : parsed) {
        std::string key = s["name"].get<std::string>() + "{";
        bool first = true;
        for (const auto& [k, v] : s["labels"].items()) {
            key += (first ? "" : ",") + k + "=" + v.get<std::string>();
            first = false;
        }
        out[key + "}"] = s["value"].get<double>();
    }
    return out;
}

}  // namespace

TEST(OpenMetricsFormat, TheFilePassesPromtoolAndTheClientParser) {
    FaultServer origin(ReplyWithStatus(200));
    Folder folder;
    // A second server whose address, from the file, holds what a label
    // value must escape; the probe refuses it (a space), so it is down.
    const std::string hostile = "quote\"back\\slash 更新&#10;.invalid";
    const std::string hostileText = "quote\"back\\slash 更新\n.invalid";
    folder.Config({{"127.0.0.1", origin.PortText()}, {hostile, "81"}});
    const fs::path file = folder.Root / "upcheck.prom";
    const CommandRun run = Upcheck(folder.Args({"--format", "openmetrics", "--output", file.string()}), folder.Env());
    EXPECT_EQ(run.Exit, 0) << run.Out << run.Err;
    EXPECT_EQ(run.Out, "");  // the report went to the file
    const std::string text = folder.Read(file);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.substr(text.size() - 6), "# EOF\n");

    const CommandRun lint = Promtool(folder, file);
    EXPECT_EQ(lint.Exit, 0) << lint.Out << lint.Err << text;
    EXPECT_EQ(lint.Out + lint.Err, "") << text;

    const CommandRun parsed = PythonParse(folder, file);
    ASSERT_EQ(parsed.Exit, 0) << parsed.Err << text;
    const json samples = json::parse(parsed.Out);
    for (const json& s : samples) EXPECT_EQ(s["type"], "gauge") << s.dump();
    const std::map<std::string, double> values = Samples(samples);
    const std::string up0 = "address=127.0.0.1,index=0,port=" + origin.PortText();
    const std::string up1 = "address=" + hostileText + ",index=1,port=81";
    EXPECT_EQ(values.at("upcheck_reachable{}"), 1.0);
    EXPECT_GE(values.at("upcheck_duration_seconds{}"), 0.0);
    EXPECT_EQ(values.at("upcheck_server_up{" + up0 + "}"), 1.0);
    EXPECT_EQ(values.at("upcheck_server_up{" + up1 + "}"), 0.0);
    EXPECT_GT(values.at("upcheck_server_duration_seconds{" + up0 + "}"), 0.0);
    EXPECT_EQ(values.count("upcheck_server_duration_seconds{" + up1 + "}"), 1u);
    // The final probe's phases name the server it went to; its whole time
    // is a family of its own.
    for (const char* phase : {"resolve", "connect", "reply"}) {
        EXPECT_EQ(values.count("upcheck_phase_duration_seconds{address=127.0.0.1,index=0,phase=" + std::string(phase) +
                               ",port=" + origin.PortText() + "}"),
                  1u)
            << phase;
    }
    for (const std::string phase : {"proxy", "total"}) {  // no proxy handshake; the total is not a phase
        EXPECT_EQ(values.count("upcheck_phase_duration_seconds{address=127.0.0.1,index=0,phase=" + phase +
                               ",port=" + origin.PortText() + "}"),
                  0u)
            << phase;
    }
    EXPECT_GT(values.at("upcheck_probe_duration_seconds{" + up0 + "}"), 0.0);
    EXPECT_GT(values.at("upcheck_duration_seconds{}"), 0.0);  // microseconds: more than nothing
    EXPECT_EQ(values.at(std::string("upcheck_info{proxy_type=none,version=") + UPCHECK_VERSION + "}"), 1.0);

    // The checks can fail: a family without its help, and a text without
    // its end, are refused.
    WriteTestFile(folder.Root / "bad.prom", "# TYPE upcheck_reachable gauge\nupcheck_reachable 1\n# EOF\n");
    EXPECT_NE(Promtool(folder, folder.Root / "bad.prom").Exit, 0);
    WriteTestFile(folder.Root / "cut.prom", text.substr(0, text.size() - 6));
    EXPECT_NE(PythonParse(folder, folder.Root / "cut.prom").Exit, 0);
}

TEST(OpenMetricsFormat, TheMainCasesTellTheirFailuresApart) {
    FaultServer origin(ReplyWithStatus(204));
    FaultServer missing(ReplyWithStatus(404));
    FaultServer loginProxy(ReplyWithStatus(407, "Proxy-Authenticate: Basic realm=\"corp\"\r\n"));
    const std::string closed = ClosedPort();
    const std::string server = "http://127.0.0.1:" + origin.PortText() + "/";
    struct TCase {
        const char* Name;
        std::vector<std::string> Args;  // after the folder's
        std::string User;               // the user settings; empty: direct
        int Exit;
        std::string Cause;              // the state of upcheck_cause that is 1; empty: none
        std::optional<double> Status;   // upcheck_http_status; unset: no sample
        std::string Setup;              // the state of upcheck_setup_error that is 1; empty: none
        std::map<std::string, double> More;  // further samples, "name{k=v,...}" -> value
    };
    const std::string proxyDown = "[NetWork]\nProxyEnable=1\nProxyMode=http\nProxyServer=127.0.0.1\nProxyPort=" +
                                  closed + "\n";
    const std::vector<TCase> cases = {
        {"reachable", {"--server", server}, "", 0, "ok", 204, "", {{"upcheck_reachable{}", 1}}},
        {"the proxy is down", {"--server", server}, proxyDown, 1, "connect_refused", 0, "",
         {{"upcheck_reachable{}", 0},
          {"upcheck_proxy_info{host=127.0.0.1,port=" + closed + ",source=settings,type=http}", 1}}},
        {"the proxy wants another login",
         {"--server", server, "--proxy", "http://u:wrong@127.0.0.1:" + loginProxy.PortText()}, "", 1,
         "proxy_auth_failed", 407, "",
         {{"upcheck_proxy_info{host=127.0.0.1,port=" + loginProxy.PortText() + ",source=--proxy,type=http}", 1}}},
        {"the server answers 404", {"--server", "http://127.0.0.1:" + missing.PortText() + "/"}, "", 1, "http_status",
         404, "", {}},
        {"the server's name does not resolve", {"--server", "http://nothing-here.invalid:80/"}, "", 1,
         "resolve_failed", 0, "", {}},
        {"the test could not start", {}, "", 1, "", std::nullopt, "config_missing", {{"upcheck_reachable{}", 0}}},
        {"--diagnose: the configured proxy is down, direct works", {"--server", server, "--diagnose"}, proxyDown, 1,
         "connect_refused", 0, "",
         {{"upcheck_route_up{proxy=http://127.0.0.1:" + closed + ",route=configured}", 0},
          {"upcheck_route_up{proxy=,route=direct}", 1},
          {"upcheck_route_up{proxy=,route=system}", 1},
          {"upcheck_route_cause{cause=connect_refused,proxy=http://127.0.0.1:" + closed + ",route=configured}", 1},
          {"upcheck_route_cause{cause=ok,proxy=,route=direct}", 1},
          {"upcheck_route_http_status{proxy=,route=direct}", 204}}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Folder folder;  // no configuration file: --server names the server
        if (!c.User.empty()) folder.User(c.User);
        const fs::path file = folder.Root / "upcheck.prom";
        std::vector<std::string> args = c.Args;
        for (const std::string a : {"--timeout", "2000", "--quiet", "--format", "openmetrics", "--output"}) {
            args.push_back(a);
        }
        args.push_back(file.string());
        const CommandRun run = Upcheck(folder.Args(args), folder.Env());
        EXPECT_EQ(run.Exit, c.Exit) << run.Out << run.Err;
        const std::string text = folder.Read(file);
        const CommandRun lint = Promtool(folder, file);
        EXPECT_EQ(lint.Exit, 0) << lint.Out << lint.Err << text;
        EXPECT_EQ(lint.Out + lint.Err, "") << text;
        const CommandRun parsed = PythonParse(folder, file);
        ASSERT_EQ(parsed.Exit, 0) << parsed.Err << text;
        const json samples = json::parse(parsed.Out);
        std::vector<std::string> causes, setups, routeCauses;
        for (const json& s : samples) {
            EXPECT_EQ(s["type"], "gauge") << s.dump();
            const std::string name = s["name"];
            if (s["value"].get<double>() != 1.0) continue;
            if (name == "upcheck_cause") causes.push_back(s["labels"]["cause"]);
            if (name == "upcheck_setup_error") setups.push_back(s["labels"]["reason"]);
        }
        EXPECT_EQ(causes, c.Cause.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.Cause}) << text;
        EXPECT_EQ(setups, c.Setup.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.Setup}) << text;
        const std::map<std::string, double> values = Samples(samples);
        if (c.Status) {
            EXPECT_EQ(values.at("upcheck_http_status{}"), *c.Status) << text;
        } else {
            EXPECT_EQ(values.count("upcheck_http_status{}"), 0u) << text;
        }
        for (const auto& [key, value] : c.More) {
            ASSERT_EQ(values.count(key), 1u) << key << "\n" << text;
            EXPECT_EQ(values.at(key), value) << key;
        }
        // Without --diagnose there is no route; the password never shows.
        const bool diagnose = std::find(c.Args.begin(), c.Args.end(), "--diagnose") != c.Args.end();
        EXPECT_EQ(text.find("upcheck_route_up{") != std::string::npos, diagnose) << text;
        EXPECT_EQ(text.find("wrong"), std::string::npos) << text;
    }
}

TEST(OpenMetricsFormat, WithRepeatTheFileIsReplacedAfterEveryRun) {
    FaultServer origin(ReplyWithStatus(200));
    Folder folder;
    folder.Config({{"127.0.0.1", origin.PortText()}});
    const fs::path textfiles = folder.Root / "textfile";
    fs::create_directories(textfiles);
    const fs::path file = textfiles / "upcheck.prom";
    std::vector<ino_t> inodes;
    std::vector<std::string> seen;
    const CommandRun run = Upcheck(
        folder.Args({"--repeat", "3", "--interval", "0.2", "--format", "openmetrics", "--output", file.string()}),
        folder.Env(), [&](int, const CommandRun& sofar) {
            // After each run's line the file holds that run's whole report.
            const int runs = CountPrefix(sofar.Out, "run ");
            if (runs > static_cast<int>(seen.size())) {
                struct stat st {};
                if (::stat(file.c_str(), &st) == 0) inodes.push_back(st.st_ino);
                seen.push_back(folder.Read(file));
            }
        });
    EXPECT_EQ(run.Exit, 0) << run.Out << run.Err;
    EXPECT_EQ(CountPrefix(run.Out, "run "), 3) << run.Out;
    EXPECT_NE(run.Out.find("3 runs, 3 reachable (100.0%)"), std::string::npos) << run.Out;
    ASSERT_EQ(seen.size(), 3u);
    for (const std::string& text : seen) {
        ASSERT_GE(text.size(), 6u);
        EXPECT_EQ(text.substr(text.size() - 6), "# EOF\n");
        EXPECT_NE(text.find("\nupcheck_reachable 1\n"), std::string::npos) << text;
    }
    ASSERT_EQ(inodes.size(), 3u);
    EXPECT_NE(inodes[0], inodes[1]);
    EXPECT_NE(inodes[1], inodes[2]);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(textfiles)) names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"upcheck.prom"});
    EXPECT_EQ(Promtool(folder, file).Exit, 0);
}

// --- --output and reports that cannot be written ---------------------------------

namespace {

// The names in `folder`, sorted.
std::vector<std::string> NamesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

struct TEnded {
    int Exit = -1;  // exit status, or 128 + the signal
    bool TimedOut = false;
    std::string Err;
};

// Runs the command with its standard output on `output` (which it takes
// over: /dev/full, the write end of a pipe made with O_CLOEXEC) and SIGPIPE
// ignored, as a service manager may start it; standard error goes to a file
// of `folder`. `whileRunning` is called once it runs. The end is waited for
// at most `bound`, then the command is killed by its process id: one that
// does not end fails the test rather than hangs it.
TEnded RunWithOutput(const Folder& folder, const std::vector<std::string>& args, int output,
                     const std::function<void()>& whileRunning, std::chrono::seconds bound = std::chrono::seconds(30)) {
    TEnded ended;
    const fs::path errFile = folder.Root / "stderr.txt";
    const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const std::vector<std::string> env = folder.Env();
    std::vector<char*> argv, envp;
    const std::string program = UPCHECK_CLI_PATH;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        ::signal(SIGPIPE, SIG_IGN);
        ::dup2(in, STDIN_FILENO);
        ::dup2(output, STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(output);
    ::close(in);
    ::close(err);
    if (pid < 0) return ended;
    if (whileRunning) whileRunning();
    const auto end = std::chrono::steady_clock::now() + bound;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= end) {
            ended.TimedOut = true;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(milliseconds(10));
    }
    ended.Exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    ended.Err = folder.Read(errFile);
    fs::remove(errFile);
    return ended;
}

}  // namespace

TEST(OutputOption, AFileThatIsNotARegularFileIsRefusedAndKeepsItsKind) {
    FaultServer origin(ReplyWithStatus(200));
    Folder folder;
    const fs::path out = folder.Root / "out";
    fs::create_directories(out);
    WriteTestFile(out / "real", "target\n");
    const bool root = ::geteuid() == 0;
    struct TCase {
        const char* Name;
        std::function<void(const fs::path&)> Make;
        mode_t Kind;          // S_IFMT of the node, before and after
        int Exit;
        const char* Message;  // in stderr; empty: nothing there
    } cases[] = {
        {"regular file", [](const fs::path& p) { WriteTestFile(p, "old report\n"); }, S_IFREG, 0, ""},
        {"symbolic link to a regular file", [](const fs::path& p) { fs::create_symlink("real", p); }, S_IFLNK, 2,
         "is a symbolic link, not a regular file: --output replaces only a regular file and does not follow a link"},
        {"dangling symbolic link", [](const fs::path& p) { fs::create_symlink("nowhere", p); }, S_IFLNK, 2,
         "is a symbolic link, not a regular file"},
        {"link to standard output, as /dev/stdout is", [](const fs::path& p) { fs::create_symlink("/proc/self/fd/1", p); },
         S_IFLNK, 2, "is a symbolic link, not a regular file"},
        {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, S_IFIFO, 2,
         "is a FIFO (named pipe), not a regular file"},
        {"character device (that of /dev/null)",
         [](const fs::path& p) { ASSERT_EQ(::mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0) << std::strerror(errno); },
         S_IFCHR, 2, "is a character device, not a regular file"},
        {"folder", [](const fs::path& p) { fs::create_directory(p); }, S_IFDIR, 2, "is a folder, not a regular file"},
        {"socket",
         [](const fs::path& p) {
             const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             std::snprintf(address.sun_path, sizeof address.sun_path, "%s", p.c_str());
             ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
             ::close(s);
         },
         S_IFSOCK, 2, "is a socket, not a regular file"},
    };
    bool skipped = false;
    int n = 0;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        if (c.Kind == S_IFCHR && !root) {
            std::cout << "[ skipped  ] --output onto a character device: making one (mknod) needs root\n";
            skipped = true;
            continue;
        }
        const fs::path target = out / ("target" + std::to_string(n++));
        c.Make(target);
        struct stat before {};
        ASSERT_EQ(::lstat(target.c_str(), &before), 0);
        ASSERT_EQ(before.st_mode & S_IFMT, c.Kind);
        std::error_code ec;
        const fs::path linkTarget = c.Kind == S_IFLNK ? fs::read_symlink(target, ec) : fs::path();
        const std::vector<std::string> names = NamesIn(out);
        const CommandRun run = Upcheck(
            folder.Args({"--server", "http://127.0.0.1:" + origin.PortText() + "/", "--json", "--quiet", "--output", target.string()}),
            folder.Env());
        EXPECT_EQ(run.Exit, c.Exit) << run.Err;
        EXPECT_EQ(run.Out, "");
        if (*c.Message == '\0') {
            EXPECT_EQ(run.Err, "");
        } else {
            EXPECT_EQ(run.Err.rfind("upcheck: the output file " + target.string() + " ", 0), 0u) << run.Err;
            EXPECT_NE(run.Err.find(c.Message), std::string::npos) << run.Err;
        }
        // The node keeps its kind (and a link its target, a device its
        // numbers); nothing else appeared beside it.
        struct stat after {};
        ASSERT_EQ(::lstat(target.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode & S_IFMT, c.Kind);
        EXPECT_EQ(NamesIn(out), names);
        if (c.Kind == S_IFREG) {
            EXPECT_EQ(json::parse(folder.Read(target))["reachable"], true);
        } else if (c.Kind == S_IFLNK) {
            EXPECT_EQ(fs::read_symlink(target, ec), linkTarget);
            EXPECT_EQ(folder.Read(out / "real"), "target\n");
        } else if (c.Kind == S_IFCHR) {
            EXPECT_EQ(after.st_rdev, before.st_rdev);
        }
    }
    EXPECT_FALSE(fs::exists(out / "nowhere"));  // the dangling link's target was not made
    if (skipped) GTEST_SKIP() << "the character device case needs root (the other cases ran)";
}

TEST(OutputOption, ANodeThatTakesTheFilesPlaceDuringRepeatEndsItWithStatus4) {
    // After the first run's report, the file becomes a FIFO: the next run's
    // report is refused at the moment of the write, which ends the runs.
    FaultServer origin(ReplyWithStatus(200));
    Folder folder;
    folder.Config({{"127.0.0.1", origin.PortText()}});
    const fs::path out = folder.Root / "out";
    fs::create_directories(out);
    const fs::path file = out / "upcheck.prom";
    bool swapped = false;
    const CommandRun run = RunCommand(
        UPCHECK_CLI_PATH,
        folder.Args({"--repeat", "0", "--interval", "0.2", "--format", "openmetrics", "--output", file.string()}),
        folder.Env(), false, std::chrono::seconds(30), [&](int, const CommandRun& sofar) {
            if (!swapped && CountPrefix(sofar.Out, "run ") >= 1) {
                swapped = true;
                fs::remove(file);
                ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
            }
        });
    ASSERT_TRUE(swapped) << run.Out << run.Err;
    EXPECT_FALSE(run.TimedOut);
    EXPECT_EQ(run.Exit, 4) << run.Out << run.Err;
    EXPECT_NE(run.Err.find("upcheck: cannot write " + file.string() + " is a FIFO (named pipe), not a regular file"),
              std::string::npos)
        << run.Err;
    const int runs = CountPrefix(run.Out, "run ");
    // The summary counts the run whose report was refused.
    EXPECT_NE(run.Out.find("--- upcheck summary ---\n" + std::to_string(runs + 1) + " runs (interrupted), "),
              std::string::npos)
        << run.Out;
    struct stat st {};
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(NamesIn(out), std::vector<std::string>{"upcheck.prom"});
}

TEST(ReportNotWritten, AFullStandardOutputEndsTheCommandWithStatus4) {
    FaultServer origin(ReplyWithStatus(200));
    Folder folder;
    folder.Config({{"127.0.0.1", origin.PortText()}});
    const fs::path file = folder.Root / "upcheck.prom";
    struct TCase {
        const char* Name;
        std::vector<std::string> Args;
        int Probes;  // the runs made before the command ended
    } cases[] = {
        {"text report", {"--quiet"}, 1},
        {"JSON report", {"--json"}, 1},
        {"--repeat: the first run's line ends it", {"--repeat", "5", "--interval", "0"}, 1},
        {"--repeat 0 with --output: the file is written, the line is not",
         {"--repeat", "0", "--interval", "0", "--format", "openmetrics", "--output", file.string()}, 1},
    };
    int probes = 0;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
        ASSERT_GE(full, 0);
        const TEnded ended = RunWithOutput(folder, folder.Args(c.Args), full, nullptr);
        EXPECT_FALSE(ended.TimedOut);
        EXPECT_EQ(ended.Exit, 4) << ended.Err;
        // Said once, and nothing more tried.
        EXPECT_EQ(ended.Err, "upcheck: cannot write the report to standard output: No space left on device\n");
        probes += c.Probes;
        EXPECT_EQ(origin.Accepted(), probes);
    }
    EXPECT_NE(folder.Read(file).find("\nupcheck_reachable 1\n"), std::string::npos);
}

TEST(ReportNotWritten, RepeatEndsWhenTheReaderClosesThePipe) {
    // `upcheck --repeat 0 | head -1` with SIGPIPE ignored: the write after
    // the reader has gone fails with EPIPE, which ends the runs.
    FaultServer origin(ReplyWithStatus(200));
    Folder folder;
    folder.Config({{"127.0.0.1", origin.PortText()}});
    int pipe[2];
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    std::string first;
    const TEnded ended = RunWithOutput(folder, folder.Args({"--repeat", "0", "--interval", "0.05", "--quiet"}), pipe[1], [&] {
        // One line, as head -1 reads it (bounded), then the reader goes.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        char c = 0;
        pollfd p{pipe[0], POLLIN, 0};
        while (first.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
            if (::poll(&p, 1, 100) > 0 && ::read(pipe[0], &c, 1) == 1) first.push_back(c);
        }
        ::close(pipe[0]);
    });
    EXPECT_EQ(first.rfind("run 1: REACHABLE, ", 0), 0u) << first;
    EXPECT_FALSE(ended.TimedOut) << "still running after the reader closed the pipe";
    EXPECT_EQ(ended.Exit, 4) << ended.Err;
    EXPECT_EQ(ended.Err, "upcheck: cannot write the report to standard output: Broken pipe\n");
}

TEST(RepeatOption, SigtermAndSighupEndItAsCtrlCDoes) {
    // Each signal 20 times, at varied moments of a --repeat that writes its
    // file after every run (no pause between runs, so that the signal often
    // comes while the file is written): the summary of the runs done, the
    // exit status of Ctrl-C (0: every run was reachable), no temporary file.
    FaultServer origin(ReplyWithStatus(200));
    Folder folder;
    folder.Config({{"127.0.0.1", origin.PortText()}});
    const fs::path out = folder.Root / "out";
    fs::create_directories(out);
    const fs::path file = out / "upcheck.prom";
    struct TCase {
        const char* Name;
        int Signal;
    } cases[] = {{"SIGINT (Ctrl-C)", SIGINT}, {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        int summaries = 0, left = 0, ctrlCStatus = 0;
        std::map<int, int> exits;
        for (int i = 0; i < 20; ++i) {
            const int afterRuns = 1 + i % 3;
            const auto delay = std::chrono::microseconds((i * 733) % 4000);
            bool sent = false;
            const CommandRun run = RunCommand(
                UPCHECK_CLI_PATH,
                folder.Args({"--repeat", "0", "--interval", "0", "--quiet", "--format", "openmetrics", "--output",
                             file.string()}),
                folder.Env(), false, std::chrono::seconds(30), [&](int pid, const CommandRun& sofar) {
                    if (!sent && CountPrefix(sofar.Out, "run ") >= afterRuns) {
                        sent = true;
                        std::this_thread::sleep_for(delay);
                        ::kill(pid, c.Signal);
                    }
                });
            ASSERT_TRUE(sent) << run.Out << run.Err;
            ++exits[run.Exit];
            const int runs = CountPrefix(run.Out, "run ");
            const bool summed = run.Out.find("--- upcheck summary ---\n" + std::to_string(runs) +
                                             (runs == 1 ? " run" : " runs") + " (interrupted), " +
                                             std::to_string(runs) + " reachable") != std::string::npos;
            EXPECT_TRUE(summed) << run.Out << run.Err;
            summaries += summed ? 1 : 0;
            for (const std::string& name : NamesIn(out)) left += name == "upcheck.prom" ? 0 : 1;
            const std::string report = folder.Read(file);
            ASSERT_GE(report.size(), 6u);
            EXPECT_EQ(report.substr(report.size() - 6), "# EOF\n");
            if (c.Signal == SIGINT) ctrlCStatus = run.Exit;
            fs::remove_all(out);
            fs::create_directories(out);
        }
        std::cout << "[ figures  ] " << c.Name << " x20 during --repeat --output: " << summaries << " summaries, " << left
                  << " temporary files left, exit statuses";
        for (const auto& [status, count] : exits) std::cout << " " << status << " (x" << count << ")";
        std::cout << "\n";
        EXPECT_EQ(summaries, 20);
        EXPECT_EQ(left, 0);
        EXPECT_EQ(exits, (std::map<int, int>{{0, 20}}));
        EXPECT_EQ(ctrlCStatus, 0);
    }
}
