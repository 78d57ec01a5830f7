// The OpenMetrics text of a report: every family a gauge with its help and
// type, the values and labels the report gives, label values escaped and
// repaired to UTF-8, and the closing "# EOF". (The integration tests feed
// the command's real output to promtool and to the Python client's parser.)
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "report/f_ReportMetrics.h"

using namespace upcheck;

namespace {

struct TLines {
    std::vector<std::string> All;
    std::map<std::string, std::string> Samples;  // "name{labels}" -> value
    std::vector<std::string> Families;           // in order of their # TYPE line
};

TLines Read(const std::string& text) {
    TLines lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        lines.All.push_back(line);
        if (line.rfind("# TYPE ", 0) == 0) {
            lines.Families.push_back(line.substr(7, line.find(' ', 7) - 7));
        } else if (!line.empty() && line[0] != '#') {
            const std::size_t space = line.rfind(' ');
            lines.Samples[line.substr(0, space)] = line.substr(space + 1);
        }
    }
    return lines;
}

TTestReport TwoServerReport() {
    TTestReport r;
    r.Reachable = true;
    r.ElapsedMs = 1234;
    r.Proxy.Enabled = true;
    r.Proxy.Type = TProxyScheme::Socks5;
    TServerReport up;
    up.Address = "127.0.0.1";
    up.Port = 8080;
    up.Ok = true;
    up.ElapsedMs = 12;
    up.Outcome = TProbeOutcome{};
    up.Outcome->Cause = TProbeCause::Ok;
    up.Outcome->TimingsMs.Total = 11.5;
    TServerReport down;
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
    ASSERT_FALSE(lines.All.empty());
    EXPECT_EQ(lines.All.back(), "# EOF");
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(lines.Families, (std::vector<std::string>{"upcheck_reachable", "upcheck_duration_seconds",
                                                        "upcheck_server_up", "upcheck_server_duration_seconds",
                                                        "upcheck_phase_duration_seconds", "upcheck_info"}));
    // Each family: "# HELP name text" right before "# TYPE name gauge".
    for (std::size_t i = 0; i < lines.All.size(); ++i) {
        const std::string& line = lines.All[i];
        if (line.rfind("# TYPE ", 0) != 0) continue;
        const std::string name = line.substr(7, line.find(' ', 7) - 7);
        EXPECT_EQ(line, "# TYPE " + name + " gauge");
        ASSERT_GT(i, 0u);
        EXPECT_EQ(lines.All[i - 1].rfind("# HELP " + name + " ", 0), 0u) << lines.All[i - 1];
    }
    const std::map<std::string, std::string> expected = {
        {"upcheck_reachable", "1"},
        {"upcheck_duration_seconds", "1.234000"},
        {"upcheck_server_up{index=\"0\",address=\"127.0.0.1\",port=\"8080\"}", "1"},
        {"upcheck_server_up{index=\"1\",address=\"mirror \\\"a\\\\b\\\"\\n.invalid\",port=\"80\"}", "0"},
        {"upcheck_server_duration_seconds{index=\"0\",address=\"127.0.0.1\",port=\"8080\"}", "0.011500"},
        {"upcheck_server_duration_seconds{index=\"1\",address=\"mirror \\\"a\\\\b\\\"\\n.invalid\",port=\"80\"}",
         "0.000250"},
        {"upcheck_phase_duration_seconds{phase=\"resolve\"}", "0.000002"},
        {"upcheck_phase_duration_seconds{phase=\"connect\"}", "0.000500"},
        {"upcheck_phase_duration_seconds{phase=\"proxy\"}", "0.001250"},
        {"upcheck_phase_duration_seconds{phase=\"reply\"}", "0.003000"},
        {"upcheck_phase_duration_seconds{phase=\"total\"}", "0.004752"},
        {"upcheck_info{version=\"9.8.7\",proxy_type=\"socks5\"}", "1"},
    };
    EXPECT_EQ(lines.Samples, expected) << text;
}

TEST(ReportMetrics, WhatTheTestDidNotReachHasNoSample) {
    struct TCase {
        const char* Name;
        std::function<TTestReport()> Report;
        std::set<std::string> Present;  // sample keys expected (all others absent)
    };
    const auto beforeProbe = [] {
        TTestReport r;
        r.Error = "the configuration file does not exist";
        return r;
    };
    const auto single = [] {  // one server, not timed: shown with the final probe
        TTestReport r;
        TServerReport s;
        s.Address = "h.invalid";
        s.Port = 80;
        r.Servers.push_back(s);
        r.Chosen = 0;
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
         {"upcheck_reachable", "upcheck_duration_seconds",
          "upcheck_server_up{index=\"0\",address=\"h.invalid\",port=\"80\"}",
          "upcheck_server_duration_seconds{index=\"0\",address=\"h.invalid\",port=\"80\"}",
          "upcheck_phase_duration_seconds{phase=\"resolve\"}", "upcheck_phase_duration_seconds{phase=\"total\"}",
          "upcheck_info{version=\"1\",proxy_type=\"none\"}"}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const TLines lines = Read(ReportToOpenMetrics(c.Report(), "1"));
        std::set<std::string> keys;
        for (const auto& [key, value] : lines.Samples) keys.insert(key);
        EXPECT_EQ(keys, c.Present);
        EXPECT_EQ(lines.Families.size(), 6u);
        EXPECT_EQ(lines.All.back(), "# EOF");
    }
}

TEST(ReportMetrics, LabelValuesAreEscapedAndRepairedToUtf8) {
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
