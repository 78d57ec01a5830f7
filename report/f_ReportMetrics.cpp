/*
 * Turns a finished test report into a page of gauges, appended family by family to one string.
 * ReportToOpenMetrics drives it: it writes a family's head whether or not the report has a value
 * for it, then the samples the report can fill, and closes with the end mark. Host names, ports
 * and proxy URLs go from the system's encoding to UTF-8 and then through Label, which repairs and
 * escapes them, so a quote or line feed stays inside its label. Causes and setup reasons are laid
 * out by walking a full list and comparing names, so their series are the same from run to run.
 */
#include "report/f_ReportMetrics.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "platform/f_TextEncoding.h"

namespace upcheck {

namespace {

// Seconds with microsecond precision, in the C locale's form whatever the
// process's locale.
std::string Seconds(double milliseconds) {
    // Room for 56 digits before the point beside a sign, the point and six decimals. to_chars
    // writes no closing null, so the string is built up to result.ptr. 1234.5 ms is divided to
    // 1.2345 and comes out as "1.234500".
    char buffer[64];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, milliseconds / 1000.0, std::chars_format::fixed, 6);
    return std::string(buffer, result.ptr);
}

// Collects the text in call order. Family comes first, then that family's samples with no other
// family between them, and Finish last.
class TWriter {
public:
    // The help text is written unescaped, so it must hold no line feed or backslash.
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
        // `labels` must already be joined with commas and escaped, and `name` must be the family
        // opened last. Without labels the braces are left out too.
        FText += name;
        if (!labels.empty()) FText += "{" + labels + "}";
        FText += ' ';
        FText += value;
        FText += '\n';
    }
    std::string Finish() {
        // The end mark has to be the last line. The text is moved out, so the writer is not to be
        // used after this.
        FText += "# EOF\n";
        return std::move(FText);
    }

private:
    std::string FText;
};

// Only the value is escaped; `name` must be a fixed, valid label name. Label("port", "443") gives
// port="443".
std::string Label(const char* name, std::string_view utf8) {
    return std::string(name) + "=\"" + OpenMetricsLabelValue(utf8) + "\"";
}

// The index keeps two servers with the same address and port apart; without it they would give two
// samples with identical labels.
std::string ServerLabels(std::size_t index, const TServerReport& server) {
    return Label("index", std::to_string(index)) + "," + Label("address", SystemToUtf8(server.Address)) + "," +
           Label("port", std::to_string(server.Port));
}

}  // namespace

// Copies well-formed sequences whole and replaces a bad one byte by byte, so good text after the
// damage survives. E2 82 41 becomes two U+FFFD and "A": E2 lacks its third byte, 82 cannot begin a
// sequence, and 41 is plain ASCII.
std::string RepairedUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Where char is signed, bytes from 0x80 up would be negative and miss the range checks below,
    // hence the cast.
    const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char b = byte(i);
        // Stays 0 for a byte that cannot begin a sequence: a continuation byte (80 to BF), C0 and
        // C1, which could only begin overlong forms, and F5 upward, which would pass U+10FFFF.
        std::size_t length = 0;
        // The smallest code that needs this many bytes. E0 80 AF decodes to 0x2F, below 0x800, and
        // is refused as overlong.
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
        // The length test comes before the loop reads byte(i + k), so a sequence cut off at the
        // end of the text is not read past it.
        bool valid = length != 0 && i + length <= text.size();
        // Strips the length bits from the first byte; each further byte adds six bits. E2 82 AC
        // goes 0x2, 0x82, 0x20AC. For length 0 the value is not used.
        std::uint32_t code = length == 2 ? (b & 0x1F) : length == 3 ? (b & 0x0F) : (b & 0x07);
        for (std::size_t k = 1; valid && k < length; ++k) {
            const unsigned char c = byte(i + k);
            if ((c & 0xC0) != 0x80) valid = false;
            code = (code << 6) | (c & 0x3F);
        }
        // Surrogates (D800 to DFFF) fit the bit pattern but are not characters in UTF-8.
        if (valid && (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))) valid = false;
        if (valid) {
            out.append(text.substr(i, length));
            i += length;
        } else {
            // These three bytes are U+FFFD. Only one input byte is skipped, because the next one
            // may begin a valid sequence.
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

// Working byte by byte is sound after the repair: the bytes of a multi-byte character are all 0x80
// or above and match none of the three cases.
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

// These strings are label values, so changing one starts a new series for whoever stores them. The
// null for other values is what SetupReasonNames uses to leave them out.
const char* SetupReasonName(TSetupFailure failure) {
    switch (failure) {
        case TSetupFailure::SettingsFileTooLarge: return "settings_file_too_large";
        case TSetupFailure::SettingsFileUnreadable: return "settings_file_unreadable";
        case TSetupFailure::SettingsUnreadable: return "settings_unreadable";
        case TSetupFailure::ConfigMissing: return "config_missing";
        case TSetupFailure::ConfigNotLoadable: return "config_not_loadable";
        case TSetupFailure::ConfigMalformed: return "config_malformed";
        case TSetupFailure::TooManyServers: return "too_many_servers";
        case TSetupFailure::ConfigUnavailable: return "config_unavailable";
        case TSetupFailure::NoConfiguration: return "no_configuration";
        case TSetupFailure::NoServers: return "no_servers";
        case TSetupFailure::ProxyLoginInvalid: return "proxy_login_invalid";
    }
    return nullptr;
}

std::span<const char* const> SetupReasonNames() {
    struct TList {
        std::array<const char*, 257> Names{};
        std::size_t Count = 0;
        TList() {
            // Walks the numbers instead of a second list, so a case added to SetupReasonName shows
            // up here by itself as long as its value is below 256. The array's 257 places hold the
            // most names possible plus kOtherSetupReason.
            for (unsigned value = 0; value < 256; ++value) {
                if (const char* name = SetupReasonName(static_cast<TSetupFailure>(value))) Names[Count++] = name;
            }
            Names[Count++] = kOtherSetupReason;
        }
    };
    // Built on the first call and kept until the process ends, which keeps the returned span
    // valid.
    static const TList list;
    return {list.Names.data(), list.Count};
}

std::string ReportToOpenMetrics(const TTestReport& report, std::string_view version) {
    TWriter w;
    w.Family("upcheck_reachable", "Whether the update server answered the final probe (1) or not (0).");
    w.Sample("upcheck_reachable", "", report.Reachable ? "1" : "0");

    // Why the test could not start, laid out as a set: one sample per reason
    // of the fixed list, 1 for the reason of this test.
    std::optional<std::string> setupReason;
    // An Error without a SetupFailure, or a SetupFailure without a name, counts as
    // kOtherSetupReason. With neither, setupReason stays empty and equals no reason, so each
    // sample below is 0.
    if (report.Error || report.SetupFailure) {
        const char* name = report.SetupFailure ? SetupReasonName(*report.SetupFailure) : nullptr;
        setupReason = name ? name : kOtherSetupReason;
    }
    w.Family("upcheck_setup_error",
             "1 for the reason the test could not start (no probe went out), 0 for the other reasons; all 0 when "
             "the test started.");
    for (const char* reason : SetupReasonNames()) {
        w.Sample("upcheck_setup_error", Label("reason", reason), setupReason == reason ? "1" : "0");
    }

    // The final probe's cause, laid out as a set over the whole vocabulary.
    const std::string finalCause = report.Final ? ProbeCauseName(report.Final->Cause) : "";
    w.Family("upcheck_cause",
             "1 for the cause the final probe ended with, 0 for every other cause; all 0 when there was no final "
             "probe.");
    for (TProbeCause cause : ProbeCauses()) {
        const char* name = ProbeCauseName(cause);
        w.Sample("upcheck_cause", Label("cause", name), finalCause == name ? "1" : "0");
    }

    w.Family("upcheck_http_status", "The HTTP status of the final probe's reply; 0 when no reply head arrived.");
    // Left out without a final probe, so that a 0 tells only of a probe that got no reply head.
    if (report.Final) w.Sample("upcheck_http_status", "", std::to_string(report.Final->Status));

    w.Family("upcheck_duration_seconds", "Wall time of the whole test, from reading the settings to the final probe's end.");
    // Seconds takes milliseconds: 1500000 µs become 1500.0 here and "1.500000" in the text.
    w.Sample("upcheck_duration_seconds", "", Seconds(static_cast<double>(report.ElapsedUs) / 1000.0));

    // A server's probe: its timing probe, or the final probe for the one
    // server of a configuration, which is not timed.
    struct TServerProbe {
        // Both stay empty for a server that had no probe; it then gets no sample, where a 0 would
        // claim it was down.
        std::optional<bool> Up;
        std::optional<double> Ms;
    };
    std::vector<TServerProbe> probes(report.Servers.size());
    for (std::size_t i = 0; i < report.Servers.size(); ++i) {
        const TServerReport& s = report.Servers[i];
        if (s.Ok) {
            probes[i].Up = *s.Ok;
            // The probe's own total goes first and ElapsedMs stands in when it is missing. With
            // neither, the server has an up sample but no duration.
            if (s.Outcome && s.Outcome->TimingsMs.Total) {
                probes[i].Ms = *s.Outcome->TimingsMs.Total;
            } else if (s.ElapsedMs) {
                probes[i].Ms = static_cast<double>(*s.ElapsedMs);
            }
        } else if (report.Chosen && static_cast<std::size_t>(*report.Chosen) == i && report.Final) {
            // A negative Chosen becomes a huge number in the cast above and matches no index.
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

    // The final probe, labelled with the server it went to.
    std::string chosenLabels;
    // The sign is tested before the cast and the range before the lookup. Otherwise the labels
    // stay empty and the final probe's samples are written without a server.
    if (report.Chosen && *report.Chosen >= 0 && static_cast<std::size_t>(*report.Chosen) < report.Servers.size()) {
        const auto index = static_cast<std::size_t>(*report.Chosen);
        chosenLabels = ServerLabels(index, report.Servers[index]);
    }
    w.Family("upcheck_probe_duration_seconds", "How long the final probe took, to its answer or its failure.");
    if (report.Final && report.Final->TimingsMs.Total) {
        w.Sample("upcheck_probe_duration_seconds", chosenLabels, Seconds(*report.Final->TimingsMs.Total));
    }
    w.Family("upcheck_phase_duration_seconds",
             "Duration of each phase the final probe reached (resolve, connect, proxy, reply); their sum is at most "
             "upcheck_probe_duration_seconds.");
    if (report.Final) {
        const TPhaseTimings& t = report.Final->TimingsMs;
        // Points into the report instead of copying the values. A phase that was not reached has
        // no value and gets no sample, not a 0.
        const std::pair<const char*, const std::optional<double>*> phases[] = {
            {"resolve", &t.Resolve}, {"connect", &t.Connect}, {"proxy", &t.Proxy}, {"reply", &t.Reply},
        };
        for (const auto& [phase, value] : phases) {
            if (*value) {
                w.Sample("upcheck_phase_duration_seconds",
                         Label("phase", phase) + (chosenLabels.empty() ? "" : "," + chosenLabels), Seconds(**value));
            }
        }
    }

    // The proxy's host and port as the settings name them; never its login.
    w.Family("upcheck_proxy_info", "The proxy the test went through (type, host, port, where it came from); always 1.");
    if (TestGoesThroughProxy(report.Proxy)) {
        w.Sample("upcheck_proxy_info",
                 Label("type", ProxyReportType(report.Proxy)) + "," + Label("host", SystemToUtf8(report.Proxy.Host)) +
                     "," + Label("port", SystemToUtf8(report.Proxy.Port)) + "," +
                     Label("source", report.Proxy.Source),
                 "1");
    }

    // --diagnose's routes to the chosen server: one sample per route name
    // (a probe that stands for several routes is shown under each).
    struct TRouteSample {
        // The labels are built once for the three route families. Outcome points into
        // report.Alternatives, so routes must not outlive the report.
        std::string Labels;
        const TProbeOutcome* Outcome;
    };
    std::vector<TRouteSample> routes;
    if (report.Alternatives) {
        for (const TRouteReport& route : *report.Alternatives) {
            const std::string proxy = route.ProxyUrl ? SystemToUtf8(*route.ProxyUrl) : std::string();
            // A probe listed as both configured and system gives two entries that share one
            // Outcome.
            for (const std::string& name : route.Routes) {
                routes.push_back({Label("route", name) + "," + Label("proxy", proxy), &route.Outcome});
            }
        }
    }
    w.Family("upcheck_route_up",
             "Whether --diagnose's route (configured, direct, system) reached the chosen server (1) or not (0).");
    for (const TRouteSample& r : routes) {
        w.Sample("upcheck_route_up", r.Labels, r.Outcome->Cause == TProbeCause::Ok ? "1" : "0");
    }
    w.Family("upcheck_route_cause",
             "1 for the cause the route's probe ended with, 0 for every other cause of the vocabulary.");
    for (const TRouteSample& r : routes) {
        // Writes one sample per route and cause: 3 routes and 10 causes would make 30 lines.
        const std::string routeCause = ProbeCauseName(r.Outcome->Cause);
        for (TProbeCause cause : ProbeCauses()) {
            const char* name = ProbeCauseName(cause);
            w.Sample("upcheck_route_cause", r.Labels + "," + Label("cause", name), routeCause == name ? "1" : "0");
        }
    }
    w.Family("upcheck_route_http_status", "The HTTP status of the route's reply; 0 when no reply head arrived.");
    for (const TRouteSample& r : routes) {
        w.Sample("upcheck_route_http_status", r.Labels, std::to_string(r.Outcome->Status));
    }

    w.Family("upcheck_info", "The upcheck version and the kind of proxy the test went through; always 1.");
    // The proxy the test went through: none when it went direct (an HTTP proxy without a host included).
    const std::string proxyType = TestGoesThroughProxy(report.Proxy) ? ProxyReportType(report.Proxy) : "none";
    w.Sample("upcheck_info", Label("version", version) + "," + Label("proxy_type", proxyType), "1");
    return w.Finish();
}

}  // namespace upcheck
