#include "connect/f_TestReport.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/f_CommunicationConfig.h"
#include "config/f_LoadCommuniConfig.h"
#include "config/f_ProxyInfor.h"
#include "connect/f_Diagnosis.h"
#include "connect/f_ProxyUrl.h"
#include "connect/f_RouteDiagnosis.h"
#include "connect/f_ServerInfo.h"
#include "connect/f_TestUpdateServer.h"
#include "host/f_FrameKit.h"
#include "platform/f_Clock.h"
#include "platform/f_ProfileFile.h"
#include "platform/f_TextEncoding.h"

namespace upcheck {

void TReportObserver::ProxyLoaded(const TProxyInfor& proxy) {
    TProxyReport& r = FReport.Proxy;
    r.Enabled = proxy.ProxyEnable == "1";
    const std::string mode = NormalizeProxyMode(proxy.ProxyMode);
    r.Type = mode == "1" ? "socks4" : mode == "2" ? "socks5" : "http";
    r.Host = proxy.ProxyServer;
    r.Port = proxy.ProxyPort;
    r.User = proxy.ProxyUser;
    try {
        TServerInfo probe;
        ApplyProxyFields(probe, proxy.ProxyEnable, proxy.ProxyMode, proxy.ProxyServer, proxy.ProxyPort,
                         proxy.ProxyAuthor, proxy.ProxyUser, std::string());
        r.Login = probe.ProxyNeedsLogin;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (...) {
        r.Login.reset();  // a ProxyAuthor that is no Boolean text
    }
    if (FNext) FNext->ProxyLoaded(proxy);
}

void TReportObserver::ConfigLoaded(const TCommuniConfig& config) {
    FReport.Servers.clear();
    FReport.Timeout = config.GetTimeout();
    for (std::int32_t i = 0; i < config.GetServerCount(); ++i) {
        const TCommuniServer& s = config.GetServer(i);
        TServerReport r;
        r.Address = s.Address;
        r.Port = s.Port;
        r.Action = s.Action;
        FReport.Servers.push_back(std::move(r));
    }
    if (FNext) FNext->ConfigLoaded(config);
}

void TReportObserver::ServerTimingStarted(std::int32_t index, std::int32_t count, const std::string& address) {
    if (FNext) FNext->ServerTimingStarted(index, count, address);
}

void TReportObserver::ServerTimed(std::int32_t index, bool ok, std::optional<std::int64_t> elapsedMs,
                                  const std::string& detail) {
    if (index >= 0 && static_cast<std::size_t>(index) < FReport.Servers.size()) {
        TServerReport& r = FReport.Servers[static_cast<std::size_t>(index)];
        r.Ok = ok;
        r.ElapsedMs = elapsedMs;
        r.Detail = detail;
    }
    if (FNext) FNext->ServerTimed(index, ok, elapsedMs, detail);
}

void TReportObserver::ServerOutcome(std::int32_t index, const TProbeOutcome& outcome) {
    if (index >= 0 && static_cast<std::size_t>(index) < FReport.Servers.size()) {
        FReport.Servers[static_cast<std::size_t>(index)].Outcome = outcome;
    }
    if (FNext) FNext->ServerOutcome(index, outcome);
}

void TReportObserver::FinalOutcome(const TProbeOutcome& outcome) {
    FReport.Final = outcome;
    if (FNext) FNext->FinalOutcome(outcome);
}

void TReportObserver::ServerChosen(std::int32_t index) {
    FReport.Chosen = index;
    if (FNext) FNext->ServerChosen(index);
}

void TReportObserver::ProbeFinished(bool ok, const std::string& message) {
    FReport.Detail = message;
    if (FNext) FNext->ProbeFinished(ok, message);
}

void TReportObserver::TestFailedBeforeProbe(TSetupFailure failure, const std::string& file,
                                            const std::string& reason) {
    if (!FReport.Error) {
        FReport.Error = SetupFailureText(failure, file, FReport.ConfigFile, reason);
        FReport.SetupFailure = failure;
        FReport.SetupFile = file;
    }
    if (FNext) FNext->TestFailedBeforeProbe(failure, file, reason);
}

std::string SetupFailureText(TSetupFailure failure, const std::string& file, const std::string& configFile,
                             const std::string& reason) {
    const auto named = [](const std::string& path) { return path.empty() ? std::string() : " " + path; };
    switch (failure) {
        case TSetupFailure::SettingsFileTooLarge:
            return "the settings were not read: the file" + named(file) + " is larger than " +
                   std::to_string(kMaxProfileBytes >> 20) + " MiB";
        case TSetupFailure::SettingsFileUnreadable:
            return "the settings were not read: the file" + named(file) + " cannot be read" +
                   (reason.empty() ? std::string() : ": " + reason);
        case TSetupFailure::SettingsUnreadable:
            return "the user's proxy settings could not be read";
        case TSetupFailure::ConfigMissing:
            return "the configuration file" + named(file) + " does not exist";
        case TSetupFailure::ConfigNotLoadable:
            return "the configuration file" + named(file) +
                   " could not be loaded: it cannot be read, is too large, or is not well-formed XML";
        case TSetupFailure::ConfigMalformed:
            return "the configuration file" + named(file) +
                   " is malformed: a configuration has no NAME, or one of its elements has no valid value";
        case TSetupFailure::TooManyServers:
            return "the configuration file" + named(file) + " lists more than " +
                   std::to_string(kMaxServersPerConfig) + " servers in one configuration";
        case TSetupFailure::ConfigUnavailable:
            return "the configuration could not be loaded";
        case TSetupFailure::NoConfiguration:
            return "the configuration file" + named(configFile) + " holds no configuration";
        case TSetupFailure::NoServers:
            return "the configuration in" + (configFile.empty() ? std::string(" the file") : named(configFile)) +
                   " lists no servers";
        case TSetupFailure::ProxyLoginInvalid:
            return "the proxy login setting ProxyAuthor is neither a number nor true or false";
    }
    return "the test could not be prepared";
}

std::optional<std::string> ProxyReportUrl(const TProxyReport& proxy) {
    if (!proxy.Enabled || proxy.Host.empty()) return std::nullopt;
    const char* scheme = proxy.Type == "socks4"   ? "socks4"
                         : proxy.Type == "socks5" ? (proxy.ResolvesHere ? "socks5" : "socks5h")
                                                  : "http";
    const bool login = proxy.Login.value_or(false);
    return ProxyUrlShown(scheme, proxy.Host, proxy.Port, login ? std::optional<std::string>(proxy.User) : std::nullopt);
}

bool RunReportedTest(TTestReport& report, ITestObserver* next, const TTestOverrides* overrides) {
    report = TTestReport{};
    IClock& clock = CurrentClock();
    const auto start = clock.Monotonic();
    report.ServerGiven = overrides && overrides->Server;
    if (!report.ServerGiven) {
        try {
            report.ConfigFile = GetAppPath() + "MainCommunication.ncc";
        } catch (const std::bad_alloc&) {
            throw;
        } catch (...) {
        }
    }
    if (overrides && overrides->Proxy) {
        report.Proxy.Source = overrides->Proxy->ProxyEnable == "1" ? "--proxy" : "--noproxy";
        report.Proxy.ResolvesHere = overrides->ProxyResolvesHere;
    }
    TReportObserver observer(report, next);
    report.Reachable = DoTestUpdateServer(report.Message, &observer, overrides);
    report.ElapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(clock.Monotonic() - start).count();
    return report.Reachable;
}

namespace {

// The report is written as text as it is gathered, never as a tree of JSON
// values: the JSON library frees an array or an object through a list that
// it allocates, inside a destructor that must not raise, so one that goes
// while memory has run out (as a half-built one does when an allocation
// fails) ends the process. Only single values pass through it, for its exact
// number and string forms: a scalar holds at most one string, which it frees
// without allocating. Members come out in the order of their names, as the
// library writes an object.
using nlohmann::json;

// One value as JSON text; texts that are not valid UTF-8 (a damaged
// configuration) have their invalid bytes replaced rather than making the
// dump fail.
std::string JsonText(const json& scalar) { return scalar.dump(-1, ' ', false, json::error_handler_t::replace); }

template <class T>
std::string JsonOptional(const std::optional<T>& value) {
    return value ? JsonText(json(*value)) : std::string("null");
}

class TJsonObject {
public:
    TJsonObject& Add(std::string name, std::string valueText) {
        FMembers.emplace_back(std::move(name), std::move(valueText));
        return *this;
    }
    std::string Text() {
        std::sort(FMembers.begin(), FMembers.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        std::string text = "{";
        for (const auto& [name, value] : FMembers) {
            if (text.size() > 1) text += ',';
            text += JsonText(json(name));
            text += ':';
            text += value;
        }
        return text += '}';
    }

private:
    std::vector<std::pair<std::string, std::string>> FMembers;
};

std::string JsonArray(const std::vector<std::string>& valueTexts) {
    std::string text = "[";
    for (const std::string& value : valueTexts) {
        if (text.size() > 1) text += ',';
        text += value;
    }
    return text += ']';
}

}  // namespace

std::string ReportToJson(const TTestReport& report) {
    // The JSON is UTF-8: texts from the configuration, the user settings and
    // the host are in the system's encoding and converted; the messages are
    // UTF-8 already.
    auto text = [](const std::string& systemText) { return JsonText(json(SystemToUtf8(systemText))); };
    auto plain = [](const std::string& utf8) { return JsonText(json(utf8)); };
    // Milliseconds with three decimals.
    auto ms = [](const std::optional<double>& v) -> std::string {
        return v ? JsonText(json(std::round(*v * 1000.0) / 1000.0)) : std::string("null");
    };
    auto timings = [&](const TPhaseTimings& t) {
        return TJsonObject()
            .Add("resolve", ms(t.Resolve))
            .Add("connect", ms(t.Connect))
            .Add("proxy", ms(t.Proxy))
            .Add("reply", ms(t.Reply))
            .Add("total", ms(t.Total))
            .Text();
    };
    auto cause = [&](const TProbeOutcome& o) { return plain(ProbeCauseName(o.Cause)); };
    auto status = [&](const TProbeOutcome& o) { return o.Status != 0 ? JsonText(json(o.Status)) : "null"; };
    // The diagnosis fields of one probe, into `entry`; all null without one.
    auto diagnosis = [&](TJsonObject& entry, const std::optional<TProbeOutcome>& o) {
        entry.Add("cause", o ? cause(*o) : "null")
            .Add("status", o ? status(*o) : "null")
            .Add("os_error", o && !o->OsError.empty() ? text(o->OsError) : "null")
            .Add("remote", o && !o->Remote.empty() ? plain(o->Remote) : "null")
            .Add("timings_ms", timings(o ? o->TimingsMs : TPhaseTimings{}));
    };
    std::vector<std::string> servers;
    for (const TServerReport& s : report.Servers) {
        TJsonObject entry;
        entry.Add("address", text(s.Address))
            .Add("port", JsonText(json(s.Port)))
            .Add("action", text(s.Action))
            .Add("ok", JsonOptional(s.Ok))
            .Add("elapsed_ms", JsonOptional(s.ElapsedMs))
            .Add("detail", plain(s.Detail));
        diagnosis(entry, s.Outcome);
        servers.push_back(entry.Text());
    }
    std::string final = "null";
    if (report.Final) {
        TJsonObject entry;
        entry.Add("ok", JsonText(json(report.Final->Cause == TProbeCause::Ok)));
        diagnosis(entry, report.Final);
        final = entry.Text();
    }
    std::string alternatives = "null";
    if (report.Alternatives) {
        std::vector<std::string> entries;
        for (const TRouteReport& route : *report.Alternatives) {
            std::string names;
            for (const std::string& name : route.Routes) names += (names.empty() ? "" : "+") + name;
            std::vector<std::string> notes;
            for (const std::string& note : RouteNotes(route, TLanguage::English)) notes.push_back(text(note));
            TJsonObject entry;
            entry.Add("route", plain(names))
                .Add("proxy", route.ProxyUrl ? text(*route.ProxyUrl) : "null")
                .Add("ok", JsonText(json(route.Outcome.Cause == TProbeCause::Ok)))
                .Add("source", route.System.Source ? plain(route.System.Source) : "null")
                .Add("notes", JsonArray(notes))
                // The diagnosis fields but the OS error and the address connected.
                .Add("cause", cause(route.Outcome))
                .Add("status", status(route.Outcome))
                .Add("timings_ms", timings(route.Outcome.TimingsMs));
            entries.push_back(entry.Text());
        }
        alternatives = JsonArray(entries);
    }
    return TJsonObject()
        .Add("reachable", JsonText(json(report.Reachable)))
        .Add("message", plain(report.Message))
        .Add("detail", plain(report.Detail))
        .Add("error", report.Error ? text(*report.Error) : "null")
        .Add("config_file", text(report.ConfigFile))
        .Add("proxy", TJsonObject()
                          .Add("enabled", JsonText(json(report.Proxy.Enabled)))
                          .Add("type", plain(report.Proxy.Type))
                          .Add("host", text(report.Proxy.Host))
                          .Add("port", text(report.Proxy.Port))
                          .Add("login", JsonOptional(report.Proxy.Login))
                          .Add("user", text(report.Proxy.User))
                          .Add("source", plain(report.Proxy.Source))
                          .Text())
        .Add("servers", JsonArray(servers))
        .Add("chosen", JsonOptional(report.Chosen))
        .Add("final", final)
        .Add("hint", text(ProbeHint(report, TLanguage::English)))
        .Add("alternatives", alternatives)
        .Add("verdict", report.Alternatives ? text(RouteVerdict(report, TLanguage::English)) : "null")
        .Add("elapsed_ms", JsonText(json(report.ElapsedMs)))
        .Text();
}

}  // namespace upcheck
