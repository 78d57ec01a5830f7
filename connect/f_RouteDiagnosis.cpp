/*
 * Compares the ways to reach the one server a finished test chose: the configured route, a direct
 * connection and the system proxy. DiagnoseRoutes builds a TRoute for each, GatherRoutes folds
 * equal ones together, ProbeConcurrently runs one worker per usable route, and the outcomes land
 * in report.Alternatives in route order. RouteVerdict and RouteNotes later turn those entries into
 * sentences, so they depend on the names and the empty or filled ProxyAddress set here. A route
 * whose settings cannot be used carries its outcome in Unusable from the start and is reported
 * without being probed.
 */
#include "connect/f_RouteDiagnosis.h"

#include <chrono>
#include <memory>

#include "config/f_ProxyInfor.h"
#include "connect/f_HttPTestConnect.h"
#include "connect/f_ProxyUrl.h"
#include "connect/f_TestUpdateServer.h"
#include "platform/f_Clock.h"
#include "platform/f_MessagePump.h"
#include "support/f_AsciiText.h"

namespace upcheck {

namespace {

// How long the waiter that gave up waits for each cancelled worker before
// letting it finish on its own (as WaitTestConnect does).
constexpr std::chrono::milliseconds kCancelGrace{50};

// Strips one surrounding pair, so "[::1]" becomes "::1"; a lone bracket stays. The size test comes
// first because front() and back() need a non-empty string.
std::string Unbracket(const std::string& host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

// The port text as a number when it is one, else the text itself.
std::string PortKey(const std::string& text) {
    // Skips leading zeros but keeps the last character, so "0080" gives "80", "000" gives "0" and
    // an empty text stays empty.
    std::size_t i = 0;
    while (i + 1 < text.size() && text[i] == '0') ++i;
    // One character that is no digit makes the whole text the key, zeros included: "00a" comes
    // back as "00a" and "+80" as "+80".
    for (std::size_t j = i; j < text.size(); ++j) {
        if (text[j] < '0' || text[j] > '9') return text;
    }
    return text.substr(i);
}

// The probe goes through a proxy with these fields (as the probe decides:
// an HTTP proxy without a host leaves the connection direct).
bool ThroughProxy(const TServerInfo& info) {
    // A SOCKS proxy without a host still counts as proxied. Its probe then shows the broken
    // setting instead of passing as a direct connection.
    return info.UseProxy && info.ProxyType <= kProxySocks5 && (info.ProxyType != kProxyHttp || !info.ProxyHost.empty());
}

// Brackets an IPv6 host so that its colons stay apart from the port's: "::1" and "1080" give
// "[::1]:1080", while "[::1]" is not bracketed twice.
std::string HostPortText(const std::string& host, const std::string& port) {
    const bool bracket = host.find(':') != std::string::npos && (host.empty() || host.front() != '[');
    return (bracket ? "[" + host + "]" : host) + ":" + port;
}

// Marks the proxy's side as at fault. ConfiguredFailure relies on InvalidTarget together with
// AtProxy to blame the settings rather than a direct connection.
TProbeOutcome UnusableOutcome(std::string detail) {
    TProbeOutcome outcome;
    outcome.Cause = TProbeCause::InvalidTarget;
    outcome.AtProxy = true;
    outcome.Detail = std::move(detail);
    return outcome;
}

// Leaves Proxy untouched and ProxyAddress empty; the empty address is what the wording functions
// read as a direct connection.
TRoute DirectRoute(const char* name) {
    TRoute route;
    route.Names.push_back(name);
    return route;
}

}  // namespace

bool SameRoute(const TServerInfo& a, const TServerInfo& b) {
    const bool proxyA = ThroughProxy(a), proxyB = ThroughProxy(b);
    // With at least one side direct, the routes are equal only when both are; leftover proxy
    // fields of a direct route are ignored.
    if (!proxyA || !proxyB) return proxyA == proxyB;
    if (a.ProxyType != b.ProxyType) return false;
    if (AsciiLower(Unbracket(a.ProxyHost)) != AsciiLower(Unbracket(b.ProxyHost))) return false;
    if (PortKey(a.ProxyPortText) != PortKey(b.ProxyPortText)) return false;
    // Who resolves the server's name is compared for SOCKS 5 alone.
    if (a.ProxyType == kProxySocks5 && a.ProxyResolvesHere != b.ProxyResolvesHere) return false;
    if (a.ProxyNeedsLogin != b.ProxyNeedsLogin) return false;
    // Without a login, stored names and passwords play no part, so differing leftovers do not
    // split the route.
    if (!a.ProxyNeedsLogin) return true;
    if (a.ProxyLoginName != b.ProxyLoginName) return false;
    // For SOCKS 4 the login is the name alone, so a differing password still means the same route.
    return a.ProxyType == kProxySocks4 || a.ProxyLoginPassword == b.ProxyLoginPassword;
}

// Turns one set of proxy settings into a route named "configured"; RouteFromSystem reuses it and
// replaces the name. ProxyUrl and ProxyAddress are filled only when the connection really goes
// through a proxy.
TRoute RouteFromSettings(const TProxyInfor& settings, bool resolvesHere) {
    TRoute route;
    route.Names.push_back("configured");
    try {
        ApplyProxyFields(route.Proxy, settings.ProxyEnable, settings.ProxyMode, settings.ProxyServer,
                         settings.ProxyPort, settings.ProxyAuthor, settings.ProxyUser, settings.ProxyPassword);
    } catch (...) {
        // ApplyProxyFields may have set some fields before it threw; the reset keeps a half-filled
        // record out of the route.
        route.Proxy = TServerInfo{};
        route.Unusable = UnusableOutcome("the proxy login setting ProxyAuthor is neither a number nor true or false");
        return route;
    }
    route.Proxy.ProxyResolvesHere = resolvesHere && route.Proxy.ProxyType == kProxySocks5;
    if (!ThroughProxy(route.Proxy)) return route;
    // The password is not handed to this record, so the URL shown in the report is built without
    // it.
    TProxyReport shown;
    shown.Enabled = true;
    shown.Type = route.Proxy.ProxyType == kProxySocks4 ? "socks4" : route.Proxy.ProxyType == kProxySocks5 ? "socks5" : "http";
    shown.Host = route.Proxy.ProxyHost;
    shown.Port = route.Proxy.ProxyPortText;
    shown.Login = route.Proxy.ProxyNeedsLogin;
    shown.User = route.Proxy.ProxyLoginName;
    shown.ResolvesHere = route.Proxy.ProxyResolvesHere;
    route.ProxyUrl = ProxyReportUrl(shown);
    route.ProxyAddress = HostPortText(route.Proxy.ProxyHost, route.Proxy.ProxyPortText);
    return route;
}

// Keeps the facts about where the system setting came from on every path, also when no proxy
// results, so that RouteNotes can still explain them.
TRoute RouteFromSystem(const TSystemProxy& system) {
    TRoute route = DirectRoute("system");
    route.System.Source = SystemProxySourceName(system.Source);
    route.System.AutoDetect = system.AutoDetect;
    route.System.AutoConfigUrl = system.AutoConfigUrl;
    switch (system.Kind) {
        case TSystemProxy::TKind::None:
        case TSystemProxy::TKind::Bypassed:
            // No proxy, or a bypass for this host, leaves a direct route named "system".
            // GatherRoutes then merges it with the direct one and keeps its facts.
            return route;
        case TSystemProxy::TKind::Invalid:
            route.Unusable = UnusableOutcome(SystemProxyProblem(system));
            return route;
        case TSystemProxy::TKind::Proxy:
            break;
    }
    TRoute fromUrl = RouteFromSettings(ProxyInforFromUrl(system.Url), system.Url.Scheme == TProxyScheme::Socks5);
    // The result still carries the name "configured" and no facts about the system, so both are
    // replaced here. SocksAsSocks4 has to be set after System is moved in, or the move would
    // overwrite it.
    fromUrl.Names = route.Names;
    fromUrl.System = std::move(route.System);
    fromUrl.System.SocksAsSocks4 = system.SocksAsSocks4;
    return fromUrl;
}

// Returns the distinct routes with the configured one first, which RouteVerdict falls back on.
// With no proxy configured and none in the system, all three merge into a single entry named
// "configured", "direct" and "system".
std::vector<TRoute> GatherRoutes(TRoute configured, TRoute system) {
    std::vector<TRoute> routes;
    routes.push_back(std::move(configured));
    // Each element is copied out of the list, because the elements of an initializer list are
    // const; the copy may then be moved from below.
    for (TRoute next : {DirectRoute("direct"), std::move(system)}) {
        bool merged = false;
        // An unusable route is never merged, in either direction: its proxy fields say nothing
        // about where it would have gone, and its own fault has to be reported.
        if (!next.Unusable) {
            for (TRoute& earlier : routes) {
                if (!earlier.Unusable && SameRoute(earlier.Proxy, next.Proxy)) {
                    earlier.Names.insert(earlier.Names.end(), next.Names.begin(), next.Names.end());
                    // Facts travel only when a source is set, so merging a route without one
                    // leaves the earlier facts in place. The earlier entry's ProxyUrl and
                    // ProxyAddress stay as they were spelled there.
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

// Runs all probes side by side and returns one outcome per probe, in the order given; `messages`,
// when not null, receives the matching texts. The calling thread first waits, then collects, then
// cancels and releases. Failures inside the block become outcomes instead of leaving the function.
std::vector<TProbeOutcome> ProbeConcurrently(const std::vector<TServerInfo>& probes, std::int32_t timeout,
                                             std::vector<std::string>* messages) {
    std::vector<TProbeOutcome> outcomes(probes.size());
    std::vector<std::string> texts(probes.size());
    std::vector<std::shared_ptr<THttPTestConnectThread>> workers;
    try {
        using std::chrono::milliseconds;
        IClock& clock = CurrentClock();
        // Taken before any worker is created, so the time spent starting threads counts towards
        // the limit.
        const auto start = clock.Monotonic();
        // Widened before the multiplication: a timeout of 3000000 gives 3000000000 ms, which no
        // longer fits 32 bits.
        const std::int64_t limitMs = static_cast<std::int64_t>(timeout) * 1000;
        // With the room reserved, push_back cannot fail for lack of memory after Create has
        // started a thread, so every running worker is in the list and can be cancelled.
        workers.reserve(probes.size());
        for (const TServerInfo& probe : probes) workers.push_back(THttPTestConnectThread::Create(false, &probe, timeout));

        // The calling thread waits for one unfinished worker at a time; the
        // others run on meanwhile, so the wait lasts as long as the slowest.
        bool gaveUp = false;
        // Each pass looks for the first worker not yet done and sleeps on that one. A wake-up
        // proves nothing by itself, since a message can cause it, so Done and the clock are both
        // looked at again.
        for (;;) {
            THttPTestConnectThread* pending = nullptr;
            for (const auto& worker : workers) {
                if (!worker->Handover().Done.IsRaised()) {
                    pending = worker.get();
                    break;
                }
            }
            if (pending == nullptr) break;
            const std::int64_t elapsedMs =
                std::chrono::duration_cast<milliseconds>(clock.Monotonic() - start).count();
            // Strictly greater, as TProbeLimits states it: with a timeout of 30, 30000 ms is still
            // waiting and 30001 ms gives up.
            if (elapsedMs > limitMs) {
                gaveUp = true;
                break;
            }
            // As the single probe's waiter: asleep until this worker is done,
            // a message comes or it is time to give up.
            const std::int64_t untilGiveUp = limitMs + 1 - elapsedMs;
            // The extra millisecond in untilGiveUp lets a full sleep end just past the limit: at
            // 12000 of 30000 ms it is 18001. The clock's longest sleep caps it, and the loop makes
            // up the rest.
            const std::int64_t longest = clock.LongestSleep().count();
            WaitForDoneOrPump(pending->Handover().Done, milliseconds(untilGiveUp < longest ? untilGiveUp : longest));
        }

        for (std::size_t i = 0; i < workers.size(); ++i) {
            THandover& handover = workers[i]->Handover();
            // Read once, so that all decisions for this worker agree. The other handover fields
            // may be read only after Done was seen raised; a worker that finishes a moment later
            // still counts as given up.
            const bool done = handover.Done.IsRaised();
            if (done && handover.OutOfMemory) {
                // The worker ran out of memory: the route is not known to fail.
                outcomes[i] = TProbeOutcome{};
                outcomes[i].Cause = TProbeCause::ConnectFailed;
                outcomes[i].Detail = "the probe ran out of memory";
                texts[i] = ProbeMessage(outcomes[i]);
            } else if (done) {
                outcomes[i] = handover.Outcome;
                texts[i] = handover.Message;
            } else {
                outcomes[i].Cause = TProbeCause::Cancelled;
                outcomes[i].Detail = "given up after " + std::to_string(timeout) + " s";
                outcomes[i].TimingsMs.Total =
                    std::chrono::duration<double, std::milli>(clock.Monotonic() - start).count();
                texts[i] = ProbeMessage(outcomes[i]);
            }
            // Comes after the result was taken, so a cancellation cannot colour it. All workers
            // are cancelled before the first one is released, which lets their endings overlap.
            workers[i]->Terminate();
        }
        for (const auto& worker : workers) {
            // A worker that is done only needs joining, so the hour is a bound that is not
            // expected to be used. One still running after the give-up gets 50 ms and is then left
            // to finish by itself.
            worker->Release(gaveUp && !worker->Handover().Done.IsRaised() ? kCancelGrace : std::chrono::hours(1));
        }
    } catch (...) {
        // No thread for a worker: those that run are cancelled and left to
        // end on their own; every probe without a result counts as failed.
        for (const auto& worker : workers) {
            worker->Terminate();
            worker->Release(kCancelGrace);
        }
        for (std::size_t i = 0; i < outcomes.size(); ++i) {
            // The index test covers probes whose worker was never created: if the second of three
            // fails to start, only workers[0] exists and probes 1 and 2 are marked here.
            if (i >= workers.size() || !workers[i]->Handover().Done.IsRaised()) {
                outcomes[i] = TProbeOutcome{};
                outcomes[i].Cause = TProbeCause::ConnectFailed;
                outcomes[i].Detail = "the probe could not be started";
                texts[i] = ProbeMessage(outcomes[i]);
            }
        }
    }
    if (messages) *messages = std::move(texts);
    return outcomes;
}

void DiagnoseRoutes(TTestReport& report, const TTestOverrides* overrides, const TEnvironmentLookup& environment) {
    DiagnoseRoutes(report, overrides, EnvironmentSystemProxy(environment));
}

// Fills report.Alternatives with one entry per distinct route to the chosen server, probing those
// that can be used. It needs a finished report: Servers, Chosen and Timeout are read from it.
void DiagnoseRoutes(TTestReport& report, const TTestOverrides* overrides, const TSystemProxyLookup& systemProxy) {
    report.Alternatives.emplace();
    // Set before the check, so a report without a chosen server ends up with an empty list rather
    // than none; RouteVerdict answers both alike.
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
            // Runs at the end of this block on success and on failure alike, after
            // RouteFromSettings has read the record.
            ~TWipeRecordPassword() { ProxyInfor().WipePassword(); }
        } wipeAtEnd;
        try {
            configured = RouteFromSettings(LoadProxyInfor(), false);
        } catch (...) {
            // Unreadable settings cost only this route; the direct and the system route are still
            // probed.
            configured = TRoute{};
            configured.Names.push_back("configured");
            configured.Unusable = UnusableOutcome("the user's proxy settings could not be read");
        }
    }
    // The system's lookup gets the host in lower case and without brackets, "[FE80::1]" as
    // "fe80::1"; the probes below use the address as the report has it.
    const std::string host = Unbracket(AsciiLower(server.Address));
    std::vector<TRoute> routes = GatherRoutes(std::move(configured), RouteFromSystem(systemProxy(host)));

    std::vector<TServerInfo> probes;
    std::vector<std::size_t> probed;  // index into routes of each probe
    for (std::size_t i = 0; i < routes.size(); ++i) {
        // From here on probes and routes may have different indexes. With route 1 unusable, probed
        // is {0, 2}, and the second outcome belongs to route 2.
        if (routes[i].Unusable) continue;
        TServerInfo info = routes[i].Proxy;
        info.ServerAddress = server.Address;
        info.ServerPortText = std::to_string(server.Port);
        info.ServerAction = server.Action;
        probes.push_back(std::move(info));
        probed.push_back(i);
    }
    std::vector<std::string> messages;
    // A report without a timeout counts as 0: the waiter then gives up as soon as a whole
    // millisecond has passed with a probe unfinished.
    const std::vector<TProbeOutcome> outcomes = ProbeConcurrently(probes, report.Timeout.value_or(0), &messages);

    // Adds an entry for every route, unusable ones included, so that entries and routes share
    // their indexes; the next loop depends on that to place outcomes through `probed`.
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
        entry.Outcome = outcomes[k];
        entry.Message = messages[k];
    }
}

namespace {

struct TWords {
    const char* English;
    const char* Chinese;
};

std::string Pick(const TWords& words, TLanguage language) {
    return language == TLanguage::Chinese ? words.Chinese : words.English;
}

// Replaces every occurrence of `key`, which must not be empty. The search goes on behind the
// inserted value, so a value that contains the key is not expanded again.
std::string Fill(std::string text, const std::string& key, const std::string& value) {
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
        text.replace(at, key.size(), value);
    return text;
}

// Merged routes carry several names, so callers ask for one name instead of comparing the first.
bool Names(const TRouteReport& route, const char* name) {
    for (const std::string& n : route.Routes) {
        if (n == name) return true;
    }
    return false;
}

// What is wrong with the configured route, without the sentence's end.
std::string ConfiguredFailure(const TRouteReport& route, TLanguage language) {
    const TProbeOutcome& o = route.Outcome;
    const std::string cause = CauseWords(o, language);
    // The wording for a failure beyond the proxy; the branches below replace it when the route is
    // direct or the proxy itself is at fault.
    TWords words{"The configured route through {proxy} fails ({cause})", "经当前设置的代理 {proxy} 的线路失败（{cause}）"};
    // An unusable route has no ProxyAddress either, so it arrives here too and is told apart from
    // a failed direct connection by its cause.
    if (Names(route, "direct") || route.ProxyAddress.empty()) {
        words = o.Cause == TProbeCause::InvalidTarget && o.AtProxy
                    ? TWords{"The configured proxy settings cannot form a connection", "当前的代理设置无法建立连接"}
                    : TWords{"A direct connection fails ({cause})", "直接连接失败（{cause}）"};
    } else if (o.AtProxy) {
        // Causes are grouped by what the user can act on: proxy not reachable, login refused,
        // login method not accepted, onward connection refused, settings unusable. The rest is
        // described as an answer that does not fit a proxy.
        switch (o.Cause) {
            case TProbeCause::ResolveFailed:
            case TProbeCause::ConnectRefused:
            case TProbeCause::ConnectFailed:
            case TProbeCause::ConnectTimeout:
                words = {"The configured proxy {proxy} cannot be reached ({cause})", "无法连到当前设置的代理 {proxy}（{cause}）"};
                break;
            case TProbeCause::ProxyAuthFailed:
                words = {"The configured proxy {proxy} refused the login", "当前设置的代理 {proxy} 拒绝了登录"};
                break;
            case TProbeCause::ProxyAuthUnsupported:
                words = {"The configured proxy {proxy} accepts none of the offered login methods",
                         "当前设置的代理 {proxy} 不接受所提供的认证方式"};
                break;
            case TProbeCause::ProxyRejected:
                words = {"The configured proxy {proxy} refused to connect to the server", "当前设置的代理 {proxy} 拒绝连接服务器"};
                break;
            case TProbeCause::InvalidTarget:
                words = {"The configured proxy settings cannot form a connection", "当前的代理设置无法建立连接"};
                break;
            default:
                words = {"The configured proxy {proxy} did not answer as a proxy ({cause})",
                         "当前设置的代理 {proxy} 的应答不符合代理协议（{cause}）"};
                break;
        }
    }
    return Fill(Fill(Pick(words, language), "{proxy}", route.ProxyAddress), "{cause}", cause);
}

// "a direct connection", "the system proxy 127.0.0.1:8080".
std::string RouteWords(const TRouteReport& route, TLanguage language) {
    // A system route merged with the direct one is called a direct connection, as is any route
    // without a proxy address.
    if (Names(route, "direct") || route.ProxyAddress.empty()) return Pick({"a direct connection", "直接连接"}, language);
    // In Chinese a blank parts the address from the word after it.
    return Fill(Pick({"the system proxy {proxy}", "系统代理 {proxy} "}, language), "{proxy}", route.ProxyAddress);
}

}  // namespace

// Explains where the system route came from and what was left unevaluated. Several notes can apply
// to one route, and they keep this order.
std::vector<std::string> RouteNotes(const TRouteReport& route, TLanguage language) {
    std::vector<std::string> notes;
    const TSystemRouteFacts& facts = route.System;
    // Has to precede the string_view, which may not be built from a null pointer. Without a source
    // the route has nothing to do with the system's settings.
    if (facts.Source == nullptr) return notes;
    const std::string_view source = facts.Source;
    if (source == "internet-settings") {
        notes.push_back(Pick({"system proxy from the user's Internet settings", "系统代理取自用户的 Internet 设置"}, language));
    } else if (source == "winhttp-default") {
        notes.push_back(Pick({"system proxy from WinHTTP's default (the user's Internet settings cannot be read)",
                              "系统代理取自 WinHTTP 的默认设置（无法读取用户的 Internet 设置）"},
                             language));
    }
    if (facts.SocksAsSocks4) {
        notes.push_back(Pick({"the settings name only a SOCKS proxy (socks=), tried as SOCKS 4 as they mean it",
                              "设置中只有 SOCKS 代理（socks=），按其含义以 SOCKS 4 尝试"},
                             language));
    }
    if (!facts.AutoConfigUrl.empty()) {
        notes.push_back(Fill(Pick({"an auto-config script is set ({url}); it is not evaluated",
                                   "设置了自动配置脚本（{url}），未执行该脚本"},
                                  language),
                             "{url}", facts.AutoConfigUrl));
    }
    if (facts.AutoDetect) {
        notes.push_back(Pick({"automatic detection of the settings (WPAD) is on; it is not evaluated",
                              "已开启自动检测设置（WPAD），未执行检测"},
                             language));
    }
    return notes;
}

// Sums up the diagnosis in one sentence: the configured route works, or it fails and the ending
// tells which other routes work. ConfiguredFailure supplies the first half without punctuation, so
// each ending below brings its own separator and full stop.
std::string RouteVerdict(const TTestReport& report, TLanguage language) {
    if (!report.Alternatives || report.Alternatives->empty()) {
        return Pick({"No route was probed: the test ended before it chose a server.",
                     "没有探测任何线路：测试在选定服务器之前就结束了。"},
                    language);
    }
    const std::vector<TRouteReport>& routes = *report.Alternatives;
    const TRouteReport* configured = nullptr;
    for (const TRouteReport& route : routes) {
        if (Names(route, "configured")) configured = &route;
    }
    // No entry named "configured" means the first one is taken; the list is known not to be empty
    // here.
    if (configured == nullptr) configured = &routes.front();
    if (configured->Outcome.Cause == TProbeCause::Ok) {
        // The probe is newer than the test, so success now and failure then are told apart instead
        // of calling the route fine.
        return report.Reachable
                   ? Pick({"The configured route works; nothing to change.", "当前设置的线路可用，无需更改。"}, language)
                   : Pick({"The configured route answered this time although the test failed; the fault may come and go.",
                           "测试失败，但当前设置的线路这次有应答，故障可能时有时无。"},
                          language);
    }
    std::vector<std::string> working;
    bool others = false;
    for (const TRouteReport& route : routes) {
        // Compared by address, since `configured` points into the same vector.
        if (&route == configured) continue;
        others = true;
        if (route.Outcome.Cause == TProbeCause::Ok) working.push_back(RouteWords(route, language));
    }
    std::string sentence = ConfiguredFailure(*configured, language);
    const bool chinese = language == TLanguage::Chinese;
    if (working.size() == 1) {
        sentence += chinese ? "；" + working[0] + "可用。" : "; " + working[0] + " works.";
    } else if (working.size() >= 2) {
        std::string list;
        for (std::size_t i = 0; i < working.size(); ++i) {
            // In English the last item is joined with "and", earlier ones with a comma: three
            // items read "a, b and c", two read "a and b".
            if (i > 0) list += chinese ? "和" : (i + 1 == working.size() ? " and " : ", ");
            list += working[i];
        }
        sentence += chinese ? "；" + list + "都可用。" : "; " + list + " work.";
    } else if (others) {
        // Others were tried and failed, which points at the server. The last branch is for a
        // single merged entry, where that conclusion would have no second route behind it.
        sentence += Pick({"; no other route works either, so the server itself may be down or blocked.",
                          "；其他线路也都不通，服务器本身可能已停止或被拦截。"},
                         language);
    } else {
        sentence += Pick({"; there is no other route to try.", "；没有其他线路可试。"}, language);
    }
    return sentence;
}

}  // namespace upcheck
