// The timed probe against real peers on 127.0.0.1: an nginx origin reached
// directly and through tinyproxy, squid, dante and microsocks, with and
// without login. A peer that cannot start fails the tests that need it.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/Peers.h"
#include "connect/f_HttPTestConnect.h"
#include "connect/f_ServerInfo.h"

namespace upcheck {
namespace {

using test::PeerKind;
using test::PeerLogin;

// Seconds for the waiter, milliseconds for connecting and for the reply head:
// five seconds of client limits, far beyond what a loopback peer needs.
constexpr std::int32_t kTimeout = 5000;

const char* const kNetworkFault = "网络连接异常";
const char* const kProxyLoginFailed = "代理用户名或口令验证失败";

// The peers of this process, started on first use and stopped at the end of
// the test program.
using test::ProgramPeers;

// How a probe reaches the origin.
struct Route {
    const char* name;
    std::optional<PeerKind> proxy;  // none: direct
    std::uint8_t proxyType;
    std::optional<PeerLogin> login;  // set: ProxyNeedsLogin with these
};

std::ostream& operator<<(std::ostream& out, const Route& r) { return out << r.name; }

PeerLogin SocksLogin() { return test::SocksPeerLogin(); }
PeerLogin HttpLogin() { return test::HttpProxyPeerLogin(); }

// The record a probe of `action` on the origin through `route` works on.
// Throws when a peer it needs cannot start.
TServerInfo MakeServer(const Route& route, const std::string& action) {
    TServerInfo info;
    info.ServerAddress = "127.0.0.1";
    info.ServerPortText = ProgramPeers().Get(PeerKind::Origin).PortText();
    info.ServerAction = action;
    if (route.proxy) {
        info.UseProxy = true;
        info.ProxyType = route.proxyType;
        info.ProxyHost = "127.0.0.1";
        info.ProxyPortText = ProgramPeers().Get(*route.proxy).PortText();
        if (route.login) {
            info.ProxyNeedsLogin = true;
            info.ProxyLoginName = route.login->User;
            info.ProxyLoginPassword = route.login->Password;
        }
    }
    return info;
}

struct Outcome {
    bool ok;
    std::string message;
};

Outcome Probe(const TServerInfo& info) {
    std::string message = "(untouched)";
    bool ok = WaitTestConnect(info, message, kTimeout);
    return {ok, message};
}

// Fails the current test (never skips) when the peers cannot be had.
#define MAKE_SERVER_OR_FAIL(var, route, action)                                 \
    TServerInfo var;                                                            \
    try {                                                                       \
        var = MakeServer(route, action);                                        \
    } catch (const std::exception& e) {                                         \
        FAIL() << "peer for " << (route).name << " did not start: " << e.what(); \
    }

// Every way of reaching the origin, each proxy kind with and without login.
const Route kRoutes[] = {
    {"Direct", std::nullopt, kProxyHttp, std::nullopt},
    {"HttpTinyproxy", PeerKind::HttpProxy, kProxyHttp, std::nullopt},
    {"HttpTinyproxyLogin", PeerKind::HttpProxyLogin, kProxyHttp, HttpLogin()},
    {"HttpSquidLogin", PeerKind::SquidLogin, kProxyHttp, HttpLogin()},
    {"Socks4Dante", PeerKind::Dante, kProxySocks4, std::nullopt},
    // SOCKS 4 carries the login name as USERID; dante asks for nothing more.
    {"Socks4DanteUserId", PeerKind::Dante, kProxySocks4, SocksLogin()},
    {"Socks5Dante", PeerKind::Dante, kProxySocks5, std::nullopt},
    {"Socks5Microsocks", PeerKind::Socks5, kProxySocks5, std::nullopt},
    {"Socks5MicrosocksLogin", PeerKind::Socks5Login, kProxySocks5, SocksLogin()},
    // A login is offered, but a proxy that asks for none is still accepted.
    {"Socks5LoginOfferedNoneAsked", PeerKind::Socks5, kProxySocks5, SocksLogin()},
    {"Socks5DanteLoginOfferedNoneAsked", PeerKind::Dante, kProxySocks5, SocksLogin()},
};

std::string RouteName(const ::testing::TestParamInfo<Route>& info) { return info.param.name; }

// ---------------------------------------------------------------------------
// Success through every route.

class ProbeRouteTest : public ::testing::TestWithParam<Route> {};

TEST_P(ProbeRouteTest, SucceedsOnTwoHundredClass) {
    // The root (no action), a 200 and a 204 location.
    for (const char* action : {"", "status/200", "status/204"}) {
        SCOPED_TRACE(std::string("action '") + action + "'");
        MAKE_SERVER_OR_FAIL(info, GetParam(), action);
        Outcome out = Probe(info);
        EXPECT_TRUE(out.ok) << out.message;
        EXPECT_EQ(out.message, "");
    }
}

TEST_P(ProbeRouteTest, StripsSchemeAndOneTrailingSlashFromAddress) {
    for (const char* address : {"http://127.0.0.1/", "HTTP://127.0.0.1/", "Http://127.0.0.1"}) {
        SCOPED_TRACE(std::string("address '") + address + "'");
        MAKE_SERVER_OR_FAIL(info, GetParam(), "status/204");
        info.ServerAddress = address;
        Outcome out = Probe(info);
        EXPECT_TRUE(out.ok) << out.message;
        EXPECT_EQ(out.message, "");
    }
}

INSTANTIATE_TEST_SUITE_P(Peers, ProbeRouteTest, ::testing::ValuesIn(kRoutes), RouteName);

// ---------------------------------------------------------------------------
// The origin's status codes and the message each one gives.

struct StatusCase {
    std::string action;
    std::string message;
};

std::vector<StatusCase> StatusTable() {
    return {
        {"status/301", "301:网络连接异常"},
        {"status/302", "302:网络连接异常"},
        {"status/304", "304:网络连接异常"},
        {test::OriginLocationPath(), "200:网络连接异常"},  // 2xx naming a redirect target
        {"status/400", "请求无效"},
        {"status/401", "需要ssl验证"},
        {"status/402", "402:网络连接异常"},
        {"status/403", "禁止访问"},
        {"status/404", "目标地址无法到达"},
        {"status/405", "资源被禁止"},
        {"status/406", "无法接受"},
        {"status/409", "409:网络连接异常"},
        {"status/410", "永远不可用"},
        {"status/411", "411:网络连接异常"},
        {"status/412", "先决条件失败"},
        {"status/413", "413:网络连接异常"},
        {"status/414", "请求 - URL 太长"},
        {"status/500", "500:网络连接异常"},
        {"no/such/location", "目标地址无法到达"},
    };
}

class ProbeStatusTest : public ::testing::TestWithParam<Route> {};

TEST_P(ProbeStatusTest, MapsEveryStatusToItsMessage) {
    for (const StatusCase& c : StatusTable()) {
        SCOPED_TRACE("action '" + c.action + "'");
        MAKE_SERVER_OR_FAIL(info, GetParam(), c.action);
        Outcome out = Probe(info);
        EXPECT_FALSE(out.ok);
        EXPECT_EQ(out.message, c.message);
    }
}

// An origin's own 407 reads as the proxy-login message; only direct, where no
// proxy stands between that could answer for itself.
TEST(ProbeStatusDirectTest, OriginProxyAuthRequiredIsProxyLoginMessage) {
    MAKE_SERVER_OR_FAIL(info, kRoutes[0], "status/407");
    Outcome out = Probe(info);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.message, kProxyLoginFailed);
}

const Route kStatusRoutes[] = {
    kRoutes[0],  // direct
    kRoutes[1],  // tinyproxy
    kRoutes[3],  // squid with login
    kRoutes[4],  // SOCKS 4
    kRoutes[8],  // SOCKS 5 with login
};

INSTANTIATE_TEST_SUITE_P(Peers, ProbeStatusTest, ::testing::ValuesIn(kStatusRoutes), RouteName);

// ---------------------------------------------------------------------------
// Right and wrong logins.

struct LoginCase {
    const char* name;
    PeerKind proxy;
    std::uint8_t proxyType;
    bool needsLogin;
    std::string user;
    std::string password;
    bool ok;
    std::string message;
};

std::ostream& operator<<(std::ostream& out, const LoginCase& c) { return out << c.name; }

std::vector<LoginCase> LoginTable() {
    const PeerLogin http = HttpLogin();
    const PeerLogin socks = SocksLogin();
    return {
        {"SquidRight", PeerKind::SquidLogin, kProxyHttp, true, http.User, http.Password, true, ""},
        {"SquidWrongPassword", PeerKind::SquidLogin, kProxyHttp, true, http.User, "wrong", false, kProxyLoginFailed},
        {"SquidWrongUser", PeerKind::SquidLogin, kProxyHttp, true, "nobody", http.Password, false, kProxyLoginFailed},
        {"SquidNoLoginGiven", PeerKind::SquidLogin, kProxyHttp, false, "", "", false, kProxyLoginFailed},
        // Login texts are sent only when the record says a login is needed.
        {"SquidLoginTextsButNotNeeded", PeerKind::SquidLogin, kProxyHttp, false, http.User, http.Password, false,
         kProxyLoginFailed},
        {"TinyproxyRight", PeerKind::HttpProxyLogin, kProxyHttp, true, http.User, http.Password, true, ""},
        {"TinyproxyNoLoginGiven", PeerKind::HttpProxyLogin, kProxyHttp, false, "", "", false, kProxyLoginFailed},
        // tinyproxy 1.11 answers wrong credentials with 401, not 407; the
        // probe reports the status the proxy sent.
        {"TinyproxyWrongPassword", PeerKind::HttpProxyLogin, kProxyHttp, true, http.User, "wrong", false,
         "需要ssl验证"},
        {"MicrosocksRight", PeerKind::Socks5Login, kProxySocks5, true, socks.User, socks.Password, true, ""},
        {"MicrosocksWrongPassword", PeerKind::Socks5Login, kProxySocks5, true, socks.User, "wrong", false,
         kNetworkFault},
        {"MicrosocksWrongUser", PeerKind::Socks5Login, kProxySocks5, true, "nobody", socks.Password, false,
         kNetworkFault},
        {"MicrosocksEmptyPassword", PeerKind::Socks5Login, kProxySocks5, true, socks.User, "", false, kNetworkFault},
        // Without a login only "no authentication" is offered, which this
        // proxy refuses.
        {"MicrosocksNoLoginGiven", PeerKind::Socks5Login, kProxySocks5, false, "", "", false, kNetworkFault},
    };
}

class ProbeLoginTest : public ::testing::TestWithParam<LoginCase> {};

TEST_P(ProbeLoginTest, RightLoginSucceedsWrongOneFails) {
    const LoginCase& c = GetParam();
    Route route{c.name, c.proxy, c.proxyType, std::nullopt};
    MAKE_SERVER_OR_FAIL(info, route, "status/200");
    info.ProxyNeedsLogin = c.needsLogin;
    info.ProxyLoginName = c.user;
    info.ProxyLoginPassword = c.password;
    Outcome out = Probe(info);
    EXPECT_EQ(out.ok, c.ok) << out.message;
    EXPECT_EQ(out.message, c.message);
}

INSTANTIATE_TEST_SUITE_P(Peers, ProbeLoginTest, ::testing::ValuesIn(LoginTable()),
                         [](const ::testing::TestParamInfo<LoginCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Proxy settings that leave the connection direct, and a SOCKS proxy that is
// configured without a host.

struct ProxyFieldCase {
    const char* name;
    bool useProxy;
    std::uint8_t proxyType;
    bool emptyHost;
    bool ok;
    std::string message;
};

std::ostream& operator<<(std::ostream& out, const ProxyFieldCase& c) { return out << c.name; }

const ProxyFieldCase kProxyFieldCases[] = {
    // An empty HTTP proxy host means direct: squid, which would demand a
    // login, is never asked.
    {"HttpEmptyHostGoesDirect", true, kProxyHttp, true, true, ""},
    // A configured SOCKS proxy is never silently bypassed.
    {"Socks4EmptyHostFails", true, kProxySocks4, true, false, kNetworkFault},
    {"Socks5EmptyHostFails", true, kProxySocks5, true, false, kNetworkFault},
    // Proxy off, or a type beyond SOCKS 5: the proxy fields are ignored.
    {"ProxyOffIgnoresSquid", false, kProxyHttp, false, true, ""},
    {"ProxyOffIgnoresSocks", false, kProxySocks5, false, true, ""},
    {"TypeThreeIsDirect", true, 3, false, true, ""},
};

class ProbeProxyFieldTest : public ::testing::TestWithParam<ProxyFieldCase> {};

TEST_P(ProbeProxyFieldTest, ReachesOriginOrFailsAsConfigured) {
    const ProxyFieldCase& c = GetParam();
    // The proxy port points at squid demanding a login (or at the microsocks
    // demanding one, for SOCKS): going through it would fail.
    const PeerKind proxy = c.proxyType == kProxyHttp ? PeerKind::SquidLogin : PeerKind::Socks5Login;
    Route route{c.name, proxy, c.proxyType, std::nullopt};
    MAKE_SERVER_OR_FAIL(info, route, "status/200");
    info.UseProxy = c.useProxy;
    if (c.emptyHost) info.ProxyHost.clear();
    Outcome out = Probe(info);
    EXPECT_EQ(out.ok, c.ok) << out.message;
    EXPECT_EQ(out.message, c.message);
}

INSTANTIATE_TEST_SUITE_P(Peers, ProbeProxyFieldTest, ::testing::ValuesIn(kProxyFieldCases),
                         [](const ::testing::TestParamInfo<ProxyFieldCase>& info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------
// A peer that has gone away: the port refuses, through every kind of route.

TEST(ProbeStoppedPeerTest, StoppedProxyOrOriginIsNetworkFault) {
    struct Case {
        const char* name;
        std::uint8_t proxyType;
        bool viaProxy;
    };
    const Case cases[] = {
        {"origin stopped", kProxyHttp, false},
        {"HTTP proxy stopped", kProxyHttp, true},
        {"SOCKS 4 proxy stopped", kProxySocks4, true},
        {"SOCKS 5 proxy stopped", kProxySocks5, true},
    };
    std::string originPort;
    std::string stoppedPort;
    try {
        originPort = ProgramPeers().Get(PeerKind::Origin).PortText();
        // A microsocks listened there and has been stopped: nothing listens
        // on it any more.
        stoppedPort = std::to_string(test::StoppedPeerPort());
    } catch (const std::exception& e) {
        FAIL() << "peer did not start: " << e.what();
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TServerInfo info;
        info.ServerAddress = "127.0.0.1";
        info.ServerPortText = c.viaProxy ? originPort : stoppedPort;
        if (c.viaProxy) {
            info.UseProxy = true;
            info.ProxyType = c.proxyType;
            info.ProxyHost = "127.0.0.1";
            info.ProxyPortText = stoppedPort;
        }
        Outcome out = Probe(info);
        EXPECT_FALSE(out.ok);
        EXPECT_EQ(out.message, kNetworkFault);
    }
}

}  // namespace
}  // namespace upcheck
