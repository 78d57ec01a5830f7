#include "report/f_ReportMetrics.h"

#include <charconv>
#include <cstdint>
#include <optional>

#include "platform/f_TextEncoding.h"

namespace upcheck {

namespace {

// Seconds with microsecond precision, in the C locale's form whatever the
// process's locale.
std::string Seconds(double milliseconds) {
    char buffer[64];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, milliseconds / 1000.0, std::chars_format::fixed, 6);
    return std::string(buffer, result.ptr);
}

class TWriter {
public:
    void Family(const char* name, const char* help) {
        FText += "# HELP ";
        FText += name;
        FText += ' ';
        FText += help;
        FText += "\n# TYPE ";
        FText += name;
        FText += " gauge\n";
    }
    // One sample; `labels` is the text between the braces, or empty.
    void Sample(const char* name, const std::string& labels, const std::string& value) {
        FText += name;
        if (!labels.empty()) FText += "{" + labels + "}";
        FText += ' ';
        FText += value;
        FText += '\n';
    }
    std::string Finish() {
        FText += "# EOF\n";
        return std::move(FText);
    }

private:
    std::string FText;
};

std::string Label(const char* name, std::string_view utf8) {
    return std::string(name) + "=\"" + OpenMetricsLabelValue(utf8) + "\"";
}

std::string ServerLabels(std::size_t index, const TServerReport& server) {
    return Label("index", std::to_string(index)) + "," + Label("address", SystemToUtf8(server.Address)) + "," +
           Label("port", std::to_string(server.Port));
}

}  // namespace

std::string RepairedUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char b = byte(i);
        std::size_t length = 0;
        std::uint32_t min = 0;
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        } else if (b >= 0xC2 && b <= 0xDF) {
            length = 2;
            min = 0x80;
        } else if (b >= 0xE0 && b <= 0xEF) {
            length = 3;
            min = 0x800;
        } else if (b >= 0xF0 && b <= 0xF4) {
            length = 4;
            min = 0x10000;
        }
        bool valid = length != 0 && i + length <= text.size();
        std::uint32_t code = length == 2 ? (b & 0x1F) : length == 3 ? (b & 0x0F) : (b & 0x07);
        for (std::size_t k = 1; valid && k < length; ++k) {
            const unsigned char c = byte(i + k);
            if ((c & 0xC0) != 0x80) valid = false;
            code = (code << 6) | (c & 0x3F);
        }
        if (valid && (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))) valid = false;
        if (valid) {
            out.append(text.substr(i, length));
            i += length;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

std::string OpenMetricsLabelValue(std::string_view utf8) {
    const std::string repaired = RepairedUtf8(utf8);
    std::string out;
    out.reserve(repaired.size());
    for (char c : repaired) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\n': out += "\\n"; break;
            default: out.push_back(c); break;
        }
    }
    return out;
}

std::string ReportToOpenMetrics(const TTestReport& report, std::string_view version) {
    TWriter w;
    w.Family("upcheck_reachable", "Whether the update server answered the final probe (1) or not (0).");
    w.Sample("upcheck_reachable", "", report.Reachable ? "1" : "0");

    w.Family("upcheck_duration_seconds", "Wall time of the whole test, from reading the settings to the final probe's end.");
    w.Sample("upcheck_duration_seconds", "", Seconds(static_cast<double>(report.ElapsedMs)));

    // A server's probe: its timing probe, or the final probe for the one
    // server of a configuration, which is not timed.
    struct TServerProbe {
        std::optional<bool> Up;
        std::optional<double> Ms;
    };
    std::vector<TServerProbe> probes(report.Servers.size());
    for (std::size_t i = 0; i < report.Servers.size(); ++i) {
        const TServerReport& s = report.Servers[i];
        if (s.Ok) {
            probes[i].Up = *s.Ok;
            if (s.Outcome && s.Outcome->TimingsMs.Total) {
                probes[i].Ms = *s.Outcome->TimingsMs.Total;
            } else if (s.ElapsedMs) {
                probes[i].Ms = static_cast<double>(*s.ElapsedMs);
            }
        } else if (report.Chosen && static_cast<std::size_t>(*report.Chosen) == i && report.Final) {
            probes[i].Up = report.Final->Cause == TProbeCause::Ok;
            probes[i].Ms = report.Final->TimingsMs.Total;
        }
    }
    w.Family("upcheck_server_up",
             "Whether the server's timing probe answered (1) or not (0); the final probe for a server that was not timed.");
    for (std::size_t i = 0; i < probes.size(); ++i) {
        if (probes[i].Up) w.Sample("upcheck_server_up", ServerLabels(i, report.Servers[i]), *probes[i].Up ? "1" : "0");
    }
    w.Family("upcheck_server_duration_seconds",
             "How long the server's probe took, to its answer or its failure.");
    for (std::size_t i = 0; i < probes.size(); ++i) {
        if (probes[i].Ms) {
            w.Sample("upcheck_server_duration_seconds", ServerLabels(i, report.Servers[i]), Seconds(*probes[i].Ms));
        }
    }

    w.Family("upcheck_phase_duration_seconds", "Duration of each phase the final probe reached.");
    if (report.Final) {
        const TPhaseTimings& t = report.Final->TimingsMs;
        const std::pair<const char*, const std::optional<double>*> phases[] = {
            {"resolve", &t.Resolve}, {"connect", &t.Connect}, {"proxy", &t.Proxy},
            {"reply", &t.Reply},     {"total", &t.Total},
        };
        for (const auto& [phase, value] : phases) {
            if (*value) w.Sample("upcheck_phase_duration_seconds", Label("phase", phase), Seconds(**value));
        }
    }

    w.Family("upcheck_info", "The upcheck version and the kind of proxy the test went through; always 1.");
    const std::string proxyType = report.Proxy.Enabled ? ProxyReportType(report.Proxy) : "none";
    w.Sample("upcheck_info", Label("version", version) + "," + Label("proxy_type", proxyType), "1");
    return w.Finish();
}

}  // namespace upcheck
