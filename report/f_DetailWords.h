// The probe's and the test's own texts (what went wrong, the meaning of a
// SOCKS reply, why the test could not start) in the report's language. The
// probe and the test write them in English for the JSON report and the logs;
// the Chinese report gets them in Chinese words.
#pragma once

#include <string>
#include <string_view>

#include "report/f_Words.h"

namespace upcheck {

struct TTestReport;

// `text`, a detail or an OsError of a TProbeOutcome, in `language`. In
// English, `text` as it is. In Chinese, each of the probe's fixed phrases
// ("reply head: connection closed early", "SOCKS 5 login refused",
// "connection not allowed by ruleset", "no IPv4 address for update.test")
// in Chinese, with the names, numbers and the system's error texts it
// quotes kept as they are; a text that is none of them (the system's own
// error text, "Connection refused") is the system's and stays as it is.
std::string DetailWords(std::string_view text, TLanguage language);

// Why the test could not start, as the text report says it: the report's
// Error (English) as it is in English, the same sentence in Chinese built
// from its SetupFailure, its file and the system's reason. Empty when the
// test did not fail before its first probe.
std::string SetupFailureWords(const TTestReport& report, TLanguage language);

}  // namespace upcheck
