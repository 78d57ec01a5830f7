/*
 * Builds the sentences that --diagnose prints about its routes, in English or Chinese.
 * RouteVerdict condenses the routes of a report into one verdict: it finds the configured route,
 * returns early when that one works or when the failures all come down to the server's name, and
 * otherwise joins what is wrong with it to what the other routes showed. When a login route was
 * probed, LoginVerdict writes that sentence instead of ConfiguredFailure. RouteNotes works apart
 * from this and gives the remarks on one route's system proxy settings. Texts are kept as English
 * and Chinese pairs: Pick takes one by language and Fill puts values in place of the names in
 * braces, so both texts of a pair must use names that the Fill call supplies.
 */
#include "report/f_RouteWords.h"

#include <string>
#include <vector>

#include "report/f_Words.h"

namespace upcheck {

namespace {

// One report can stand for several routes at once, such as "configured+system", so a role is
// looked for in the whole list. The match is exact, including case.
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
    // This wording stays when the route has a proxy but the failure was not at it, for instance
    // when the proxy passed the request on and the server failed. The branches below replace it
    // with something more precise.
    TWords words{"The configured route through {proxy} fails ({cause})", "经当前设置的代理 {proxy} 的线路失败（{cause}）"};
    // A route without a proxy address must not reach the wordings with {proxy}, which would then
    // print a gap. Settings that gave no usable address also land here, hence the test for
    // InvalidTarget at the proxy.
    if (Names(route, "direct") || route.ProxyAddress.empty()) {
        words = o.Cause == TProbeCause::InvalidTarget && o.AtProxy
                    ? TWords{"The configured proxy settings cannot form a connection", "当前的代理设置无法建立连接"}
                    : TWords{"A direct connection fails ({cause})", "直接连接失败（{cause}）"};
    } else if (o.AtProxy) {
        switch (o.Cause) {
            // These five causes mean that no connection to the proxy came about, so they share one
            // wording and {cause} tells them apart.
            case TProbeCause::ResolveFailed:
            case TProbeCause::ResolveTimeout:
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
            case TProbeCause::ProxyDenied:
                words = {"The configured proxy {proxy} refused the request itself (HTTP {status})",
                         "当前设置的代理 {proxy} 自己拒绝了请求（HTTP {status}）"};
                break;
            case TProbeCause::ProxyUpstreamFailed:
                words = {"The configured proxy {proxy} could not reach the server (HTTP {status})",
                         "当前设置的代理 {proxy} 无法连到服务器（HTTP {status}）"};
                break;
            case TProbeCause::ProxyProtocolMismatch:
                words = {"The configured proxy {proxy} answers in another proxy protocol; check ProxyMode",
                         "当前设置的代理 {proxy} 以另一种代理协议应答，请检查 ProxyMode"};
                break;
            case TProbeCause::ProxyHandshakeTimeout:
                // A timeout alone does not tell which side was slow. If the proxy had already
                // answered, the delay lies on its way to the server; if not, the text is the same
                // as in the default case.
                if (o.ProxyAnswered) {
                    words = {"The configured proxy {proxy} answered but did not get through to the server in time ({cause})",
                             "当前设置的代理 {proxy} 有应答，但未能及时连到服务器（{cause}）"};
                    break;
                }
                words = {"The configured proxy {proxy} did not answer as a proxy ({cause})",
                         "当前设置的代理 {proxy} 的应答不符合代理协议（{cause}）"};
                break;
            // Causes without a wording of their own, when they occur at the proxy, are told as a
            // reply that does not fit a proxy; {cause} carries the detail.
            default:
                words = {"The configured proxy {proxy} did not answer as a proxy ({cause})",
                         "当前设置的代理 {proxy} 的应答不符合代理协议（{cause}）"};
                break;
        }
    }
    // This stands after the switch so that it overrides a wording that blames the proxy: when it
    // is not known who answered, neither side may be named as the culprit. Routes without a proxy
    // are left out, since there is only the server to answer.
    if (o.AnsweredBy == TAnswerer::Unknown && !route.ProxyAddress.empty() && !Names(route, "direct")) {
        words = {"The configured route through {proxy} fails ({cause}; whether the proxy or the server made the reply "
                 "is not known)",
                 "经当前设置的代理 {proxy} 的线路失败（{cause}；不确定应答是代理还是服务器作出的）"};
    }
    // The three values are passed for every wording, though each uses only some of them. With
    // ProxyDenied and status 403 the sentence ends in "(HTTP 403)", and the cause is not used.
    return Fill(Pick(words, language),
                {{"proxy", route.ProxyAddress}, {"cause", cause}, {"status", std::to_string(o.Status)}});
}

// "a direct connection", "the system proxy 127.0.0.1:8080".
std::string RouteWords(const TRouteReport& route, TLanguage language) {
    // RouteVerdict calls this only for routes that are neither the configured nor the login one,
    // so a proxy met here is named as the system's.
    if (Names(route, "direct") || route.ProxyAddress.empty()) return Pick({"a direct connection", "直接连接"}, language);
    // In Chinese a blank parts the address from the word after it.
    return Fill(Pick({"the system proxy {proxy}", "系统代理 {proxy} "}, language), {{"proxy", route.ProxyAddress}});
}

bool NameNotResolved(TProbeCause cause) {
    return cause == TProbeCause::ResolveFailed || cause == TProbeCause::ResolveTimeout;
}

// When every route failed on the lookup of the server's name: the sentence
// that names it; empty otherwise. (A proxy's name cannot be the same failure
// of every route: the direct route looks up the server's name alone.)
std::string SameNameFailure(const TTestReport& report, const std::vector<TRouteReport>& routes, TLanguage language) {
    // Chosen may be absent, and its range is checked while it is still signed: a negative index
    // cast to size_t would become a huge number.
    if (!report.Chosen || *report.Chosen < 0 || static_cast<std::size_t>(*report.Chosen) >= report.Servers.size()) {
        return std::string();
    }
    const std::string& name = report.Servers[static_cast<std::size_t>(*report.Chosen)].Address;
    for (const TRouteReport& route : routes) {
        const TProbeOutcome& o = route.Outcome;
        // One route that failed otherwise, or not at all, ends the search. So does a lookup that
        // failed at a proxy with an address, because the name missing there is the proxy's and not
        // the server's.
        if (!NameNotResolved(o.Cause) || (o.AtProxy && !route.ProxyAddress.empty())) return std::string();
    }
    // The first route's cause speaks for all of them, even if one lookup failed and another timed
    // out. The caller passes at least two routes, so front() exists.
    const std::string cause = CauseWords(routes.front().Outcome, language);
    const std::string config = report.ServerGiven ? Pick({"the --server URL", "--server 参数"}, language) : report.ConfigFile;
    return Fill(Pick({"No route could resolve the server's name {name} ({cause}); the fault is the name lookup, not the "
                      "server: check the DNS settings and SERVERIP in {config}.",
                      "所有线路都无法解析服务器的域名 {name}（{cause}），故障在域名解析而不在服务器，请检查 DNS 设置和 "
                      "{config} 中的 SERVERIP。"},
                     language),
                {{"cause", cause}, {"config", config}, {"name", name}});
}

// "NTLM", "Digest": a scheme's report name as people write it.
std::string SchemeTitle(const std::string& name) {
    if (name == "basic") return "Basic";
    if (name == "digest") return "Digest";
    if (name == "ntlm") return "NTLM";
    if (name == "negotiate") return "Negotiate";
    return name;
}

// The scheme the login route stands for: the one it logged in with, else
// the best non-Basic scheme the configured proxy offered (in the order of
// --proxy-auth any), else any other one it offered.
std::string LoginScheme(const TRouteReport& login, const TRouteReport& configured) {
    const std::string& used = login.Outcome.AuthUsed;
    // Basic is skipped here although it was used, because the sentence is about a login other than
    // the suite's own Basic.
    if (!used.empty() && used != "none" && used != "basic") return used;
    // The order of preference is the outer loop, so the order in which the proxy listed its
    // schemes does not matter: an offer of digest, then negotiate gives "negotiate".
    for (const char* best : {"negotiate", "ntlm", "digest"}) {
        for (const std::string& offered : configured.Outcome.AuthOffered) {
            if (offered == best) return offered;
        }
    }
    // Reached when none of the three known schemes was offered; a scheme with an unfamiliar name
    // is still better in the sentence than "none".
    for (const std::string& offered : configured.Outcome.AuthOffered) {
        if (offered != "basic") return offered;
    }
    return used.empty() ? std::string("none") : used;
}

// What the configured proxy wants, for the sentence of the login route.
std::string WantedLogin(const std::string& scheme, TLanguage language) {
    // NTLM and Negotiate are described as a Windows domain login, which tells the user which
    // account is meant. Other schemes are just named: "digest" gives "a login by Digest".
    if (scheme == "ntlm") return Pick({"a Windows domain login (NTLM)", "Windows 域登录（NTLM）"}, language);
    if (scheme == "negotiate")
        return Pick({"a Windows domain login (Negotiate, Kerberos)", "Windows 域登录（Negotiate，Kerberos）"}, language);
    return Fill(Pick({"a login by {scheme}", "以 {scheme} 登录"}, language), {{"scheme", SchemeTitle(scheme)}});
}

// The verdict when the configured proxy wants a login other than the
// suite's Basic and the login route tried it.
std::string LoginVerdict(const TRouteReport& configured, const TRouteReport& login, const std::vector<std::string>& working,
                         TLanguage language) {
    const std::string scheme = LoginScheme(login, configured);
    // Whether Basic was offered decides both halves of the sentence. If it was, the proxy turned
    // down this user's login and should accept it; if not, Basic has to be enabled on the proxy
    // first.
    const bool basicOffered = [&] {
        for (const std::string& offered : configured.Outcome.AuthOffered) {
            if (offered == "basic") return true;
        }
        return false;
    }();
    std::string sentence =
        basicOffered ? Fill(Pick({"The configured proxy {proxy} refused the suite's Basic login and also offers {wanted}",
                                  "当前设置的代理 {proxy} 拒绝了套件的 Basic 登录，它还接受{wanted}"},
                                 language),
                            {{"proxy", configured.ProxyAddress}, {"wanted", WantedLogin(scheme, language)}})
                     : Fill(Pick({"The configured proxy {proxy} wants {wanted}, which the suite cannot send",
                                  "当前设置的代理 {proxy} 要求{wanted}，而套件无法发送这种登录"},
                                 language),
                            {{"proxy", configured.ProxyAddress}, {"wanted", WantedLogin(scheme, language)}});
    const std::string title = SchemeTitle(scheme);
    if (login.Outcome.Cause == TProbeCause::Ok) {
        // Both texts end with a full stop, so the working routes must follow as a new sentence. In
        // the failing case further down the sentence is still open and goes on after a semicolon.
        sentence += basicOffered
                        ? Fill(Pick({"; a login by {scheme} works: ask for the proxy's Basic login to accept this user, "
                                     "or a bypass for the update server.",
                                     "；以 {scheme} 登录可用：请要求代理的 Basic 登录接受该用户，或让更新服务器绕过代理。"},
                                    language),
                               {{"scheme", title}})
                        : Fill(Pick({"; a login by {scheme} works: ask for Basic on the proxy or a bypass for the update "
                                     "server.",
                                     "；以 {scheme} 登录可用：请要求在代理上开通 Basic 登录，或让更新服务器绕过代理。"},
                                    language),
                               {{"scheme", title}});
        if (!working.empty()) {
            std::string list;
            for (std::size_t i = 0; i < working.size(); ++i) {
                // The last item is joined by " and ", the earlier ones by a comma: three routes
                // read "a, b and c", two read "a and b". Chinese uses the same joining word
                // throughout.
                if (i > 0) list += Pick({i + 1 == working.size() ? " and " : ", ", "和"}, language);
                list += working[i];
            }
            // A new sentence: its first letter a capital.
            if (language == TLanguage::English && list[0] >= 'a' && list[0] <= 'z') list[0] = static_cast<char>(list[0] - 'a' + 'A');
            sentence += Fill(Pick(working.size() == 1 ? TWords{" {routes} works too.", "{routes}也可用。"}
                                                      : TWords{" {routes} work too.", "{routes}也都可用。"},
                                  language),
                             {{"routes", list}});
        }
        return sentence;
    }
    sentence += Fill(Pick({"; a login by {scheme} fails too ({cause})", "；以 {scheme} 登录也失败（{cause}）"}, language),
                     {{"scheme", title}, {"cause", CauseWords(login.Outcome, language)}});
    if (working.size() == 1) {
        sentence += Fill(Pick({"; {route} works.", "；{route}可用。"}, language), {{"route", working[0]}});
    } else if (working.size() >= 2) {
        std::string list;
        for (std::size_t i = 0; i < working.size(); ++i) {
            if (i > 0) list += Pick({i + 1 == working.size() ? " and " : ", ", "和"}, language);
            list += working[i];
        }
        sentence += Fill(Pick({"; {routes} work.", "；{routes}都可用。"}, language), {{"routes", list}});
    } else {
        sentence += Pick({"; no other route works either.", "；其他线路也都不通。"}, language);
    }
    return sentence;
}

}  // namespace

std::vector<std::string> RouteNotes(const TRouteReport& route, TLanguage language) {
    std::vector<std::string> notes;
    const TSystemRouteFacts& facts = route.System;
    // A null source means there are no system settings to remark on. The test must come before the
    // next line, since a string_view may not be made from a null pointer.
    if (facts.Source == nullptr) return notes;
    const std::string_view source = facts.Source;
    // Another source adds no note of its own, but the remarks below are still made, as they do not
    // depend on it.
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
                             {{"url", facts.AutoConfigUrl}}));
    }
    if (facts.AutoDetect) {
        notes.push_back(Pick({"automatic detection of the settings (WPAD) is on; it is not evaluated",
                              "已开启自动检测设置（WPAD），未执行检测"},
                             language));
    }
    return notes;
}

std::string RouteVerdict(const TTestReport& report, TLanguage language) {
    if (!report.Alternatives || report.Alternatives->empty()) {
        return Pick({"No route was probed: the test ended before it chose a server.",
                     "没有探测任何线路：测试在选定服务器之前就结束了。"},
                    language);
    }
    const std::vector<TRouteReport>& routes = *report.Alternatives;
    // These pointers refer to elements of the report's own vector, which is const and not copied
    // here, so they hold for the whole function.
    const TRouteReport* configured = nullptr;
    for (const TRouteReport& route : routes) {
        if (Names(route, "configured")) configured = &route;
    }
    // Without a route of that name the first one takes its place; the list is known not to be
    // empty from the check at the top.
    if (configured == nullptr) configured = &routes.front();
    if (configured->Outcome.Cause == TProbeCause::Ok) {
        // The probe of the route and the test itself are separate attempts and can disagree. When
        // the test failed but the route now answers, the verdict speaks of a passing fault instead
        // of saying that all is well.
        return report.Reachable
                   ? Pick({"The configured route works; nothing to change.", "当前设置的线路可用，无需更改。"}, language)
                   : Pick({"The configured route answered this time although the test failed; the fault may come and go.",
                           "测试失败，但当前设置的线路这次有应答，故障可能时有时无。"},
                          language);
    }
    // With a single route there is nothing to compare, so a failed lookup is then told by
    // ConfiguredFailure. This check comes before the login and general verdicts because a name
    // that no route resolves explains all the failures at once.
    if (routes.size() >= 2) {
        std::string sameName = SameNameFailure(report, routes, language);
        if (!sameName.empty()) return sameName;
    }
    const TRouteReport* login = nullptr;
    for (const TRouteReport& route : routes) {
        if (Names(route, "configured-login")) login = &route;
    }
    std::vector<std::string> working;
    bool others = false;
    for (const TRouteReport& route : routes) {
        // Addresses are compared, not contents, so exactly these two entries are left out. If the
        // configured route is also the system one, they share one entry and it is not counted
        // again as another route.
        if (&route == configured || &route == login) continue;
        others = true;
        if (route.Outcome.Cause == TProbeCause::Ok) working.push_back(RouteWords(route, language));
    }
    // The login route is not in the list of working ones; LoginVerdict tells its result itself and
    // adds the others after it.
    if (login != nullptr) return LoginVerdict(*configured, *login, working, language);
    std::string sentence = ConfiguredFailure(*configured, language);
    if (working.size() == 1) {
        sentence += Fill(Pick({"; {route} works.", "；{route}可用。"}, language), {{"route", working[0]}});
    } else if (working.size() >= 2) {
        std::string list;
        for (std::size_t i = 0; i < working.size(); ++i) {
            if (i > 0) list += Pick({i + 1 == working.size() ? " and " : ", ", "和"}, language);
            list += working[i];
        }
        // The flag set in the loop above tells two cases with no working route apart: others were
        // tried and failed, which points to the server, or there were none to try. A lone
        // "configured+direct" entry gives the second.
        sentence += Fill(Pick({"; {routes} work.", "；{routes}都可用。"}, language), {{"routes", list}});
    } else if (others) {
        sentence += Pick({"; no other route works either, so the server itself may be down or blocked.",
                          "；其他线路也都不通，服务器本身可能已停止或被拦截。"},
                         language);
    } else {
        sentence += Pick({"; there is no other route to try.", "；没有其他线路可试。"}, language);
    }
    return sentence;
}

}  // namespace upcheck
