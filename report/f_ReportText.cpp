/*
 * Puts test reports into words for a reader at a terminal, in English or Chinese. ReportText
 * builds the full report from the top down and ends with the route comparison of AlternativesText;
 * RunLine condenses a report to one line, and TRunSummary gathers the times of several runs for
 * closing figures as text or JSON. The shared helpers OutcomeWords and AddressesWords describe a
 * probe the same way wherever it appears, while causes, hints and verdicts get their wording from
 * the included word functions. Optional facts are tested before they are read, and a helper that
 * returns an empty string makes its caller leave the line out. ReportInUtf8 stands apart: it gives
 * back a copy of a report with its system-encoded texts converted.
 */
#include "report/f_ReportText.h"

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/f_HostPort.h"
#include "report/f_DetailWords.h"
#include "report/f_Diagnosis.h"
#include "report/f_RouteWords.h"
#include "platform/f_TextEncoding.h"
#include "report/f_TerminalText.h"
#include "report/f_Words.h"

namespace upcheck {

namespace {

// A route's name ("configured", "direct", "system") in words.
std::string RouteName(const std::string& name, TLanguage language) {
    // The keys must match the names found in TRouteReport's Routes. A name that is not listed is
    // returned unchanged, so the route still appears.
    static constexpr std::pair<const char*, TWords> kNames[] = {
        {"configured", {"configured", "当前设置"}},
        {"direct", {"direct", "直接连接"}},
        {"system", {"system", "系统代理"}},
        {"configured-login", {"configured proxy, other login", "当前设置的代理，另一种登录"}},
    };
    for (const auto& [key, words] : kNames) {
        if (name == key) return Pick(words, language);
    }
    return name;
}

// "12" or "12.5".
std::string Milliseconds(double ms) {
    // Whole values lose the decimal: 12.0 gives "12" and 12.5 gives "12.5". One decimal is enough
    // for a median of whole milliseconds, which ends in .0 or .5. The value must fit std::int64_t
    // for the cast.
    char buffer[32];
    if (ms == static_cast<double>(static_cast<std::int64_t>(ms))) {
        std::snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(ms));
    } else {
        std::snprintf(buffer, sizeof buffer, "%.1f", ms);
    }
    return buffer;
}

// Empty when no server was chosen or the index lies outside the list, and RunLine then drops its
// server part. The sign is tested before the cast, since a negative index would turn into a huge
// one.
std::string ServerText(const TTestReport& report) {
    if (!report.Chosen || *report.Chosen < 0 || static_cast<std::size_t>(*report.Chosen) >= report.Servers.size()) {
        return std::string();
    }
    const TServerReport& s = report.Servers[static_cast<std::size_t>(*report.Chosen)];
    return "[" + std::to_string(*report.Chosen) + "] " + TerminalText(s.Address) + ":" + std::to_string(s.Port);
}

// Every text of the report that comes from a file, the user's settings or a
// path (and the messages, which quote paths) is printed through TerminalText.
// The labels and fixed words of the text report.
namespace label {
// The English text comes first, then the Chinese one. Colon and space belong to the label, so the
// code that prints it adds no separator.
constexpr TWords Settings{"settings: ", "用户设置："};
constexpr TWords AppFolder{"app folder: ", "应用目录："};
constexpr TWords Configuration{"configuration: ", "配置文件："};
constexpr TWords ServerGiven{"none (--server)", "无（--server）"};
constexpr TWords Proxy{"proxy: ", "代理："};
constexpr TWords ProxyNone{"none (direct)", "无（直接连接）"};
constexpr TWords ProxyHttpNoHost{"none (direct): ProxyMode is HTTP but ProxyServer is empty",
                                 "无（直接连接）：ProxyMode 为 HTTP 但 ProxyServer 为空"};
// Placeholders such as {port} are filled in by name, so they must be spelt the same in both
// languages.
constexpr TWords PortNotNumber{" (not a number: port {port} tried)", "（不是数字：尝试了端口 {port}）"};
constexpr TWords Login{", login ", "，登录 "};
constexpr TWords Yes{"yes", "是"};
constexpr TWords No{"no", "否"};
constexpr TWords InvalidSetting{"invalid setting", "设置无效"};
constexpr TWords User{", user ", "，用户 "};
constexpr TWords LoginSent{"login sent: ", "发送登录："};
constexpr TWords ResolvedHere{", names resolved here", "，域名在本机解析"};
constexpr TWords ResolvedByProxy{", names resolved by the proxy", "，域名由代理解析"};
// Heads a list on the lines below it, so it has no trailing space and no place in kColumn.
// ServersNone is the form with its value on the same line.
constexpr TWords Servers{"servers:", "服务器："};
constexpr TWords ServersNone{"servers: ", "服务器："};
constexpr TWords None{"none", "无"};
constexpr TWords NotTimed{"(not timed: single server)", "（未测速：只有一台服务器）"};
constexpr TWords Chosen{"chosen: ", "选定："};
constexpr TWords Final{"final probe: ", "最终探测："};
constexpr TWords Reply{"reply: ", "应答："};
constexpr TWords AnsweredBy{"answered by: ", "应答方："};
constexpr TWords ProxyLogin{"proxy login: ", "代理认证："};
constexpr TWords Result{"result: ", "结果："};
constexpr TWords Reachable{"REACHABLE", "可以访问"};
constexpr TWords NotReachable{"NOT REACHABLE", "无法访问"};
constexpr TWords Message{"message: ", "消息："};
constexpr TWords Detail{"detail: ", "详情："};
constexpr TWords Error{"error: ", "错误："};
constexpr TWords Hint{"hint: ", "建议："};
constexpr TWords Routes{"routes:\n", "线路：\n"};
// Printed indented under its route, not in the label column, and therefore not part of kColumn.
constexpr TWords Note{"note: ", "注："};
constexpr TWords Verdict{"verdict: ", "结论："};
constexpr TWords Addresses{"addresses: ", "地址："};
constexpr TWords Ipv6{"IPv6: ", "IPv6："};

// The labels that begin a line with a value after them.
constexpr const TWords* kColumn[] = {&Settings, &AppFolder, &Configuration, &Proxy,   &LoginSent, &ServersNone, &Chosen,
                                     &Final,    &Reply,     &AnsweredBy,    &ProxyLogin, &Result,  &Message,   &Detail,      &Error,
                                     &Hint,     &Verdict,   &Addresses,     &Ipv6};
}  // namespace label

// A label of a labelled line, padded to the width of the widest such label
// in its language, so that the values line up as the terminal shows them
// (a Chinese character and the full-width colon take two columns).
std::string Label(const TWords& words, TLanguage language) {
    // The column is found anew on each call from the labels in kColumn. In English "configuration:
    // " is the widest with 15 columns, so "app folder: " with 12 gets three more spaces. A label
    // passed here must be listed in kColumn too, or a wider one would stick out of the column.
    std::size_t column = 0;
    for (const TWords* each : label::kColumn) column = std::max(column, DisplayWidth(Pick(*each, language)));
    return PadToWidth(Pick(words, language), column);
}

// Shows the first fact that applies: not timed, the time of a success, the words of the probe's
// outcome, the bare detail, and at last "-". A timed success reads "host:80 /app  12 ms".
std::string ServerLine(const TServerReport& s, TLanguage language) {
    std::string line = TerminalText(s.Address) + ":" + std::to_string(s.Port);
    if (!s.Action.empty()) line += " /" + TerminalText(s.Action);
    // Has to come before the next line, which reads *s.Ok.
    if (!s.Ok) return line + "  " + Pick(label::NotTimed, language);
    if (*s.Ok && s.ElapsedMs) return line + "  " + std::to_string(*s.ElapsedMs) + " ms";
    if (s.Outcome) return line + "  " + OutcomeWords(*s.Outcome, s.Detail, language);
    return line + "  " + (s.Detail.empty() ? std::string("-") : TerminalText(s.Detail));
}

// The dash shows that a value is absent, where an empty text would leave a label with nothing
// after it.
std::string Shown(const std::string& text) { return text.empty() ? std::string("-") : TerminalText(text); }

// The facts of a reply head: its status line and kept headers, or the first
// bytes of a reply that is not HTTP; every text from the peer escaped.
std::string ReplyFactsText(const TReplyFacts& facts) {
    // Lead bytes mean the reply was not HTTP, so there is no status line to show; hex keeps binary
    // data readable.
    if (!facts.LeadBytes.empty()) return "bytes " + HexBytes(facts.LeadBytes);
    std::string text = TerminalText(facts.StatusLine);
    for (const TReplyHeader& header : facts.Headers) text += std::string("; ") + header.Name + ": " + TerminalText(header.Value);
    return text;
}

}  // namespace

// Takes the report by value, so the caller's own stays in the system's encoding. The report must
// not have been converted before, because each call treats the texts as system-encoded. The
// Message and Detail of the report, its servers and its routes are left as they are.
TTestReport ReportInUtf8(TTestReport report) {
    const auto convert = [](std::string& text) { text = SystemToUtf8(text); };
    // Shared by the final probe, the servers' probes, the routes and the IPv6 probe. A new
    // system-encoded text in TProbeOutcome needs converting only here.
    const auto outcome = [&](TProbeOutcome& o) {
        convert(o.OsError);
        convert(o.Detail);
        for (TNameAddresses& name : o.Addresses) {
            convert(name.Name);
            for (TAddressTried& address : name.Addresses) convert(address.OsError);
        }
    };
    // The fields are named one by one, so a new system-encoded text in the report must be added to
    // this list or it stays unconverted.
    convert(report.ConfigFile);
    convert(report.SetupFile);
    convert(report.SetupReason);
    if (report.Error) convert(*report.Error);
    if (report.Final) outcome(*report.Final);
    convert(report.Proxy.Host);
    convert(report.Proxy.Port);
    convert(report.Proxy.User);
    convert(report.Proxy.Author);
    convert(report.Proxy.PasswordKeysFile);
    convert(report.AppFolder);
    if (report.Settings) convert(report.Settings->File);
    for (TServerReport& s : report.Servers) {
        convert(s.Address);
        convert(s.Action);
        if (s.Outcome) outcome(*s.Outcome);
    }
    if (report.Alternatives) {
        for (TRouteReport& route : *report.Alternatives) {
            if (route.ProxyUrl) convert(*route.ProxyUrl);
            convert(route.ProxyAddress);
            outcome(route.Outcome);
        }
    }
    if (report.Ipv6Direct) outcome(*report.Ipv6Direct);
    return report;
}

// Joins the resolved names into one line, such as "server host: A refused, B answered; IPv4 used",
// with " | " between names. The line is empty when there are only literals or no names at all, and
// the callers then print no label.
std::string AddressesWords(const TProbeOutcome& o, TLanguage language) {
    const auto say = [language](const TWords& words) { return Pick(words, language); };
    const auto result = [&](const TAddressTried& address) -> std::string {
        // There is no default case; a value outside the list falls through to the empty text after
        // the switch.
        switch (address.Result) {
            case TAddressResult::Answered: return say({"answered", "已应答"});
            case TAddressResult::Refused: return say({"refused", "拒绝连接"});
            case TAddressResult::Failed: {
                // The system's error may yield no words, and then the brackets are left out as
                // well.
                const std::string why = TerminalText(DetailWords(address.OsError, language));
                return say({"failed", "连接失败"}) + (why.empty() ? std::string() : " (" + why + ")");
            }
            case TAddressResult::Silent: return say({"silent", "无应答"});
            case TAddressResult::Overtaken:
                return say({"no answer before another address answered", "另一地址先应答时尚无应答"});
            case TAddressResult::Cancelled: return say({"cancelled while connecting", "连接中被取消"});
            case TAddressResult::NotTriedIpv6:
                return say({"not tried (IPv6, not used while IPv4 addresses exist)", "未尝试（IPv6，有 IPv4 地址时不用）"});
            case TAddressResult::NotTriedIpv4:
                return say({"not tried (IPv4, in a probe over IPv6 alone)", "未尝试（IPv4，仅经 IPv6 的探测）"});
            case TAddressResult::NotTriedConnected:
                return say({"not tried (a connection was already made)", "未尝试（已建立连接）"});
            case TAddressResult::NotTriedTimeUp:
                return say({"not tried (the connect time ran out)", "未尝试（连接时间已用完）"});
            case TAddressResult::NotTriedCancelled: return say({"not tried (cancelled)", "未尝试（已取消）"});
            case TAddressResult::SentToProxy: return say({"sent to the proxy", "已发给代理"});
            case TAddressResult::NotSent:
                return say({"not sent (the proxy is given one address)", "未发送（代理只得到一个地址）"});
        }
        return std::string();
    };
    std::string line;
    for (const TNameAddresses& name : o.Addresses) {
        if (name.Literal) continue;  // an IP literal is its own one address
        // Tests the line and not the position, so a literal skipped at the front leaves no
        // separator behind.
        if (!line.empty()) line += " | ";
        line += say(name.Proxy ? TWords{"proxy ", "代理 "} : TWords{"server ", "服务器 "}) + TerminalText(name.Name) + ": ";
        for (std::size_t i = 0; i < name.Addresses.size(); ++i) {
            if (i != 0) line += say({", ", "，"});
            line += name.Addresses[i].Address + " " + result(name.Addresses[i]);
        }
        if (name.NotListed != 0) {
            // The names' lists can be shorter than what was resolved; NotListed is the rest. With
            // 3 left over the English text is ", and 3 more not listed (not tried)".
            line += Fill(say({", and {count} more not listed (not tried)", "，另有 {count} 个未列出（未尝试）"}),
                         {{"count", std::to_string(name.NotListed)}});
        }
        // Has three states: IPv6, IPv4 and unset. When unset, no family is claimed.
        if (name.UsedV6) line += say(*name.UsedV6 ? TWords{"; IPv6 used", "；使用 IPv6"} : TWords{"; IPv4 used", "；使用 IPv4"});
    }
    return line;
}

// Builds "cause (message): system error, remote, 13 ms" and leaves out each part that is empty.
// The message comes from the caller because it is kept beside the outcome: in Detail for the
// report and its servers, in Message for a route.
std::string OutcomeWords(const TProbeOutcome& o, const std::string& message, TLanguage language) {
    std::string words = CauseWords(o, language);
    if (!message.empty()) words += " (" + message + ")";
    if (!o.OsError.empty()) words += ": " + TerminalText(DetailWords(o.OsError, language));
    if (!o.Remote.empty()) words += ", " + o.Remote;
    // Adding 0.5 before the cast cuts off the fraction rounds to the nearest whole number: 12.4
    // gives 12 and 12.5 gives 13. This holds for times of zero or more.
    if (o.TimingsMs.Total) words += ", " + std::to_string(static_cast<long long>(*o.TimingsMs.Total + 0.5)) + " ms";
    return words;
}

// Goes through the report in a fixed order. Lines about settings, login, addresses or the reply
// appear only when there is something to tell; result, message, detail, error and hint are printed
// each time.
std::string ReportText(const TTestReport& r, TLanguage language) {
    const auto say = [language](const TWords& words) { return Pick(words, language); };
    const auto labelled = [language](const TWords& words) { return Label(words, language); };
    std::ostringstream out;
    // Where the settings came from, when the report knows.
    if (const std::string settings = SettingsWords(r, language); !settings.empty())
        out << labelled(label::Settings) << TerminalText(settings) << "\n";
    if (const std::string folder = AppFolderWords(r, language); !folder.empty())
        out << labelled(label::AppFolder) << TerminalText(folder) << "\n";
    // With a server given on the command line there is no configuration file to name.
    out << labelled(label::Configuration) << (r.ServerGiven ? say(label::ServerGiven) : TerminalText(r.ConfigFile)) << "\n";
    // Where the proxy came from, when not from the user's settings.
    const std::string source =
        std::string_view(r.Proxy.Source) == "settings" ? std::string() : " (" + std::string(r.Proxy.Source) + ")";
    // Must come before the Enabled test: an HTTP proxy without a host went unused, and the branch
    // below would print it as a proxy with an empty host.
    if (HttpProxyWithoutHost(r.Proxy)) {
        out << labelled(label::Proxy) << say(label::ProxyHttpNoHost) << source << "\n";
    } else if (r.Proxy.Enabled) {
        out << labelled(label::Proxy) << ProxyReportType(r.Proxy) << " " << TerminalText(r.Proxy.Host) << ":"
            << TerminalText(r.Proxy.Port);
        // Shows the port that was really tried next to the text from the settings, which is
        // printed unchanged above.
        if (r.Proxy.PortNotNumber && r.Proxy.PortTried) {
            out << Fill(say(label::PortNotNumber), {{"port", std::to_string(*r.Proxy.PortTried)}});
        }
        // Login has three states: unset means that the setting could not be used, which differs
        // from a plain no.
        out << say(label::Login)
            << say(r.Proxy.Login ? (*r.Proxy.Login ? label::Yes : label::No) : label::InvalidSetting);
        // An unset Login counts as no here, so a user name appears only with a valid login. The
        // password is not printed.
        if (r.Proxy.Login.value_or(false)) out << say(label::User) << TerminalText(r.Proxy.User);
        // Who resolves names is told only for the two SOCKS5 kinds; for other proxies the line
        // says nothing of it.
        if (r.Proxy.Type == TProxyScheme::Socks5 || r.Proxy.Type == TProxyScheme::Socks5h) {
            out << say(r.Proxy.ResolvesHere ? label::ResolvedHere : label::ResolvedByProxy);
        }
        out << source << "\n";
        if (const std::string login = LoginWords(r, language); !login.empty())
            out << labelled(label::LoginSent) << TerminalText(login) << "\n";
    } else {
        out << labelled(label::Proxy) << say(label::ProxyNone) << source << "\n";
    }
    if (r.Servers.empty()) {
        out << labelled(label::ServersNone) << say(label::None) << "\n";
    } else {
        out << say(label::Servers) << "\n";
        for (std::size_t i = 0; i < r.Servers.size(); ++i) {
            // The number in brackets is the server's index, the same one the chosen line and
            // RunLine show.
            out << "  [" << i << "] " << ServerLine(r.Servers[i], language) << "\n";
        }
    }
    if (r.Chosen) out << labelled(label::Chosen) << "[" << *r.Chosen << "]\n";
    if (r.Final) out << labelled(label::Final) << OutcomeWords(*r.Final, r.Detail, language) << "\n";
    if (r.Final) {
        if (const std::string addresses = AddressesWords(*r.Final, language); !addresses.empty())
            out << labelled(label::Addresses) << addresses << "\n";
    }
    if (r.Final && r.Final->Reply) {
        out << labelled(label::Reply) << ReplyFactsText(*r.Final->Reply) << "\n";
        // Asked only when a reply is there. The proxy's host and port are escaped before they go
        // into the sentence, and an empty answer drops the line.
        const std::string by = AnsweredByWords(*r.Final, TerminalText(HostPortText(r.Proxy.Host, r.Proxy.Port)), language);
        if (!by.empty()) out << labelled(label::AnsweredBy) << by << "\n";
    }
    if (r.Final) {
        if (const std::string login = ProxyLoginWords(*r.Final, language); !login.empty())
            out << labelled(label::ProxyLogin) << TerminalText(login) << "\n";
    }
    out << labelled(label::Result) << say(r.Reachable ? label::Reachable : label::NotReachable) << " (" << r.ElapsedMs
        << " ms)\n";
    out << labelled(label::Message) << Shown(r.Message) << "\n";
    out << labelled(label::Detail) << Shown(r.Detail) << "\n";
    // A test that did start has no failure words, so the line shows "-".
    out << labelled(label::Error) << Shown(SetupFailureWords(r, language)) << "\n";
    out << labelled(label::Hint) << TerminalText(ProbeHint(r, language)) << "\n";
    // Can be appended without a test, since it is empty when no routes were compared and ends its
    // own lines otherwise.
    out << AlternativesText(r, language);
    return out.str();
}

// Works in two passes, because the columns can only be padded once the widest name and proxy are
// known. The first collects the texts and widths, the second writes the lines.
std::string AlternativesText(const TTestReport& report, TLanguage language) {
    if (!report.Alternatives) return std::string();
    std::vector<std::string> names, proxies;
    std::size_t nameWidth = 0, proxyWidth = 0;
    for (const TRouteReport& route : *report.Alternatives) {
        std::string name;
        for (const std::string& n : route.Routes) {
            // One probe can stand for several routes; their names are joined, as in
            // "configured+system".
            if (!name.empty()) name.push_back('+');
            name += RouteName(n, language);
            // The configured proxy with the login rounds: the scheme they used.
            const std::string& used = route.Outcome.AuthUsed;
            // With no scheme recorded, or "none", the general name from RouteName stays.
            if (n == "configured-login" && !used.empty() && used != "none") {
                // Gives the known schemes their usual spelling; another one is shown as it was
                // recorded, escaped for the terminal.
                const std::string scheme = used == "ntlm"        ? "NTLM"
                                           : used == "negotiate" ? "Negotiate"
                                           : used == "digest"    ? "Digest"
                                           : used == "basic"     ? "Basic"
                                                                 : TerminalText(used);
                name = Fill(Pick({"configured proxy, login by {scheme}", "当前设置的代理，以 {scheme} 登录"}, language),
                            {{"scheme", scheme}});
            }
        }
        const std::string proxy = route.ProxyUrl ? TerminalText(*route.ProxyUrl) : std::string("-");
        // Widths as the terminal shows them: a Chinese name takes two
        // columns a character.
        nameWidth = std::max(nameWidth, DisplayWidth(name));
        proxyWidth = std::max(proxyWidth, DisplayWidth(proxy));
        // The move comes after the width was measured, since it leaves `name` without a dependable
        // value.
        names.push_back(std::move(name));
        proxies.push_back(proxy);
    }
    std::string text = Pick(label::Routes, language);
    for (std::size_t i = 0; i < names.size(); ++i) {
        // The same index fits all three lists, because the first pass adds exactly one name and
        // one proxy for each route.
        const TRouteReport& route = (*report.Alternatives)[i];
        // The extra 2 is the gap between columns: with a widest name of 10 columns, the proxy
        // begins 12 columns after the name.
        text += "  " + PadToWidth(names[i], nameWidth + 2) + PadToWidth(proxies[i], proxyWidth + 2) +
                OutcomeWords(route.Outcome, route.Message, language) + "\n";
        for (const std::string& note : RouteNotes(route, language)) {
            // Two columns of indent, the name column and its gap of two make nameWidth + 4, so a
            // note begins right under the proxy column.
            text += std::string(nameWidth + 4, ' ') + Pick(label::Note, language) + TerminalText(note) + "\n";
        }
    }
    text += Label(label::Verdict, language) + TerminalText(RouteVerdict(report, language)) + "\n";
    // Ipv6FactWords must return no text when Ipv6Direct is unset, because the address line below
    // reads *report.Ipv6Direct on the strength of it.
    if (const std::string ipv6 = Ipv6FactWords(report, language); !ipv6.empty()) {
        text += Label(label::Ipv6, language) + TerminalText(ipv6) + "\n";
        if (const std::string addresses = AddressesWords(*report.Ipv6Direct, language); !addresses.empty())
            text += Label(label::Addresses, language) + addresses + "\n";
    }
    return text;
}

// Gives a line such as "run 3: REACHABLE, 120 ms, server [0] host:80", without a line feed at its
// end.
std::string RunLine(std::int64_t run, const TTestReport& report, TLanguage language) {
    const auto say = [language](const TWords& words) { return Pick(words, language); };
    std::string line = Fill(say({"run {run}: ", "第 {run} 次："}), {{"run", std::to_string(run)}});
    line += say(report.Reachable ? label::Reachable : label::NotReachable);
    line += Fill(say({", {ms} ms", "，{ms} 毫秒"}), {{"ms", std::to_string(report.ElapsedMs)}});
    if (!report.Reachable) {
        const TWords colon{": ", "："};
        // The setup error goes first, as it explains why there was no probe; otherwise the final
        // probe's cause is given. A reachable run needs no reason.
        if (report.Error) {
            line += say(colon) + TerminalText(SetupFailureWords(report, language));
        } else if (report.Final) {
            line += say(colon) + CauseWords(*report.Final, language);
            if (!report.Detail.empty()) line += " (" + report.Detail + ")";
        }
    }
    const std::string server = ServerText(report);
    if (!server.empty()) line += say({", server ", "，服务器 "}) + server;
    // Only a run that compared routes has a verdict to add.
    if (report.Alternatives) line += say({" | verdict: ", " | 结论："}) + TerminalText(RouteVerdict(report, language));
    return line;
}

void TRunSummary::Add(bool reachable, std::int64_t totalMs) {
    // Failed runs are timed as well, so minimum, median and maximum cover the runs that reached
    // nothing too.
    FTimes.push_back(totalMs);
    if (reachable) ++FReachable;
}

namespace {

// The median is a double because the mean of two whole times can end in .5.
struct TStats {
    std::int64_t Min = 0, Max = 0;
    double Median = 0;
};

// Sorts its own copy, so the summary keeps its times in run order. There must be at least one
// time, since front() and back() are undefined on an empty vector; both callers check Runs()
// first.
TStats Stats(std::vector<std::int64_t> times) {
    TStats s;
    std::sort(times.begin(), times.end());
    s.Min = times.front();
    s.Max = times.back();
    const std::size_t n = times.size();
    // An odd count takes the middle time, an even one the mean of the two in the middle: 10, 20,
    // 40 gives 20, and 10, 20, 30, 41 gives 25. Each time becomes a double before the addition, so
    // the sum cannot overflow an integer.
    s.Median = n % 2 == 1 ? static_cast<double>(times[n / 2])
                          : (static_cast<double>(times[n / 2 - 1]) + static_cast<double>(times[n / 2])) / 2.0;
    return s;
}

}  // namespace

std::string TRunSummary::Text(TLanguage language, bool interrupted) const {
    std::string text = Pick({"--- upcheck summary ---\n", "--- upcheck 统计 ---\n"}, language);
    // Stays "-" with no runs, which also avoids a division by zero. Two reachable runs of three
    // give "66.7%".
    char share[32] = "-";
    if (Runs() > 0) std::snprintf(share, sizeof share, "%.1f%%", 100.0 * static_cast<double>(FReachable) / static_cast<double>(Runs()));
    std::string times = "-";
    if (Runs() > 0) {
        const TStats s = Stats(FTimes);
        // The three figures share one unit at the end, as in "10/25/41 ms".
        times = Milliseconds(static_cast<double>(s.Min)) + "/" + Milliseconds(s.Median) + "/" +
                Milliseconds(static_cast<double>(s.Max)) + Pick({" ms", " 毫秒"}, language);
    }
    // The same values are given for both languages. {noun} occurs only in the English text, where
    // it tells "1 run" from "2 runs"; the Chinese text needs no plural.
    text += Fill(Pick({"{runs} {noun}{interrupted}, {reachable} reachable ({share}), total time min/median/max = {times}\n",
                       "运行 {runs} 次{interrupted}，可以访问 {reachable} 次（{share}），总耗时 最小/中位/最大 = {times}\n"},
                      language),
                 {{"runs", std::to_string(Runs())},
                  {"noun", Runs() == 1 ? "run" : "runs"},
                  {"interrupted", interrupted ? Pick({" (interrupted)", "（已中断）"}, language) : ""},
                  {"reachable", std::to_string(FReachable)},
                  {"share", share},
                  {"times", times}});
    return text;
}

// Gives the same figures as one line of JSON, with fixed keys however many runs there were.
std::string TRunSummary::Json(bool interrupted) const {
    using nlohmann::json;
    // The nulls remain when nothing ran, so a reader finds the keys and can tell "no data" from a
    // time of 0.
    json total = {{"min", nullptr}, {"median", nullptr}, {"max", nullptr}};
    json share = nullptr;
    if (Runs() > 0) {
        const TStats s = Stats(FTimes);
        total["min"] = s.Min;
        total["max"] = s.Max;
        // A whole median is stored as an integer so that it prints as 25 like min and max; as a
        // double it would print as 25.0.
        if (s.Median == static_cast<double>(static_cast<std::int64_t>(s.Median))) {
            total["median"] = static_cast<std::int64_t>(s.Median);
        } else {
            total["median"] = s.Median;
        }
        // A fraction from 0 to 1, not the percentage that Text shows: two of three give about
        // 0.667.
        share = static_cast<double>(FReachable) / static_cast<double>(Runs());
    }
    // The library takes a braced list of pairs that each begin with a string as an object, so the
    // nesting of the braces decides the shape of the output.
    const json out = {{"summary",
                       {{"runs", Runs()},
                        {"reachable", FReachable},
                        {"share", share},
                        {"total_ms", total},
                        {"interrupted", interrupted}}}};
    return out.dump();
}

}  // namespace upcheck
