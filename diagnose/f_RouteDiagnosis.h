// The command's --diagnose: after the test, the chosen server is probed by
// each other route at once (direct, the system's proxy, the configured
// proxy), each with the test's time-out, and one sentence says which route
// works. Nothing here changes a setting.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "connect/f_ServerInfo.h"
#include "diagnose/f_SystemProxy.h"
#include "connect/f_TestReport.h"
#include "platform/f_HttpTransport.h"

namespace upcheck {

struct TTestOverrides;

// One way to reach the server, with the names of the routes it stands for.
struct TRoute {
    std::vector<std::string> Names;       // "configured", "direct", "system", in this order; or "configured-login"
    TServerInfo Proxy;                    // the proxy fields of the probe (UseProxy false: direct)
    std::optional<std::string> ProxyUrl;  // the proxy as a URL without password; unset for a direct route
    std::string ProxyAddress;             // the proxy's host:port; empty for a direct route
    // Set when the route cannot be formed (settings that make no connection,
    // a system proxy variable that holds no URL): it is not probed, this is
    // its outcome.
    std::optional<TProbeOutcome> Unusable;
    TSystemRouteFacts System;  // set for the system route
};

// Whether the proxy fields connect the same way: both direct (no proxy, or
// an HTTP proxy without a host), or the same kind of proxy at the same host
// (letter case aside) and port with the same login.
bool SameRoute(const TServerInfo& a, const TServerInfo& b);

// The route of a proxy given as settings texts (a SOCKS 5 one resolving the
// server's name here when `resolvesHere`); unusable when ProxyAuthor is no
// Boolean text.
TRoute RouteFromSettings(const TProxyInfor& settings, bool resolvesHere);
// The route the system's programs take (SystemProxyFor, or the Internet
// settings' SystemProxyFromInternetSettings), with its facts (System).
TRoute RouteFromSystem(const TSystemProxy& system);

// The configured, the direct and the system route in this order; a route
// that is the same as one before it is merged into that one (its name
// added, and the system route's facts), so each way is probed and reported
// once.
std::vector<TRoute> GatherRoutes(TRoute configured, TRoute system);

// Fills report.Alternatives: the report's chosen server probed by every
// route at once (an empty list when the test chose none), under the limits
// of the test's probes (report.Limits), by WaitTestConnects: only the
// calling thread waits and runs the message pump, and the waiter gives up
// on every route at the moment WaitTestConnect would give up on one. When
// memory runs out during the probes, every probed route fails as a
// connection that cannot be made (the report stays whole). The configured
// route is the proxy of `overrides` when it names one, else the user's
// settings, read again as the test read them.
// When the test's final probe through the configured HTTP proxy was refused
// its login, or offered none it could send (proxy_auth_failed or
// proxy_auth_unsupported), by a proxy whose 407 offers a scheme other than
// Basic, one more route is probed with the others: "configured-login", the
// configured proxy with the login rounds of --proxy-auth any (the best
// offered scheme that can be answered here); it is kept when the configured
// route met the same refusal again.
// The system route is the one `systemProxy` gives for the chosen server's
// host (the command passes DefaultSystemProxy()); the form with an
// environment takes SystemProxyFor over it.
void DiagnoseRoutes(TTestReport& report, const TTestOverrides* overrides, const TSystemProxyLookup& systemProxy);
void DiagnoseRoutes(TTestReport& report, const TTestOverrides* overrides, const TEnvironmentLookup& environment);

}  // namespace upcheck
