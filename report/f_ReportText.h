// Texts of the upcheck command: the text report itself, what one probe
// found in words, the routes that --diagnose probed, the line per run and
// the closing summary of --repeat. English, or Chinese when the locale is
// Chinese; texts from files and settings are shown with their control
// characters escaped.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "report/f_Diagnosis.h"
#include "connect/f_TestReport.h"

namespace upcheck {

// The text report of one test, the command's default output: the
// configuration file, the proxy, the servers with their timings, the chosen
// server, the final probe, the result, the messages, the hint and (after
// --diagnose) the routes, one labelled line each. `report` is in UTF-8
// (ReportInUtf8); every text in it that comes from a file, the settings or
// a path is shown escaped (TerminalText).
std::string ReportText(const TTestReport& report, TLanguage language);

// What one probe found, in words: its cause (with the system's message in
// brackets when there is one), the system's error text, the address
// connected and the total time: "connection refused (网络连接异常):
// Connection refused, 127.0.0.1:8080, 3 ms".
std::string OutcomeWords(const TProbeOutcome& outcome, const std::string& message, TLanguage language);

// The names the probe resolved here, each with what became of every one of
// its addresses and the family used, on one line ("server dual.example:
// 192.0.2.1 silent, 192.0.2.2 answered, 2001:db8::1 not tried (IPv6, not
// used while IPv4 addresses exist); IPv4 used"); IP literals left out;
// empty when there is nothing to say.
std::string AddressesWords(const TProbeOutcome& outcome, TLanguage language);

// `report` with every text that is in the system's encoding (paths, texts
// from the configuration file and the user's settings, the system's error
// texts) converted to UTF-8, in which the messages and the labels are
// already: the form the text report and the lines of --repeat are made
// from. The same report on POSIX, where the system's encoding is UTF-8.
// Not for ReportToJson, which converts by itself.
TTestReport ReportInUtf8(TTestReport report);

// The routes of --diagnose, one line each ("  configured+system  http://127.0.0.1:3128  answered, ..."),
// each followed by its notes (RouteNotes, one indented "note: " line each),
// then the verdict line; empty when the report has no alternatives.
std::string AlternativesText(const TTestReport& report, TLanguage language);

// The line of one run of --repeat (without its line end):
// "run 3: REACHABLE, 12 ms, server [0] 127.0.0.1:8080", or the cause of the
// failure; with --diagnose's verdict at its end when there is one.
std::string RunLine(std::int64_t run, const TTestReport& report, TLanguage language);

// The runs of --repeat so far, for the summary.
class TRunSummary {
public:
    void Add(bool reachable, std::int64_t totalMs);
    std::int64_t Runs() const { return static_cast<std::int64_t>(FTimes.size()); }
    std::int64_t Reachable() const { return FReachable; }
    // The exit status: 0 when at least one run was done and every run was
    // reachable, 1 otherwise.
    int ExitStatus() const { return Runs() > 0 && FReachable == Runs() ? 0 : 1; }
    // The two closing lines, like ping's: a heading, then runs, reachable
    // count and share, total time min/median/max.
    std::string Text(TLanguage language, bool interrupted) const;
    // {"summary": {"runs", "reachable", "share", "total_ms": {"min", "median", "max"}, "interrupted"}}
    // on one line; share and times null before the first run.
    std::string Json(bool interrupted) const;

private:
    std::vector<std::int64_t> FTimes;
    std::int64_t FReachable = 0;
};

}  // namespace upcheck
