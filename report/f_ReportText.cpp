#include "report/f_ReportText.h"

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string_view>
#include <nlohmann/json.hpp>

#include "report/f_RouteWords.h"
#include "platform/f_TextEncoding.h"
#include "report/f_TerminalText.h"

namespace upcheck {

namespace {

bool Chinese(TLanguage language) { return language == TLanguage::Chinese; }

std::string RouteName(const std::string& name, TLanguage language) {
    if (!Chinese(language)) return name;
    if (name == "configured") return "当前设置";
    if (name == "direct") return "直接连接";
    if (name == "system") return "系统代理";
    return name;
}

// "12" or "12.5".
std::string Milliseconds(double ms) {
    char buffer[32];
    if (ms == static_cast<double>(static_cast<std::int64_t>(ms))) {
        std::snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(ms));
    } else {
        std::snprintf(buffer, sizeof buffer, "%.1f", ms);
    }
    return buffer;
}

std::string ServerText(const TTestReport& report) {
    if (!report.Chosen || *report.Chosen < 0 || static_cast<std::size_t>(*report.Chosen) >= report.Servers.size()) {
        return std::string();
    }
    const TServerReport& s = report.Servers[static_cast<std::size_t>(*report.Chosen)];
    return "[" + std::to_string(*report.Chosen) + "] " + TerminalText(s.Address) + ":" + std::to_string(s.Port);
}

// Every text of the report that comes from a file, the user's settings or a
// path (and the messages, which quote paths) is printed through TerminalText.
// The labels and fixed words of the text report, in English or Chinese.
struct TLabels {
    const char* Configuration;
    const char* Proxy;
    const char* ProxyNone;
    const char* Login;
    const char* Yes;
    const char* No;
    const char* InvalidSetting;
    const char* User;
    const char* Servers;
    const char* ServersNone;
    const char* NotTimed;
    const char* Chosen;
    const char* Final;
    const char* Result;
    const char* Reachable;
    const char* NotReachable;
    const char* Message;
    const char* Detail;
    const char* Error;
    const char* Hint;
};

const TLabels kEnglish{"configuration: ", "proxy:         ", "none (direct)", ", login ", "yes", "no",
                       "invalid setting", ", user ", "servers:", "servers:       none", "(not timed: single server)",
                       "chosen:        ", "final probe:   ", "result:        ", "REACHABLE", "NOT REACHABLE",
                       "message:       ", "detail:        ", "error:         ", "hint:          "};
const TLabels kChinese{"配置文件：", "代理：", "无（直接连接）", "，登录 ", "是", "否", "设置无效", "，用户 ", "服务器：",
                       "服务器：无", "（未测速：只有一台服务器）", "选定：", "最终探测：", "结果：", "可以访问",
                       "无法访问", "消息：", "详情：", "错误：", "建议："};

std::string ServerLine(const TServerReport& s, const TLabels& l, TLanguage language) {
    std::string line = TerminalText(s.Address) + ":" + std::to_string(s.Port);
    if (!s.Action.empty()) line += " /" + TerminalText(s.Action);
    if (!s.Ok) return line + "  " + l.NotTimed;
    if (*s.Ok && s.ElapsedMs) return line + "  " + std::to_string(*s.ElapsedMs) + " ms";
    if (s.Outcome) return line + "  " + OutcomeWords(*s.Outcome, s.Detail, language);
    return line + "  " + (s.Detail.empty() ? std::string("-") : TerminalText(s.Detail));
}

std::string Shown(const std::string& text) { return text.empty() ? std::string("-") : TerminalText(text); }

}  // namespace

TTestReport ReportInUtf8(TTestReport report) {
    const auto convert = [](std::string& text) { text = SystemToUtf8(text); };
    const auto outcome = [&](TProbeOutcome& o) {
        convert(o.OsError);
        convert(o.Detail);
    };
    convert(report.ConfigFile);
    convert(report.SetupFile);
    if (report.Error) convert(*report.Error);
    if (report.Final) outcome(*report.Final);
    convert(report.Proxy.Host);
    convert(report.Proxy.Port);
    convert(report.Proxy.User);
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
    return report;
}

std::string OutcomeWords(const TProbeOutcome& o, const std::string& message, TLanguage language) {
    std::string words = CauseWords(o, language);
    if (!message.empty()) words += " (" + message + ")";
    if (!o.OsError.empty()) words += ": " + TerminalText(o.OsError);
    if (!o.Remote.empty()) words += ", " + o.Remote;
    if (o.TimingsMs.Total) words += ", " + std::to_string(static_cast<long long>(*o.TimingsMs.Total + 0.5)) + " ms";
    return words;
}

std::string ReportText(const TTestReport& r, TLanguage language) {
    const TLabels& l = language == TLanguage::Chinese ? kChinese : kEnglish;
    const bool zh = language == TLanguage::Chinese;
    std::ostringstream out;
    out << l.Configuration << (r.ServerGiven ? (zh ? "无（--server）" : "none (--server)") : TerminalText(r.ConfigFile))
        << "\n";
    // Where the proxy came from, when not from the user's settings.
    const std::string source =
        std::string_view(r.Proxy.Source) == "settings" ? std::string() : " (" + std::string(r.Proxy.Source) + ")";
    if (r.Proxy.Enabled) {
        out << l.Proxy << r.Proxy.Type << " " << TerminalText(r.Proxy.Host) << ":" << TerminalText(r.Proxy.Port)
            << l.Login << (r.Proxy.Login ? (*r.Proxy.Login ? l.Yes : l.No) : l.InvalidSetting);
        if (r.Proxy.Login.value_or(false)) out << l.User << TerminalText(r.Proxy.User);
        if (r.Proxy.Type == "socks5") {
            out << (r.Proxy.ResolvesHere ? (zh ? "，域名在本机解析" : ", names resolved here")
                                         : (zh ? "，域名由代理解析" : ", names resolved by the proxy"));
        }
        out << source << "\n";
    } else {
        out << l.Proxy << l.ProxyNone << source << "\n";
    }
    if (r.Servers.empty()) {
        out << l.ServersNone << "\n";
    } else {
        out << l.Servers << "\n";
        for (std::size_t i = 0; i < r.Servers.size(); ++i) {
            out << "  [" << i << "] " << ServerLine(r.Servers[i], l, language) << "\n";
        }
    }
    if (r.Chosen) out << l.Chosen << "[" << *r.Chosen << "]\n";
    if (r.Final) out << l.Final << OutcomeWords(*r.Final, r.Detail, language) << "\n";
    out << l.Result << (r.Reachable ? l.Reachable : l.NotReachable) << " (" << r.ElapsedMs << " ms)\n";
    out << l.Message << Shown(r.Message) << "\n";
    out << l.Detail << Shown(r.Detail) << "\n";
    out << l.Error << Shown(r.Error.value_or(std::string())) << "\n";
    out << l.Hint << TerminalText(ProbeHint(r, language)) << "\n";
    out << AlternativesText(r, language);
    return out.str();
}

std::string AlternativesText(const TTestReport& report, TLanguage language) {
    if (!report.Alternatives) return std::string();
    std::vector<std::string> names, proxies;
    std::size_t nameWidth = 0, proxyWidth = 0;
    for (const TRouteReport& route : *report.Alternatives) {
        std::string name;
        for (const std::string& n : route.Routes) {
            if (!name.empty()) name.push_back('+');
            name += RouteName(n, language);
        }
        const std::string proxy = route.ProxyUrl ? TerminalText(*route.ProxyUrl) : std::string("-");
        // Widths in bytes: the Chinese names line up among themselves.
        nameWidth = std::max(nameWidth, name.size());
        proxyWidth = std::max(proxyWidth, proxy.size());
        names.push_back(std::move(name));
        proxies.push_back(proxy);
    }
    std::string text = Chinese(language) ? "线路：\n" : "routes:\n";
    for (std::size_t i = 0; i < names.size(); ++i) {
        const TRouteReport& route = (*report.Alternatives)[i];
        text += "  " + names[i] + std::string(nameWidth - names[i].size() + 2, ' ') + proxies[i] +
                std::string(proxyWidth - proxies[i].size() + 2, ' ') + OutcomeWords(route.Outcome, route.Message, language) +
                "\n";
        for (const std::string& note : RouteNotes(route, language)) {
            text += std::string(nameWidth + 4, ' ') + (Chinese(language) ? "注：" : "note: ") + TerminalText(note) + "\n";
        }
    }
    text += (Chinese(language) ? "结论：" : "verdict:       ") + TerminalText(RouteVerdict(report, language)) + "\n";
    return text;
}

std::string RunLine(std::int64_t run, const TTestReport& report, TLanguage language) {
    const bool zh = Chinese(language);
    std::string line = zh ? "第 " + std::to_string(run) + " 次：" : "run " + std::to_string(run) + ": ";
    line += report.Reachable ? (zh ? "可以访问" : "REACHABLE") : (zh ? "无法访问" : "NOT REACHABLE");
    line += (zh ? "，" : ", ") + std::to_string(report.ElapsedMs) + (zh ? " 毫秒" : " ms");
    if (!report.Reachable) {
        if (report.Error) {
            line += (zh ? "：" : ": ") + TerminalText(*report.Error);
        } else if (report.Final) {
            line += (zh ? "：" : ": ") + CauseWords(*report.Final, language);
            if (!report.Detail.empty()) line += " (" + report.Detail + ")";
        }
    }
    const std::string server = ServerText(report);
    if (!server.empty()) line += (zh ? "，服务器 " : ", server ") + server;
    if (report.Alternatives) line += (zh ? " | 结论：" : " | verdict: ") + TerminalText(RouteVerdict(report, language));
    return line;
}

void TRunSummary::Add(bool reachable, std::int64_t totalMs) {
    FTimes.push_back(totalMs);
    if (reachable) ++FReachable;
}

namespace {

struct TStats {
    std::int64_t Min = 0, Max = 0;
    double Median = 0;
};

TStats Stats(std::vector<std::int64_t> times) {
    TStats s;
    std::sort(times.begin(), times.end());
    s.Min = times.front();
    s.Max = times.back();
    const std::size_t n = times.size();
    s.Median = n % 2 == 1 ? static_cast<double>(times[n / 2])
                          : (static_cast<double>(times[n / 2 - 1]) + static_cast<double>(times[n / 2])) / 2.0;
    return s;
}

}  // namespace

std::string TRunSummary::Text(TLanguage language, bool interrupted) const {
    const bool zh = Chinese(language);
    std::string text = zh ? "--- upcheck 统计 ---\n" : "--- upcheck summary ---\n";
    char share[32] = "-";
    if (Runs() > 0) std::snprintf(share, sizeof share, "%.1f%%", 100.0 * static_cast<double>(FReachable) / static_cast<double>(Runs()));
    std::string times = "-";
    if (Runs() > 0) {
        const TStats s = Stats(FTimes);
        times = Milliseconds(static_cast<double>(s.Min)) + "/" + Milliseconds(s.Median) + "/" +
                Milliseconds(static_cast<double>(s.Max)) + (zh ? " 毫秒" : " ms");
    }
    if (zh) {
        text += "运行 " + std::to_string(Runs()) + " 次" + (interrupted ? "（已中断）" : "") + "，可以访问 " +
                std::to_string(FReachable) + " 次（" + share + "），总耗时 最小/中位/最大 = " + times + "\n";
    } else {
        text += std::to_string(Runs()) + (Runs() == 1 ? " run" : " runs") + (interrupted ? " (interrupted)" : "") + ", " +
                std::to_string(FReachable) + " reachable (" + share + "), total time min/median/max = " + times + "\n";
    }
    return text;
}

std::string TRunSummary::Json(bool interrupted) const {
    using nlohmann::json;
    json total = {{"min", nullptr}, {"median", nullptr}, {"max", nullptr}};
    json share = nullptr;
    if (Runs() > 0) {
        const TStats s = Stats(FTimes);
        total["min"] = s.Min;
        total["max"] = s.Max;
        if (s.Median == static_cast<double>(static_cast<std::int64_t>(s.Median))) {
            total["median"] = static_cast<std::int64_t>(s.Median);
        } else {
            total["median"] = s.Median;
        }
        share = static_cast<double>(FReachable) / static_cast<double>(Runs());
    }
    const json out = {{"summary",
                       {{"runs", Runs()},
                        {"reachable", FReachable},
                        {"share", share},
                        {"total_ms", total},
                        {"interrupted", interrupted}}}};
    return out.dump();
}

}  // namespace upcheck
