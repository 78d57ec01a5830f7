// The words of the command's --diagnose routes: the notes beside a route and
// the verdict on all of them, made from the report alone (nothing here
// probes).
#pragma once

#include <string>
#include <vector>

#include "connect/f_TestReport.h"
#include "report/f_Diagnosis.h"

namespace upcheck {

// Notes on a route beside its outcome, one sentence each without its full
// stop: where the system's proxy came from (the Internet settings or
// WinHTTP's default; nothing for the environment), a socks= entry tried as
// SOCKS 4, an auto-config script or automatic detection that was not
// evaluated. Empty for a route that does not stand for the system route.
std::vector<std::string> RouteNotes(const TRouteReport& route, TLanguage language);

// One sentence on the alternatives: what is wrong with the configured route
// and which other route works ("The configured proxy 127.0.0.1:3128 refused
// the login; a direct connection works."). English for the JSON report.
std::string RouteVerdict(const TTestReport& report, TLanguage language);

}  // namespace upcheck
