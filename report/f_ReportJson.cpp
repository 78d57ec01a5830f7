#include "report/f_ReportJson.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/f_TextEncoding.h"
#include "report/f_Diagnosis.h"
#include "report/f_RouteWords.h"

namespace upcheck {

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

// The reason of the proxy login's state, in English; null when there is
// nothing to explain.
std::string LoginReasonJson(const TTestReport& report) {
    const std::string reason = LoginReason(report, TLanguage::English);
    return reason.empty() ? std::string("null") : JsonText(json(SystemToUtf8(reason)));
}

// Where the user settings and the application folder came from.
std::string SettingsJson(const TTestReport& report) {
    auto text = [](const std::string& systemText) { return JsonText(json(SystemToUtf8(systemText))); };
    auto name = [](const char* n) { return n ? JsonText(json(n)) : std::string("null"); };
    const bool read = std::string_view(report.Proxy.Source) == "settings";
    const TSettingsSource* s = report.Settings ? &*report.Settings : nullptr;
    const char* source = "not_read";
    if (read) {
        source = !s                                           ? nullptr
                 : s->Kind == TUserSettingsKind::File     ? "file"
                 : s->Kind == TUserSettingsKind::FrameKit ? "FrameKit.dll"
                 : s->Kind == TUserSettingsKind::Defaults ? "defaults"
                                                              : "host";
    }
    const bool file = read && s && s->Kind == TUserSettingsKind::File;
    const char* folder = nullptr;
    if (s) {
        switch (s->AppFolder) {
            case TAppFolderOrigin::Given: folder = "--app-dir"; break;
            case TAppFolderOrigin::Environment: folder = s->AppFolderVariable; break;
            case TAppFolderOrigin::ProgramFolder: folder = "program_folder"; break;
            case TAppFolderOrigin::FrameKit: folder = "FrameKit.dll"; break;
            case TAppFolderOrigin::Host: folder = "host"; break;
        }
    }
    return TJsonObject()
        .Add("source", name(source))
        .Add("file", file ? text(s->File) : "null")
        .Add("found", file ? JsonText(json(s->Found)) : "null")
        .Add("file_origin", file ? name(s->FileOrigin) : "null")
        .Add("app_dir", report.AppFolder.empty() ? "null" : text(report.AppFolder))
        .Add("app_dir_origin", name(folder))
        .Text();
}

}  // namespace

std::string AddressesJson(const TProbeOutcome& outcome) {
    auto plain = [](const std::string& utf8) { return JsonText(json(utf8)); };
    std::vector<std::string> names;
    for (const TNameAddresses& name : outcome.Addresses) {
        std::vector<std::string> list;
        for (const TAddressTried& address : name.Addresses) {
            list.push_back(TJsonObject()
                               .Add("address", plain(address.Address))
                               .Add("family", plain(address.V6 ? "ipv6" : "ipv4"))
                               .Add("outcome", plain(AddressResultName(address.Result)))
                               .Add("os_error", address.OsError.empty() ? "null" : plain(SystemToUtf8(address.OsError)))
                               .Text());
        }
        names.push_back(TJsonObject()
                            .Add("name", plain(SystemToUtf8(name.Name)))
                            .Add("of", plain(name.Proxy ? "proxy" : "server"))
                            .Add("literal", JsonText(json(name.Literal)))
                            .Add("family_used", name.UsedV6 ? plain(*name.UsedV6 ? "ipv6" : "ipv4") : "null")
                            .Add("list", JsonArray(list))
                            .Add("not_listed", JsonText(json(name.NotListed)))
                            .Text());
    }
    return JsonArray(names);
}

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
    // The facts of the reply head and who made it; null when no reply came.
    auto reply = [&](const TProbeOutcome& o) -> std::string {
        if (!o.Reply) return "null";
        std::vector<std::string> headers;
        for (const TReplyHeader& header : o.Reply->Headers)
            headers.push_back(TJsonObject().Add("name", plain(header.Name)).Add("value", plain(header.Value)).Text());
        const char* by = AnswererName(o.AnsweredBy);
        const char* evidence = AnswerEvidenceName(o.Evidence);
        return TJsonObject()
            .Add("status_line", o.Reply->StatusLine.empty() ? "null" : plain(o.Reply->StatusLine))
            .Add("headers", JsonArray(headers))
            .Add("lead_bytes", o.Reply->LeadBytes.empty() ? "null" : plain(HexBytes(o.Reply->LeadBytes)))
            .Add("answered_by", by ? plain(by) : "null")
            .Add("evidence", evidence ? plain(evidence) : "null")
            .Text();
    };
    // The HTTP proxy's login: the schemes its 407 offered (null when none
    // came), the one the probe sent ("none" without a login; null off an
    // HTTP proxy) and the offers it did not answer, with why.
    auto names = [&](const std::vector<std::string>& list) {
        std::vector<std::string> items;
        for (const std::string& name : list) items.push_back(plain(name));
        return JsonArray(items);
    };
    auto login = [&](TJsonObject& entry, const TProbeOutcome* o) {
        entry.Add("auth_offered", o && !o->AuthOffered.empty() ? names(o->AuthOffered) : "null")
            .Add("auth_used", o && !o->AuthUsed.empty() ? plain(o->AuthUsed) : "null")
            .Add("auth_skipped", o && !o->AuthSkipped.empty() ? names(o->AuthSkipped) : "null");
    };
    // Every name the probe resolved, with what became of each address.
    auto addresses = [&](const TProbeOutcome& o) { return AddressesJson(o); };
    // The diagnosis fields of one probe, into `entry`; all null without one.
    auto diagnosis = [&](TJsonObject& entry, const std::optional<TProbeOutcome>& o) {
        login(entry, o ? &*o : nullptr);
        entry.Add("cause", o ? cause(*o) : "null")
            .Add("status", o ? status(*o) : "null")
            .Add("os_error", o && !o->OsError.empty() ? text(o->OsError) : "null")
            .Add("remote", o && !o->Remote.empty() ? plain(o->Remote) : "null")
            .Add("reply", o ? reply(*o) : "null")
            .Add("addresses", o ? addresses(*o) : "null")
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
                .Add("auth_used", route.Outcome.AuthUsed.empty() ? "null" : plain(route.Outcome.AuthUsed))
                .Add("reply", reply(route.Outcome))
                .Add("addresses", addresses(route.Outcome))
                .Add("timings_ms", timings(route.Outcome.TimingsMs));
            entries.push_back(entry.Text());
        }
        alternatives = JsonArray(entries);
    }
    // --diagnose's probe over IPv6 alone, when the server's name has IPv6 addresses.
    std::string ipv6 = "null";
    if (report.Ipv6Direct) {
        const TProbeOutcome& o = *report.Ipv6Direct;
        ipv6 = TJsonObject()
                   .Add("answers", JsonText(json(o.Cause == TProbeCause::Ok || o.Status != 0)))
                   .Add("fact", text(Ipv6FactWords(report, TLanguage::English)))
                   .Add("cause", cause(o))
                   .Add("status", status(o))
                   .Add("remote", o.Remote.empty() ? "null" : plain(o.Remote))
                   .Add("addresses", addresses(o))
                   .Add("timings_ms", timings(o.TimingsMs))
                   .Text();
    }
    return TJsonObject()
        .Add("ipv6", ipv6)
        .Add("reachable", JsonText(json(report.Reachable)))
        .Add("message", plain(report.Message))
        .Add("detail", plain(report.Detail))
        .Add("error", report.Error ? text(*report.Error) : "null")
        .Add("config_file", text(report.ConfigFile))
        .Add("proxy", TJsonObject()
                          .Add("enabled", JsonText(json(report.Proxy.Enabled)))
                          .Add("type", plain(ProxyReportType(report.Proxy)))
                          .Add("host", text(report.Proxy.Host))
                          .Add("port", text(report.Proxy.Port))
                          // The port the probe went to when Port is no number (80), as the system reads it.
                          .Add("port_tried", JsonOptional(report.Proxy.PortTried))
                          // Whether the test went through it (an HTTP proxy without a host is passed by).
                          .Add("went_through", JsonText(json(TestGoesThroughProxy(report.Proxy))))
                          .Add("login", JsonOptional(report.Proxy.Login))
                          .Add("user", text(report.Proxy.User))
                          .Add("source", plain(report.Proxy.Source))
                          .Add("login_state", report.Proxy.LoginState ? plain(LoginStateName(*report.Proxy.LoginState))
                                                                      : "null")
                          .Add("login_reason", LoginReasonJson(report))
                          .Text())
        .Add("settings", SettingsJson(report))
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
