// The report of one test as JSON, the form the diagnostic entry returns and
// the command's --json writes.
#pragma once

#include <string>

#include "connect/f_TestReport.h"

namespace upcheck {

// The report as one JSON object, in UTF-8 (the messages as they are, the
// other texts converted from the system's encoding), on one line. Raises
// std::bad_alloc when memory runs out, and nothing else.
std::string ReportToJson(const TTestReport& report);

// The probe's `addresses` member: an array with one object a name it
// resolved here ({"name", "of": "server" or "proxy", "literal",
// "family_used": "ipv4", "ipv6" or null, "list": [{"address", "family",
// "outcome", "os_error"}], "not_listed"}).
std::string AddressesJson(const TProbeOutcome& outcome);

}  // namespace upcheck
