// The OpenMetrics text of a report: every family a gauge with its help and
// type, the values and labels the report gives, the final cause and the
// reason a test could not start laid out as sets over their whole
// vocabulary, --diagnose's routes, label values escaped and repaired to
// UTF-8, and the closing "# EOF". (The integration tests feed the command's
// real output to promtool and to the Python client's parser.)
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/f_ProbeOutcome.h"
#include "report/f_ReportMetrics.h"

using namespace upcheck;

namespace {

// Parsed form of one metrics text, which the checks query instead of searching the raw string.
// Samples is keyed by the full series with its labels in the order written, so a changed label
// order counts as a different key. A key met twice keeps its last value.
struct TLines {
    std::vector<std::string> All;
    std::map<std::string, std::string> Samples;  // "name{labels}" -> value
    std::vector<std::string> Families;           // in order of their # TYPE line
};

// Sorts the lines into TYPE lines, samples and the rest. std::getline drops the newline and gives
// no extra empty line after a final one, so All.back() is the last line written, which the tests
// compare with the end marker.
TLines Read(const std::string& text) {
    TLines lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        lines.All.push_back(line);
        if (line.rfind("# TYPE ", 0) == 0) {
            // The prefix is 7 characters long, so the name runs from there to the next space. In
            // "# TYPE upcheck_cause gauge" that space is at 20, and 20 - 7 takes the 13 characters
            // of upcheck_cause.
            lines.Families.push_back(line.substr(7, line.find(' ', 7) - 7));
        } else if (!line.empty() && line[0] != '#') {
            // Split at the last space, not the first: a label value may hold spaces, as the mirror
            // address in TwoServerReport does, while the number after the labels holds none.
            const std::size_t space = line.rfind(' ');
            lines.Samples[line.substr(0, space)] = line.substr(space + 1);
        }
    }
    return lines;
}

// The families written whatever the report holds, in order.
const std::vector<std::string> kFamilies = {
    "upcheck_reachable",         "upcheck_setup_error",
    "upcheck_cause",             "upcheck_http_status",
    "upcheck_duration_seconds",  "upcheck_server_up",
    "upcheck_server_duration_seconds", "upcheck_probe_duration_seconds",
    "upcheck_phase_duration_seconds",  "upcheck_proxy_info",
    "upcheck_route_up",          "upcheck_route_cause",
    "upcheck_route_http_status", "upcheck_info",
};

// The families laid out as sets: one sample per state.
bool IsSetFamily(const std::string& key) {
    // The brace belongs to each prefix, so the family name must match whole and a longer name that
    // starts alike is not taken for a set.
    for (const char* name : {"upcheck_setup_error{", "upcheck_cause{", "upcheck_route_cause{"}) {
        if (key.rfind(name, 0) == 0) return true;
    }
    return false;
}

// The samples but those of the sets.
std::map<std::string, std::string> ValueSamples(const TLines& lines) {
    // The sets grow with the vocabulary, so the tests look at them apart, through SetSamples and
    // Ones. Without them the map is small enough to compare whole, where an extra sample fails
    // just as a missing one does.
    std::map<std::string, std::string> out;
    for (const auto& [key, value] : lines.Samples) {
        if (!IsSetFamily(key)) out[key] = value;
    }
    return out;
}

// The samples of `family` whose labels start with `labelPrefix` (the text
// after the brace), as the rest of their labels -> value.
std::map<std::string, std::string> SetSamples(const TLines& lines, const std::string& family,
                                              const std::string& labelPrefix = "") {
    std::map<std::string, std::string> out;
    const std::string start = family + "{" + labelPrefix;
    for (const auto& [key, value] : lines.Samples) {
        // Cuts off the start and the closing brace. The key upcheck_cause{cause="ok"} has 25
        // characters and its start 14, so 25 - 14 - 1 = 10 characters remain: cause="ok".
        if (key.rfind(start, 0) == 0) out[key.substr(start.size(), key.size() - start.size() - 1)] = value;
    }
    return out;
}

// The states of a set that are 1.
std::vector<std::string> Ones(const std::map<std::string, std::string>& set) {
    // The result follows the map's order, sorted by label. A set with no samples gives the same
    // empty result as a set full of zeros, so where a set must be whole the tests check its size
    // as well.
    std::vector<std::string> ones;
    for (const auto& [labels, value] : set) {
        // EXPECT lets the loop go on after a wrong value. ASSERT would not compile here, since its
        // bare return needs a void function.
        EXPECT_TRUE(value == "0" || value == "1") << labels << " " << value;
        if (value == "1") ones.push_back(labels);
    }
    return ones;
}

// A run that succeeded through a proxy, with two timed servers of which the first is chosen. Where
// two fields could be mixed up their numbers differ, so the expected text shows which one was
// written.
TTestReport TwoServerReport() {
    TTestReport r;
    r.Reachable = true;
    // The same time in two precisions. The expected 1.234567 seconds can come from the
    // microseconds alone; the milliseconds would give 1.234.
    r.ElapsedMs = 1234;
    r.ElapsedUs = 1234567;
    r.Proxy.Enabled = true;
    r.Proxy.Type = TProxyScheme::Socks5;
    r.Proxy.Host = "proxy.corp";
    r.Proxy.Port = "1080";
    // Set for a negative check: the first test asserts that this name appears nowhere in the text.
    r.Proxy.User = "alice";
    TServerReport up;
    up.Address = "127.0.0.1";
    up.Port = 8080;
    up.Ok = true;
    // Differs from the probe's total of 11.5 ms on purpose of the check: the expected server
    // duration, 0.011500 seconds, follows the outcome's total and not this rounded 12.
    up.ElapsedMs = 12;
    up.Outcome = TProbeOutcome{};
    up.Outcome->Cause = TProbeCause::Ok;
    up.Outcome->TimingsMs.Total = 11.5;
    TServerReport down;
    // Holds a quote, a backslash and a newline, the three characters a label value must escape. A
    // raw newline would break the sample over two lines, and Read would see neither half as the
    // expected key.
    down.Address = "mirror \"a\\b\"\n.invalid";
    down.Port = 80;
    down.Ok = false;
    down.Outcome = TProbeOutcome{};
    down.Outcome->Cause = TProbeCause::ConnectRefused;
    down.Outcome->TimingsMs.Total = 0.25;
    r.Servers = {up, down};
    r.Chosen = 0;
    r.Final = TProbeOutcome{};
    r.Final->Cause = TProbeCause::Ok;
    r.Final->Status = 204;
    // The four phases add up to the total: 0.002 + 0.5 + 1.25 + 3.0 = 4.752 ms. The smallest
    // becomes 0.000002 seconds, the last of the six decimals the text carries.
    r.Final->TimingsMs.Resolve = 0.002;
    r.Final->TimingsMs.Connect = 0.5;
    r.Final->TimingsMs.Proxy = 1.25;
    r.Final->TimingsMs.Reply = 3.0;
    r.Final->TimingsMs.Total = 4.752;
    return r;
}

}  // namespace

TEST(ReportMetrics, GaugesWithHelpAndTypeAndTheReportsValues) {
    const std::string text = ReportToOpenMetrics(TwoServerReport(), "9.8.7");
    const TLines lines = Read(text);
    // Has to stop the test, since back() on an empty vector is undefined.
    ASSERT_FALSE(lines.All.empty());
    EXPECT_EQ(lines.All.back(), "# EOF");
    // Checked on the raw text because Read loses the final newline.
    EXPECT_EQ(text.back(), '\n');
    // Comparing the vectors covers the order and any repeated TYPE line, not just presence.
    EXPECT_EQ(lines.Families, kFamilies);
    // Each family: "# HELP name text" right before "# TYPE name gauge".
    for (std::size_t i = 0; i < lines.All.size(); ++i) {
        const std::string& line = lines.All[i];
        if (line.rfind("# TYPE ", 0) != 0) continue;
        const std::string name = line.substr(7, line.find(' ', 7) - 7);
        EXPECT_EQ(line, "# TYPE " + name + " gauge");
        // Guards the index i - 1 below: i is unsigned, so 0 - 1 would wrap to a huge number.
        ASSERT_GT(i, 0u);
        EXPECT_EQ(lines.All[i - 1].rfind("# HELP " + name + " ", 0), 0u) << lines.All[i - 1];
    }
    // The probe's sample and the phases' samples share these labels; a phase's own label goes in
    // front of them. Keys are compared as text, so this order is part of the check.
    const std::string chosen = "index=\"0\",address=\"127.0.0.1\",port=\"8080\"";
    const std::map<std::string, std::string> expected = {
        {"upcheck_reachable", "1"},
        {"upcheck_http_status", "204"},
        {"upcheck_duration_seconds", "1.234567"},
        {"upcheck_server_up{index=\"0\",address=\"127.0.0.1\",port=\"8080\"}", "1"},
        {"upcheck_server_up{index=\"1\",address=\"mirror \\\"a\\\\b\\\"\\n.invalid\",port=\"80\"}", "0"},
        {"upcheck_server_duration_seconds{index=\"0\",address=\"127.0.0.1\",port=\"8080\"}", "0.011500"},
        {"upcheck_server_duration_seconds{index=\"1\",address=\"mirror \\\"a\\\\b\\\"\\n.invalid\",port=\"80\"}",
         "0.000250"},
        // The final probe's whole time in a family of its own, its phases
        // without it; both name the server the probe went to.
        {"upcheck_probe_duration_seconds{" + chosen + "}", "0.004752"},
        {"upcheck_phase_duration_seconds{phase=\"resolve\"," + chosen + "}", "0.000002"},
        {"upcheck_phase_duration_seconds{phase=\"connect\"," + chosen + "}", "0.000500"},
        {"upcheck_phase_duration_seconds{phase=\"proxy\"," + chosen + "}", "0.001250"},
        {"upcheck_phase_duration_seconds{phase=\"reply\"," + chosen + "}", "0.003000"},
        // The proxy's host and port, not its user.
        {"upcheck_proxy_info{type=\"socks5\",host=\"proxy.corp\",port=\"1080\",source=\"settings\"}", "1"},
        {"upcheck_info{version=\"9.8.7\",proxy_type=\"socks5\"}", "1"},
    };
    EXPECT_EQ(ValueSamples(lines), expected) << text;
    EXPECT_EQ(Ones(SetSamples(lines, "upcheck_cause")), std::vector<std::string>{"cause=\"ok\""});
    EXPECT_EQ(Ones(SetSamples(lines, "upcheck_setup_error")), std::vector<std::string>{});
    // Searches the whole text, so a user name in a HELP line or under another family would fail
    // too.
    EXPECT_EQ(text.find("alice"), std::string::npos) << text;
}

// Compares the keys of the samples and ignores their values. A family without a sample still has
// its HELP and TYPE lines, which the comparison with kFamilies asserts for both cases.
TEST(ReportMetrics, WhatTheTestDidNotReachHasNoSample) {
    struct TCase {
        const char* Name;
        std::function<TTestReport()> Report;
        std::set<std::string> Present;  // sample keys expected (all others absent)
    };
    const auto beforeProbe = [] {
        TTestReport r;
        // The report has an error but no servers and no final probe, so no server, probe or status
        // sample is expected. Reachability and the whole duration are expected all the same.
        r.Error = "the configuration file does not exist";
        return r;
    };
    const auto single = [] {  // one server, not timed: shown with the final probe
        TTestReport r;
        TServerReport s;
        s.Address = "h.invalid";
        s.Port = 80;
        // This server has no outcome of its own. Its duration sample is still expected, as Chosen
        // points at it and Final holds a total.
        r.Servers.push_back(s);
        r.Chosen = 0;
        // Status keeps its default, yet upcheck_http_status is expected here and not in the case
        // before the first probe: a final probe is what makes the sample appear.
        r.Final = TProbeOutcome{};
        r.Final->Cause = TProbeCause::ResolveFailed;
        r.Final->TimingsMs.Resolve = 1.0;
        r.Final->TimingsMs.Total = 1.0;
        return r;
    };
    const std::vector<TCase> cases = {
        {"before the first probe",
         beforeProbe,
         {"upcheck_reachable", "upcheck_duration_seconds", "upcheck_info{version=\"1\",proxy_type=\"none\"}"}},
        {"a single server and a failed lookup",
         single,
         {"upcheck_reachable", "upcheck_http_status", "upcheck_duration_seconds",
          "upcheck_server_up{index=\"0\",address=\"h.invalid\",port=\"80\"}",
          "upcheck_server_duration_seconds{index=\"0\",address=\"h.invalid\",port=\"80\"}",
          "upcheck_probe_duration_seconds{index=\"0\",address=\"h.invalid\",port=\"80\"}",
          "upcheck_phase_duration_seconds{phase=\"resolve\",index=\"0\",address=\"h.invalid\",port=\"80\"}",
          "upcheck_info{version=\"1\",proxy_type=\"none\"}"}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const TLines lines = Read(ReportToOpenMetrics(c.Report(), "1"));
        std::set<std::string> keys;
        for (const auto& [key, value] : ValueSamples(lines)) keys.insert(key);
        EXPECT_EQ(keys, c.Present);
        EXPECT_EQ(lines.Families, kFamilies);
        EXPECT_EQ(lines.All.back(), "# EOF");
        // The sets are whole whatever the test reached.
        EXPECT_EQ(SetSamples(lines, "upcheck_cause").size(), ProbeCauses().size());
        EXPECT_EQ(SetSamples(lines, "upcheck_setup_error").size(), SetupReasonNames().size());
        // The report has no Alternatives, and a cause set of a route needs a route to carry its
        // labels.
        EXPECT_TRUE(SetSamples(lines, "upcheck_route_cause").empty());
    }
}

TEST(ReportMetrics, TheFinalCauseIsOneStateOfTheWholeVocabulary) {
    // Every value of the cause's type: an enumerator that the list of causes
    // missed would leave the set without a 1. A value that is no enumerator
    // is named as ProbeCauseName names it (its fallback).
    std::set<std::string> names;
    // A std::set drops repeats, so equal sizes prove that no two causes share a name. Two that did
    // would give two samples with the same labels.
    for (TProbeCause cause : ProbeCauses()) names.insert(ProbeCauseName(cause));
    EXPECT_EQ(names.size(), ProbeCauses().size());  // each cause once
    for (const char* known : {"ok", "invalid_target", "resolve_failed", "connect_refused", "proxy_auth_failed",
                              "http_status", "connection_closed", "cancelled"}) {
        EXPECT_EQ(names.count(known), 1u) << known;
    }
    // Runs through the 256 values of a one-byte type. The counter is wider than that, because an
    // unsigned char would wrap from 255 to 0 and the loop would not end.
    for (unsigned value = 0; value < 256; ++value) {
        const auto cause = static_cast<TProbeCause>(value);
        SCOPED_TRACE(value);
        TTestReport r;
        r.Final = TProbeOutcome{};
        r.Final->Cause = cause;
        const TLines lines = Read(ReportToOpenMetrics(r, "1"));
        const std::map<std::string, std::string> set = SetSamples(lines, "upcheck_cause");
        // The size stays the same for a value outside the enumerators, so its fallback name must
        // already be in the vocabulary and not add a state of its own.
        EXPECT_EQ(set.size(), names.size());
        EXPECT_EQ(Ones(set), std::vector<std::string>{"cause=\"" + std::string(ProbeCauseName(cause)) + "\""});
    }
    // Without a final probe no cause is set.
    EXPECT_EQ(Ones(SetSamples(Read(ReportToOpenMetrics(TTestReport{}, "1")), "upcheck_cause")),
              std::vector<std::string>{});
}

TEST(ReportMetrics, ATestThatCouldNotStartIsMarkedWithItsReason) {
    const std::span<const char* const> reasons = SetupReasonNames();
    EXPECT_EQ(std::set<std::string>(reasons.begin(), reasons.end()).size(), reasons.size());
    // The catch-all reason comes last in the list. STREQ compares the characters, since equal
    // literals may have different addresses.
    EXPECT_STREQ(reasons.back(), kOtherSetupReason);
    EXPECT_EQ(SetupReasonName(TSetupFailure::ConfigMissing), std::string("config_missing"));
    for (unsigned value = 0; value < 256; ++value) {
        const auto failure = static_cast<TSetupFailure>(value);
        // May be null for a value without a reason of its own. The expectation below then turns to
        // kOtherSetupReason, so the set still has exactly one 1.
        const char* name = SetupReasonName(failure);
        SCOPED_TRACE(value);
        TTestReport r;
        r.Error = "the test could not be prepared";
        r.SetupFailure = failure;
        const TLines lines = Read(ReportToOpenMetrics(r, "1"));
        const std::map<std::string, std::string> set = SetSamples(lines, "upcheck_setup_error");
        EXPECT_EQ(set.size(), reasons.size());
        EXPECT_EQ(Ones(set), std::vector<std::string>{"reason=\"" + std::string(name ? name : kOtherSetupReason) + "\""});
        // at() throws when the sample is missing, which GoogleTest reports as a failure of this
        // test.
        EXPECT_EQ(lines.Samples.at("upcheck_reachable"), "0");
        EXPECT_EQ(Ones(SetSamples(lines, "upcheck_cause")), std::vector<std::string>{});
    }
    // An error the report gives no reason for is "other"; a test that
    // started sets none.
    TTestReport unnamed;
    unnamed.Error = "the test could not be prepared";
    EXPECT_EQ(Ones(SetSamples(Read(ReportToOpenMetrics(unnamed, "1")), "upcheck_setup_error")),
              std::vector<std::string>{"reason=\"other\""});
    EXPECT_EQ(Ones(SetSamples(Read(ReportToOpenMetrics(TwoServerReport(), "1")), "upcheck_setup_error")),
              std::vector<std::string>{});
}

TEST(ReportMetrics, DiagnoseShowsEachRouteWithItsCauseAndStatus) {
    TTestReport r = TwoServerReport();
    // Alternatives is optional: emplace() makes it present and empty, which the push_back calls
    // through -> need.
    r.Alternatives.emplace();
    TRouteReport configured;
    configured.Routes = {"configured"};
    // The user name is expected to stay in this label, unlike in upcheck_proxy_info, which gives
    // the host and port without it.
    configured.ProxyUrl = "http://alice@127.0.0.1:3128";
    configured.Outcome.Cause = TProbeCause::ProxyAuthFailed;
    configured.Outcome.Status = 407;
    TRouteReport direct;
    direct.Routes = {"direct", "system"};  // one probe for two routes
    direct.Outcome.Cause = TProbeCause::Ok;
    direct.Outcome.Status = 204;
    r.Alternatives->push_back(configured);
    r.Alternatives->push_back(direct);
    const std::string text = ReportToOpenMetrics(r, "1");
    const TLines lines = Read(text);
    const std::string c = "route=\"configured\",proxy=\"http://alice@127.0.0.1:3128\"";
    // No ProxyUrl was set for this report. The label is written empty rather than left out, so the
    // routes share the same label names.
    const std::string d = "route=\"direct\",proxy=\"\"";
    const std::string s = "route=\"system\",proxy=\"\"";
    const std::map<std::string, std::string> values = ValueSamples(lines);
    EXPECT_EQ(values.at("upcheck_route_up{" + c + "}"), "0");
    EXPECT_EQ(values.at("upcheck_route_up{" + d + "}"), "1");
    EXPECT_EQ(values.at("upcheck_route_up{" + s + "}"), "1");
    EXPECT_EQ(values.at("upcheck_route_http_status{" + c + "}"), "407");
    EXPECT_EQ(values.at("upcheck_route_http_status{" + d + "}"), "204");
    EXPECT_EQ(values.at("upcheck_route_http_status{" + s + "}"), "204");
    // Two route reports give three samples, because the second one carries two route names and
    // each gets its own with the same outcome.
    EXPECT_EQ(SetSamples(lines, "upcheck_route_up").size(), 3u);
    for (const auto& [labels, cause] : std::vector<std::pair<std::string, std::string>>{
             {c, "proxy_auth_failed"}, {d, "ok"}, {s, "ok"}}) {
        SCOPED_TRACE(labels);
        // The comma ends the prefix right before the cause, so the keys left over read cause="ok"
        // and the like.
        const std::map<std::string, std::string> set = SetSamples(lines, "upcheck_route_cause", labels + ",");
        EXPECT_EQ(set.size(), ProbeCauses().size());
        EXPECT_EQ(Ones(set), std::vector<std::string>{"cause=\"" + cause + "\""});
    }
    // Counted without a label prefix, so a cause set under labels that the loop does not look up
    // would show here.
    EXPECT_EQ(SetSamples(lines, "upcheck_route_cause").size(), 3 * ProbeCauses().size());
}

TEST(ReportMetrics, TheProxyIsShownOnlyWhenTheTestWentThroughIt) {
    struct TCase {
        const char* Name;
        bool Enabled;
        TProxyScheme Type;
        std::string Host;
        std::string Port;
        const char* Source;
        std::string Expected;  // the labels of upcheck_proxy_info; empty: no sample
    };
    // A sample needs both Enabled and a host: the first row has a full address but is disabled,
    // the second is enabled but has no host. The port is passed on as text, which is why "abc"
    // comes through unchanged.
    const std::vector<TCase> cases = {
        {"direct", false, TProxyScheme::Http, "127.0.0.1", "3128", "settings", ""},
        {"enabled without a host: went direct", true, TProxyScheme::Http, "", "3128", "settings", ""},
        {"an HTTP proxy", true, TProxyScheme::Http, "proxy.corp", "3128", "settings",
         "type=\"http\",host=\"proxy.corp\",port=\"3128\",source=\"settings\""},
        {"SOCKS 4 from --proxy", true, TProxyScheme::Socks4, "10.0.0.1", "1080", "--proxy",
         "type=\"socks4\",host=\"10.0.0.1\",port=\"1080\",source=\"--proxy\""},
        {"a port that is no number, as the settings name it", true, TProxyScheme::Http, "p\"x", "abc",
         "settings", "type=\"http\",host=\"p\\\"x\",port=\"abc\",source=\"settings\""},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TTestReport r;
        r.Proxy.Enabled = c.Enabled;
        r.Proxy.Type = c.Type;
        r.Proxy.Host = c.Host;
        r.Proxy.Port = c.Port;
        r.Proxy.Source = c.Source;
        const std::map<std::string, std::string> set = SetSamples(Read(ReportToOpenMetrics(r, "1")), "upcheck_proxy_info");
        if (c.Expected.empty()) {
            EXPECT_TRUE(set.empty());
        } else {
            // The information sits in the labels and the value is 1. Comparing the whole map also
            // asserts that there is exactly one such sample.
            EXPECT_EQ(set, (std::map<std::string, std::string>{{c.Expected, "1"}}));
        }
    }
}

// Valid UTF-8 passes unchanged, and in the bad sequences here each byte becomes one U+FFFD (EF BF
// BD). The cut E6 9B gives two of them, the surrogate ED A0 80 three, and F4 90 80 80, which would
// be U+110000 and so past the last code point, four.
TEST(ReportMetrics, LabelValuesAreEscapedAndRepairedToUtf8) {
    // Some inputs are split into two literals, as "bad\xFF" "byte": a hex escape takes as many hex
    // digits as follow, and the b would be read as one of them.
    struct TCase {
        std::string In;
        std::string Out;
    } cases[] = {
        {"plain.invalid", "plain.invalid"},
        {"a\"b", "a\\\"b"},
        {"a\\b", "a\\\\b"},
        {"a\nb", "a\\nb"},
        {"tab\tand\rcr", "tab\tand\rcr"},  // allowed as they are
        {"更新.税务", "更新.税务"},
        {"{x=\"1\"},#", "{x=\\\"1\\\"},#"},
        {std::string("bad\xFF" "byte"), "bad\xEF\xBF\xBD" "byte"},
        {std::string("cut\xE6\x9B"), "cut\xEF\xBF\xBD\xEF\xBF\xBD"},
        {std::string("overlong\xC0\xAF"), "overlong\xEF\xBF\xBD\xEF\xBF\xBD"},
        {std::string("surrogate\xED\xA0\x80"), "surrogate\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {std::string("four\xF0\x9F\x98\x80"), "four\xF0\x9F\x98\x80"},
        {std::string("above\xF4\x90\x80\x80"), "above\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.In);
        EXPECT_EQ(OpenMetricsLabelValue(c.In), c.Out);
    }
}
