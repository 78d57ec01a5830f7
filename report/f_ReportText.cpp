#include "report/f_RouteWords.h"
#include "report/f_ReportText.h"

#include <algorithm>
#include <cstdio>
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
