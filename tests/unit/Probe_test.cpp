// The timed probe: HttpProbe's settings and messages (with a recording
// transport), the socket transport against fault servers on 127.0.0.1, and the
// waiter: give-up on the monotonic clock, cancel, pump, nesting, handover.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "common/FaultServer.h"
#include "common/TestSocket.h"
#include "connect/f_HttPTestConnect.h"
#include "platform/f_Clock.h"

using namespace upcheck;
using namespace upcheck::test;
using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

namespace {

const std::string kAbnormal = "网络连接异常";
const std::string kTimedOut = "网络连接超时";

// A clock whose monotonic time can jump forward and whose wall time can step.
class SteppableClock final : public IClock {
public:
    std::chrono::nanoseconds Monotonic() override {
        return SteadyClock::now().time_since_epoch() + std::chrono::nanoseconds(monotonicOffset_.load());
    }
    TLocalTime LocalNow() override {
        TLocalTime t = DefaultClock().LocalNow();
        t.Hour = (t.Hour + wallHours_.load() % 24 + 24) % 24;
        return t;
    }
    void JumpMonotonic(std::chrono::nanoseconds by) { monotonicOffset_.fetch_add(by.count()); }
    void StepWall(int hours) { wallHours_.fetch_add(hours); }

private:
    std::atomic<long long> monotonicOffset_{0};
    std::atomic<int> wallHours_{0};
};

// A transport that records each request and answers as told, optionally
// after a delay, or blocks until the request is cancelled.
class RecordingTransport final : public IHttpTransport {
public:
    TProbeOutcome Answer;
    milliseconds Delay{0};
    bool BlockUntilCancelled = false;

    TProbeOutcome Head(const THttpRequest& request, THttpCancel& cancel) override {
        {
            std::lock_guard<std::mutex> guard(lock_);
            requests_.push_back(request);
        }
        bool cancelled = false;  // guarded by lock_
        // Attached without holding lock_: the hook runs under the token's
        // lock and takes lock_ itself.
        const bool attached = cancel.Attach([&] {
            std::lock_guard<std::mutex> inner(lock_);
            cancelled = true;
            cancelledAt_ = SteadyClock::now();
            wake_.notify_all();
        });
        std::unique_lock<std::mutex> guard(lock_);
        if (!attached) cancelled = true;
        const milliseconds wait = BlockUntilCancelled ? milliseconds(20000) : Delay;
        wake_.wait_for(guard, wait, [&] { return cancelled; });
        guard.unlock();
        cancel.Detach();
        if (cancelled) {
            TProbeOutcome r;
            r.Cause = TProbeCause::Cancelled;
            return r;
        }
        return Answer;
    }

    std::vector<THttpRequest> Requests() {
        std::lock_guard<std::mutex> guard(lock_);
        return requests_;
    }
    std::optional<SteadyClock::time_point> CancelledAt() {
        std::lock_guard<std::mutex> guard(lock_);
        return cancelledAt_;
    }

private:
    std::mutex lock_;
    std::condition_variable wake_;
    std::vector<THttpRequest> requests_;
    std::optional<SteadyClock::time_point> cancelledAt_;
};

TProbeOutcome StatusAnswer(int status, bool location = false) {
    TProbeOutcome r;
    r.Cause = TProbeCause::HttpStatus;  // the probe applies the success rule itself
    r.Status = status;
    r.HasLocation = location;
    return r;
}

TServerInfo Direct(std::uint16_t port, const std::string& action = "") {
    TServerInfo info;
    info.ServerAddress = "127.0.0.1";
    info.ServerPortText = std::to_string(port);
    info.ServerAction = action;
    return info;
}

// A port on 127.0.0.1 that nothing listens on.
std::uint16_t ClosedPort() {
    std::uint16_t port;
    {
        FaultServer probe(ReplyWithStatus(200));
        port = probe.Port();
    }
    return port;
}

// Restores the process-wide settings and checks no worker is left running.
class ProbeTest : public testing::Test {
protected:
    void TearDown() override {
        SetMessagePumpCallback({});
        SetHttpTransport(nullptr);
        SetClock(nullptr);
        const auto end = SteadyClock::now() + std::chrono::seconds(5);
        while (LiveProbeWorkers() != 0 && SteadyClock::now() < end) std::this_thread::sleep_for(milliseconds(5));
        EXPECT_EQ(LiveProbeWorkers(), 0) << "a probe worker was left running";
    }
};

// Timeout for probes that should finish on their own: 3000 s for the waiter,
// 3 s for the client's connect and for the reply head.
constexpr std::int32_t kRoomy = 3000;

}  // namespace

// --- HttpProbe with a recording transport -------------------------------------

using HttpProbeSettings = ProbeTest;

TEST_F(HttpProbeSettings, RouteAndProxySettingsFollowTheRecord) {
    struct Case {
        const char* name;
        bool useProxy;
        std::uint8_t type;
        const char* proxyHost;
        const char* proxyPort;
        bool login;
        THttpRoute route;
        std::uint16_t expectedProxyPort;
        bool absolute;
    } cases[] = {
        {"no proxy", false, kProxySocks5, "proxy", "1080", true, THttpRoute::Direct, 0, false},
        {"http proxy", true, kProxyHttp, "proxy", "3128", false, THttpRoute::HttpProxy, 3128, true},
        {"http proxy, port not a number", true, kProxyHttp, "proxy", "abc", false, THttpRoute::HttpProxy, 80, true},
        {"http proxy, empty port", true, kProxyHttp, "proxy", "", false, THttpRoute::HttpProxy, 80, true},
        {"http proxy, port 3128x", true, kProxyHttp, "proxy", "3128x", false, THttpRoute::HttpProxy, 80, true},
        {"http proxy, empty host is direct", true, kProxyHttp, "", "3128", true, THttpRoute::Direct, 0, false},
        {"socks 4", true, kProxySocks4, "proxy", "1080", true, THttpRoute::Socks4, 1080, false},
        {"socks 5", true, kProxySocks5, "[::1]", "+1080", false, THttpRoute::Socks5, 1080, false},
        {"type 3 is no proxy", true, 3, "proxy", "1080", true, THttpRoute::Direct, 0, false},
    };
    for (const Case& c : cases) {
        RecordingTransport transport;
        transport.Answer = StatusAnswer(200);
        SetHttpTransport(&transport);
        TServerInfo info;
        info.ServerAddress = "Origin.Example";
        info.ServerPortText = "8080";
        info.ServerAction = "check";
        info.UseProxy = c.useProxy;
        info.ProxyType = c.type;
        info.ProxyHost = c.proxyHost;
        info.ProxyPortText = c.proxyPort;
        info.ProxyNeedsLogin = c.login;
        info.ProxyLoginName = "user";
        info.ProxyLoginPassword = "secret";
        std::string message = "old";
        EXPECT_TRUE(HttpProbe(&info, message, 1500)) << c.name;
        EXPECT_EQ(message, "") << c.name;
        const auto requests = transport.Requests();
        ASSERT_EQ(requests.size(), 1u) << c.name;
        const THttpRequest& r = requests[0];
        EXPECT_EQ(r.Route, c.route) << c.name;
        EXPECT_EQ(r.Host, "origin.example") << c.name;
        EXPECT_EQ(r.Port, 8080) << c.name;
        EXPECT_EQ(r.TimeoutMs, 1500) << c.name;
        if (c.route != THttpRoute::Direct) {
            EXPECT_EQ(r.ProxyPort, c.expectedProxyPort) << c.name;
            EXPECT_EQ(r.ProxyHost, std::string(c.proxyHost) == "[::1]" ? "::1" : c.proxyHost) << c.name;
        }
        const std::string line(r.Head.view().substr(0, r.Head.find("\r\n")));
        EXPECT_EQ(line, c.absolute ? "HEAD http://origin.example:8080/check HTTP/1.1" : "HEAD /check HTTP/1.1")
            << c.name;
        const bool socks = c.route == THttpRoute::Socks4 || c.route == THttpRoute::Socks5;
        EXPECT_EQ(r.ProxyLogin, socks && c.login) << c.name;
        EXPECT_EQ(r.ProxyUser, socks && c.login ? "user" : "") << c.name;
        // Basic credentials go only to an HTTP proxy that needs them.
        EXPECT_EQ(r.Head.find("Proxy-Authorization"), std::string::npos) << c.name;
    }
}

TEST_F(HttpProbeSettings, HttpProxyLoginIsSentAsBasicAuthorization) {
    RecordingTransport transport;
    transport.Answer = StatusAnswer(200);
    SetHttpTransport(&transport);
    TServerInfo info;
    info.ServerAddress = "origin";
    info.ServerPortText = "80";
    info.UseProxy = true;
    info.ProxyHost = "proxy";
    info.ProxyPortText = "3128";
    info.ProxyNeedsLogin = true;
    info.ProxyLoginName = "Aladdin";
    info.ProxyLoginPassword = "open sesame";
    std::string message;
    EXPECT_TRUE(HttpProbe(&info, message, 100));
    ASSERT_EQ(transport.Requests().size(), 1u);
    EXPECT_NE(transport.Requests()[0].Head.find("\r\nProxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n"),
              std::string::npos);
}

TEST_F(HttpProbeSettings, NothingIsSentForRecordsThatCannotBeProbed) {
    struct Case {
        const char* name;
        TServerInfo info;
    };
    auto make = [](const std::string& address, const std::string& port, const std::string& action) {
        TServerInfo i;
        i.ServerAddress = address;
        i.ServerPortText = port;
        i.ServerAction = action;
        return i;
    };
    auto socks = [&](std::uint8_t type, const char* host, const char* port) {
        TServerInfo i = make("origin", "80", "");
        i.UseProxy = true;
        i.ProxyType = type;
        i.ProxyHost = host;
        i.ProxyPortText = port;
        return i;
    };
    const Case cases[] = {
        {"empty address", make("", "80", "")},
        {"only the scheme", make("HTTP://", "80", "")},
        {"port not a number", make("origin", "80x", "")},
        {"port 0", make("origin", "0", "")},
        {"port above 65535", make("origin", "65536", "")},
        {"port with a space", make("origin", " 80", "")},
        {"CR LF in the action", make("origin", "80", "a\r\nX-Evil: 1")},
        {"LF in the address", make("origin\n", "80", "")},
        {"NUL in the action", make("origin", "80", std::string("a\0b", 3))},
        {"space in the host", make("ori gin", "80", "")},
        {"socks 4 without host", socks(kProxySocks4, "", "1080")},
        {"socks 5 without host", socks(kProxySocks5, "", "1080")},
        {"socks port 0", socks(kProxySocks5, "proxy", "0")},
        {"socks port above 65535", socks(kProxySocks4, "proxy", "70000")},
        {"http proxy port negative", socks(kProxyHttp, "proxy", "-1")},
    };
    for (const Case& c : cases) {
        RecordingTransport transport;
        transport.Answer = StatusAnswer(200);
        SetHttpTransport(&transport);
        std::string message;
        EXPECT_FALSE(HttpProbe(&c.info, message, 100)) << c.name;
        EXPECT_EQ(message, kAbnormal) << c.name;
        EXPECT_TRUE(transport.Requests().empty()) << c.name;
    }
    // No record at all probes an empty one.
    RecordingTransport transport;
    SetHttpTransport(&transport);
    std::string message;
    EXPECT_FALSE(HttpProbe(nullptr, message, 100));
    EXPECT_EQ(message, kAbnormal);
    EXPECT_TRUE(transport.Requests().empty());
}

TEST_F(HttpProbeSettings, RepliesAndFailuresGiveTheirMessages) {
    struct Case {
        TProbeOutcome reply;
        bool result;
        std::string message;
    };
    auto failure = [](TProbeCause cause) {
        TProbeOutcome r;
        r.Cause = cause;
        return r;
    };
    const Case cases[] = {
        {StatusAnswer(200), true, ""},
        {StatusAnswer(204), true, ""},
        {StatusAnswer(299), true, ""},
        {StatusAnswer(201, true), false, "201:网络连接异常"},
        {StatusAnswer(302, true), false, "302:网络连接异常"},
        {StatusAnswer(304), false, "304:网络连接异常"},
        {StatusAnswer(400), false, "请求无效"},
        {StatusAnswer(401), false, "需要ssl验证"},
        {StatusAnswer(402), false, "402:网络连接异常"},
        {StatusAnswer(403), false, "禁止访问"},
        {StatusAnswer(404), false, "目标地址无法到达"},
        {StatusAnswer(405), false, "资源被禁止"},
        {StatusAnswer(406), false, "无法接受"},
        {StatusAnswer(407), false, "代理用户名或口令验证失败"},
        {StatusAnswer(408), false, "408:网络连接异常"},
        {StatusAnswer(409), false, "409:网络连接异常"},
        {StatusAnswer(410), false, "永远不可用"},
        {StatusAnswer(411), false, "411:网络连接异常"},
        {StatusAnswer(412), false, "先决条件失败"},
        {StatusAnswer(413), false, "413:网络连接异常"},
        {StatusAnswer(414), false, "请求 - URL 太长"},
        {StatusAnswer(500), false, "500:网络连接异常"},
        {StatusAnswer(503), false, "503:网络连接异常"},
        {failure(TProbeCause::ReplyTimeout), false, kTimedOut},
        {failure(TProbeCause::ConnectTimeout), false, kTimedOut},
        {failure(TProbeCause::ConnectFailed), false, kAbnormal},
        {failure(TProbeCause::ConnectRefused), false, kAbnormal},
        {failure(TProbeCause::ResolveFailed), false, kAbnormal},
        {failure(TProbeCause::InvalidTarget), false, kAbnormal},
        {failure(TProbeCause::ProxyRejected), false, kAbnormal},
        {failure(TProbeCause::ProxyAuthFailed), false, kAbnormal},  // a SOCKS 5 login refusal: no status
        {failure(TProbeCause::ProxyAuthUnsupported), false, kAbnormal},
        {failure(TProbeCause::ConnectionClosed), false, kAbnormal},
        {failure(TProbeCause::BadReply), false, kAbnormal},
        {failure(TProbeCause::Cancelled), false, kAbnormal},
        // A transport that claims success without a reply head.
        {failure(TProbeCause::Ok), false, kAbnormal},
    };
    for (const Case& c : cases) {
        RecordingTransport transport;
        transport.Answer = c.reply;
        SetHttpTransport(&transport);
        const TServerInfo info = Direct(8080);
        std::string message = "before";
        EXPECT_EQ(HttpProbe(&info, message, 100), c.result) << c.reply.Status;
        EXPECT_EQ(message, c.message) << c.reply.Status << " cause " << ProbeCauseName(c.reply.Cause);
    }
}

TEST_F(HttpProbeSettings, NegativeTimeoutSetsNoClientLimit) {
    RecordingTransport transport;
    transport.Answer = StatusAnswer(200);
    SetHttpTransport(&transport);
    const TServerInfo info = Direct(80);
    std::string message;
    HttpProbe(&info, message, -5);
    HttpProbe(&info, message, 0);
    ASSERT_EQ(transport.Requests().size(), 2u);
    EXPECT_EQ(transport.Requests()[0].TimeoutMs, 0);
    EXPECT_EQ(transport.Requests()[1].TimeoutMs, 0);
}

TEST(ProbeLimits, OneNumberSetsTheWaitersSecondsAndEachPhasesMilliseconds) {
    using std::chrono::milliseconds;
    struct TCase {
        std::int32_t T;
        milliseconds GiveUp;
        std::int32_t PhaseMs;
    } cases[] = {
        {3000, milliseconds(3000000), 3000},
        {1, milliseconds(1000), 1},
        {0, milliseconds(0), 0},  // no phase limit; the waiter gives up at once
        {-5, milliseconds(-5000), 0},
        // The largest T: its seconds do not wrap round in milliseconds.
        {std::numeric_limits<std::int32_t>::max(), milliseconds(std::int64_t{2147483647} * 1000),
         std::numeric_limits<std::int32_t>::max()},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE("T = " + std::to_string(c.T));
        const TProbeLimits limits(c.T);
        EXPECT_EQ(limits.Timeout(), c.T);
        EXPECT_EQ(limits.WaiterGiveUp(), c.GiveUp);
        EXPECT_EQ(limits.PhaseLimitMs(), c.PhaseMs);
    }
}

TEST(MakeProbeRequest, TheRecordAndTheLimitsMakeTheRequest) {
    auto record = [](const std::string& address, const std::string& port, const std::string& action) {
        TServerInfo info;
        info.ServerAddress = address;
        info.ServerPortText = port;
        info.ServerAction = action;
        return info;
    };
    // The origin Origin.Example:8080/check through a proxy of `type`.
    auto proxied = [&](std::uint8_t type, const std::string& host, const std::string& port, bool login = false,
                       bool resolvesHere = false) {
        TServerInfo info = record("Origin.Example", "8080", "check");
        info.UseProxy = true;
        info.ProxyType = type;
        info.ProxyHost = host;
        info.ProxyPortText = port;
        info.ProxyNeedsLogin = login;
        info.ProxyLoginName = "user";
        info.ProxyLoginPassword = "secret";
        info.ProxyResolvesHere = resolvesHere;
        return info;
    };
    const std::string origin = "HEAD /check HTTP/1.1";
    const std::string absolute = "HEAD http://origin.example:8080/check HTTP/1.1";
    struct TCase {
        const char* Name;
        TServerInfo Info;
        std::int32_t T;
        THttpRoute Route;
        std::string ProxyHost;
        std::uint16_t ProxyPort;
        bool ResolveHere, SocksLogin, BasicLogin;
        std::string FirstLine;
        std::int32_t PhaseMs;
    } cases[] = {
        {"direct", record("Origin.Example", "8080", "check"), 3000, THttpRoute::Direct, "", 80, false, false, false,
         origin, 3000},
        {"T = 0: no phase limit", record("Origin.Example", "8080", "check"), 0, THttpRoute::Direct, "", 80, false, false,
         false, origin, 0},
        {"a negative T: no phase limit", record("Origin.Example", "8080", "check"), -5, THttpRoute::Direct, "", 80,
         false, false, false, origin, 0},
        {"a disabled proxy", [&] { auto i = proxied(kProxyHttp, "proxy", "3128"); i.UseProxy = false; return i; }(), 100,
         THttpRoute::Direct, "", 80, false, false, false, origin, 100},
        {"an unknown proxy type", proxied(3, "proxy", "1080"), 100, THttpRoute::Direct, "", 80, false, false, false,
         origin, 100},
        {"an HTTP proxy without a host", proxied(kProxyHttp, "", "3128", true), 100, THttpRoute::Direct, "", 80, false,
         false, false, origin, 100},
        {"an HTTP proxy", proxied(kProxyHttp, "proxy", "3128"), 100, THttpRoute::HttpProxy, "proxy", 3128, false, false,
         false, absolute, 100},
        {"an HTTP proxy's login", proxied(kProxyHttp, "proxy", "3128", true), 100, THttpRoute::HttpProxy, "proxy", 3128,
         false, false, true, absolute, 100},
        {"a proxy port that is no number", proxied(kProxyHttp, "proxy", "3128x"), 100, THttpRoute::HttpProxy, "proxy",
         80, false, false, false, absolute, 100},
        {"an empty proxy port", proxied(kProxyHttp, "proxy", ""), 100, THttpRoute::HttpProxy, "proxy", 80, false, false,
         false, absolute, 100},
        {"a sign alone", proxied(kProxyHttp, "proxy", "-"), 100, THttpRoute::HttpProxy, "proxy", 80, false, false, false,
         absolute, 100},
        {"leading zeros", proxied(kProxySocks4, "proxy", "0001080"), 100, THttpRoute::Socks4, "proxy", 1080, false,
         false, false, origin, 100},
        {"SOCKS 4 with its user id (resolving here is for SOCKS 5 alone)", proxied(kProxySocks4, "proxy", "1080", true, true),
         100, THttpRoute::Socks4, "proxy", 1080, false, true, false, origin, 100},
        {"SOCKS 5 at an IPv6 literal, a plus sign", proxied(kProxySocks5, "[::1]", "+1080"), 100, THttpRoute::Socks5,
         "::1", 1080, false, false, false, origin, 100},
        {"SOCKS 5 with a login, resolving here", proxied(kProxySocks5, "proxy", "1080", true, true), 100,
         THttpRoute::Socks5, "proxy", 1080, true, true, false, origin, 100},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const auto made = MakeProbeRequest(c.Info, TProbeLimits(c.T));
        const THttpRequest* r = std::get_if<THttpRequest>(&made);
        ASSERT_NE(r, nullptr) << std::get<TInvalidTarget>(made).Detail;
        EXPECT_EQ(r->Route, c.Route);
        EXPECT_EQ(r->Host, "origin.example");
        EXPECT_EQ(r->Port, 8080);
        EXPECT_EQ(r->ProxyHost, c.ProxyHost);
        EXPECT_EQ(r->ProxyPort, c.ProxyPort);
        EXPECT_EQ(r->ResolveHere, c.ResolveHere);
        EXPECT_EQ(r->ProxyLogin, c.SocksLogin);
        EXPECT_EQ(r->ProxyUser, c.SocksLogin ? "user" : "");
        EXPECT_EQ(r->ProxyPassword, c.SocksLogin ? "secret" : "");
        EXPECT_EQ(r->TimeoutMs, c.PhaseMs);
        EXPECT_FALSE(r->GiveUpAt.has_value());  // the waiter's, not the record's
        EXPECT_EQ(std::string(r->Head.view().substr(0, r->Head.find("\r\n"))), c.FirstLine);
        EXPECT_EQ(r->Head.find("\r\nProxy-Authorization: Basic dXNlcjpzZWNyZXQ=\r\n") != std::string::npos,
                  c.BasicLogin);
    }
}

TEST(MakeProbeRequest, ARecordThatFormsNoRequestSaysWhichPartIsAtFault) {
    auto record = [](const std::string& address, const std::string& port, const std::string& action) {
        TServerInfo info;
        info.ServerAddress = address;
        info.ServerPortText = port;
        info.ServerAction = action;
        return info;
    };
    auto proxied = [&](std::uint8_t type, const std::string& host, const std::string& port) {
        TServerInfo info = record("origin", "80", "");
        info.UseProxy = true;
        info.ProxyType = type;
        info.ProxyHost = host;
        info.ProxyPortText = port;
        return info;
    };
    const std::string server = "the server's address, port or path cannot form a request";
    struct TCase {
        const char* Name;
        TServerInfo Info;
        std::string Detail;
        bool AtProxy;
    } cases[] = {
        {"an empty address", record("", "80", ""), server, false},
        {"port 0", record("origin", "0", ""), server, false},
        {"CR LF in the action", record("origin", "80", "a\r\nX-Evil: 1"), server, false},
        {"a bad server and a bad proxy: the server first",
         [&] { auto i = proxied(kProxySocks5, "", "0"); i.ServerAddress.clear(); return i; }(), server, false},
        {"SOCKS 4 without a host", proxied(kProxySocks4, "", "1080"), "no SOCKS proxy host", true},
        {"SOCKS 5 without a host, nor a port", proxied(kProxySocks5, "", "0"), "no SOCKS proxy host", true},
        {"SOCKS port 0", proxied(kProxySocks5, "proxy", "0"), "the proxy port is no port", true},
        {"a proxy port above 65535", proxied(kProxySocks4, "proxy", "70000"), "the proxy port is no port", true},
        {"a negative HTTP proxy port", proxied(kProxyHttp, "proxy", "-1"), "the proxy port is no port", true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const auto made = MakeProbeRequest(c.Info, TProbeLimits(100));
        const TInvalidTarget* invalid = std::get_if<TInvalidTarget>(&made);
        ASSERT_NE(invalid, nullptr);
        EXPECT_EQ(invalid->Detail, c.Detail);
        EXPECT_EQ(invalid->AtProxy, c.AtProxy);
    }
}

// --- the socket transport against fault servers ---------------------------------

using ProbeDirect = ProbeTest;

TEST_F(ProbeDirect, StatusRepliesOfTheOrigin) {
    const struct {
        FaultBehaviour behaviour;
        bool result;
        std::string message;
    } cases[] = {
        {ReplyWithStatus(200), true, ""},
        {ReplyWithStatus(204), true, ""},
        {ReplyWithStatus(404), false, "目标地址无法到达"},
        {ReplyWithStatus(302, "Location: http://elsewhere/\r\n"), false, "302:网络连接异常"},
        {ReplyWithStatus(304), false, "304:网络连接异常"},
        {ReplyWithStatus(500), false, "500:网络连接异常"},
        {ReplyWithStatus(407), false, "代理用户名或口令验证失败"},
        {ReplyWithStatus(200, "Location: /moved\r\n"), false, "200:网络连接异常"},
        {Behaviour(FaultAction::Reply, "HTTP/1.1 100 Continue\r\n\r\n" + StatusReply(200)), true, ""},
        {Behaviour(FaultAction::Reply, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(100000, 'b')),
         true, ""},
    };
    for (const auto& c : cases) {
        FaultServer origin(c.behaviour);
        std::string message = "before";
        EXPECT_EQ(WaitTestConnect(Direct(origin.Port()), message, kRoomy), c.result) << c.behaviour.Bytes;
        EXPECT_EQ(message, c.message) << c.behaviour.Bytes;
        EXPECT_EQ(origin.Accepted(), 1);
    }
}

TEST_F(ProbeDirect, RequestHeadOnTheWire) {
    FaultServer origin(ReplyWithStatus(200));
    TServerInfo info = Direct(origin.Port(), "/Check/a b/\xc3\xbc%41?x=1");
    info.ServerAddress = "HTTP://127.0.0.1/";
    std::string message;
    ASSERT_TRUE(WaitTestConnect(info, message, kRoomy)) << message;
    const std::string request = origin.LastRequest();
    EXPECT_EQ(request.substr(0, request.find("\r\n")), "HEAD //Check/a%20b/%C3%BC%41?x=1 HTTP/1.1");
    EXPECT_NE(request.find("\r\nHost: 127.0.0.1:" + origin.PortText() + "\r\n"), std::string::npos);
    EXPECT_NE(request.find("\r\nUser-Agent: upcheck/" UPCHECK_VERSION "\r\n"), std::string::npos);
    EXPECT_NE(request.find("\r\nAccept: */*\r\n"), std::string::npos);
    EXPECT_NE(request.find("\r\nConnection: close\r\n"), std::string::npos);
}

TEST_F(ProbeDirect, ServerFaults) {
    FaultBehaviour silence = Behaviour(FaultAction::Silence);
    FaultBehaviour closeAtOnce = Behaviour(FaultAction::Close);
    FaultBehaviour closeUnread = Behaviour(FaultAction::Close);
    closeUnread.ReadRequestFirst = false;
    FaultBehaviour reset = Behaviour(FaultAction::Reset);
    FaultBehaviour garbage = Behaviour(FaultAction::Reply, "SSH-2.0-OpenSSH_9.2\r\n");
    FaultBehaviour binary = Behaviour(FaultAction::Reply, std::string("\x16\x03\x01\x00\x05", 5));
    FaultBehaviour truncated = Behaviour(FaultAction::Reply, "HTTP/1.1 200 OK\r\nServer: x\r\n");
    FaultBehaviour trickle = Behaviour(FaultAction::Trickle, StatusReply(200));
    trickle.TrickleGap = milliseconds(3);
    FaultBehaviour slowTrickle = Behaviour(FaultAction::Trickle, StatusReply(200));
    slowTrickle.TrickleGap = milliseconds(400);
    FaultBehaviour slow = ReplyWithStatus(200);
    slow.Delay = milliseconds(300);
    FaultBehaviour hugeHead = Behaviour(FaultAction::Reply, "HTTP/1.1 200 OK\r\n");
    while (hugeHead.Bytes.size() < 70 * 1024) hugeHead.Bytes += "X-Filler: " + std::string(100, 'f') + "\r\n";
    hugeHead.Bytes += "\r\n";
    const struct {
        const char* name;
        FaultBehaviour behaviour;
        std::int32_t timeout;
        bool result;
        std::string message;
    } cases[] = {
        {"silent, T=1", silence, 1, false, kTimedOut},
        {"silent, T=200", silence, 200, false, kTimedOut},
        {"accept and close", closeAtOnce, kRoomy, false, kAbnormal},
        {"close without reading", closeUnread, kRoomy, false, kAbnormal},
        {"reset", reset, kRoomy, false, kAbnormal},
        {"garbage text", garbage, kRoomy, false, kAbnormal},
        {"garbage bytes", binary, kRoomy, false, kAbnormal},
        {"head cut short", truncated, kRoomy, false, kAbnormal},
        {"head over 64 KiB", hugeHead, kRoomy, false, kAbnormal},
        {"trickle within the read limit", trickle, kRoomy, true, ""},
        {"trickle slower than the read limit", slowTrickle, 150, false, kTimedOut},
        {"slow but within the limit", slow, kRoomy, true, ""},
    };
    for (const auto& c : cases) {
        FaultServer origin(c.behaviour);
        std::string message;
        EXPECT_EQ(WaitTestConnect(Direct(origin.Port()), message, c.timeout), c.result) << c.name;
        EXPECT_EQ(message, c.message) << c.name;
    }
}

TEST_F(ProbeDirect, RefusedPortAndUnresolvableName) {
    std::string message;
    EXPECT_FALSE(WaitTestConnect(Direct(ClosedPort()), message, kRoomy));
    EXPECT_EQ(message, kAbnormal);
    TServerInfo info = Direct(80);
    // A label of 64 characters is refused by the resolver itself, so no query
    // leaves the machine.
    info.ServerAddress = std::string(64, 'n') + ".invalid";
    message.clear();
    EXPECT_FALSE(WaitTestConnect(info, message, kRoomy));
    EXPECT_EQ(message, kAbnormal);
}

TEST_F(ProbeDirect, TheProbesConnectionIsNeverInheritedByAProgramTheProcessStarts) {
    // The request held by a silent server, over IPv4 and IPv6: the client end
    // of its connection must be close-on-exec (a non-inheritable handle on
    // Windows) while it is open.
    for (const auto& [name, on] : {std::pair{"127.0.0.1", ListenOn::Loopback4}, std::pair{"::1", ListenOn::Loopback6}}) {
        SCOPED_TRACE(name);
        FaultServer origin(Behaviour(FaultAction::Silence), on);
        THttpRequest request;
        request.Host = name;
        request.Port = origin.Port();
        request.Head = "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n";
        request.TimeoutMs = 0;
        THttpCancel cancel;
        std::optional<TProbeOutcome> reply;
        std::thread worker([&] { reply = DefaultHttpTransport().Head(request, cancel); });
        const auto end = SteadyClock::now() + std::chrono::seconds(5);
        while (origin.Requests().empty() && SteadyClock::now() < end) std::this_thread::sleep_for(milliseconds(2));
        const sock::ClientEnds ends = sock::ClientEndsTo(origin.Port());
        cancel.Cancel();
        worker.join();
        ASSERT_EQ(origin.Accepted(), 1);
        EXPECT_EQ(ends.Found, 1);
        EXPECT_EQ(ends.Inheritable, 0);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->Cause, TProbeCause::Cancelled) << reply->Detail;
    }
}

TEST_F(ProbeDirect, InvalidPortOrInjectedTextSendsNothing) {
    FaultServer origin(ReplyWithStatus(200));
    const struct {
        const char* name;
        TServerInfo info;
    } cases[] = {
        {"port text with a letter", [&] { TServerInfo i = Direct(origin.Port()); i.ServerPortText += "x"; return i; }()},
        {"port text with a CR", [&] { TServerInfo i = Direct(origin.Port()); i.ServerPortText += "\r"; return i; }()},
        {"CR LF in the action", Direct(origin.Port(), "x HTTP/1.1\r\nHost: evil\r\n\r\nHEAD /y")},
        {"space in the host", [&] { TServerInfo i = Direct(origin.Port()); i.ServerAddress = "127.0.0.1 "; return i; }()},
    };
    for (const auto& c : cases) {
        std::string message;
        EXPECT_FALSE(WaitTestConnect(c.info, message, kRoomy)) << c.name;
        EXPECT_EQ(message, kAbnormal) << c.name;
    }
    // A request that can be sent arrives; the ones before it never did.
    std::string message;
    EXPECT_TRUE(WaitTestConnect(Direct(origin.Port()), message, kRoomy));
    EXPECT_EQ(origin.Accepted(), 1);
}

TEST_F(ProbeDirect, EveryResolvedAddressIsTried) {
    // "localhost" may resolve to ::1 first; the IPv4-only server must still be reached.
    FaultServer origin(ReplyWithStatus(200));
    TServerInfo info = Direct(origin.Port());
    info.ServerAddress = "localhost";
    std::string message;
    EXPECT_TRUE(WaitTestConnect(info, message, kRoomy)) << message;
}

// --- through proxies -----------------------------------------------------------

using ProbeProxy = ProbeTest;

TEST_F(ProbeProxy, HttpProxyGetsAbsoluteFormAndBasicLogin) {
    for (const bool login : {false, true}) {
        FaultServer proxy(ReplyWithStatus(200));
        TServerInfo info;
        info.ServerAddress = "Origin.Example";
        info.ServerPortText = "8080";
        info.ServerAction = "check";
        info.UseProxy = true;
        info.ProxyType = kProxyHttp;
        info.ProxyHost = "127.0.0.1";
        info.ProxyPortText = proxy.PortText();
        info.ProxyNeedsLogin = login;
        info.ProxyLoginName = "Aladdin";
        info.ProxyLoginPassword = "open sesame";
        std::string message;
        EXPECT_TRUE(WaitTestConnect(info, message, kRoomy)) << message;
        const std::string request = proxy.LastRequest();
        EXPECT_EQ(request.substr(0, request.find("\r\n")), "HEAD http://origin.example:8080/check HTTP/1.1");
        EXPECT_NE(request.find("\r\nHost: origin.example:8080\r\n"), std::string::npos);
        EXPECT_EQ(request.find("Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n") != std::string::npos,
                  login);
    }
}

TEST_F(ProbeProxy, HttpProxyRefusingTheLoginGives407Message) {
    FaultServer proxy(ReplyWithStatus(407, "Proxy-Authenticate: Basic realm=\"x\"\r\n"));
    TServerInfo info = Direct(80);
    info.UseProxy = true;
    info.ProxyHost = "127.0.0.1";
    info.ProxyPortText = proxy.PortText();
    info.ProxyNeedsLogin = true;
    info.ProxyLoginName = "u";
    info.ProxyLoginPassword = "wrong";
    std::string message;
    EXPECT_FALSE(WaitTestConnect(info, message, kRoomy));
    EXPECT_EQ(message, "代理用户名或口令验证失败");
}

TEST_F(ProbeProxy, EmptyHttpProxyHostGoesDirect) {
    FaultServer origin(ReplyWithStatus(200));
    TServerInfo info = Direct(origin.Port(), "x");
    info.UseProxy = true;
    info.ProxyType = kProxyHttp;
    info.ProxyPortText = "1";
    std::string message;
    EXPECT_TRUE(WaitTestConnect(info, message, kRoomy)) << message;
    EXPECT_EQ(origin.LastRequest().substr(0, 17), "HEAD /x HTTP/1.1\r");
}

namespace {
TServerInfo ViaSocks(const FaultSocksProxy& proxy, int version, const FaultServer& origin) {
    TServerInfo info = Direct(origin.Port());
    info.UseProxy = true;
    info.ProxyType = version == 4 ? kProxySocks4 : kProxySocks5;
    info.ProxyHost = "127.0.0.1";
    info.ProxyPortText = proxy.PortText();
    return info;
}
}  // namespace

TEST_F(ProbeProxy, Socks5WithAndWithoutLogin) {
    struct Case {
        const char* name;
        std::optional<SocksLogin> proxyWants;
        bool clientLogin;
        const char* password;
        bool result;
        const char* methods;
        bool loginSent;
    } cases[] = {
        {"no login anywhere", std::nullopt, false, "", true, "\x00", false},
        {"login asked and right", SocksLogin{"user", "pa:ss"}, true, "pa:ss", true, "\x00\x02", true},
        {"login asked and wrong", SocksLogin{"user", "pa:ss"}, true, "nope", false, "\x00\x02", true},
        {"login at hand but not asked", std::nullopt, true, "pa:ss", true, "\x00\x02", false},
        {"login asked but none at hand", SocksLogin{"user", "pa:ss"}, false, "", false, "\x00", false},
    };
    for (const Case& c : cases) {
        FaultServer origin(ReplyWithStatus(200));
        FaultSocksProxy proxy(SocksOptions(5, SocksFault::None, c.proxyWants));
        TServerInfo info = ViaSocks(proxy, 5, origin);
        info.ProxyNeedsLogin = c.clientLogin;
        info.ProxyLoginName = "user";
        info.ProxyLoginPassword = c.password;
        std::string message;
        EXPECT_EQ(WaitTestConnect(info, message, kRoomy), c.result) << c.name;
        EXPECT_EQ(message, c.result ? "" : kAbnormal) << c.name;
        const auto seen = proxy.LastSeen();
        ASSERT_TRUE(seen.has_value()) << c.name;
        EXPECT_EQ(seen->Methods, std::string(c.methods, c.clientLogin ? 2 : 1)) << c.name;
        EXPECT_EQ(seen->LoginReceived, c.loginSent) << c.name;
        if (c.loginSent) {
            EXPECT_EQ(seen->User, "user");
            EXPECT_EQ(seen->Password, c.password);
        }
        EXPECT_EQ(origin.Accepted(), c.result ? 1 : 0) << c.name;
    }
}

TEST_F(ProbeProxy, Socks5SendsNamesAsDomainsAndLiteralsAsAddresses) {
    const struct {
        const char* address;
        std::uint8_t atyp;
        const char* seen;
    } cases[] = {{"127.0.0.1", 1, "127.0.0.1"}, {"LocalHost", 3, "localhost"}};
    for (const auto& c : cases) {
        FaultServer origin(ReplyWithStatus(200));
        FaultSocksProxy proxy(SocksOptions(5));
        TServerInfo info = ViaSocks(proxy, 5, origin);
        info.ServerAddress = c.address;
        std::string message;
        EXPECT_TRUE(WaitTestConnect(info, message, kRoomy)) << c.address << ": " << message;
        const auto seen = proxy.LastSeen();
        ASSERT_TRUE(seen.has_value());
        EXPECT_EQ(seen->AddressType, c.atyp) << c.address;
        EXPECT_EQ(seen->Address, c.seen) << c.address;
        EXPECT_EQ(seen->Port, origin.Port());
        EXPECT_EQ(origin.LastRequest().substr(0, 16), "HEAD / HTTP/1.1\r");
    }
}

TEST_F(ProbeProxy, Socks5ProxyFaults) {
    const struct {
        const char* name;
        SocksProxyOptions options;
        bool clientLogin;
        std::int32_t timeout;
        std::string message;
    } cases[] = {
        {"refuses", SocksOptions(5, SocksFault::Refuse), false, kRoomy, kAbnormal},
        {"truncates", SocksOptions(5, SocksFault::Truncate), false, kRoomy, kAbnormal},
        {"garbles", SocksOptions(5, SocksFault::Garble), false, kRoomy, kAbnormal},
        {"closes at once", SocksOptions(5, SocksFault::CloseAtOnce), false, kRoomy, kAbnormal},
        {"picks login not offered", SocksOptions(5, SocksFault::PickMethod, std::nullopt, 0x02), false, kRoomy,
         kAbnormal},
        {"picks GSSAPI", SocksOptions(5, SocksFault::PickMethod, std::nullopt, 0x01), true, kRoomy, kAbnormal},
        {"no acceptable method", SocksOptions(5, SocksFault::PickMethod, std::nullopt, 0xFF), true, kRoomy,
         kAbnormal},
        {"silent after connect", SocksOptions(5, SocksFault::Silence), false, 200, kTimedOut},
    };
    for (const auto& c : cases) {
        FaultServer origin(ReplyWithStatus(200));
        FaultSocksProxy proxy(c.options);
        TServerInfo info = ViaSocks(proxy, 5, origin);
        info.ProxyNeedsLogin = c.clientLogin;
        info.ProxyLoginName = std::string(1, 'u');
        info.ProxyLoginPassword = std::string(1, 'p');
        std::string message;
        EXPECT_FALSE(WaitTestConnect(info, message, c.timeout)) << c.name;
        EXPECT_EQ(message, c.message) << c.name;
        EXPECT_EQ(origin.Accepted(), 0) << c.name;
        const auto seen = proxy.LastSeen();
        if (c.options.Fault == SocksFault::PickMethod) {
            ASSERT_TRUE(seen.has_value());
            EXPECT_FALSE(seen->LoginReceived) << c.name << ": nothing follows an unoffered method";
        }
    }
}

TEST_F(ProbeProxy, Socks5FieldsOver255BytesSendNothing) {
    FaultServer origin(ReplyWithStatus(200));
    FaultSocksProxy proxy(SocksOptions(5));
    const struct {
        const char* name;
        std::string user, password, address;
    } cases[] = {
        {"user", std::string(256, 'u'), "p", "127.0.0.1"},
        {"password", "u", std::string(256, 'p'), "127.0.0.1"},
        {"host name", "u", "p", std::string(251, 'a') + ".test"},  // 256 bytes
    };
    for (const auto& c : cases) {
        TServerInfo info = ViaSocks(proxy, 5, origin);
        info.ProxyNeedsLogin = true;
        info.ProxyLoginName = c.user;
        info.ProxyLoginPassword = c.password;
        info.ServerAddress = c.address;
        std::string message;
        EXPECT_FALSE(WaitTestConnect(info, message, kRoomy)) << c.name;
        EXPECT_EQ(message, kAbnormal) << c.name;
    }
    EXPECT_EQ(proxy.Accepted(), 0);
}

TEST_F(ProbeProxy, Socks4ResolvesLocallyAndSendsTheUserId) {
    const struct {
        const char* name;
        const char* address;
        bool login;
        std::optional<SocksLogin> proxyWants;
        bool result;
        const char* userId;
    } cases[] = {
        {"literal, no login", "127.0.0.1", false, std::nullopt, true, ""},
        {"name resolved here", "localhost", false, std::nullopt, true, ""},
        {"login gives the user id", "127.0.0.1", true, SocksLogin{"alice", ""}, true, "alice"},
        {"user id demanded but none", "127.0.0.1", false, SocksLogin{"alice", ""}, false, ""},
    };
    for (const auto& c : cases) {
        FaultServer origin(ReplyWithStatus(200));
        FaultSocksProxy proxy(SocksOptions(4, SocksFault::None, c.proxyWants));
        TServerInfo info = ViaSocks(proxy, 4, origin);
        info.ServerAddress = c.address;
        info.ProxyNeedsLogin = c.login;
        info.ProxyLoginName = "alice";
        info.ProxyLoginPassword = "never-sent";
        std::string message;
        EXPECT_EQ(WaitTestConnect(info, message, kRoomy), c.result) << c.name << ": " << message;
        const auto seen = proxy.LastSeen();
        ASSERT_TRUE(seen.has_value()) << c.name;
        EXPECT_EQ(seen->Address, "127.0.0.1") << c.name;
        EXPECT_EQ(seen->Port, origin.Port()) << c.name;
        EXPECT_EQ(seen->UserId, c.userId) << c.name;
    }
}

TEST_F(ProbeProxy, Socks4ProxyFaults) {
    for (const SocksFault fault : {SocksFault::Refuse, SocksFault::Truncate, SocksFault::Garble, SocksFault::CloseAtOnce}) {
        FaultServer origin(ReplyWithStatus(200));
        FaultSocksProxy proxy(SocksOptions(4, fault));
        std::string message;
        EXPECT_FALSE(WaitTestConnect(ViaSocks(proxy, 4, origin), message, kRoomy)) << static_cast<int>(fault);
        EXPECT_EQ(message, kAbnormal) << static_cast<int>(fault);
        EXPECT_EQ(origin.Accepted(), 0);
    }
}

TEST_F(ProbeProxy, TransportDetailNeverHoldsThePassword) {
    FaultSocksProxy proxy(SocksOptions(5, SocksFault::None, SocksLogin{"user", "right"}));
    THttpRequest request;
    request.Route = THttpRoute::Socks5;
    request.Host = "127.0.0.1";
    request.Port = 9;
    request.ProxyHost = "127.0.0.1";
    request.ProxyPort = proxy.Port();
    request.ProxyLogin = true;
    request.ProxyUser = "user";
    request.ProxyPassword = "S3cr3t-Passw0rd";
    request.Head = "HEAD / HTTP/1.1\r\n\r\n";
    request.TimeoutMs = 3000;
    THttpCancel cancel;
    const TProbeOutcome reply = DefaultHttpTransport().Head(request, cancel);
    EXPECT_EQ(reply.Cause, TProbeCause::ProxyAuthFailed) << ProbeCauseName(reply.Cause);
    EXPECT_EQ(reply.OsError.find("S3cr3t"), std::string::npos) << reply.OsError;
    EXPECT_FALSE(reply.Detail.empty());
    EXPECT_EQ(reply.Detail.find("S3cr3t"), std::string::npos) << reply.Detail;
}

// --- cancelling the transport --------------------------------------------------

using ProbeCancel = ProbeTest;

TEST_F(ProbeCancel, CancelEndsARequestWithoutLimitAtOnce) {
    FaultServer origin(Behaviour(FaultAction::Silence));
    THttpRequest request;
    request.Host = "127.0.0.1";
    request.Port = origin.Port();
    request.Head = "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n";
    request.TimeoutMs = 0;
    THttpCancel cancel;
    std::optional<TProbeOutcome> reply;
    std::thread worker([&] { reply = DefaultHttpTransport().Head(request, cancel); });
    // Let the request reach the server, then cancel it.
    const auto end = SteadyClock::now() + std::chrono::seconds(5);
    while (origin.Requests().empty() && SteadyClock::now() < end) std::this_thread::sleep_for(milliseconds(2));
    ASSERT_EQ(origin.Accepted(), 1);
    cancel.Cancel();
    worker.join();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->Cause, TProbeCause::Cancelled) << reply->Detail;
    EXPECT_TRUE(origin.WaitForClientCloses(1, std::chrono::seconds(2))) << "the socket was left open";
}

TEST_F(ProbeCancel, CancelBeforeTheStartSendsNothing) {
    FaultServer origin(ReplyWithStatus(200));
    THttpRequest request;
    request.Host = "127.0.0.1";
    request.Port = origin.Port();
    request.Head = "HEAD / HTTP/1.1\r\n\r\n";
    THttpCancel cancel;
    cancel.Cancel();
    EXPECT_EQ(DefaultHttpTransport().Head(request, cancel).Cause, TProbeCause::Cancelled);
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(origin.Accepted(), 0);
}

TEST_F(ProbeCancel, GiveUpPointEndsTheRequestWhicheverPhaseLimitItHas) {
    FaultServer origin(Behaviour(FaultAction::Silence));
    struct TCase {
        const char* Name;
        std::int32_t TimeoutMs;  // the phase limit (0 = none)
        milliseconds GiveUpIn;
        TProbeCause Cause;
        milliseconds AtLeast;
    } cases[] = {
        {"no phase limit", 0, milliseconds(100), TProbeCause::Cancelled, milliseconds(100)},
        {"give-up before the phase limit", 5000, milliseconds(100), TProbeCause::Cancelled, milliseconds(100)},
        {"phase limit before the give-up", 60, milliseconds(5000), TProbeCause::ReplyTimeout, milliseconds(60)},
    };
    EXPECT_TRUE(DefaultHttpTransport().HonoursGiveUp());
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        THttpRequest request;
        request.Host = "127.0.0.1";
        request.Port = origin.Port();
        request.Head = "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n";
        request.TimeoutMs = c.TimeoutMs;
        const auto start = SteadyClock::now();
        request.GiveUpAt = start + c.GiveUpIn;
        THttpCancel cancel;
        const TProbeOutcome reply = DefaultHttpTransport().Head(request, cancel);
        const auto took = SteadyClock::now() - start;
        EXPECT_EQ(reply.Cause, c.Cause) << reply.Detail;
        EXPECT_GE(took, c.AtLeast);
        EXPECT_LT(took, std::chrono::seconds(2));  // "returned", not "held by the silent server"
    }
}

// --- the waiter ---------------------------------------------------------------

// The one waiter in its two forms: WaitTestConnect with one probe, and
// WaitTestConnects with several at once (the command's routes). Every test
// of the waiter runs in both; in the second each probe goes kSeveral times
// and every result must be the one the single probe gives.
enum class TWaiterForm { One, Several };

constexpr std::size_t kSeveral = 3;

class Waiter : public ProbeTest, public testing::WithParamInterface<TWaiterForm> {
protected:
    static bool Several() { return GetParam() == TWaiterForm::Several; }
    // How many probes the form runs at once.
    static std::size_t Probes() { return Several() ? kSeveral : 1; }

    // Probes `server` within T = `timeout` in the test's form.
    static bool Wait(const TServerInfo& server, std::string& message, std::int32_t timeout,
                     TProbeOutcome* outcome = nullptr) {
        if (!Several()) return WaitTestConnect(server, message, timeout, outcome);
        const std::vector<TServerInfo> servers(kSeveral, server);
        std::vector<TProbeResult> results = WaitTestConnects(servers, TProbeLimits(timeout));
        EXPECT_EQ(results.size(), kSeveral);
        if (results.size() != kSeveral) return false;
        for (std::size_t i = 1; i < results.size(); ++i) {
            SCOPED_TRACE("probe " + std::to_string(i) + " of " + std::to_string(kSeveral));
            EXPECT_EQ(results[i].Ok, results[0].Ok);
            EXPECT_EQ(results[i].Message, results[0].Message);
            EXPECT_EQ(ProbeCauseName(results[i].Outcome.Cause), ProbeCauseName(results[0].Outcome.Cause));
            EXPECT_EQ(results[i].Outcome.Detail, results[0].Outcome.Detail);
        }
        message = results[0].Message;
        if (outcome) *outcome = results[0].Outcome;
        return results[0].Ok;
    }
};

INSTANTIATE_TEST_SUITE_P(Forms, Waiter, testing::Values(TWaiterForm::One, TWaiterForm::Several),
                         [](const testing::TestParamInfo<TWaiterForm>& info) {
                             return std::string(info.param == TWaiterForm::One ? "OneProbe" : "SeveralProbes");
                         });

TEST_P(Waiter, MonotonicJumpMakesItGiveUpCancelAndReturnPromptly) {
    SteppableClock clock;
    SetClock(&clock);
    RecordingTransport transport;
    transport.BlockUntilCancelled = true;
    SetHttpTransport(&transport);

    std::thread jumper([&] {
        std::this_thread::sleep_for(milliseconds(100));
        clock.JumpMonotonic(std::chrono::seconds(11));
    });
    std::string message = "before";
    const bool result = Wait(Direct(80), message, 10);
    const auto returned = SteadyClock::now();
    jumper.join();

    EXPECT_FALSE(result);
    EXPECT_EQ(message, kAbnormal);  // the give-up text, not the time-out one
    const auto cancelled = transport.CancelledAt();
    ASSERT_TRUE(cancelled.has_value()) << "the worker's request was not cancelled";
    EXPECT_LT(returned - *cancelled, milliseconds(100));
}

TEST_P(Waiter, WallClockStepsChangeNothing) {
    SteppableClock clock;
    SetClock(&clock);
    RecordingTransport transport;
    transport.Answer = StatusAnswer(200);
    transport.Delay = milliseconds(300);
    SetHttpTransport(&transport);

    for (const int hours : {+5, -5}) {
        std::thread stepper([&] {
            for (int i = 0; i < 10; ++i) {
                std::this_thread::sleep_for(milliseconds(20));
                clock.StepWall(hours);
            }
        });
        std::string message = "before";
        // T = 1: the waiter waits one second on the monotonic clock whatever the wall clock does.
        EXPECT_TRUE(Wait(Direct(80), message, 1)) << hours;
        EXPECT_EQ(message, "");
        stepper.join();
    }
}

TEST_P(Waiter, GivesUpOnlyAfterTSeconds) {
    SteppableClock clock;
    SetClock(&clock);
    RecordingTransport transport;
    transport.BlockUntilCancelled = true;
    SetHttpTransport(&transport);
    // Jumps of 9 s in all stay within T = 10: no give-up; the jump past it gives up.
    std::atomic<bool> gaveUpEarly{false};
    std::thread jumper([&] {
        for (int i = 0; i < 3; ++i) {
            std::this_thread::sleep_for(milliseconds(40));
            if (transport.CancelledAt().has_value()) gaveUpEarly = true;
            clock.JumpMonotonic(milliseconds(3000));
        }
        std::this_thread::sleep_for(milliseconds(40));
        if (transport.CancelledAt().has_value()) gaveUpEarly = true;
        clock.JumpMonotonic(milliseconds(2000));
    });
    std::string message;
    EXPECT_FALSE(Wait(Direct(80), message, 10));
    jumper.join();
    EXPECT_FALSE(gaveUpEarly.load());
    EXPECT_EQ(message, kAbnormal);
}

TEST_P(Waiter, SilentServerWithTimeoutZeroDoesNotHoldTheCaller) {
    FaultServer origin(Behaviour(FaultAction::Silence));
    std::string message;
    const auto start = SteadyClock::now();
    EXPECT_FALSE(Wait(Direct(origin.Port()), message, 0));
    // Bound to tell "returned" from "held by a request without limit".
    EXPECT_LT(SteadyClock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(message, kAbnormal);
    // The cancelled requests close their connections (those that had got that far).
    if (origin.Accepted() > 0) {
        EXPECT_TRUE(origin.WaitForClientCloses(origin.Accepted(), std::chrono::seconds(2)));
    }
}

TEST_P(Waiter, LateResultIsDropped) {
    SteppableClock clock;
    SetClock(&clock);
    // A transport that ignores the cancel and succeeds late.
    class Stubborn final : public IHttpTransport {
    public:
        TProbeOutcome Head(const THttpRequest&, THttpCancel&) override {
            std::this_thread::sleep_for(milliseconds(300));
            return StatusAnswer(200);
        }
    } transport;
    SetHttpTransport(&transport);
    std::thread jumper([&] {
        std::this_thread::sleep_for(milliseconds(30));
        clock.JumpMonotonic(std::chrono::seconds(5));
    });
    std::string message;
    const auto start = SteadyClock::now();
    EXPECT_FALSE(Wait(Direct(80), message, 2));
    const auto waited = SteadyClock::now() - start;
    jumper.join();
    EXPECT_EQ(message, kAbnormal);
    EXPECT_LT(waited, milliseconds(290)) << "the waiter waited for the late worker";
    // The worker finishes on its own; it must end (and stop using the
    // transport) before the transport goes out of scope.
    const auto end = SteadyClock::now() + std::chrono::seconds(5);
    while (LiveProbeWorkers() != 0 && SteadyClock::now() < end) std::this_thread::sleep_for(milliseconds(5));
    EXPECT_EQ(LiveProbeWorkers(), 0);
}

TEST_P(Waiter, PumpRunsWhileWaitingAndNotAfterwards) {
    RecordingTransport transport;
    transport.Answer = StatusAnswer(200);
    transport.Delay = milliseconds(300);
    SetHttpTransport(&transport);
    std::atomic<int> calls{0};
    const auto caller = std::this_thread::get_id();
    std::atomic<bool> otherThread{false};
    SetMessagePumpCallback([&] {
        calls.fetch_add(1);
        if (std::this_thread::get_id() != caller) otherThread = true;
    });
    std::string message;
    EXPECT_TRUE(Wait(Direct(80), message, 5));
    const int during = calls.load();
    // 300 ms of waiting with a pump at least every 10 ms; a loose floor.
    EXPECT_GE(during, 5);
    EXPECT_FALSE(otherThread.load()) << "the pump ran off the waiting thread";
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(calls.load(), during);
}

TEST_P(Waiter, WithoutACallbackItSleepsUntilTheWorkerIsDoneOrItGivesUp) {
    // The default clock: the waiter sleeps towards its deadline in one go.
    struct TCase {
        const char* Name;
        bool Blocked;  // the request never ends on its own
        milliseconds Delay;
        std::int32_t Timeout;
        bool Result;
        milliseconds AtLeast, Below;  // bounds of the wait, the upper one loose
    } cases[] = {
        {"worker done", false, milliseconds(400), kRoomy, true, milliseconds(390), milliseconds(3000)},
        {"given up", true, milliseconds(0), 1, false, milliseconds(1000), milliseconds(3000)},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        RecordingTransport transport;
        transport.Answer = StatusAnswer(200);
        transport.Delay = c.Delay;
        transport.BlockUntilCancelled = c.Blocked;
        SetHttpTransport(&transport);
        std::string message = "unset";
        const unsigned long before = WaitWakeUpsOnThisThread();
        const auto start = SteadyClock::now();
        EXPECT_EQ(Wait(Direct(80), message, c.Timeout), c.Result);
        const auto waited = SteadyClock::now() - start;
        const unsigned long wakeUps = WaitWakeUpsOnThisThread() - before;
        EXPECT_EQ(message, c.Result ? "" : kAbnormal);
        EXPECT_GE(waited, c.AtLeast);
        EXPECT_LT(waited, c.Below);
        // A waiter on a 10 ms period passes 40 or 100 times here; one that
        // sleeps towards its deadline wakes about once for each probe.
        EXPECT_LE(wakeUps, 4u + Probes());
        if (c.Blocked) {
            EXPECT_TRUE(transport.CancelledAt().has_value());
        }
        SetHttpTransport(nullptr);
    }
}

// POSIX without a callback: on the calling thread; otherwise on a worker.
TEST_P(Waiter, WithNothingToPumpTheRealTransportRunsOnTheCallingThreadWithTheSameResults) {
    FaultBehaviour slowReply = ReplyWithStatus(404);
    slowReply.Delay = milliseconds(200);
    FaultServer slow(slowReply);
    FaultServer silent(Behaviour(FaultAction::Silence));
    struct TCase {
        const char* Name;
        std::uint16_t Port;
        std::int32_t Timeout;
        std::string Message;
        TProbeCause Cause;
    } cases[] = {
        {"answered", slow.Port(), kRoomy, "目标地址无法到达", TProbeCause::HttpStatus},
        // T = 0: no client limit; given up at once.
        {"given up", silent.Port(), 0, kAbnormal, TProbeCause::Cancelled},
    };
    for (const TCase& c : cases) {
        for (const bool callback : {false, true}) {
            SCOPED_TRACE(std::string(c.Name) + (callback ? ", with a pump callback" : ", without"));
            if (callback) SetMessagePumpCallback([] {});
            // Windows always has its window messages to keep flowing.
            const bool onWorker = WaiterMustPump();
            EXPECT_TRUE(onWorker || !callback);
            // Samples the worker count while the probe runs.
            std::atomic<bool> stop{false};
            std::atomic<int> mostWorkers{0};
            std::thread sampler([&] {
                while (!stop.load()) {
                    const int now = LiveProbeWorkers();
                    if (now > mostWorkers.load()) mostWorkers = now;
                    std::this_thread::sleep_for(milliseconds(1));
                }
            });
            std::string message = "unset";
            TProbeOutcome outcome;
            const auto start = SteadyClock::now();
            EXPECT_FALSE(Wait(Direct(c.Port), message, c.Timeout, &outcome));
            const auto took = SteadyClock::now() - start;
            stop = true;
            sampler.join();
            SetMessagePumpCallback({});
            EXPECT_EQ(message, c.Message);
            EXPECT_EQ(outcome.Cause, c.Cause) << outcome.Detail;
            if (c.Cause == TProbeCause::Cancelled) {
                EXPECT_EQ(outcome.Detail, "given up after 0 s");
                EXPECT_LT(took, std::chrono::seconds(2));
            } else {
                // Long enough for the sampler to see a worker, were there one.
                EXPECT_GE(took, milliseconds(190));
                // Several probes always run on workers of their own, all at once.
                const int workers = Several() ? static_cast<int>(kSeveral) : onWorker ? 1 : 0;
                EXPECT_EQ(mostWorkers.load(), workers) << "the request ran where it should not";
            }
        }
    }
}

TEST_P(Waiter, PumpExceptionsDoNotEndTheWait) {
    RecordingTransport transport;
    transport.Answer = StatusAnswer(404);
    transport.Delay = milliseconds(60);
    SetHttpTransport(&transport);
    SetMessagePumpCallback([] { throw std::runtime_error("handler failed"); });
    std::string message;
    EXPECT_FALSE(Wait(Direct(80), message, 5));
    EXPECT_EQ(message, "目标地址无法到达");
}

TEST_P(Waiter, NestedProbeInsideThePumpRunsToItsEnd) {
    FaultBehaviour outerReply = ReplyWithStatus(404);
    outerReply.Delay = milliseconds(50);
    FaultBehaviour innerReply = ReplyWithStatus(200);
    innerReply.Delay = milliseconds(300);  // the outer worker finishes while the inner probe runs
    FaultServer outer(outerReply);
    FaultServer inner(innerReply);

    bool inside = false;
    int nested = 0;
    std::optional<bool> innerResult;
    std::string innerMessage = "unset";
    SetMessagePumpCallback([&] {
        if (inside || nested > 0) return;  // like a host's handler: one nested test
        inside = true;
        ++nested;
        innerResult = Wait(Direct(inner.Port()), innerMessage, kRoomy);
        inside = false;
    });
    std::string message;
    const bool outerResult = Wait(Direct(outer.Port()), message, kRoomy);
    EXPECT_EQ(nested, 1);
    ASSERT_TRUE(innerResult.has_value());
    EXPECT_TRUE(*innerResult);
    EXPECT_EQ(innerMessage, "");
    EXPECT_FALSE(outerResult);
    EXPECT_EQ(message, "目标地址无法到达");
}

TEST_P(Waiter, EachProbeHasItsOwnHandoverAcrossThreads) {
    // Results depend on the address; probes run one after another on several
    // threads at once, and each must see its own (in the form of several,
    // each call probes several addresses, whose results keep their order).
    class ByAddress final : public IHttpTransport {
    public:
        TProbeOutcome Head(const THttpRequest& request, THttpCancel&) override {
            const int n = std::stoi(request.Host.substr(1));
            std::this_thread::sleep_for(std::chrono::microseconds(200 * (n % 3)));
            return StatusAnswer(n % 2 == 0 ? 200 : 400 + n % 15);
        }
    } transport;
    SetHttpTransport(&transport);
    auto server = [](int n) {
        TServerInfo info;
        info.ServerAddress = std::string(1, 'h').append(std::to_string(n));
        info.ServerPortText = "80";
        return info;
    };
    auto right = [](int n, bool ok, const std::string& message) {
        const bool expectOk = n % 2 == 0;
        return ok == expectOk && message == (expectOk ? "" : StatusMessage(400 + n % 15));
    };
    const bool several = Several();
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                const int n = t * 100 + i;
                if (!several) {
                    std::string message = "x";
                    const bool ok = WaitTestConnect(server(n), message, kRoomy);
                    if (!right(n, ok, message)) wrong.fetch_add(1);
                    continue;
                }
                // n, n + 1001, n + 2002: odd and even mixed in one call.
                std::vector<TServerInfo> servers;
                for (std::size_t k = 0; k < kSeveral; ++k) servers.push_back(server(n + 1001 * static_cast<int>(k)));
                const std::vector<TProbeResult> results = WaitTestConnects(servers, TProbeLimits(kRoomy));
                if (results.size() != kSeveral) {
                    wrong.fetch_add(1);
                    continue;
                }
                for (std::size_t k = 0; k < kSeveral; ++k) {
                    if (!right(n + 1001 * static_cast<int>(k), results[k].Ok, results[k].Message)) wrong.fetch_add(1);
                }
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

// The worker that both forms of the waiter start, on its own.
using ProbeWorker = ProbeTest;

TEST_F(ProbeWorker, WorkerMadeSuspendedStartsOnlyWhenStarted) {
    RecordingTransport transport;
    transport.Answer = StatusAnswer(204);
    SetHttpTransport(&transport);
    const TServerInfo info = Direct(80);
    auto worker = THttPTestConnectThread::Create(true, &info, TProbeLimits(5));
    std::this_thread::sleep_for(milliseconds(30));
    EXPECT_TRUE(transport.Requests().empty());
    EXPECT_FALSE(worker->Handover().Done.IsRaised());
    worker->Start();
    EXPECT_TRUE(worker->Handover().Done.WaitFor(milliseconds(5000)));
    EXPECT_TRUE(worker->Handover().Result);
    EXPECT_EQ(worker->Handover().Message, "");
    EXPECT_TRUE(worker->Release(milliseconds(5000)));
    EXPECT_EQ(transport.Requests().size(), 1u);
}

TEST_F(ProbeWorker, WorkerCopiesTheRecordAtItsConstruction) {
    RecordingTransport transport;
    transport.Answer = StatusAnswer(200);
    SetHttpTransport(&transport);
    std::shared_ptr<THttPTestConnectThread> worker;
    {
        TServerInfo info = Direct(81);
        worker = THttPTestConnectThread::Create(true, &info, TProbeLimits(5));
        info.ServerPortText = "82";
    }  // the caller's record is gone
    worker->Start();
    EXPECT_TRUE(worker->Release(milliseconds(5000)));
    ASSERT_EQ(transport.Requests().size(), 1u);
    EXPECT_EQ(transport.Requests()[0].Port, 81);
}
