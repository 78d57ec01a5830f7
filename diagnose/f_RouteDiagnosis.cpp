#include "connect/f_TestReport.h"
#include "diagnose/f_RouteDiagnosis.h"

#include <new>

#include "config/f_ProxyInfor.h"
#include "connect/f_HttPTestConnect.h"
#include "diagnose/f_ProxyUrl.h"
#include "connect/f_TestUpdateServer.h"
#include "base/f_AsciiText.h"
#include "base/f_HostPort.h"
#include "protocol/f_HttpCodec.h"

namespace upcheck {

namespace {

// The port text as a number when it is one, else the text itself.
std::string PortKey(const std::string& text) {
    std::size_t i = 0;
    while (i + 1 < text.size() && text[i] == '0') ++i;
    for (std::size_t j = i; j < text.size(); ++j) {
        if (text[j] < '0' || text[j] > '9') return text;
    }
    return text.substr(i);
}

// The probe goes through a proxy with these fields (as the probe decides:
// an HTTP proxy without a host leaves the connection direct).
bool ThroughProxy(const TServerInfo& info) {
    return info.UseProxy && info.ProxyType <= kProxySocks5 && (info.ProxyType != kProxyHttp || !info.ProxyHost.empty());
}

TProbeOutcome UnusableOutcome(std::string detail) {
    TProbeOutcome outcome;
    outcome.Cause = TProbeCause::InvalidTarget;
    outcome.AtProxy = true;
    outcome.Detail = std::move(detail);
    return outcome;
}

// The test's probe through an HTTP proxy was refused a login, or offered
// none it could send, by a proxy that offers a scheme other than Basic.
bool WantsOtherLogin(const TProbeOutcome& o) {
    if (o.Cause != TProbeCause::ProxyAuthUnsupported && o.Cause != TProbeCause::ProxyAuthFailed) return false;
    for (const std::string& scheme : o.AuthOffered) {
        if (scheme != "basic") return true;
    }
    return false;
}

TRoute DirectRoute(const char* name) {
    TRoute route;
    route.Names.push_back(name);
    return route;
}

}  // namespace

bool SameRoute(const TServerInfo& a, const TServerInfo& b) {
    const bool proxyA = ThroughProxy(a), proxyB = ThroughProxy(b);
    if (!proxyA || !proxyB) return proxyA == proxyB;
    if (a.ProxyType != b.ProxyType) return false;
    if (AsciiLower(Unbracket(a.ProxyHost)) != AsciiLower(Unbracket(b.ProxyHost))) return false;
    if (PortKey(a.ProxyPortText) != PortKey(b.ProxyPortText)) return false;
    if (a.ProxyType == kProxySocks5 && a.ProxyResolvesHere != b.ProxyResolvesHere) return false;
    if (a.ProxyNeedsLogin != b.ProxyNeedsLogin) return false;
    if (!a.ProxyNeedsLogin) return true;
    if (a.ProxyLoginName != b.ProxyLoginName) return false;
    return a.ProxyType == kProxySocks4 || a.ProxyLoginPassword == b.ProxyLoginPassword;
}

TRoute RouteFromSettings(const TProxyInfor& settings, bool resolvesHere) {
    TRoute route;
    route.Names.push_back("configured");
    try {
        ApplyProxyFields(route.Proxy, settings.ProxyEnable, settings.ProxyMode, settings.ProxyServer,
                         settings.ProxyPort, settings.ProxyAuthor, settings.ProxyUser, settings.ProxyPassword);
    } catch (...) {
        route.Proxy = TServerInfo{};
        route.Unusable = UnusableOutcome("the proxy login setting ProxyAuthor is neither a number nor true or false");
        return route;
    }
    route.Proxy.ProxyResolvesHere = resolvesHere && route.Proxy.ProxyType == kProxySocks5;
    if (!ThroughProxy(route.Proxy)) return route;
    TProxyReport shown;
    shown.Enabled = true;
    shown.Type = route.Proxy.ProxyType == kProxySocks4   ? TProxyScheme::Socks4
                 : route.Proxy.ProxyType == kProxySocks5 ? TProxyScheme::Socks5
                                                         : TProxyScheme::Http;
    shown.Host = route.Proxy.ProxyHost;
    shown.Port = route.Proxy.ProxyPortText;
    shown.Login = route.Proxy.ProxyNeedsLogin;
    shown.User = route.Proxy.ProxyLoginName;
    shown.ResolvesHere = route.Proxy.ProxyResolvesHere;
    route.ProxyUrl = ProxyReportUrl(shown);
    // The address the probe connects to: a port that is no number is tried as 80.
    shown.PortTried = ReadProxyPort(shown.Port);
    shown.PortNotNumber = !ProxyPortIsNumber(shown.Port);
    route.ProxyAddress = ProxyReportAddress(shown);
    return route;
}

TRoute RouteFromSystem(const TSystemProxy& system) {
    TRoute route = DirectRoute("system");
    route.System.Source = SystemProxySourceName(system.Source);
    route.System.AutoDetect = system.AutoDetect;
    route.System.AutoConfigUrl = system.AutoConfigUrl;
    switch (system.Kind) {
        case TSystemProxy::TKind::None:
        case TSystemProxy::TKind::Bypassed:
            return route;
        case TSystemProxy::TKind::Invalid:
            route.Unusable = UnusableOutcome(SystemProxyProblem(system));
            return route;
        case TSystemProxy::TKind::Proxy:
            break;
    }
    TRoute fromUrl = RouteFromSettings(ProxyInforFromUrl(system.Url), system.Url.Scheme == TProxyScheme::Socks5);
    fromUrl.Names = route.Names;
    fromUrl.System = std::move(route.System);
    fromUrl.System.SocksAsSocks4 = system.SocksAsSocks4;
    return fromUrl;
}

std::vector<TRoute> GatherRoutes(TRoute configured, TRoute system) {
    std::vector<TRoute> routes;
    routes.push_back(std::move(configured));
    for (TRoute next : {DirectRoute("direct"), std::move(system)}) {
        bool merged = false;
        if (!next.Unusable) {
            for (TRoute& earlier : routes) {
                if (!earlier.Unusable && SameRoute(earlier.Proxy, next.Proxy)) {
                    earlier.Names.insert(earlier.Names.end(), next.Names.begin(), next.Names.end());
                    if (next.System.Source != nullptr) earlier.System = std::move(next.System);
                    merged = true;
                    break;
                }
            }
        }
        if (!merged) routes.push_back(std::move(next));
    }
    return routes;
}

void DiagnoseRoutes(TTestReport& report, const TTestOverrides* overrides, const TEnvironmentLookup& environment) {
    DiagnoseRoutes(report, overrides, EnvironmentSystemProxy(environment));
}

void DiagnoseRoutes(TTestReport& report, const TTestOverrides* overrides, const TSystemProxyLookup& systemProxy) {
    report.Alternatives.emplace();
    if (!report.Chosen || *report.Chosen < 0 || static_cast<std::size_t>(*report.Chosen) >= report.Servers.size()) {
        return;
    }
    const TServerReport& server = report.Servers[static_cast<std::size_t>(*report.Chosen)];

    TRoute configured;
    if (overrides && overrides->Proxy) {
        configured = RouteFromSettings(*overrides->Proxy, overrides->ProxyResolvesHere);
    } else {
        // The user's settings, read again as the test read them; the
        // published record's password is wiped again at once.
        struct TWipeRecordPassword {
            ~TWipeRecordPassword() { ProxyInfor().WipePassword(); }
        } wipeAtEnd;
        try {
            configured = RouteFromSettings(LoadProxyInfor(), false);
        } catch (...) {
            configured = TRoute{};
            configured.Names.push_back("configured");
            configured.Unusable = UnusableOutcome("the user's proxy settings could not be read");
        }
    }
    const std::string host(Unbracket(AsciiLower(server.Address)));
    std::vector<TRoute> routes = GatherRoutes(std::move(configured), RouteFromSystem(systemProxy(host)));
    // When the test's 407 offered a login other than Basic, the configured
    // proxy once more with the login rounds of --proxy-auth any (the best
    // offered scheme that can be answered here), probed with the others.
    // It tells the support person what would work; the test's answer stays.
    const TRoute& first = routes.front();
    const bool loginRoute = report.Final && WantsOtherLogin(*report.Final) && !first.Unusable &&
                            first.Names.front() == "configured" && ThroughProxy(first.Proxy) &&
                            first.Proxy.ProxyType == kProxyHttp;
    if (loginRoute) {
        TRoute login;
        login.Names.push_back("configured-login");
        login.Proxy = first.Proxy;
        login.Proxy.ProxyAuth = TProxyAuthMode::Any;
        login.ProxyUrl = first.ProxyUrl;
        login.ProxyAddress = first.ProxyAddress;
        routes.push_back(std::move(login));
    }

    std::vector<TServerInfo> probes;
    std::vector<std::size_t> probed;  // index into routes of each probe
    for (std::size_t i = 0; i < routes.size(); ++i) {
        if (routes[i].Unusable) continue;
        TServerInfo info = routes[i].Proxy;
        info.ServerAddress = server.Address;
        info.ServerPortText = std::to_string(server.Port);
        info.ServerAction = server.Action;
        probes.push_back(std::move(info));
        probed.push_back(i);
    }
    // Beside the routes, the server directly over IPv6 alone, unless its
    // address is an IPv4 literal (digits and dots, as the system reads
    // one): kept when its name has IPv6 addresses.
    const bool ipv6Probe = server.Address.find_first_not_of("0123456789.") != std::string::npos;
    if (ipv6Probe) {
        TServerInfo info;
        info.ServerAddress = server.Address;
        info.ServerPortText = std::to_string(server.Port);
        info.ServerAction = server.Action;
        info.Ipv6Only = true;
        probes.push_back(std::move(info));
    }
    std::vector<TProbeResult> results;
    try {
        results = WaitTestConnects(probes, report.Limits.value_or(TProbeLimits(0)));
    } catch (const std::bad_alloc&) {
        // Memory ran out, here or on a worker: no route is known to work.
        results.assign(probes.size(), TProbeResult{});
        for (TProbeResult& result : results) {
            result.Outcome.Cause = TProbeCause::ConnectFailed;
            result.Outcome.Detail = "the probes ran out of memory";
            result.Message = ProbeMessage(result.Outcome);
        }
    }

    for (std::size_t i = 0; i < routes.size(); ++i) {
        TRouteReport entry;
        entry.Routes = routes[i].Names;
        entry.ProxyUrl = routes[i].ProxyUrl;
        entry.ProxyAddress = routes[i].ProxyAddress;
        entry.System = routes[i].System;
        if (routes[i].Unusable) {
            entry.Outcome = *routes[i].Unusable;
            entry.Message = ProbeMessage(entry.Outcome);
        }
        report.Alternatives->push_back(std::move(entry));
    }
    for (std::size_t k = 0; k < probed.size(); ++k) {
        TRouteReport& entry = (*report.Alternatives)[probed[k]];
        entry.Outcome = std::move(results[k].Outcome);
        entry.Message = std::move(results[k].Message);
    }
    // The login route stays only beside a configured route that met the same
    // refusal this time.
    if (loginRoute && !WantsOtherLogin(report.Alternatives->front().Outcome)) report.Alternatives->pop_back();
    if (ipv6Probe) {
        TProbeOutcome& v6 = results.back().Outcome;
        bool hasV6 = false;
        for (const TNameAddresses& name : v6.Addresses) {
            for (const TAddressTried& address : name.Addresses) hasV6 = hasV6 || (!name.Proxy && address.V6);
        }
        if (hasV6) report.Ipv6Direct = std::move(v6);
    }
    // The direct route's reply to the same request settles who made a reply
    // through an HTTP proxy that the reply alone left open; the system's
    // messages stay as the probes gave them.
    const TRouteReport* direct = nullptr;
    for (const TRouteReport& entry : *report.Alternatives) {
        for (const std::string& name : entry.Routes) {
            if (name == "direct") direct = &entry;
        }
    }
    if (direct == nullptr) return;
    for (TRouteReport& entry : *report.Alternatives) {
        if (&entry != direct) SettleByDirectReply(entry.Outcome, direct->Outcome);
    }
    if (report.Final) SettleByDirectReply(*report.Final, direct->Outcome);
}

}  // namespace upcheck
