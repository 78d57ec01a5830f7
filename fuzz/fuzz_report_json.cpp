// Fuzz target: the JSON report writer (ReportToJson). The input fills a whole
// report: every text, flag, number and optional value, and up to 16 servers.
//
// The output is parsed back with nlohmann-json and must always parse, be one
// object with the report's documented keys and value types, give every number
// and flag back, and give every text back: unchanged when it is valid UTF-8; when
// it is not, valid UTF-8 in which every byte of the text that starts a valid
// UTF-8 sequence is kept, in order, and only invalid bytes are replaced by
// U+FFFD. Its size grows only with what the report holds.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "report/f_ReportJson.h"
#include "FuzzCheck.h"
#include "connect/f_TestReport.h"

using namespace upcheck;
using upcheck::fuzzing::Check;
using nlohmann::json;

namespace {

// Length of the well-formed UTF-8 sequence (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF) that starts at `i`, or 0.
std::size_t SequenceAt(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) length = 2;
    else if (c == 0xE0) length = 3, low = 0xA0;
    else if (c == 0xED) length = 3, high = 0x9F;
    else if (c >= 0xE1 && c <= 0xEF) length = 3;
    else if (c == 0xF0) length = 4, low = 0x90;
    else if (c == 0xF4) length = 4, high = 0x8F;
    else if (c >= 0xF1 && c <= 0xF3) length = 4;
    else return 0;
    if (i + length > s.size()) return 0;
    if (b(i + 1) < low || b(i + 1) > high) return 0;
    for (std::size_t k = 2; k < length; ++k)
        if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
    return length;
}

bool IsUtf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = SequenceAt(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// The valid sequences of `s` in order, without U+FFFD.
std::string ValidPartsWithoutReplacement(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = SequenceAt(s, i);
        if (n == 0) {
            ++i;
            continue;
        }
        if (s.substr(i, n) != "\xEF\xBF\xBD") out.append(s.substr(i, n));
        i += n;
    }
    return out;
}

void CheckText(const json& object, const char* key, const std::string& expected) {
    const auto it = object.find(key);
    Check(it != object.end() && it->is_string(), "a text key is missing or not a string");
    const std::string& written = it->get_ref<const std::string&>();
    if (IsUtf8(expected)) {
        Check(written == expected, "a valid UTF-8 text does not round-trip");
    } else {
        Check(IsUtf8(written), "a replaced text is not valid UTF-8");
        Check(written.find("\xEF\xBF\xBD") != std::string::npos, "an invalid text has no replacement character");
        Check(ValidPartsWithoutReplacement(written) == ValidPartsWithoutReplacement(expected),
              "replacing invalid bytes changed the valid ones");
    }
}

template <typename T>
void CheckOptional(const json& object, const char* key, const std::optional<T>& expected) {
    const auto it = object.find(key);
    Check(it != object.end(), "an optional key is missing");
    if (!expected) {
        Check(it->is_null(), "an unset value is not null");
    } else if constexpr (std::is_same_v<T, bool>) {
        Check(it->is_boolean() && it->get<bool>() == *expected, "a flag does not round-trip");
    } else {
        Check(it->is_number_integer() && it->get<std::int64_t>() == static_cast<std::int64_t>(*expected),
              "a number does not round-trip");
    }
}

// Every key of the report's documented form is there; keys the report adds
// beside them (diagnosis) are its own matter.
void CheckKeys(const json& object, const std::set<std::string>& keys) {
    Check(object.is_object(), "a report part is not an object");
    for (const std::string& key : keys) Check(object.contains(key), "a documented key is missing");
}

std::string Text(FuzzedDataProvider& provider) { return provider.ConsumeRandomLengthString(64); }

template <typename T>
std::optional<T> MaybeNumber(FuzzedDataProvider& provider) {
    if (!provider.ConsumeBool()) return std::nullopt;
    return provider.ConsumeIntegral<T>();
}

// A probe's outcome with every field fuzzed.
TProbeOutcome Outcome(FuzzedDataProvider& provider, std::size_t& textBytes) {
    TProbeOutcome o;
    const std::span<const TProbeCause> causes = ProbeCauses();  // every cause of the vocabulary
    o.Cause = causes[provider.ConsumeIntegralInRange<std::size_t>(0, causes.size() - 1)];
    o.Status = provider.ConsumeIntegral<int>();
    o.HasLocation = provider.ConsumeBool();
    o.AtProxy = provider.ConsumeBool();
    o.OsError = Text(provider);
    o.Remote = Text(provider);
    o.Detail = Text(provider);
    textBytes += o.OsError.size() + o.Remote.size() + o.Detail.size();
    for (std::optional<double>* phase :
         {&o.TimingsMs.Resolve, &o.TimingsMs.Connect, &o.TimingsMs.Proxy, &o.TimingsMs.Reply, &o.TimingsMs.Total}) {
        if (provider.ConsumeBool()) *phase = provider.ConsumeFloatingPointInRange<double>(0.0, 1e7);
    }
    return o;
}

// The diagnosis fields of one probe: the cause's name, the status (null for
// 0), the texts (null when empty), each phase rounded to three decimals.
void CheckDiagnosis(const json& entry, const std::optional<TProbeOutcome>& o) {
    CheckKeys(entry, {"cause", "status", "os_error", "remote", "timings_ms"});
    if (!o) {
        Check(entry["cause"].is_null() && entry["status"].is_null() && entry["os_error"].is_null() &&
                  entry["remote"].is_null(),
              "a probe that did not run has diagnosis fields");
    } else {
        Check(entry["cause"].is_string() && entry["cause"].get<std::string>() == ProbeCauseName(o->Cause),
              "the cause does not round-trip");
        if (o->Status == 0) {
            Check(entry["status"].is_null(), "status 0 is not null");
        } else {
            Check(entry["status"].is_number_integer() && entry["status"].get<int>() == o->Status,
                  "the status does not round-trip");
        }
        if (o->OsError.empty()) {
            Check(entry["os_error"].is_null(), "an empty os_error is not null");
        } else {
            CheckText(entry, "os_error", o->OsError);
        }
        if (o->Remote.empty()) {
            Check(entry["remote"].is_null(), "an empty remote is not null");
        } else {
            CheckText(entry, "remote", o->Remote);
        }
    }
    const json& t = entry["timings_ms"];
    CheckKeys(t, {"resolve", "connect", "proxy", "reply", "total"});
    const TPhaseTimings none;
    const TPhaseTimings& timings = o ? o->TimingsMs : none;
    const std::pair<const char*, std::optional<double>> phases[] = {{"resolve", timings.Resolve},
                                                                    {"connect", timings.Connect},
                                                                    {"proxy", timings.Proxy},
                                                                    {"reply", timings.Reply},
                                                                    {"total", timings.Total}};
    for (const auto& [name, value] : phases) {
        if (!value) {
            Check(t[name].is_null(), "a phase not reached is not null");
        } else {
            Check(t[name].is_number(), "a phase time is not a number");
            Check(std::fabs(t[name].get<double>() - *value) <= 0.0005 + 1e-9 * *value,
                  "a phase time is not the time rounded to three decimals");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider provider(data, size);
    TTestReport report;
    report.Reachable = provider.ConsumeBool();
    report.ElapsedMs = provider.ConsumeIntegral<std::int64_t>();
    report.Chosen = MaybeNumber<std::int32_t>(provider);
    report.Proxy.Enabled = provider.ConsumeBool();
    if (provider.ConsumeBool()) report.Proxy.Login = provider.ConsumeBool();
    report.Message = Text(provider);
    report.Detail = Text(provider);
    report.ConfigFile = Text(provider);
    if (provider.ConsumeBool()) report.Error = Text(provider);
    // Socks5h too, which the report does not hold: its type is still named "socks5".
    report.Proxy.Type = static_cast<TProxyScheme>(provider.ConsumeIntegralInRange<int>(0, 3));
    report.Proxy.Host = Text(provider);
    report.Proxy.Port = Text(provider);
    report.Proxy.User = Text(provider);
    const std::size_t servers = provider.ConsumeIntegralInRange<std::size_t>(0, 16);
    std::size_t textBytes = report.Message.size() + report.Detail.size() + report.ConfigFile.size() +
                            report.Proxy.Host.size() + report.Proxy.Port.size() +
                            report.Proxy.User.size() + (report.Error ? report.Error->size() : 0);
    for (std::size_t i = 0; i < servers; ++i) {
        TServerReport server;
        server.Port = provider.ConsumeIntegral<std::int32_t>();
        if (provider.ConsumeBool()) server.Ok = provider.ConsumeBool();
        server.ElapsedMs = MaybeNumber<std::int64_t>(provider);
        server.Address = Text(provider);
        server.Action = Text(provider);
        server.Detail = Text(provider);
        textBytes += server.Address.size() + server.Action.size() + server.Detail.size();
        if (provider.ConsumeBool()) server.Outcome = Outcome(provider, textBytes);
        report.Servers.push_back(std::move(server));
    }

    if (provider.ConsumeBool()) report.Timeout = provider.ConsumeIntegral<std::int32_t>();
    if (provider.ConsumeBool()) report.Final = Outcome(provider, textBytes);

    const std::string written = ReportToJson(report);
    // Every byte may become "\u00XX" (six bytes) or U+FFFD (three); the rest
    // is keys, numbers and punctuation of a fixed size per server. The hint
    // quotes a few of the texts (a server's address, the proxy's host and
    // port twice at most, the configuration file, an error text) once more.
    // The command's keys add a fixed 64 at most: the proxy's source and
    // --diagnose's alternatives and verdict, null without it.
    Check(written.size() <= 6 * 3 * textBytes + 800 + 64 + 500 * servers, "the JSON is larger than what it shows");
    Check(IsUtf8(written), "the JSON is not UTF-8");
    json parsed;
    try {
        parsed = json::parse(written);
    } catch (const json::exception&) {
        Check(false, "the JSON does not parse");
    }

    CheckKeys(parsed, {"reachable", "message", "detail", "error", "config_file", "proxy", "servers", "chosen", "final",
                       "hint", "elapsed_ms"});
    Check(parsed["hint"].is_string() && !parsed["hint"].get<std::string>().empty(), "the hint is not a sentence");
    if (report.Final) {
        Check(parsed["final"].is_object(), "final is not an object");
        Check(parsed["final"]["ok"].is_boolean() &&
                  parsed["final"]["ok"].get<bool>() == (report.Final->Cause == TProbeCause::Ok),
              "final.ok does not follow the cause");
        CheckDiagnosis(parsed["final"], report.Final);
    } else {
        Check(parsed["final"].is_null(), "final is not null without a final probe");
    }
    Check(parsed["reachable"].is_boolean() && parsed["reachable"].get<bool>() == report.Reachable,
          "reachable does not round-trip");
    Check(parsed["elapsed_ms"].is_number_integer() && parsed["elapsed_ms"].get<std::int64_t>() == report.ElapsedMs,
          "elapsed_ms does not round-trip");
    CheckOptional(parsed, "chosen", report.Chosen);
    CheckText(parsed, "message", report.Message);
    CheckText(parsed, "detail", report.Detail);
    CheckText(parsed, "config_file", report.ConfigFile);
    if (report.Error)
        CheckText(parsed, "error", *report.Error);
    else
        Check(parsed["error"].is_null(), "error is not null without an error");

    const json& proxy = parsed["proxy"];
    CheckKeys(proxy, {"enabled", "type", "host", "port", "login", "user", "source"});
    Check(proxy["source"] == "settings", "proxy.source is not the settings without the command's options");
    Check(parsed.contains("alternatives") && parsed["alternatives"].is_null() && parsed.contains("verdict") &&
              parsed["verdict"].is_null(),
          "alternatives and verdict are not null without --diagnose");
    Check(proxy["enabled"].is_boolean() && proxy["enabled"].get<bool>() == report.Proxy.Enabled,
          "proxy.enabled does not round-trip");
    CheckOptional(proxy, "login", report.Proxy.Login);
    CheckText(proxy, "type", ProxyReportType(report.Proxy));
    const std::string_view type = ProxyReportType(report.Proxy);
    Check(type == (report.Proxy.Type == TProxyScheme::Http     ? "http"
                   : report.Proxy.Type == TProxyScheme::Socks4 ? "socks4"
                                                               : "socks5"),
          "proxy.type is not the name of the proxy's type");
    CheckText(proxy, "host", report.Proxy.Host);
    CheckText(proxy, "port", report.Proxy.Port);
    CheckText(proxy, "user", report.Proxy.User);

    const json& list = parsed["servers"];
    Check(list.is_array() && list.size() == servers, "servers is not an array of every server");
    for (std::size_t i = 0; i < servers; ++i) {
        const json& entry = list[i];
        const TServerReport& server = report.Servers[i];
        CheckKeys(entry, {"address", "port", "action", "ok", "elapsed_ms", "detail"});
        Check(entry["port"].is_number_integer() && entry["port"].get<std::int64_t>() == server.Port,
              "a server port does not round-trip");
        CheckOptional(entry, "ok", server.Ok);
        CheckOptional(entry, "elapsed_ms", server.ElapsedMs);
        CheckText(entry, "address", server.Address);
        CheckText(entry, "action", server.Action);
        CheckText(entry, "detail", server.Detail);
        CheckDiagnosis(entry, server.Outcome);
    }
    return 0;
}
