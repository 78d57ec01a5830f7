/*
 * Puts the outcome of a connection test into words, in English or Chinese: short phrases for
 * single report lines, and one longer hint that says what to check. ProbeHint leads the hint: it
 * picks a template from the login state if that explains the failure, otherwise from the probe's
 * cause, appends further sentences, and fills the placeholders of all of them in one pass. The
 * line functions, such as LoginWords and SettingsWords, work alone but share helpers with the
 * hint, so both give the same reason. The report is only read and no state is kept, so calls may
 * come in any order.
 */
#include "report/f_Diagnosis.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "base/f_HostPort.h"
#include "connect/f_TestReport.h"
#include "report/f_DetailWords.h"

namespace upcheck {

namespace {

TWords CauseText(TProbeCause cause) {
    // Each case returns both languages, and the caller picks one. The switch has no default, so a
    // compiler can warn when a new cause lacks its words; until then such a cause reads as
    // "failed".
    switch (cause) {
        case TProbeCause::Ok: return {"answered", "已应答"};
        case TProbeCause::InvalidTarget: return {"not a valid target, nothing sent", "目标无效，未发送请求"};
        case TProbeCause::ResolveFailed: return {"name not resolved", "域名无法解析"};
        case TProbeCause::ConnectRefused: return {"connection refused", "连接被拒绝"};
        case TProbeCause::ConnectFailed: return {"connection failed", "连接失败"};
        case TProbeCause::ConnectTimeout: return {"connect time-out", "连接超时"};
        case TProbeCause::ProxyRejected: return {"proxy refused the target", "代理拒绝连接目标"};
        case TProbeCause::ProxyAuthFailed: return {"proxy login refused", "代理登录被拒绝"};
        case TProbeCause::ProxyAuthUnsupported: return {"proxy accepts no offered login method", "代理不接受所提供的认证方式"};
        case TProbeCause::ReplyTimeout: return {"reply time-out", "应答超时"};
        case TProbeCause::ConnectionClosed: return {"connection closed before a reply", "应答前连接被关闭"};
        case TProbeCause::BadReply: return {"not an HTTP or SOCKS reply", "应答不是 HTTP 或 SOCKS"};
        case TProbeCause::HttpStatus: return {"HTTP status", "HTTP 状态"};
        case TProbeCause::Cancelled: return {"no answer in time, given up", "超过时限，已放弃"};
        case TProbeCause::ProxyDenied: return {"proxy refused the request", "代理拒绝了请求"};
        case TProbeCause::ProxyUpstreamFailed: return {"proxy could not reach the server", "代理无法连到服务器"};
        case TProbeCause::ResolveTimeout: return {"name lookup time-out", "域名解析超时"};
        case TProbeCause::ProxyHandshakeTimeout: return {"proxy handshake time-out", "代理握手超时"};
        case TProbeCause::ProxyProtocolMismatch: return {"proxy answered in another protocol", "代理以其他协议应答"};
    }
    return {"failed", "失败"};
}

// The words of an HTTP status reply whose maker is not known (through an
// HTTP proxy, without evidence either way).
TWords UnknownMakerHint(const TProbeOutcome& outcome, bool diagnosed) {
    // Redirects are tested first, whether or not the routes were probed, because their advice
    // differs: the address or path may be wrong, or the proxy may redirect. A 302 therefore never
    // gets the --diagnose advice.
    if (outcome.Status >= 300 && outcome.Status <= 399) {
        return {"It is not known whether the proxy {proxy} or the server {server} made the reply {reply}; "
                "check SERVERIP and SERVERACTION in {config}, and whether the proxy redirects requests.",
                "不确定是代理 {proxy} 还是服务器 {server} 作出了应答 {reply}，请检查 {config} 中的 SERVERIP 和 "
                "SERVERACTION，以及代理是否会重定向请求。"};
    }
    // The direct route has been tried already, so advising --diagnose again would lead nowhere.
    // The text below, which does advise it, is left for runs that did not probe the routes.
    if (diagnosed) {
        return {"It is not known whether the proxy {proxy} or the server {server} made the reply {reply}: the direct "
                "route got no reply to compare; check SERVERACTION in {config} and ask the proxy's administrator.",
                "不确定是代理 {proxy} 还是服务器 {server} 作出了应答 {reply}：直接连接没有可供比较的应答；请检查 {config} 中的 "
                "SERVERACTION，并询问代理管理员。"};
    }
    return {"It is not known whether the proxy {proxy} or the server {server} made the reply {reply}; a direct "
            "connection that answers would settle it (--diagnose); otherwise check SERVERACTION in {config} and ask "
            "the proxy's administrator.",
            "不确定是代理 {proxy} 还是服务器 {server} 作出了应答 {reply}；能应答的直接连接可以判定（--diagnose）；否则请检查 "
            "{config} 中的 SERVERACTION，并询问代理管理员。"};
}

// `atProxy`: the failure concerns the proxy; `viaProxy`: the test's route
// goes through a proxy; `diagnosed`: the routes were probed (--diagnose);
// `proxyType` is the proxy's scheme as the settings name it; `noProxyHost`:
// the settings name a proxy without its host.
TWords HintText(const TProbeOutcome& outcome, bool atProxy, bool viaProxy, bool diagnosed, TProxyScheme proxyType,
                bool noProxyHost) {
    // The returned texts are templates: ProbeHint fills their placeholders. A new placeholder used
    // here needs a value in the list at the end of ProbeHint as well. Inside a case the narrower
    // conditions stand first, because the first return wins.
    switch (outcome.Cause) {
        case TProbeCause::Ok:
            return {"The update server {server} answered; nothing to do.", "更新服务器 {server} 已应答，无需处理。"};
        case TProbeCause::InvalidTarget:
            // This must stand before the general proxy case, which would also match but would only
            // quote an empty ProxyServer and ask to check both settings, although the port may be
            // right.
            if (atProxy && noProxyHost) {
                return {"ProxyServer is empty while ProxyMode is {proxytype}, so nothing was sent; give the proxy's host "
                        "in ProxyServer, or turn the proxy off (ProxyEnable).",
                        "ProxyMode 为 {proxytype}，但 ProxyServer 为空，因此未发送请求；请在 ProxyServer 中填写代理的主机，"
                        "或关闭代理（ProxyEnable）。"};
            }
            if (atProxy) {
                return {"The proxy settings cannot form a connection (ProxyServer \"{proxyhost}\", ProxyPort \"{proxyport}\"); "
                        "check both.",
                        "代理设置无法建立连接（ProxyServer \"{proxyhost}\"，ProxyPort \"{proxyport}\"），请检查这两项。"};
            }
            return {"The server's address, port or path cannot form a request; check SERVERIP, PORT and SERVERACTION "
                    "in {config}.",
                    "服务器的地址、端口或路径无法构成请求，请检查 {config} 中的 SERVERIP、PORT 和 SERVERACTION。"};
        case TProbeCause::ResolveFailed:
            // The same cause can concern either end of the route. With atProxy the advice names
            // the proxy settings, without it the server's entry in the configuration; the cases
            // for connecting and for look-up time-outs split the same way.
            if (atProxy) {
                return {"The proxy's name {proxyhost} could not be resolved ({os}); check ProxyServer and the DNS "
                        "settings.",
                        "代理的域名 {proxyhost} 无法解析（{os}），请检查 ProxyServer 和 DNS 设置。"};
            }
            return {"The server's name {serverhost} could not be resolved ({os}); check the DNS settings and SERVERIP in "
                    "{config}.",
                    "服务器的域名 {serverhost} 无法解析（{os}），请检查 DNS 设置和 {config} 中的 SERVERIP。"};
        case TProbeCause::ConnectRefused:
            if (atProxy) {
                return {"The proxy {proxy} refused the connection; check that it is running and that ProxyPort is "
                        "right.",
                        "代理 {proxy} 拒绝连接，请确认代理正在运行且 ProxyPort 正确。"};
            }
            return {"The server {server} refused the connection; the update service may be down or PORT may be wrong.",
                    "服务器 {server} 拒绝连接，可能更新服务未运行或 PORT 设置有误。"};
        case TProbeCause::ConnectFailed:
            if (atProxy) {
                return {"The proxy {proxy} could not be reached ({os}); check the network and ProxyServer.",
                        "无法连到代理 {proxy}（{os}），请检查网络和 ProxyServer。"};
            }
            return {"The server {server} could not be reached ({os}); check the network connection and the firewall.",
                    "无法连到服务器 {server}（{os}），请检查网络连接和防火墙。"};
        case TProbeCause::ConnectTimeout:
            if (atProxy) {
                return {"Connecting to the proxy {proxy} took longer than {timeout} ms; a firewall may drop the "
                        "connection, or the proxy is overloaded.",
                        "连接代理 {proxy} 超过 {timeout} 毫秒，可能被防火墙拦截或代理负载过高。"};
            }
            return {"Connecting to the server {server} took longer than {timeout} ms; a firewall may drop the "
                    "connection, or a proxy is needed.",
                    "连接服务器 {server} 超过 {timeout} 毫秒，可能被防火墙拦截，或需要设置代理。"};
        case TProbeCause::ProxyRejected:
            return {"The SOCKS proxy {proxy} refused to connect to the server ({os}); check the proxy's rules and that "
                    "the server is reachable from it.",
                    "SOCKS 代理 {proxy} 拒绝连接服务器（{os}），请检查代理的规则以及代理能否访问该服务器。"};
        case TProbeCause::ProxyAuthFailed:
            // The status tells the two kinds of proxy apart: an HTTP proxy refuses a login with a
            // status such as 407, while a SOCKS 5 refusal has no HTTP status and leaves it at 0.
            if (outcome.Status != 0) {
                return {"The proxy {proxy} rejected the user name or password ({status}); check ProxyUser and "
                        "ProxyPassword.",
                        "代理 {proxy} 拒绝了用户名或口令（{status}），请检查 ProxyUser 和 ProxyPassword。"};
            }
            return {"The proxy {proxy} rejected the user name or password (SOCKS 5 login); check ProxyUser and "
                    "ProxyPassword.",
                    "代理 {proxy} 拒绝了用户名或口令（SOCKS 5 登录），请检查 ProxyUser 和 ProxyPassword。"};
        case TProbeCause::ProxyAuthUnsupported:
            // Both this test and the next need a status, so the one that also asks for Basic comes
            // first. With 407, Basic sent and only NTLM offered, the text says that the password
            // is not at fault. With another value in AuthUsed, the next text says that no offered
            // login could be made here.
            if (outcome.Status != 0 && outcome.AuthUsed == "basic") {
                return {"The proxy {proxy} accepts {offered} logins only, not the Basic login that the suite sends, so "
                        "the password is not at fault; ask the proxy's administrator for Basic on another port, or for "
                        "a bypass of the proxy for the update server {server}.",
                        "代理 {proxy} 只接受 {offered} 认证，不接受套件发送的 Basic 认证，因此问题不在口令；请向代理管理员"
                        "申请一个接受 Basic 的端口，或让更新服务器 {server} 不经过代理。"};
            }
            if (outcome.Status != 0) {
                return {"The proxy {proxy} offers {offered} logins, and none of them could be made here (see the proxy "
                        "login line); the suite sends Basic: ask the proxy's administrator for Basic on another port, or "
                        "for a bypass of the proxy for the update server {server}.",
                        "代理 {proxy} 提供 {offered} 认证，本机无法完成其中任何一种（见代理认证一行）；套件发送 Basic 认证："
                        "请向代理管理员申请一个接受 Basic 的端口，或让更新服务器 {server} 不经过代理。"};
            }
            // With status 0 the refusal came from the SOCKS 5 choice of methods, before any user
            // name or password was sent, so ProxyAuthor is named along with them.
            return {"The SOCKS 5 proxy {proxy} accepts none of the offered login methods; check ProxyAuthor, "
                    "ProxyUser and ProxyPassword.",
                    "SOCKS 5 代理 {proxy} 不接受所提供的任何认证方式，请检查 ProxyAuthor、ProxyUser 和 ProxyPassword。"};
        case TProbeCause::ReplyTimeout:
            return {"The server {server} did not send a whole reply within {timeout} ms; it may be overloaded, or a "
                    "proxy holds the request.",
                    "服务器 {server} 在 {timeout} 毫秒内未发回完整应答，可能负载过高，或请求被代理滞留。"};
        case TProbeCause::ConnectionClosed:
            // NTLM and Negotiate take several rounds on one connection, so a close during them
            // points at a connection that is not kept open. The test must precede the plain proxy
            // case, which would blame ProxyMode and ProxyPort instead.
            if (atProxy && (outcome.AuthUsed == "ntlm" || outcome.AuthUsed == "negotiate")) {
                return {"The proxy {proxy} closed the connection in the middle of the {scheme} login ({os}); that login "
                        "needs all its rounds on one connection, which the proxy or a device between does not keep.",
                        "代理 {proxy} 在 {scheme} 认证过程中关闭了连接（{os}）；该认证的各轮必须在同一连接上完成，"
                        "而代理或中间设备没有保持连接。"};
            }
            if (atProxy) {
                return {"The proxy {proxy} closed the connection before it answered ({os}); check ProxyMode and "
                        "ProxyPort.",
                        "代理 {proxy} 在应答前关闭了连接（{os}），请检查 ProxyMode 和 ProxyPort。"};
            }
            // The failure is not put down to the proxy here, yet the route runs through it, so the
            // text names both ends and leaves open which of them, or a firewall, cut the
            // connection.
            if (viaProxy) {
                return {"The connection through the proxy {proxy} to the server {server} was closed before a whole "
                        "reply arrived ({os}); the proxy, the server or a firewall may cut it.",
                        "经代理 {proxy} 到服务器 {server} 的连接在收到完整应答之前被关闭（{os}），可能被代理、服务器或防火墙切断。"};
            }
            return {"The connection to the server {server} was closed before a whole reply arrived ({os}); a proxy or "
                    "firewall may cut it.",
                    "到服务器 {server} 的连接在收到完整应答之前被关闭（{os}），可能被代理或防火墙切断。"};
        case TProbeCause::BadReply:
            // A reply that fits no protocol is judged against the kind of proxy that the settings
            // name; {proxytype} becomes HTTP, SOCKS 4 or SOCKS 5.
            if (atProxy) {
                return {"The proxy {proxy} did not answer as a {proxytype} proxy; check ProxyMode and ProxyPort.",
                        "代理 {proxy} 的应答不符合 {proxytype} 代理协议，请检查 ProxyMode 和 ProxyPort。"};
            }
            return {"The server {server} did not answer in HTTP; PORT may belong to another service.",
                    "服务器 {server} 的应答不是 HTTP，PORT 可能属于其他服务。"};
        case TProbeCause::HttpStatus:
            // The unknown maker must be sorted out before the status ranges, since each text below
            // says that the server answered.
            if (outcome.AnsweredBy == TAnswerer::Unknown) return UnknownMakerHint(outcome, diagnosed);
            // The Location header has to be present for this text: ProbeHint fills {location} with
            // an empty string when there is none, and the sentence would then point to nothing.
            // The next case words a redirect without it.
            if (outcome.Status >= 300 && outcome.Status <= 399 && outcome.Reply && outcome.Reply->Find("Location")) {
                return {"The server {server} answered {status} and points to {location}; check SERVERIP and "
                        "SERVERACTION in {config}.",
                        "服务器 {server} 应答 {status}，指向 {location}，请检查 {config} 中的 SERVERIP 和 SERVERACTION。"};
            }
            if (outcome.Status >= 300 && outcome.Status <= 399) {
                return {"The server {server} answered {status} and points elsewhere; check SERVERIP and SERVERACTION in "
                        "{config}.",
                        "服务器 {server} 应答 {status}，指向其他地址，请检查 {config} 中的 SERVERIP 和 SERVERACTION。"};
            }
            // Redirects have been dealt with above, so this takes 500 and higher, and the last
            // text takes what is left. For example, 503 speaks of a fault in the service, while
            // 404 asks to check SERVERACTION.
            if (outcome.Status >= 500) {
                return {"The server {server} answered {status}: the update service has a fault, or a proxy could not "
                        "reach it.",
                        "服务器 {server} 应答 {status}：更新服务出现故障，或代理无法访问它。"};
            }
            return {"The server {server} answered {status}; check SERVERACTION in {config}.",
                    "服务器 {server} 应答 {status}，请检查 {config} 中的 SERVERACTION。"};
        case TProbeCause::ProxyDenied:
            return {"The HTTP proxy {proxy} refused the request itself ({reply}); its rules do not let the request "
                    "to the server {server} through: check the proxy's settings or ask its administrator.",
                    "HTTP 代理 {proxy} 自己拒绝了请求（{reply}），其规则不放行到服务器 {server} 的请求：请检查代理的设置，或联系代理管理员。"};
        case TProbeCause::ProxyUpstreamFailed:
            return {"The HTTP proxy {proxy} could not reach the server {server} or lost its answer ({reply}); check that the "
                    "server can be reached from the proxy, or ask the proxy's administrator.",
                    "HTTP 代理 {proxy} 无法连到服务器 {server} 或未收到其应答（{reply}），请确认代理能访问该服务器，或联系代理管理员。"};
        case TProbeCause::ResolveTimeout:
            if (atProxy) {
                return {"Looking up the proxy's name {proxyhost} took longer than {timeout} ms and was given up; the "
                        "DNS server does not answer: check the DNS settings, or give ProxyServer as an address.",
                        "解析代理的域名 {proxyhost} 超过 {timeout} 毫秒，已放弃：DNS 服务器没有响应，请检查 DNS 设置，"
                        "或在 ProxyServer 中填写 IP 地址。"};
            }
            return {"Looking up the server's name {serverhost} took longer than {timeout} ms and was given up; the DNS "
                    "server does not answer: check the DNS settings and SERVERIP in {config}.",
                    "解析服务器的域名 {serverhost} 超过 {timeout} 毫秒，已放弃：DNS 服务器没有响应，请检查 DNS 设置和 "
                    "{config} 中的 SERVERIP。"};
        case TProbeCause::ProxyHandshakeTimeout:
            // An answer to the greeting shows that the proxy does speak SOCKS, so the silence
            // afterwards is put down to its way to the server and not to ProxyMode or ProxyPort.
            if (outcome.ProxyAnswered) {
                return {"The SOCKS proxy {proxy} answered the greeting but not the request to connect to the server "
                        "{server} within {timeout} ms; it may not reach the server: check the proxy's network and rules.",
                        "SOCKS 代理 {proxy} 回应了握手，但在 {timeout} 毫秒内没有回应连接服务器 {server} 的请求，"
                        "代理可能无法访问该服务器，请检查代理的网络和规则。"};
            }
            // SOCKS 4 has no greeting: its first reply comes only after the proxy has tried the
            // server. Silence can therefore mean a wrong kind of proxy or a slow server, and the
            // text has to offer both, unlike the SOCKS 5 text below.
            if (proxyType == TProxyScheme::Socks4) {
                return {"The proxy {proxy} took the connection but sent nothing back to the SOCKS 4 request within "
                        "{timeout} ms; if it is not a SOCKS 4 proxy (an HTTP proxy's port, for instance) check ProxyMode "
                        "and ProxyPort, otherwise it could not reach the server in time.",
                        "代理 {proxy} 接受了连接，但在 {timeout} 毫秒内没有回应 SOCKS 4 请求：如果它不是 SOCKS 4 代理"
                        "（例如 HTTP 代理的端口），请检查 ProxyMode 和 ProxyPort；否则是代理未能及时连到服务器。"};
            }
            return {"The proxy {proxy} took the connection but sent nothing back to the SOCKS 5 greeting within "
                    "{timeout} ms; it is likely not a SOCKS 5 proxy (an HTTP proxy's port, for instance): check "
                    "ProxyMode and ProxyPort.",
                    "代理 {proxy} 接受了连接，但在 {timeout} 毫秒内没有回应 SOCKS 5 握手，它可能不是 SOCKS 5 代理"
                    "（例如 HTTP 代理的端口），请检查 ProxyMode 和 ProxyPort。"};
        case TProbeCause::ProxyProtocolMismatch:
            // The advice depends on which protocol was asked for: an HTTP request answered in
            // SOCKS needs another ProxyMode or port, while a SOCKS request answered in HTTP means
            // ProxyMode should be HTTP. The last text serves SOCKS 5.
            if (proxyType == TProxyScheme::Http) {
                return {"The proxy {proxy} answered an HTTP request in another proxy protocol ({reply}); the port "
                        "belongs to a SOCKS proxy: check ProxyMode and ProxyPort.",
                        "代理 {proxy} 以另一种代理协议应答 HTTP 请求（{reply}），该端口属于 SOCKS 代理：请检查 ProxyMode 和 ProxyPort。"};
            }
            if (proxyType == TProxyScheme::Socks4) {
                return {"The proxy {proxy} answered the SOCKS 4 request in HTTP: it is an HTTP proxy; set ProxyMode "
                        "to HTTP (0), or give the port of its SOCKS service in ProxyPort.",
                        "代理 {proxy} 以 HTTP 应答了 SOCKS 4 请求，它是 HTTP 代理：请将 ProxyMode 设为 HTTP（0），"
                        "或在 ProxyPort 中填写其 SOCKS 服务的端口。"};
            }
            return {"The proxy {proxy} answered the SOCKS 5 greeting in HTTP: it is an HTTP proxy; set ProxyMode "
                    "to HTTP (0), or give the port of its SOCKS service in ProxyPort.",
                    "代理 {proxy} 以 HTTP 应答了 SOCKS 5 握手，它是 HTTP 代理：请将 ProxyMode 设为 HTTP（0），"
                    "或在 ProxyPort 中填写其 SOCKS 服务的端口。"};
        case TProbeCause::Cancelled:
            return {"No answer came within {timeout} seconds, and the test gave up; the network is very slow or a "
                    "name lookup hangs.",
                    "在 {timeout} 秒内没有应答，测试已放弃：网络很慢，或域名解析没有响应。"};
    }
    // Reached only by a cause without a case above, so that the hint is never empty.
    return {"The test failed.", "测试失败。"};
}

// The hint of a refused or unoffered proxy login when the report knows
// that no password, or an empty one, went out: the subject is then the
// setting that kept it back, not ProxyUser and ProxyPassword. Unset for the
// other states, whose hint is HintText's.
std::optional<TWords> LoginHintText(const TProbeOutcome& outcome, const TProxyReport& proxy) {
    // An unset result is the normal way out and makes ProbeHint use HintText. Only the two login
    // causes can get past this test.
    if (outcome.Cause != TProbeCause::ProxyAuthFailed && outcome.Cause != TProbeCause::ProxyAuthUnsupported)
        return std::nullopt;
    // A proxy without a login the probe could send: the settings are not at fault.
    if (outcome.Cause == TProbeCause::ProxyAuthUnsupported && outcome.Status != 0) return std::nullopt;
    // Without a known login state it cannot be said what was sent, so the general text has to do.
    if (!proxy.LoginState) return std::nullopt;
    // Source is a C string and is compared by content, so it must not be null. Any value other
    // than "settings" counts as a proxy given on the command line, and the advice then names
    // --proxy and the environment variable instead of the suite's settings.
    const bool fromCommand = std::strcmp(proxy.Source, "settings") != 0;
    switch (*proxy.LoginState) {
        case TLoginState::None:
            // The remedy has to be where the proxy came from: a user of --proxy gains nothing from
            // a change of ProxyAuthor, which belongs to the settings.
            if (fromCommand) {
                return TWords{"The proxy {proxy} asks for a login ({refusal}), but none was sent; give the user in the "
                              "--proxy URL and the password in UPCHECK_PROXY_PASSWORD.",
                              "代理 {proxy} 要求登录（{refusal}），但未发送登录信息，请在 --proxy 的 URL 中给出用户名，并在 "
                              "UPCHECK_PROXY_PASSWORD 中给出口令。"};
            }
            return TWords{"The proxy {proxy} asks for a login ({refusal}), but none was sent: ProxyAuthor is "
                          "\"{author}\"; set ProxyAuthor=1 with ProxyUser and ProxyPassword.",
                          "代理 {proxy} 要求登录（{refusal}），但未发送登录信息：ProxyAuthor 为 \"{author}\"，请设置 "
                          "ProxyAuthor=1 以及 ProxyUser 和 ProxyPassword。"};
        case TLoginState::EmptyNotDeciphered:
            // Undecipherable means that the keys were there but did not fit the stored password,
            // so it has to be saved again. In the other readings the keys themselves are the
            // trouble, and the text sends the user to upcheck.ini. KeysProblemText makes the same
            // distinction for {reason}, which keeps both halves of the sentence in step.
            if (proxy.PasswordReading == TPasswordReading::Undecipherable) {
                return TWords{"The proxy {proxy} refused the login ({refusal}): the user \"{user}\" went with an empty "
                              "password, because {reason}; save the proxy password again in the suite's settings.",
                              "代理 {proxy} 拒绝了登录（{refusal}）：用户 \"{user}\" 以空口令发送，因为{reason}，请在套件的设置中"
                              "重新保存代理口令。"};
            }
            return TWords{"The proxy {proxy} refused the login ({refusal}): the user \"{user}\" went with an empty password, "
                          "because {reason}; check the [PasswordCipher] keys in upcheck.ini of the application folder.",
                          "代理 {proxy} 拒绝了登录（{refusal}）：用户 \"{user}\" 以空口令发送，因为{reason}，请检查应用目录中 "
                          "upcheck.ini 的 [PasswordCipher] 密钥。"};
        case TLoginState::EmptyAuthorNotOne:
            return TWords{"The proxy {proxy} refused the login ({refusal}): the user \"{user}\" went with an empty password, "
                          "because {reason}; set ProxyAuthor=1.",
                          "代理 {proxy} 拒绝了登录（{refusal}）：用户 \"{user}\" 以空口令发送，因为{reason}，请设置 "
                          "ProxyAuthor=1。"};
        case TLoginState::EmptyNotStored:
            // An empty password can come from either source: the command gave none, or
            // ProxyPassword holds none. The text {reason} from LoginReason splits on the same
            // question, so cause and remedy agree.
            if (fromCommand) {
                return TWords{"The proxy {proxy} refused the login ({refusal}): the user \"{user}\" went with an empty "
                              "password, because {reason}; give it in UPCHECK_PROXY_PASSWORD.",
                              "代理 {proxy} 拒绝了登录（{refusal}）：用户 \"{user}\" 以空口令发送，因为{reason}，请在 "
                              "UPCHECK_PROXY_PASSWORD 中给出口令。"};
            }
            return TWords{"The proxy {proxy} refused the login ({refusal}): the user \"{user}\" went with an empty password, "
                          "because {reason}; save the proxy password in the suite's settings (ProxyPassword).",
                          "代理 {proxy} 拒绝了登录（{refusal}）：用户 \"{user}\" 以空口令发送，因为{reason}，请在套件的设置中"
                          "保存代理口令（ProxyPassword）。"};
        // These states get no text of their own. After a password did go out, for instance,
        // HintText's advice to check ProxyUser and ProxyPassword is the fitting one.
        case TLoginState::Password:
        case TLoginState::UserOnly:
        case TLoginState::Invalid:
            break;
    }
    return std::nullopt;
}

// What the proxy did, for the login hints: "407", "SOCKS 5 login",
// "SOCKS 5: no offered login method".
std::string RefusalText(const TProbeOutcome& outcome, TLanguage language) {
    // The SOCKS 5 choice of methods is tested before the status. An unsupported login with status
    // 407 gives "407", the same cause with status 0 gives the SOCKS 5 method text, and a refused
    // login with status 0 gives "SOCKS 5 login". ProbeHint asks for this value on every outcome,
    // but only the login hints have a place for it.
    if (outcome.Cause == TProbeCause::ProxyAuthUnsupported && outcome.Status == 0)
        return Pick({"SOCKS 5: no offered login method accepted", "SOCKS 5：不接受所提供的认证方式"}, language);
    if (outcome.Status != 0) return std::to_string(outcome.Status);
    return Pick({"SOCKS 5 login", "SOCKS 5 登录"}, language);
}

// Why the stored password could not be deciphered, as a clause.
std::string KeysProblemText(const TProxyReport& proxy, TLanguage language) {
    // The full path of the key file is used when the report has it, otherwise the bare file name,
    // so that the sentence always names a file.
    const std::string file = proxy.PasswordKeysFile.empty() ? std::string("upcheck.ini") : proxy.PasswordKeysFile;
    // PasswordKey may be null, and a std::string must not be built from a null pointer.
    const std::string key = proxy.PasswordKey ? proxy.PasswordKey : "";
    // This reading is settled before the keys' problem is looked at: the keys could be used, and
    // it is their result that was wrong.
    if (proxy.PasswordReading == TPasswordReading::Undecipherable) {
        return Fill(Pick({"the stored password does not decipher with the keys of {file} (it is damaged, or was "
                          "enciphered with other keys)",
                          "存储的口令无法用 {file} 中的密钥解密（已损坏，或以其他密钥加密）"},
                         language),
                    {{"file", file}});
    }
    // This general clause stays in place when the keys report no problem, or one that has no case
    // below.
    TWords words{"the stored password could not be deciphered", "存储的口令无法解密"};
    switch (proxy.PasswordKeys) {
        case TCipherKeysProblem::FileMissing:
            words = {"the stored password could not be deciphered: {file} does not exist",
                     "存储的口令无法解密：{file} 不存在"};
            break;
        case TCipherKeysProblem::KeyMissing:
            words = {"the stored password could not be deciphered: {key} is missing in [PasswordCipher] of {file}",
                     "存储的口令无法解密：{file} 的 [PasswordCipher] 中缺少 {key}"};
            break;
        case TCipherKeysProblem::KeyInvalid:
            words = {"the stored password could not be deciphered: {key} in [PasswordCipher] of {file} is not a number "
                     "from 0 to 65535",
                     "存储的口令无法解密：{file} 的 [PasswordCipher] 中 {key} 不是 0 到 65535 之间的数"};
            break;
        // The folder is not known, so this text uses no {file} placeholder: a path there would
        // claim to know where the keys were looked for.
        case TCipherKeysProblem::FolderUnknown:
            words = {"the stored password could not be deciphered: the application folder, which holds upcheck.ini, "
                     "could not be named",
                     "存储的口令无法解密：无法确定存放 upcheck.ini 的应用目录"};
            break;
        case TCipherKeysProblem::ReadFailed:
            words = {"the stored password could not be deciphered: the keys in {file} could not be read",
                     "存储的口令无法解密：无法读取 {file} 中的密钥"};
            break;
        case TCipherKeysProblem::None:
            break;
    }
    // Both values are handed over for every text, although some use only one of them or none. The
    // result is a clause without a full stop, because the login hints set it in the middle of a
    // sentence.
    return Fill(Pick(words, language), {{"file", file}, {"key", key}});
}

// "(HOME)", "（--user-config）": what named the user settings file.
std::string Origin(const char* origin, TLanguage language) {
    // A null origin means that there is nothing to tell, and it adds no empty brackets. Chinese
    // text gets full-width brackets and no space before them.
    if (origin == nullptr) return std::string();
    return Pick({" (", "（"}, language) + std::string(origin) + Pick({")", "）"}, language);
}

}  // namespace

std::string ReplySummary(const TProbeOutcome& outcome) {
    // Without recorded facts only the status remains, and "-" stands for a reply that never came,
    // so a placeholder filled with this is not left blank.
    if (!outcome.Reply) return outcome.Status != 0 ? std::to_string(outcome.Status) : std::string("-");
    const TReplyFacts& facts = *outcome.Reply;
    // Recorded lead bytes take precedence over the status line: they are shown in hex as the reply
    // itself, and no headers are added to them.
    if (!facts.LeadBytes.empty()) return "bytes " + HexBytes(facts.LeadBytes);
    // "403 Filtered": the status line without its version.
    std::string text = facts.StatusLine.empty() ? std::to_string(outcome.Status) : facts.StatusLine;
    // The version and its space, as in "HTTP/1.1 ", are nine characters: "HTTP/1.1 403 Filtered"
    // becomes "403 Filtered". The size must be greater than nine so that something is left after
    // the cut.
    if (text.compare(0, 5, "HTTP/") == 0 && text.size() > 9) text.erase(0, 9);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    // Both headers help to tell who answered or where the reply points. They are added in this
    // fixed order and only if present, so a redirect reads like "302 Found, Location: /new".
    for (const char* name : {"X-Squid-Error", "Location"}) {
        if (const std::string* value = facts.Find(name)) text += std::string(", ") + name + ": " + *value;
    }
    return text;
}

std::string HexBytes(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (const char c : bytes) {
        // A plain char may be signed. Without the cast a byte from 0x80 up would be negative, and
        // the shift below would give a negative index into the digits.
        const auto b = static_cast<unsigned char>(c);
        if (!text.empty()) text.push_back(' ');
        // The upper four bits come first, then the lower four: byte 0x5A gives 5 and 10, hence
        // "5a". The space is put in front of every byte but the first, so none trails.
        text.push_back(kHex[b >> 4]);
        text.push_back(kHex[b & 0x0F]);
    }
    return text;
}

std::string AnsweredByWords(const TProbeOutcome& outcome, const std::string& proxy, TLanguage language) {
    std::string who;
    // None and Unknown return at once: the first has nobody to name, and for the second there is
    // no evidence to put in brackets. Only a known maker goes on to the evidence.
    switch (outcome.AnsweredBy) {
        case TAnswerer::None: return std::string();
        case TAnswerer::Server: who = Pick({"the server", "服务器"}, language); break;
        case TAnswerer::Proxy: who = Fill(Pick({"the proxy {proxy}", "代理 {proxy}"}, language), {{"proxy", proxy}}); break;
        case TAnswerer::Unknown:
            return Fill(Pick({"not known (the proxy {proxy} or the server)", "不确定（代理 {proxy} 或服务器）"}, language),
                        {{"proxy", proxy}});
    }
    // The evidence starts empty in both languages, and the English half is what is tested below. A
    // new kind of evidence must therefore set the English words, or the Chinese report loses its
    // brackets too.
    TWords evidence{"", ""};
    switch (outcome.Evidence) {
        case TAnswerEvidence::None: break;
        case TAnswerEvidence::Direct: evidence = {"no proxy between", "中间没有代理"}; break;
        case TAnswerEvidence::ProxyErrorHeader: evidence = {"the proxy's error header X-Squid-Error", "代理的错误头 X-Squid-Error"}; break;
        case TAnswerEvidence::ProxyChallenge: evidence = {"407 with the proxy's Proxy-Authenticate challenge", "带有代理 Proxy-Authenticate 质询的 407"}; break;
        case TAnswerEvidence::ChallengeMissing:
            evidence = {"a 407 without Proxy-Authenticate is relayed from the server", "没有 Proxy-Authenticate 的 407 是代理转发的服务器应答"};
            break;
        case TAnswerEvidence::ProxySoftware: evidence = {"the reply names a proxy program", "应答中写明了代理程序"}; break;
        case TAnswerEvidence::ProtocolBytes: evidence = {"SOCKS bytes to an HTTP request", "对 HTTP 请求回以 SOCKS 字节"}; break;
        case TAnswerEvidence::DirectRoute: evidence = {"compared with the direct route's reply", "与直接连接的应答比较"}; break;
    }
    if (*evidence.English == '\0') return who;
    // Two steps are needed: the evidence is picked in the report's language first and then set
    // into that language's brackets, giving for example "the server (no proxy between)".
    return who + Fill(Pick({" ({evidence})", "（{evidence}）"}, language), {{"evidence", Pick(evidence, language)}});
}

std::string LoginReason(const TTestReport& report, TLanguage language) {
    const TProxyReport& proxy = report.Proxy;
    // Without a login state the reason is empty. LoginWords shows this text in its line and
    // ProbeHint uses it for {reason}, so a change of wording here shows up in both.
    if (!proxy.LoginState) return std::string();
    const bool fromCommand = std::strcmp(proxy.Source, "settings") != 0;
    switch (*proxy.LoginState) {
        case TLoginState::Password: return std::string();
        case TLoginState::None:
            if (fromCommand) return Pick({"the --proxy URL names no user", "--proxy 的 URL 中没有用户名"}, language);
            // The value of ProxyAuthor is quoted as it was given, so that a reader can see an
            // empty or odd setting for what it is.
            return Fill(Pick({"ProxyAuthor is \"{author}\"", "ProxyAuthor 为 \"{author}\""}, language),
                        {{"author", proxy.Author}});
        case TLoginState::UserOnly:
            return Pick({"SOCKS 4 carries the user name only", "SOCKS 4 只传送用户名"}, language);
        case TLoginState::EmptyNotDeciphered: return KeysProblemText(proxy, language);
        case TLoginState::EmptyAuthorNotOne:
            // The value is quoted beside the one that is expected, because the login itself was
            // switched on: the user name went out, and only the password was held back.
            return Fill(Pick({"ProxyAuthor is \"{author}\", not exactly \"1\", and only then is the stored password "
                              "read",
                              "ProxyAuthor 为 \"{author}\" 而不是 \"1\"，只有为 \"1\" 时才读取存储的口令"},
                             language),
                        {{"author", proxy.Author}});
        case TLoginState::EmptyNotStored:
            if (fromCommand) {
                return Pick({"no password was given (in the --proxy URL or UPCHECK_PROXY_PASSWORD)",
                             "未给出口令（--proxy 的 URL 或 UPCHECK_PROXY_PASSWORD）"},
                            language);
            }
            return Pick({"ProxyPassword holds no stored password (it is empty or lacks the \"(*)\" mark)",
                         "ProxyPassword 中没有存储的口令（为空或缺少 \"(*)\" 标记）"},
                        language);
        case TLoginState::Invalid:
            return Fill(Pick({"ProxyAuthor \"{author}\" is neither a number nor true or false",
                              "ProxyAuthor \"{author}\" 既不是数字也不是 true 或 false"},
                             language),
                        {{"author", proxy.Author}});
    }
    return std::string();
}

std::string LoginWords(const TTestReport& report, TLanguage language) {
    const TProxyReport& proxy = report.Proxy;
    if (!proxy.LoginState) return std::string();
    // The reason is worked out for every state, also for a password that was sent, where it is
    // empty; the text of that state has no {reason}, so no empty brackets appear.
    const std::string reason = LoginReason(report, language);
    const bool fromCommand = std::strcmp(proxy.Source, "settings") != 0;
    TWords words{"", ""};
    switch (*proxy.LoginState) {
        case TLoginState::None: words = {"none ({reason})", "无（{reason}）"}; break;
        case TLoginState::Password:
            // A password from the command is used as given, while one from the settings had to be
            // deciphered first. The line names the user but does not show the password.
            words = fromCommand ? TWords{"user \"{user}\" with the given password", "用户 \"{user}\"，使用给出的口令"}
                                : TWords{"user \"{user}\" with the deciphered password", "用户 \"{user}\"，使用解密后的口令"};
            break;
        case TLoginState::UserOnly: words = {"user \"{user}\" ({reason})", "用户 \"{user}\"（{reason}）"}; break;
        case TLoginState::EmptyNotDeciphered:
        case TLoginState::EmptyAuthorNotOne:
        case TLoginState::EmptyNotStored:
            words = {"user \"{user}\" with an empty password: {reason}", "用户 \"{user}\"，空口令：{reason}"};
            break;
        case TLoginState::Invalid: words = {"not sent: {reason}", "未发送：{reason}"}; break;
    }
    // A state without a case leaves both texts empty, and the line is then empty as well.
    return Fill(Pick(words, language), {{"reason", reason}, {"user", proxy.User}});
}

std::string SettingsWords(const TTestReport& report, TLanguage language) {
    if (!report.Settings) return std::string();
    // The proxy came from the command, so the settings were not consulted. Source then holds the
    // option's name, which is shown as the reason.
    if (std::strcmp(report.Proxy.Source, "settings") != 0) {
        return Fill(Pick({"not read ({option})", "未读取（{option}）"}, language), {{"option", report.Proxy.Source}});
    }
    const TSettingsSource& s = *report.Settings;
    switch (s.Kind) {
        case TUserSettingsKind::File: {
            std::string words = s.File + Origin(s.FileOrigin, language);
            // A read failure counts against this file only if the report names the same path,
            // because SetupFile can also be another file, such as the configuration. An unset
            // SetupFailure equals neither value, so a test that started is never called unreadable
            // here.
            const bool unreadable = (report.SetupFailure == TSetupFailure::SettingsFileUnreadable ||
                                     report.SetupFailure == TSetupFailure::SettingsFileTooLarge) &&
                                    report.SetupFile == s.File;
            if (unreadable) return words + Pick({": found, but not read", "：已找到，但无法读取"}, language);
            // Reached only after the unreadable case, so "found" is not said of a file whose
            // contents could not be used.
            if (s.Found) return words + Pick({": found", "：已找到"}, language);
            return words + Pick({": not found, the defaults (direct) were used", "：未找到，已使用默认设置（直接连接）"},
                                language);
        }
        case TUserSettingsKind::FrameKit:
            return Pick({"FrameKit.dll (the suite's user settings)", "FrameKit.dll（套件的用户设置）"}, language);
        case TUserSettingsKind::Defaults:
            return Pick({"none given (--user-config): the defaults (direct) were used",
                         "未指定（--user-config）：已使用默认设置（直接连接）"},
                        language);
        case TUserSettingsKind::Host:
            return Pick({"the host's services", "宿主程序提供的服务"}, language);
    }
    return std::string();
}

std::string AppFolderWords(const TTestReport& report, TLanguage language) {
    if (report.AppFolder.empty()) return std::string();
    TWords origin{"", ""};
    // Without settings the origin counts as Host, which adds no words. This also protects the
    // Environment case, which reads report.Settings and can be reached only when it is set.
    switch (report.Settings ? report.Settings->AppFolder : TAppFolderOrigin::Host) {
        case TAppFolderOrigin::Given: origin = {" (--app-dir)", "（--app-dir）"}; break;
        case TAppFolderOrigin::Environment:
            // The variable's own name is put in the brackets; if it is null, the folder stands
            // alone.
            return report.AppFolder + Origin(report.Settings->AppFolderVariable, language);
        case TAppFolderOrigin::ProgramFolder:
            origin = {" (the program's folder, the default)", "（程序所在目录，默认）"};
            break;
        case TAppFolderOrigin::FrameKit: origin = {" (FrameKit.dll)", "（FrameKit.dll）"}; break;
        case TAppFolderOrigin::Host: break;
    }
    return report.AppFolder + Pick(origin, language);
}

TLanguage LanguageFromLocale(const char* lcAll, const char* lcMessages, const char* lang) {
    // The first value that is neither null nor empty decides, in the usual order of the locale
    // variables, and later ones are not looked at. With LC_ALL empty, LC_MESSAGES unset and LANG
    // "zh_CN.UTF-8" the result is Chinese; with LC_ALL "C" it is English whatever LANG says.
    for (const char* value : {lcAll, lcMessages, lang}) {
        if (value != nullptr && *value != '\0') {
            // Only the first two characters count, so "zh", "zh_TW" and "zh_CN.UTF-8" are all
            // Chinese. A value of one character is no problem, as strncmp stops at its end.
            return std::strncmp(value, "zh", 2) == 0 ? TLanguage::Chinese : TLanguage::English;
        }
    }
    return TLanguage::English;
}

std::string CauseWords(const TProbeOutcome& outcome, TLanguage language) {
    // With a status this cause comes from an HTTP proxy, and the general words about offered
    // methods fit SOCKS 5. It therefore gets words of its own before the common rule below.
    if (outcome.Status != 0 && outcome.Cause == TProbeCause::ProxyAuthUnsupported) {
        return "HTTP " + std::to_string(outcome.Status) + " " +
               Pick({"proxy takes no login that was or could be sent", "代理不接受已发送或可发送的认证方式"}, language);
    }
    if (outcome.Status != 0 &&
        (outcome.Cause == TProbeCause::HttpStatus || outcome.Cause == TProbeCause::ProxyAuthFailed ||
         outcome.Cause == TProbeCause::ProxyDenied || outcome.Cause == TProbeCause::ProxyUpstreamFailed)) {
        std::string words = "HTTP " + std::to_string(outcome.Status);
        // The general words for HttpStatus would only repeat "HTTP", so that cause shows the bare
        // number: "HTTP 404", but "HTTP 407 proxy login refused".
        if (outcome.Cause != TProbeCause::HttpStatus) words += std::string(" ") + Pick(CauseText(outcome.Cause), language);
        return words;
    }
    // Other causes are given without a number, even if the outcome holds a status.
    return Pick(CauseText(outcome.Cause), language);
}

namespace {

// "Basic", "NTLM", ...: a scheme's report name as people write it.
std::string SchemeTitle(const std::string& name) {
    // The names are compared in lower case as the report holds them. A scheme that is not listed
    // is shown as it is, so a new one still appears in the report.
    if (name == "basic") return "Basic";
    if (name == "digest") return "Digest";
    if (name == "ntlm") return "NTLM";
    if (name == "negotiate") return "Negotiate";
    return name;
}

}  // namespace

// The order of the offer is kept and repeated names are not removed: basic and ntlm give "Basic,
// NTLM". An empty offer gives an empty string.
std::string OfferedSchemesText(const TProbeOutcome& outcome) {
    std::string text;
    for (const std::string& name : outcome.AuthOffered) {
        if (!text.empty()) text += ", ";
        text += SchemeTitle(name);
    }
    return text;
}

std::string ProxyLoginWords(const TProbeOutcome& outcome, TLanguage language) {
    // Without an offer there was no login to talk about, and the empty result leaves the line out.
    if (outcome.AuthOffered.empty()) return std::string();
    std::string text = Fill(Pick({"offered {offered}; sent {used}", "代理提供 {offered}；发送 {used}"}, language),
                            {{"offered", OfferedSchemesText(outcome)},
                             {"used", outcome.AuthUsed == "none" || outcome.AuthUsed.empty()
                                          ? Pick({"no login", "无登录"}, language)
                                          : SchemeTitle(outcome.AuthUsed)}});
    // A single request is the plain case and is not mentioned. An NTLM login of three requests on
    // one connection adds ", 3 requests over 1 connection(s)", which shows whether the rounds
    // stayed on one connection.
    if (outcome.AuthRounds > 1) {
        text += Fill(Pick({", {rounds} requests over {connections} connection(s)", "，{rounds} 次请求，{connections} 个连接"},
                          language),
                     {{"rounds", std::to_string(outcome.AuthRounds)}, {"connections", std::to_string(outcome.AuthConnections)}});
    }
    // Each scheme that was passed over is added in its own clause, with the text that the probe
    // recorded for it.
    for (const std::string& skipped : outcome.AuthSkipped) {
        text += Fill(Pick({"; not answered: {skipped}", "；未应答：{skipped}"}, language), {{"skipped", skipped}});
    }
    return text;
}

namespace {

// What ends the hint when the settings may not be the ones meant: a
// configuration missing from the program's own folder (the default
// application folder), or a user settings file that was not there.
std::string SettingsHintTail(const TTestReport& report, TLanguage language) {
    // The caller joins this text to the filled hint, so the English sentences begin with a space
    // and the Chinese ones do not. Placeholders are filled here, because {folder}, {variable} and
    // {file} have no value in ProbeHint's list.
    if (!report.Settings) return std::string();
    const TSettingsSource& s = *report.Settings;
    if (report.Error) {
        // After a setup error the only case worth a remark is a missing configuration in the
        // default folder. If the user chose the folder, or something else failed, advice about
        // --app-dir would mislead.
        if (report.SetupFailure != TSetupFailure::ConfigMissing || s.AppFolder != TAppFolderOrigin::ProgramFolder)
            return std::string();
        // The environment variable is mentioned only if the settings source names one; otherwise
        // --app-dir is the only way offered.
        if (s.AppFolderVariable) {
            return Fill(Pick({" The application folder is the program's own folder {folder}; name the suite's folder "
                              "with --app-dir DIR, or set {variable}.",
                              "应用目录为程序所在目录 {folder}，请用 --app-dir DIR 指定套件所在目录，或设置 {variable}。"},
                             language),
                        {{"folder", report.AppFolder}, {"variable", s.AppFolderVariable}});
        }
        return Fill(Pick({" The application folder is the program's own folder {folder}; name the suite's folder with "
                          "--app-dir DIR.",
                          "应用目录为程序所在目录 {folder}，请用 --app-dir DIR 指定套件所在目录。"},
                         language),
                    {{"folder", report.AppFolder}});
    }
    // The remark about a proxy makes sense only when the settings were the source: with a proxy
    // from the command the missing file had no say in the route.
    if (s.Kind == TUserSettingsKind::File && !s.Found && std::strcmp(report.Proxy.Source, "settings") == 0) {
        return Fill(Pick({" The user settings file {file} was not found, so the test went direct; the user's own "
                          "settings may name a proxy (--user-config FILE).",
                          "未找到用户设置文件 {file}，测试直接连接；用户自己的设置可能指定了代理（--user-config FILE）。"},
                         language),
                    {{"file", s.File}});
    }
    return std::string();
}

}  // namespace

std::string ProbeHint(const TTestReport& report, TLanguage language) {
    // An error means that no probe ran, so the outcome below must not be touched. The failure is
    // worded without a full stop because the template adds it.
    if (report.Error) {
        return Fill(Pick({"The test could not start: {error}.", "测试未能开始：{error}。"}, language),
                    {{"error", SetupFailureWords(report, language)}}) +
               SettingsHintTail(report, language);
    }
    if (!report.Final) return Pick({"The test ended before any probe.", "测试在探测之前就结束了。"}, language);
    const TProbeOutcome& final = *report.Final;
    // The dashes stay when no server was chosen, so that a hint naming {server} still reads as a
    // sentence.
    std::string server = "-", serverHost = "-";
    // The index is tested for being set, not negative and within the list before it is used. The
    // sign is tested before the cast, which would turn -1 into a huge number.
    if (report.Chosen && *report.Chosen >= 0 && static_cast<std::size_t>(*report.Chosen) < report.Servers.size()) {
        const TServerReport& s = report.Servers[static_cast<std::size_t>(*report.Chosen)];
        server = HostPortText(s.Address, std::to_string(s.Port));
        serverHost = s.Address;
    }
    // A SOCKS proxy without a host forms no request: the hint is the proxy
    // settings', as the probe said.
    const bool noProxyHost = final.Cause == TProbeCause::InvalidTarget && report.Proxy.Enabled && report.Proxy.Host.empty();
    // The probe's own word is not enough: the test's route must also go through the proxy, or the
    // proxy must lack its host. The second condition keeps the missing host from being reported as
    // a fault of the server's address.
    const bool atProxy = final.AtProxy && (TestGoesThroughProxy(report.Proxy) || noProxyHost);
    const std::string typeName = report.Proxy.Type == TProxyScheme::Http     ? "HTTP"
                                 : report.Proxy.Type == TProxyScheme::Socks4 ? "SOCKS 4"
                                                                             : "SOCKS 5";
    // A question mark stands in when the report has no time-out, so the sentence keeps its shape.
    const std::string timeout = report.Timeout ? std::to_string(*report.Timeout) : std::string("?");
    // The system's error text is preferred, the probe's detail comes next, and a dash is the last
    // resort for the brackets around {os}. DetailWords then translates the probe's phrases and
    // leaves the system's text and the dash as they are.
    std::string os = final.OsError.empty() ? final.Detail : final.OsError;
    if (os.empty()) os.assign(1, '-');
    os = DetailWords(os, language);
    // The pointer leads into the report's own reply and is null without a Location header; it is
    // only used while the report is alive.
    const std::string* location = final.Reply ? final.Reply->Find("Location") : nullptr;
    // A refused login: the words follow from what login was sent.
    const std::optional<TWords> loginHint = atProxy ? LoginHintText(final, report.Proxy) : std::nullopt;
    // The login hint wins when there is one. HintText is called in either case, since value_or
    // takes a finished argument; this does no harm because it only builds words. Alternatives
    // being set is what tells it that the routes were probed.
    std::string hint = Pick(loginHint.value_or(HintText(final, atProxy, TestGoesThroughProxy(report.Proxy),
                                                        report.Alternatives.has_value(), report.Proxy.Type, noProxyHost)),
                            language);
    // What the system made of the settings, where it differs from what they say.
    if (TestGoesThroughProxy(report.Proxy) && report.Proxy.PortNotNumber && report.Proxy.PortTried) {
        // This sentence and the ones below are appended as templates, before the final Fill, so
        // that their placeholders are filled together with the hint's.
        hint += Pick({" ProxyPort \"{proxyport}\" is not a number, so port {porttried} was tried, as the suite reads it.",
                      "ProxyPort \"{proxyport}\" 不是数字，因此按套件的规则尝试了端口 {porttried}。"},
                     language);
    }
    // No login went out to a proxy that does not take Basic: a password in
    // the settings would not help the suite either.
    if (atProxy && final.Cause == TProbeCause::ProxyAuthFailed && final.Status == 407 && final.AuthUsed == "none" &&
        !final.AuthOffered.empty() &&
        std::find(final.AuthOffered.begin(), final.AuthOffered.end(), "basic") == final.AuthOffered.end()) {
        // This is added after a 407 to which no login was sent, when the proxy made an offer
        // without Basic in it, for example NTLM and Negotiate. The hint above may advise setting a
        // user and password, which alone would not satisfy such a proxy.
        hint += Pick({" The proxy offers {offered} logins, not the Basic login that the suite sends: ask for Basic on "
                      "another port, or for a bypass of the proxy for the update server {server}.",
                      "该代理提供 {offered} 认证，不提供套件发送的 Basic 认证：请申请一个接受 Basic 的端口，或让更新服务器 "
                      "{server} 不经过代理。"},
                     language);
    }
    // Such a proxy is not used at all, so the outcome above is that of a direct connection;
    // without this sentence a reader of the settings would expect the proxy in it.
    if (HttpProxyWithoutHost(report.Proxy)) {
        hint += Pick({" ProxyMode is HTTP but ProxyServer is empty, so the test went direct, as the suite does.",
                      "ProxyMode 为 HTTP 但 ProxyServer 为空，因此测试按套件的规则直接连接。"},
                     language);
    }
    // One list serves every template, so each value is computed whether or not the chosen hint
    // uses it. That is why absent facts have substitutes, such as an empty location.
    // SettingsHintTail is joined after the filling because its text is complete already.
    return Fill(hint,
                {{"refusal", RefusalText(final, language)},
                 {"reason", LoginReason(report, language)},
                 {"author", report.Proxy.Author},
                 {"user", report.Proxy.User},
                 {"server", server},
                 {"serverhost", serverHost},
                 {"proxy", ProxyReportAddress(report.Proxy)},
                 {"porttried", report.Proxy.PortTried ? std::to_string(*report.Proxy.PortTried) : report.Proxy.Port},
                 {"proxyhost", report.Proxy.Host},
                 {"proxyport", report.Proxy.Port},
                 {"proxytype", typeName},
                 // With the command's --server no file names the server.
                 {"config", report.ServerGiven ? Pick({"the --server URL", "--server 参数"}, language)
                                               : report.ConfigFile},
                 {"status", std::to_string(final.Status)},
                 {"offered", OfferedSchemesText(final)},
                 {"scheme", SchemeTitle(final.AuthUsed)},
                 {"reply", ReplySummary(final)},
                 {"location", location ? *location : std::string()},
                 {"timeout", timeout},
                 {"os", os}}) +
           SettingsHintTail(report, language);
}

std::string Ipv6FactWords(const TTestReport& report, TLanguage language) {
    // The result is empty when no direct IPv6 probe was made, and the fact is then left out.
    if (!report.Ipv6Direct) return std::string();
    const TProbeOutcome& o = *report.Ipv6Direct;
    // A status other than 0 counts as an answer even when the cause is a failure: 404 is shown
    // after the remote address as ", HTTP 404". An Ok without a status shows the address alone.
    if (o.Cause == TProbeCause::Ok || o.Status != 0) {
        // A reply head came back over IPv6: the server is reachable that way
        // whatever the status says (the status is the same question over IPv4).
        return Fill(Pick({"The server answers over IPv6, directly ({remote}{status}); the suite connects over IPv4, so "
                          "this does not change the result.",
                          "直接经 IPv6 连接时服务器有应答（{remote}{status}）；套件经 IPv4 连接，结果不因此改变。"},
                         language),
                    {{"remote", o.Remote}, {"status", o.Status != 0 ? ", HTTP " + std::to_string(o.Status) : ""}});
    }
    // Only outcomes with status 0 come this far, so CauseWords gives its bare phrase here, such as
    // "connect time-out", without an HTTP number.
    return Fill(Pick({"The server does not answer over IPv6, directly ({cause}); the suite connects over IPv4, so this "
                      "does not change the result.",
                      "直接经 IPv6 连接时服务器无应答（{cause}）；套件经 IPv4 连接，结果不因此改变。"},
                     language),
                {{"cause", CauseWords(o, language)}});
}

}  // namespace upcheck
