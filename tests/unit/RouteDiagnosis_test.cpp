// --diagnose's routes: which ways are the same and merged, the probes of all
// routes running at once while only the calling thread pumps, the give-up,
// the routes formed from the settings and the environment (with a recording
// transport), the verdict, and how the report's JSON carries them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <vector>

#include "report/f_ReportJson.h"
#include "report/f_RouteWords.h"
#include "connect/f_HttPTestConnect.h"
#include "diagnose/f_InternetProxy.h"
#include "diagnose/f_RouteDiagnosis.h"
#include "connect/f_TestUpdateServer.h"
#include "host/f_FrameKit.h"
#include "platform/f_MessagePump.h"

using namespace upcheck;
using std::chrono::milliseconds;

namespace {

// Checks the route diagnosis from the comparison of two proxies up to the finished text and JSON.
// A transport that records requests and answers by fixed rules, a settings host held in memory and
// an environment lookup built from a map take the place of the network and the user's machine. The
// end-to-end tests install transport and host through scoped objects, call WaitTestConnects or
// DiagnoseRoutes, then read both the results and the recorded requests. The other tests build
// routes or reports by hand and compare the wording exactly. Installed objects are held by
// pointer, so each is declared before the scoped object that installs it.
TServerInfo Proxy(std::uint8_t type, const std::string& host, const std::string& port, bool login = false,
                  const std::string& user = "", const std::string& password = "") {
    TServerInfo info;
    info.UseProxy = true;
    info.ProxyType = type;
    info.ProxyHost = host;
    info.ProxyPortText = port;
    info.ProxyNeedsLogin = login;
    info.ProxyLoginName = user;
    info.ProxyLoginPassword = password;
    return info;
}

// A default-made TServerInfo counts as a connection without a proxy; the SameRoute table relies on
// that when it pairs it with a disabled proxy and with one that has no host.
TServerInfo Direct() { return TServerInfo{}; }

// Answers each request by its route, after all `expected` requests have
// arrived (or a bound has passed): probes made one after another would
// each wait out the bound alone and be told so.
class GatheringTransport final : public IHttpTransport {
public:
    // `expected` has to match the number of probes the test will cause after merging. Set too
    // high, the count is not reached and each request waits out `bound`; the give-up test does
    // that on purpose with 99.
    explicit GatheringTransport(int expected, milliseconds bound = milliseconds(3000))
        : expected_(expected), bound_(bound) {}

    // Runs on several worker threads at once. The cancel argument is ignored, so a cancelled
    // worker still stays in here until the others arrive or the bound passes; the give-up test
    // needs workers that hold on like that.
    TProbeOutcome Head(const THttpRequest& request, THttpCancel&) override {
        bool together = false;
        {
            std::unique_lock<std::mutex> guard(lock_);
            requests_.push_back(request);
            threads_.insert(std::this_thread::get_id());
            // Not reset between calls, so one transport serves one gathering: with 3 expected, a
            // fourth request sees 4 >= 3 and passes at once.
            ++arrived_;
            // The last arrival wakes those already waiting; its own condition is then true, so it
            // does not block itself.
            wake_.notify_all();
            // Waiting releases the lock, which lets the next request in to be counted. The form
            // with a condition ignores spurious wake-ups and, at the time-out, returns whether the
            // count was reached after all.
            together = wake_.wait_for(guard, bound_, [this] { return arrived_ >= expected_; });
        }
        // Comes after the guard's scope has closed, so the probes sleep side by side rather than
        // queueing for the lock.
        std::this_thread::sleep_for(milliseconds(60));  // long enough for the waiter to pump
        TProbeOutcome o;
        if (!together) {
            o.Cause = TProbeCause::ConnectTimeout;
            // Printed by the expectations that stream Detail, so a failure tells that the probes
            // did not overlap.
            o.Detail = "alone";
            return o;
        }
        // Port 1 on an HTTP proxy is the tests' mark for a proxy that refuses. The same port on a
        // SOCKS route would be answered with 200. AtProxy puts the failure on the proxy rather
        // than on the server, and the verdict's wording depends on it.
        if (request.Route == THttpRoute::HttpProxy && request.ProxyPort == 1) {
            o.Cause = TProbeCause::ConnectRefused;
            o.AtProxy = true;
        } else {
            o.Cause = TProbeCause::Ok;
            o.Status = 200;
        }
        o.TimingsMs.Total = 60.0;
        return o;
    }

    // Hands out a copy made under the lock, because a worker may still be adding a request while
    // the test reads.
    std::vector<THttpRequest> Requests() {
        std::lock_guard<std::mutex> guard(lock_);
        return requests_;
    }
    std::set<std::thread::id> Threads() {
        std::lock_guard<std::mutex> guard(lock_);
        return threads_;
    }

private:
    int expected_;
    milliseconds bound_;
    // Guards arrived_, requests_ and threads_. expected_ and bound_ do not change after
    // construction.
    std::mutex lock_;
    std::condition_variable wake_;
    int arrived_ = 0;
    std::vector<THttpRequest> requests_;
    // A set, so its size is the number of different threads: three requests from one thread would
    // count as 1.
    std::set<std::thread::id> threads_;
};

// Installs a transport for the length of a scope, also when an ASSERT leaves the test early. The
// end puts back null and not the transport set before, so two of these must not be nested.
class ScopedTransport {
public:
    explicit ScopedTransport(IHttpTransport& t) { SetHttpTransport(&t); }
    ~ScopedTransport() { SetHttpTransport(nullptr); }
};

// Same pattern for the message pump. The callback captures locals of the test by reference, so
// this object is declared after them and is destroyed first.
class ScopedPump {
public:
    explicit ScopedPump(std::function<void()> pump) { SetMessagePumpCallback(std::move(pump)); }
    ~ScopedPump() { SetMessagePumpCallback(nullptr); }
};

// The user's settings in memory.
class SettingsHost final : public IHostServices {
public:
    // Looked up by key alone, without a section.
    std::map<std::string, std::string> Values;
    // Counts each lookup, also one that ends in the default, so 0 means the settings were not
    // consulted at all.
    int Reads = 0;
    std::string GetAppPath() override { return "/nonexistent-upcheck-app/"; }
    // The first argument is ignored, and a key missing from Values gives the caller's default. A
    // test therefore lists just the settings it cares about.
    std::string GetUserConfigParam(const std::string&, const std::string& key, const std::string& def) override {
        ++Reads;
        const auto it = Values.find(key);
        return it == Values.end() ? def : it->second;
    }
    std::string GetCol(const std::string& text, std::int32_t index, char sep) override {
        return SplitColumn(text, index, sep);
    }
};

// The lookup owns its map, so it can be passed on as a temporary. A missing name gives nullopt,
// which keeps "not set" apart from "set to an empty text".
TEnvironmentLookup Env(std::map<std::string, std::string> values) {
    return [values = std::move(values)](const char* name) -> std::optional<std::string> {
        const auto it = values.find(name);
        if (it == values.end()) return std::nullopt;
        return it->second;
    };
}

// A report as it stands once a server has been chosen. The address is in mixed case on purpose:
// the probes are expected to go to "update.invalid", while the hint texts keep "Update.Invalid" as
// written.
TTestReport ReportWithChosenServer(std::int32_t timeout = 2000) {
    TTestReport r;
    TServerReport s;
    s.Address = "Update.Invalid";
    s.Port = 8080;
    s.Action = "check";
    r.Servers.push_back(s);
    // An index into Servers, valid because one entry has just been added.
    r.Chosen = 0;
    r.Timeout = timeout;
    // Built from the same figure as Timeout, so the two cannot disagree.
    r.Limits.emplace(timeout);
    return r;
}

// Turns each route into one text, its names joined by "+": a route named direct and system becomes
// "direct+system". One comparison then checks what was merged, the order of the names and the
// order of the routes.
std::vector<std::string> Names(const std::vector<TRoute>& routes) {
    std::vector<std::string> out;
    for (const TRoute& r : routes) {
        std::string joined;
        for (const std::string& n : r.Names) joined += (joined.empty() ? "" : "+") + n;
        out.push_back(joined);
    }
    return out;
}

}  // namespace

// Two settings are the same route when they lead to the same connection, not when their fields are
// equal. A difference counts only if it changes what is sent: "p" against "q" makes two routes for
// an HTTP proxy but one for SOCKS 4. A wrong "same" would merge two routes and leave one of them
// without a probe.
TEST(RouteDiagnosis, SameRouteComparesTheWayOfConnecting) {
    struct TCase {
        const char* Name;
        TServerInfo A, B;
        bool Same;
    } cases[] = {
        {"both direct", Direct(), Direct(), true},
        {"an HTTP proxy without a host is direct", Direct(), Proxy(kProxyHttp, "", "3128"), true},
        {"a disabled proxy is direct", Direct(), [] { auto p = Proxy(kProxyHttp, "h", "1"); p.UseProxy = false; return p; }(), true},
        {"direct and a proxy", Direct(), Proxy(kProxyHttp, "h.invalid", "3128"), false},
        {"the same proxy, letter case and leading zeros aside", Proxy(kProxyHttp, "H.Invalid", "3128"),
         Proxy(kProxyHttp, "h.invalid", "03128"), true},
        {"brackets aside", Proxy(kProxySocks5, "[::1]", "1080"), Proxy(kProxySocks5, "::1", "1080"), true},
        {"another port", Proxy(kProxyHttp, "h", "3128"), Proxy(kProxyHttp, "h", "3129"), false},
        {"another kind", Proxy(kProxySocks4, "h", "1080"), Proxy(kProxySocks5, "h", "1080"), false},
        {"SOCKS 5 resolving here or at the proxy",
         Proxy(kProxySocks5, "h", "1080"), [] { auto p = Proxy(kProxySocks5, "h", "1080"); p.ProxyResolvesHere = true; return p; }(),
         false},
        {"a login and none", Proxy(kProxyHttp, "h", "1", true, "u", "p"), Proxy(kProxyHttp, "h", "1"), false},
        {"the same login", Proxy(kProxyHttp, "h", "1", true, "u", "p"), Proxy(kProxyHttp, "h", "1", true, "u", "p"), true},
        {"another password", Proxy(kProxyHttp, "h", "1", true, "u", "p"), Proxy(kProxyHttp, "h", "1", true, "u", "q"),
         false},
        {"SOCKS 4 sends no password", Proxy(kProxySocks4, "h", "1", true, "u", "p"),
         Proxy(kProxySocks4, "h", "1", true, "u", "q"), true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(SameRoute(c.A, c.B), c.Same);
        // Asked in both directions, since the answer must not depend on which route comes first.
        EXPECT_EQ(SameRoute(c.B, c.A), c.Same);
    }
}

// The expected lists show the rule of GatherRoutes: configured, direct, system in that order, with
// a later route that equals an earlier one adding its name there. With the configured proxy also
// in the environment, login included, the result is configured+system and then direct; leave the
// login out of the environment and three routes remain.
TEST(RouteDiagnosis, RoutesThatAreTheSameAreMergedUnderBothNames) {
    // The fields go by position: enabled, kind, host, port, login wanted, user, password. With the
    // first at "0" the route is the direct one, whatever port is written behind it.
    const TProxyInfor none{"0", "0", "", "80", "0", "", ""};
    const TProxyInfor squid{"1", "http", "127.0.0.1", "3128", "1", "bob", "pw"};
    // Resolves the environment for the host update.invalid. That is why a no_proxy of ".invalid"
    // matches by its suffix and turns the system route into the direct one, though http_proxy is
    // set.
    auto system = [](std::map<std::string, std::string> env) {
        return RouteFromSystem(SystemProxyFor("update.invalid", Env(std::move(env))));
    };
    struct TCase {
        const char* Name;
        TRoute Configured, System;
        std::vector<std::string> Expected;
    } cases[] = {
        {"no proxy anywhere", RouteFromSettings(none, false), system({}), {"configured+direct+system"}},
        {"a proxy configured, none in the environment", RouteFromSettings(squid, false), system({}),
         {"configured", "direct+system"}},
        {"the environment's proxy is the configured one", RouteFromSettings(squid, false),
         system({{"http_proxy", "http://bob:pw@127.0.0.1:3128"}}), {"configured+system", "direct"}},
        {"the same proxy without the login is another route", RouteFromSettings(squid, false),
         system({{"http_proxy", "http://127.0.0.1:3128"}}), {"configured", "direct", "system"}},
        {"no proxy configured, one in the environment", RouteFromSettings(none, false),
         system({{"all_proxy", "socks5h://127.0.0.1:1080"}}), {"configured+direct", "system"}},
        {"no_proxy names the server", RouteFromSettings(squid, false),
         system({{"http_proxy", "http://127.0.0.1:8888"}, {"no_proxy", ".invalid"}}), {"configured", "direct+system"}},
        {"an unusable system proxy stands alone", RouteFromSettings(none, false), system({{"http_proxy", "ftp://x"}}),
         {"configured+direct", "system"}},
    };
    // The loop variable is not const because both routes are moved out of the row; a row can be
    // used once.
    for (TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(Names(GatherRoutes(std::move(c.Configured), std::move(c.System))), c.Expected);
    }
    // A ProxyAuthor that is no Boolean text: the configured route cannot be formed.
    const TRoute bad = RouteFromSettings(TProxyInfor{"1", "0", "h", "1", "maybe", "", ""}, false);
    // An ASSERT, because the next line dereferences the optional.
    ASSERT_TRUE(bad.Unusable.has_value());
    EXPECT_EQ(bad.Unusable->Cause, TProbeCause::InvalidTarget);
    // Shown without the password, the SOCKS 5 of the settings as socks5h.
    EXPECT_EQ(RouteFromSettings(squid, false).ProxyUrl, "http://bob@127.0.0.1:3128");
    // The kind may be written as a word or a number: "Socket5" here and "2" below both give SOCKS
    // 5. The second argument tells who resolves the server's name: false leaves it to the proxy
    // (socks5h), true resolves it here (socks5).
    EXPECT_EQ(RouteFromSettings(TProxyInfor{"1", "Socket5", "10.0.0.1", "1080", "0", "", ""}, false).ProxyUrl,
              "socks5h://10.0.0.1:1080");
    EXPECT_EQ(RouteFromSettings(TProxyInfor{"1", "2", "10.0.0.1", "1080", "0", "", ""}, true).ProxyUrl,
              "socks5://10.0.0.1:1080");
}

// The transport is the proof that the probes overlap: it answers Ok or refused only after three
// requests are inside it together. Run one by one, they would come back as ConnectTimeout with the
// detail "alone".
TEST(RouteDiagnosis, ProbesRunAtOnceWhileOnlyTheCallingThreadPumps) {
    GatheringTransport transport(3);
    ScopedTransport useTransport(transport);
    // Needed for the failing case: should a worker pump as well, its insert would race with the
    // calling thread's, and the test would crash or misreport instead of showing a wrong set.
    std::mutex lock;
    std::set<std::thread::id> pumpThreads;
    ScopedPump pump([&] {
        std::lock_guard<std::mutex> guard(lock);
        pumpThreads.insert(std::this_thread::get_id());
    });
    // One probe for each kind of answer: direct gives Ok, the HTTP proxy on port 1 is refused,
    // SOCKS 5 on 1080 gives Ok.
    TServerInfo a = Direct(), b = Proxy(kProxyHttp, "127.0.0.1", "1"), c = Proxy(kProxySocks5, "127.0.0.1", "1080");
    // Has to come before the vector is built, since the vector holds copies.
    for (TServerInfo* s : {&a, &b, &c}) {
        s->ServerAddress = "127.0.0.1";
        s->ServerPortText = "80";
    }
    const std::vector<TServerInfo> servers{a, b, c};
    const std::vector<TProbeResult> results = WaitTestConnects(servers, TProbeLimits(3000));
    ASSERT_EQ(results.size(), 3u);
    // Results stand in the order of the servers passed in, not in the order in which the workers
    // finish.
    EXPECT_EQ(results[0].Outcome.Cause, TProbeCause::Ok) << results[0].Outcome.Detail;
    EXPECT_EQ(results[1].Outcome.Cause, TProbeCause::ConnectRefused) << results[1].Outcome.Detail;
    EXPECT_EQ(results[2].Outcome.Cause, TProbeCause::Ok) << results[2].Outcome.Detail;
    EXPECT_EQ((std::vector<bool>{results[0].Ok, results[1].Ok, results[2].Ok}), (std::vector<bool>{true, false, true}));
    // A success leaves the message empty; the failure carries the general text for the user, while
    // the exact reason stays in Outcome.Cause.
    EXPECT_EQ((std::vector<std::string>{results[0].Message, results[1].Message, results[2].Message}),
              (std::vector<std::string>{"", "网络连接异常", ""}));
    EXPECT_EQ(transport.Threads().size(), 3u);  // a worker each
    // The calling thread sends no request itself, which keeps it free to pump.
    EXPECT_EQ(transport.Threads().count(std::this_thread::get_id()), 0u);
    std::lock_guard<std::mutex> guard(lock);
    // Equality with a set of one also proves that the pump ran at least once, because an empty set
    // would fail. The transport's 60 ms sleep leaves time for that.
    EXPECT_EQ(pumpThreads, std::set<std::thread::id>{std::this_thread::get_id()});
    // When all probes have answered, no worker is left by the time the call returns. After a
    // give-up that does not hold, and the next test has to wait for them.
    EXPECT_EQ(LiveProbeWorkers(), 0);
}

TEST(RouteDiagnosis, TheWaiterGivesUpOnAllAtOnce) {
    // T = 0: the waiter gives up at once, as WaitTestConnect does; the
    // workers, held by the transport, are cancelled and left to end.
    GatheringTransport transport(99, milliseconds(300));  // never all together: each waits its bound
    ScopedTransport useTransport(transport);
    TServerInfo a = Direct();
    a.ServerAddress = "127.0.0.1";
    a.ServerPortText = "80";
    const auto start = std::chrono::steady_clock::now();
    // The same server twice still gives two results: WaitTestConnects probes what it is given, and
    // merging is the task of GatherRoutes.
    const std::vector<TServerInfo> servers{a, a};
    const std::vector<TProbeResult> results = WaitTestConnects(servers, TProbeLimits(0));
    // The bound is wide so that a slow machine passes. The give-up itself shows in the Cancelled
    // cause and its detail below.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));  // no hang
    ASSERT_EQ(results.size(), 2u);
    for (const TProbeResult& r : results) {
        EXPECT_FALSE(r.Ok);
        EXPECT_EQ(r.Message, "网络连接异常");
        EXPECT_EQ(r.Outcome.Cause, TProbeCause::Cancelled);
        EXPECT_EQ(r.Outcome.Detail, "given up after 0 s");
        // The total time is filled in even for a probe that was abandoned before it had an answer.
        ASSERT_TRUE(r.Outcome.TimingsMs.Total.has_value());
    }
    // The workers still use the transport, a local of this test, so they must end before it is
    // destroyed. The loop allows 400 times 10 ms, 4 s in all, against the roughly 360 ms they
    // need.
    for (int i = 0; i < 400 && LiveProbeWorkers() > 0; ++i) std::this_thread::sleep_for(milliseconds(10));
    EXPECT_EQ(LiveProbeWorkers(), 0);
}

// The whole path from settings to verdict. The settings give an HTTP proxy, the environment a
// SOCKS 5 one, and the direct way is added, so nothing merges and the transport has to see exactly
// three requests before it answers well.
TEST(RouteDiagnosis, DiagnoseProbesTheChosenServerByEachRouteOfSettingsAndEnvironment) {
    GatheringTransport transport(3);
    ScopedTransport useTransport(transport);
    SettingsHost host;
    // Port 1 makes the configured proxy the one that refuses. Settings not listed here, such as a
    // login, come out as the caller's defaults.
    host.Values = {{"ProxyEnable", "1"}, {"ProxyMode", "http"}, {"ProxyServer", "127.0.0.1"}, {"ProxyPort", "1"}};
    ScopedHostServices useHost(host);
    TTestReport report = ReportWithChosenServer();
    // Without overrides the configured route comes from the host's settings.
    DiagnoseRoutes(report, nullptr, Env({{"http_proxy", "socks5://127.0.0.1:1080"}}));
    EXPECT_GT(host.Reads, 0);  // the settings were read again
    ASSERT_TRUE(report.Alternatives.has_value());
    ASSERT_EQ(report.Alternatives->size(), 3u);
    const auto& alt = *report.Alternatives;
    EXPECT_EQ(alt[0].Routes, std::vector<std::string>{"configured"});
    EXPECT_EQ(alt[0].ProxyUrl, "http://127.0.0.1:1");
    EXPECT_EQ(alt[0].Outcome.Cause, TProbeCause::ConnectRefused);
    EXPECT_EQ(alt[0].Message, "网络连接异常");
    EXPECT_EQ(alt[1].Routes, std::vector<std::string>{"direct"});
    // The direct route has no proxy URL at all, as opposed to an empty one.
    EXPECT_FALSE(alt[1].ProxyUrl.has_value());
    EXPECT_EQ(alt[1].Outcome.Cause, TProbeCause::Ok);
    EXPECT_EQ(alt[2].Routes, std::vector<std::string>{"system"});
    EXPECT_EQ(alt[2].ProxyUrl, "socks5://127.0.0.1:1080");
    EXPECT_EQ(alt[2].Outcome.Cause, TProbeCause::Ok);

    // Each probe went to the chosen server, by its route.
    std::map<THttpRoute, THttpRequest> byRoute;
    // Workers arrive in no fixed order, so the requests are found by their route. Two of the same
    // kind would overwrite each other and leave fewer than the three entries demanded next.
    for (const THttpRequest& r : transport.Requests()) byRoute[r.Route] = r;
    ASSERT_EQ(byRoute.size(), 3u);
    for (const auto& [route, r] : byRoute) {
        // Lower case, although the report holds "Update.Invalid".
        EXPECT_EQ(r.Host, "update.invalid");
        EXPECT_EQ(r.Port, 8080);
    }
    EXPECT_EQ(byRoute[THttpRoute::HttpProxy].ProxyPort, 1);
    // An HTTP proxy needs the full URL in the request line to know where to go; the direct request
    // further down names just the path. The action "check" becomes "/check" in both.
    EXPECT_NE(byRoute[THttpRoute::HttpProxy].Head.find("HEAD http://update.invalid:8080/check HTTP/1.1"),
              std::string::npos);
    EXPECT_EQ(byRoute[THttpRoute::Socks5].ProxyPort, 1080);
    EXPECT_TRUE(byRoute[THttpRoute::Socks5].ResolveHere);  // socks5://: the address is sent
    EXPECT_NE(byRoute[THttpRoute::Direct].Head.find("HEAD /check HTTP/1.1"), std::string::npos);
    EXPECT_EQ(RouteVerdict(report, TLanguage::English),
              "The configured proxy 127.0.0.1:1 cannot be reached (connection refused); a direct connection and the "
              "system proxy 127.0.0.1:1080 work.");
}

// With no proxy in the environment the system route joins the direct one, so the proxy from the
// overrides and direct+system make the two requests the transport waits for.
TEST(RouteDiagnosis, DiagnoseTakesTheCommandsProxyAndProbesNothingWithoutAChosenServer) {
    GatheringTransport transport(2);
    ScopedTransport useTransport(transport);
    SettingsHost host;
    ScopedHostServices useHost(host);
    TTestOverrides overrides;
    // Kind "2" is SOCKS 5, with a login as u and p. ProxyResolvesHere at false leaves the name to
    // the proxy, which shows as socks5h in the URL and as ResolveHere not set in the request.
    overrides.Proxy = TProxyInfor{"1", "2", "127.0.0.1", "1081", "1", "u", "p"};
    overrides.ProxyResolvesHere = false;
    TTestReport report = ReportWithChosenServer();
    DiagnoseRoutes(report, &overrides, Env({}));
    EXPECT_EQ(host.Reads, 0);  // the user's settings are not read for a --proxy
    ASSERT_EQ(report.Alternatives->size(), 2u);
    // The URL for the report leaves out the password; the loop below checks that the request
    // itself still carries it.
    EXPECT_EQ((*report.Alternatives)[0].ProxyUrl, "socks5h://u@127.0.0.1:1081");
    EXPECT_EQ((*report.Alternatives)[1].Routes, (std::vector<std::string>{"direct", "system"}));
    bool sawLogin = false;
    for (const THttpRequest& r : transport.Requests()) {
        if (r.Route == THttpRoute::Socks5) {
            sawLogin = r.ProxyLogin && r.ProxyUser == "u" && r.ProxyPassword == "p" && !r.ResolveHere;
        }
    }
    EXPECT_TRUE(sawLogin);

    TTestReport none;  // the test ended before it chose a server
    none.Error = "the configuration file does not exist";
    DiagnoseRoutes(none, nullptr, Env({}));
    // Set but empty: the diagnosis ran and had nothing to probe. A report that was never diagnosed
    // leaves Alternatives unset, as at the start of the JSON test.
    ASSERT_TRUE(none.Alternatives.has_value());
    EXPECT_TRUE(none.Alternatives->empty());
    EXPECT_EQ(RouteVerdict(none, TLanguage::English), "No route was probed: the test ended before it chose a server.");
}

// Uses the form of DiagnoseRoutes that takes a lookup by host. The override switches the
// configured proxy off, so configured and direct merge and the system route is the second of two.
TEST(RouteDiagnosis, TheInternetSettingsRouteIsAskedForTheChosenHostAndCarriesItsFacts) {
    GatheringTransport transport(2);
    ScopedTransport useTransport(transport);
    SettingsHost host;
    ScopedHostServices useHost(host);
    TTestOverrides overrides;
    overrides.Proxy = TProxyInfor{"0", "0", "", "80", "0", "", ""};  // --noproxy
    TInternetSettings settings;
    // The probe is plain http, so the https= entry does not apply and port 2 must not turn up.
    // What remains is socks=, which is tried as SOCKS 4 on 1080.
    settings.Proxy = "https=127.0.0.1:2;socks=127.0.0.1:1080";
    settings.AutoDetect = true;
    std::vector<std::string> asked;
    const TSystemProxyLookup lookup = [&](std::string_view h) {
        // Stored as a string of its own, because the view need not outlive the call.
        asked.emplace_back(h);
        return SystemProxyFromInternetSettings(h, settings);
    };
    TTestReport report = ReportWithChosenServer();
    DiagnoseRoutes(report, &overrides, lookup);
    // One entry: the lookup is asked once, and with the host in lower case.
    EXPECT_EQ(asked, std::vector<std::string>{"update.invalid"});
    ASSERT_EQ(report.Alternatives->size(), 2u);
    const TRouteReport& system = (*report.Alternatives)[1];
    EXPECT_EQ(system.Routes, std::vector<std::string>{"system"});
    EXPECT_EQ(system.ProxyUrl, "socks4://127.0.0.1:1080");
    ASSERT_NE(system.System.Source, nullptr);
    // Source is a plain C string, so the text is compared and not the pointer; the ASSERT before
    // it rules out null.
    EXPECT_STREQ(system.System.Source, "internet-settings");
    EXPECT_TRUE(system.System.SocksAsSocks4);
    EXPECT_TRUE(system.System.AutoDetect);
    EXPECT_EQ((*report.Alternatives)[0].System.Source, nullptr);  // configured+direct stands for no system route
    bool sawSocks4 = false;
    // The && binds before the |=, so one matching request is enough, wherever it stands in the
    // list.
    for (const THttpRequest& r : transport.Requests()) sawSocks4 |= r.Route == THttpRoute::Socks4 && r.ProxyPort == 1080;
    EXPECT_TRUE(sawSocks4);
    // The order is part of the check: first where the proxy comes from, then how its entry was
    // read, then what was not evaluated.
    EXPECT_EQ(RouteNotes(system, TLanguage::English),
              (std::vector<std::string>{"system proxy from the user's Internet settings",
                                        "the settings name only a SOCKS proxy (socks=), tried as SOCKS 4 as they mean it",
                                        "automatic detection of the settings (WPAD) is on; it is not evaluated"}));
    EXPECT_EQ(RouteNotes(system, TLanguage::Chinese).size(), 3u);

    // A script and no static proxy: the system route is the direct one,
    // merged into it with its facts; an unusable entry stands alone and says
    // which entry of which settings.
    TInternetSettings script;
    script.AutoConfigUrl = "http://wpad.invalid/proxy.pac";
    const TProxyInfor squid{"1", "http", "127.0.0.1", "3128", "0", "", ""};
    std::vector<TRoute> routes =
        GatherRoutes(RouteFromSettings(squid, false), RouteFromSystem(SystemProxyFromInternetSettings("update.invalid", script)));
    EXPECT_EQ(Names(routes), (std::vector<std::string>{"configured", "direct+system"}));
    // Merging must not lose the facts of the system route: they move to the direct route that now
    // stands for it, so the report can still mention the script.
    EXPECT_EQ(routes[1].System.AutoConfigUrl, "http://wpad.invalid/proxy.pac");
    EXPECT_EQ(routes[0].System.Source, nullptr);
    TInternetSettings bad;
    // Port 0 is no port to connect to, so the entry cannot form a route. Such a route equals no
    // other and is listed alone with its reason.
    bad.Proxy = "http=127.0.0.1:0";
    routes = GatherRoutes(RouteFromSettings(squid, false), RouteFromSystem(SystemProxyFromInternetSettings("update.invalid", bad)));
    EXPECT_EQ(Names(routes), (std::vector<std::string>{"configured", "direct", "system"}));
    ASSERT_TRUE(routes[2].Unusable.has_value());
    // rfind with position 0 finds the text only at the very start, so this checks the beginning of
    // Detail and leaves the rest open. A mismatch gives npos.
    EXPECT_EQ(routes[2].Unusable->Detail.rfind("the proxy entry http= of the user's Internet settings is no proxy address", 0), 0u)
        << routes[2].Unusable->Detail;
    // The environment's route notes nothing, as before.
    TRouteReport fromEnvironment;
    // Only the facts about the source are taken over, as RouteNotes is the subject here.
    fromEnvironment.System = RouteFromSystem(SystemProxyFor("update.invalid", Env({{"http_proxy", "127.0.0.1:1"}}))).System;
    EXPECT_STREQ(fromEnvironment.System.Source, "environment");
    EXPECT_TRUE(RouteNotes(fromEnvironment, TLanguage::English).empty());
}

// The cause and AtProxy together choose the opening words. A refusal at the proxy reads "cannot be
// reached", while a 404 that came through the proxy reads "the configured route through ... fails
// (HTTP 404)". A route that merged direct and system is called a direct connection and is not
// named twice.
TEST(RouteDiagnosis, TheVerdictNamesWhatFailsAndWhatWorks) {
    auto route = [](std::vector<std::string> names, TProbeCause cause, bool atProxy, const std::string& address,
                    int status = 0) {
        TRouteReport r;
        r.Routes = std::move(names);
        r.Outcome.Cause = cause;
        r.Outcome.AtProxy = atProxy;
        r.Outcome.Status = status;
        r.ProxyAddress = address;
        // An empty address stands for a route without a proxy, so the URL stays unset as well.
        if (!address.empty()) r.ProxyUrl = "http://" + address;
        return r;
    };
    using C = TProbeCause;
    struct TCase {
        std::vector<TRouteReport> Routes;
        // Decides the wording when the configured route works. The last two rows have the same
        // routes: with true there is nothing to change, with false the earlier failure did not
        // repeat and the fault may come and go.
        bool Reachable;
        const char* English;
        const char* Chinese;
    } cases[] = {
        {{route({"configured"}, C::ProxyAuthFailed, true, "127.0.0.1:3128", 407), route({"direct", "system"}, C::Ok, false, "")},
         false,
         "The configured proxy 127.0.0.1:3128 refused the login; a direct connection works.",
         "当前设置的代理 127.0.0.1:3128 拒绝了登录；直接连接可用。"},
        {{route({"configured"}, C::ConnectRefused, true, "127.0.0.1:1"), route({"direct"}, C::ConnectRefused, false, ""),
          route({"system"}, C::Ok, false, "10.0.0.8:8080")},
         false,
         "The configured proxy 127.0.0.1:1 cannot be reached (connection refused); the system proxy 10.0.0.8:8080 works.",
         "无法连到当前设置的代理 127.0.0.1:1（连接被拒绝）；系统代理 10.0.0.8:8080 可用。"},
        {{route({"configured", "direct"}, C::ConnectTimeout, false, ""), route({"system"}, C::Ok, false, "10.0.0.8:8080")},
         false,
         "A direct connection fails (connect time-out); the system proxy 10.0.0.8:8080 works.",
         "直接连接失败（连接超时）；系统代理 10.0.0.8:8080 可用。"},
        {{route({"configured", "system"}, C::ProxyRejected, true, "10.0.0.8:1080"), route({"direct"}, C::HttpStatus, false, "", 503)},
         false,
         "The configured proxy 10.0.0.8:1080 refused to connect to the server; no other route works either, so the "
         "server itself may be down or blocked.",
         "当前设置的代理 10.0.0.8:1080 拒绝连接服务器；其他线路也都不通，服务器本身可能已停止或被拦截。"},
        {{route({"configured", "direct", "system"}, C::ConnectRefused, false, "")},
         false,
         "A direct connection fails (connection refused); there is no other route to try.",
         "直接连接失败（连接被拒绝）；没有其他线路可试。"},
        {{route({"configured"}, C::HttpStatus, false, "10.0.0.8:3128", 404), route({"direct"}, C::Ok, false, ""),
          route({"system"}, C::Ok, false, "10.0.0.9:3128")},
         false,
         "The configured route through 10.0.0.8:3128 fails (HTTP 404); a direct connection and the system proxy "
         "10.0.0.9:3128 work.",
         "经当前设置的代理 10.0.0.8:3128 的线路失败（HTTP 404）；直接连接和系统代理 10.0.0.9:3128 都可用。"},
        {{route({"configured"}, C::InvalidTarget, true, ""), route({"direct", "system"}, C::Ok, false, "")},
         false,
         "The configured proxy settings cannot form a connection; a direct connection works.",
         "当前的代理设置无法建立连接；直接连接可用。"},
        {{route({"configured"}, C::Ok, false, "127.0.0.1:3128"), route({"direct", "system"}, C::Ok, false, "")},
         true,
         "The configured route works; nothing to change.",
         "当前设置的线路可用，无需更改。"},
        {{route({"configured"}, C::Ok, false, "127.0.0.1:3128"), route({"direct", "system"}, C::Ok, false, "")},
         false,
         "The configured route answered this time although the test failed; the fault may come and go.",
         "测试失败，但当前设置的线路这次有应答，故障可能时有时无。"},
    };
    for (const TCase& c : cases) {
        TTestReport report;
        report.Reachable = c.Reachable;
        report.Alternatives = c.Routes;
        // The expected English sentence also serves as the name of the row in a failure.
        SCOPED_TRACE(c.English);
        EXPECT_EQ(RouteVerdict(report, TLanguage::English), c.English);
        EXPECT_EQ(RouteVerdict(report, TLanguage::Chinese), c.Chinese);
    }
}

// Both hints come from the same 404 in Final. Only the place to correct changes with ServerGiven:
// the --server option, or the path in ConfigFile.
TEST(RouteDiagnosis, WithServerTheHintNamesTheOptionInsteadOfAFile) {
    TTestReport report = ReportWithChosenServer();
    report.ServerGiven = true;
    // Final is optional and has to hold an outcome before its fields can be set.
    report.Final = TProbeOutcome{};
    report.Final->Cause = TProbeCause::HttpStatus;
    report.Final->Status = 404;
    EXPECT_EQ(ProbeHint(report, TLanguage::English),
              "The server Update.Invalid:8080 answered 404; check SERVERACTION in the --server URL.");
    EXPECT_EQ(ProbeHint(report, TLanguage::Chinese), "服务器 Update.Invalid:8080 应答 404，请检查 --server 参数 中的 SERVERACTION。");
    report.ServerGiven = false;
    report.ConfigFile = "/app/MainCommunication.ncc";
    EXPECT_EQ(ProbeHint(report, TLanguage::English),
              "The server Update.Invalid:8080 answered 404; check SERVERACTION in /app/MainCommunication.ncc.");
}

TEST(RouteDiagnosis, TheJsonReportCarriesRoutesVerdictAndTheProxyAsAUrl) {
    TTestReport report = ReportWithChosenServer();
    report.Proxy.Enabled = true;
    report.Proxy.Type = TProxyScheme::Socks5;
    report.Proxy.Host = "127.0.0.1";
    report.Proxy.Port = "1080";
    report.Proxy.Login = true;
    // The "@" is there for the escaping: left as it is, it would end the user part of the URL too
    // early, so it must come out as %40.
    report.Proxy.User = "u@corp";
    report.Proxy.Source = "--proxy";
    nlohmann::json j = nlohmann::json::parse(ReportToJson(report));
    // No route has been diagnosed at this point, so there is neither a list nor a verdict to
    // report.
    EXPECT_TRUE(j["alternatives"].is_null());
    EXPECT_TRUE(j["verdict"].is_null());
    // ResolvesHere has not been set yet, hence socks5h. After it is set below, the same proxy is
    // written as socks5.
    EXPECT_EQ(ProxyReportUrl(report.Proxy), "socks5h://u%40corp@127.0.0.1:1080");
    EXPECT_EQ(j["proxy"]["source"], "--proxy");
    report.Proxy.ResolvesHere = true;
    TRouteReport a;
    a.Routes = {"configured", "system"};
    a.ProxyUrl = "socks5://u%40corp@127.0.0.1:1080";
    a.ProxyAddress = "127.0.0.1:1080";
    a.Outcome.Cause = TProbeCause::ProxyAuthFailed;
    a.Outcome.AtProxy = true;
    // Four decimals on purpose: the JSON is expected to carry 0.123, rounded to three. The timings
    // left unset come out as null.
    a.Outcome.TimingsMs.Connect = 0.1234;
    a.Outcome.TimingsMs.Total = 0.5;
    a.System.Source = "internet-settings";
    a.System.SocksAsSocks4 = true;
    a.System.AutoConfigUrl = "http://wpad.invalid/proxy.pac";
    TRouteReport b;
    b.Routes = {"direct"};
    b.Outcome.Cause = TProbeCause::Ok;
    // 204 is a success although it is not 200. Route a has no status set, and its JSON shows null.
    b.Outcome.Status = 204;
    // Refers to the element inside b, so b must be filled completely before it is copied into the
    // report.
    TNameAddresses& name = b.Outcome.Addresses.emplace_back();
    name.Name = "update.example";
    name.UsedV6 = false;
    // One address for each case: refused with a system error text, answered, and IPv6 not tried.
    // Empty error texts become null in the JSON.
    name.Addresses = {{"192.0.2.1", false, TAddressResult::Refused, "Connection refused"},
                      {"192.0.2.2", false, TAddressResult::Answered, ""},
                      {"2001:db8::1", true, TAddressResult::NotTriedIpv6, ""}};
    name.NotListed = 3;
    report.Alternatives = std::vector<TRouteReport>{a, b};
    j = nlohmann::json::parse(ReportToJson(report));
    EXPECT_EQ(ProxyReportUrl(report.Proxy), "socks5://u%40corp@127.0.0.1:1080");
    // The whole list is compared, so an extra, missing or renamed key fails the test. The order of
    // keys within an object does not matter to the comparison.
    const nlohmann::json expected = nlohmann::json::parse(R"([
        {"route": "configured+system", "proxy": "socks5://u%40corp@127.0.0.1:1080", "ok": false,
         "cause": "proxy_auth_failed", "status": null, "auth_used": null, "reply": null, "source": "internet-settings", "addresses": [],
         "notes": ["system proxy from the user's Internet settings",
                   "the settings name only a SOCKS proxy (socks=), tried as SOCKS 4 as they mean it",
                   "an auto-config script is set (http://wpad.invalid/proxy.pac); it is not evaluated"],
         "timings_ms": {"resolve": null, "connect": 0.123, "proxy": null, "reply": null, "total": 0.5}},
        {"route": "direct", "proxy": null, "ok": true, "cause": "ok", "status": 204, "auth_used": null, "reply": null,
         "source": null, "notes": [],
         "addresses": [{"name": "update.example", "of": "server", "literal": false, "family_used": "ipv4", "not_listed": 3,
                        "list": [{"address": "192.0.2.1", "family": "ipv4", "outcome": "refused", "os_error": "Connection refused"},
                                 {"address": "192.0.2.2", "family": "ipv4", "outcome": "answered", "os_error": null},
                                 {"address": "2001:db8::1", "family": "ipv6", "outcome": "not_tried_ipv6", "os_error": null}]}],
         "timings_ms": {"resolve": null, "connect": null, "proxy": null, "reply": null, "total": null}}])");
    EXPECT_EQ(j["alternatives"], expected) << j["alternatives"].dump();
    EXPECT_EQ(j["verdict"], "The configured proxy 127.0.0.1:1080 refused the login; a direct connection works.");
    // The switch alone decides: host, port and user are still filled in, yet no URL is formed.
    report.Proxy.Enabled = false;
    EXPECT_FALSE(ProxyReportUrl(report.Proxy).has_value());
}

// The verdict beside the route configured-login: what the proxy wants, that
// the suite sends Basic alone, whether that login works, what else works.
TEST(RouteDiagnosis, TheLoginRoutesVerdictSaysWhatTheProxyWants) {
    // `offered` holds the login schemes the proxy named, `used` the one that was sent. AtProxy
    // follows from the cause, so in these rows every failure is marked as the proxy's.
    const auto route = [](const char* name, const char* proxy, TProbeCause cause, std::vector<std::string> offered,
                          const char* used) {
        TRouteReport r;
        r.Routes = {name};
        r.ProxyAddress = proxy;
        r.Outcome.Cause = cause;
        r.Outcome.AtProxy = cause != TProbeCause::Ok;
        r.Outcome.AuthOffered = std::move(offered);
        r.Outcome.AuthUsed = used;
        return r;
    };
    struct Row {
        std::vector<TRouteReport> routes;
        const char* english;
        // Null where just the English sentence is checked.
        const char* chinese;
    };
    // The first two rows have a proxy that does not offer Basic, while the login route gets
    // through; the second adds a working direct route and with it a last sentence. Offered
    // Negotiate and NTLM, the text names Negotiate, the one that was used. In the third, Basic is
    // offered but was refused, so the verdict speaks of a rejected login instead of one the suite
    // cannot send.
    const std::vector<Row> rows = {
        {{route("configured", "127.0.0.1:3128", TProbeCause::ProxyAuthUnsupported, {"ntlm"}, "basic"),
          route("direct", "", TProbeCause::ConnectRefused, {}, ""),
          route("configured-login", "127.0.0.1:3128", TProbeCause::Ok, {"ntlm"}, "ntlm")},
         "The configured proxy 127.0.0.1:3128 wants a Windows domain login (NTLM), which the suite cannot send; a login "
         "by NTLM works: ask for Basic on the proxy or a bypass for the update server.",
         "当前设置的代理 127.0.0.1:3128 要求Windows 域登录（NTLM），而套件无法发送这种登录；以 NTLM 登录可用：请要求在代理上开通 "
         "Basic 登录，或让更新服务器绕过代理。"},
        {{route("configured", "127.0.0.1:3128", TProbeCause::ProxyAuthUnsupported, {"negotiate", "ntlm"}, "basic"),
          route("direct", "", TProbeCause::Ok, {}, ""),
          route("configured-login", "127.0.0.1:3128", TProbeCause::Ok, {"negotiate", "ntlm"}, "negotiate")},
         "The configured proxy 127.0.0.1:3128 wants a Windows domain login (Negotiate, Kerberos), which the suite cannot "
         "send; a login by Negotiate works: ask for Basic on the proxy or a bypass for the update server. A direct "
         "connection works too.",
         nullptr},
        {{route("configured", "127.0.0.1:3128", TProbeCause::ProxyAuthFailed, {"basic", "digest"}, "basic"),
          route("direct", "", TProbeCause::ConnectRefused, {}, ""),
          route("configured-login", "127.0.0.1:3128", TProbeCause::ProxyAuthFailed, {"basic", "digest"}, "digest")},
         "The configured proxy 127.0.0.1:3128 refused the suite's Basic login and also offers a login by Digest; a login "
         "by Digest fails too (the proxy rejected the user name or password); no other route works either.",
         nullptr},
    };
    for (const Row& row : rows) {
        TTestReport report;
        report.Alternatives = row.routes;
        const std::string english = RouteVerdict(report, TLanguage::English);
        // The cause's own words are CauseWords'; the sentence around them is checked.
        if (std::string(row.english).find("fails too (") != std::string::npos) {
            const std::string whole = row.english;
            // Keeps the text up to and including the first "(". In this row that is the bracket
            // that opens the cause; a row with an earlier bracket, such as "(NTLM)", would be cut
            // there and checked for less.
            const std::string head = whole.substr(0, whole.find('(') + 1);
            EXPECT_EQ(english.rfind(head, 0), 0u) << english;
            // The ending is written out here and not taken from the row, so a further row of this
            // kind must end in the same words.
            EXPECT_NE(english.find("); no other route works either."), std::string::npos) << english;
        } else {
            EXPECT_EQ(english, row.english);
        }
        // Comparing a std::string with a null pointer is undefined, so rows without a Chinese text
        // have to be skipped.
        if (row.chinese) {
            EXPECT_EQ(RouteVerdict(report, TLanguage::Chinese), row.chinese);
        }
    }
}
