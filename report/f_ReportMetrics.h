// The report as OpenMetrics text, for Prometheus (node_exporter's textfile
// collector reads such files). Gauges only (a set of states is laid out as
// one 0/1 gauge per state, so that promtool and older parsers take it), each
// family with # HELP and # TYPE, ending in "# EOF":
//
//   upcheck_reachable                      1 when the update server answered, else 0
//   upcheck_setup_error{reason}            why the test could not start: 1 for its reason, 0 for the other
//                                          reasons of SetupReasonNames (all 0 when it started)
//   upcheck_cause{cause}                   the final probe's cause: 1 for it, 0 for every other cause of
//                                          ProbeCauses (all 0 without a final probe)
//   upcheck_http_status                    the final probe's HTTP status, 0 without a reply head
//   upcheck_duration_seconds               the whole test
//   upcheck_server_up{index,address,port}  each configured server: its timing probe answered (1) or not (0)
//   upcheck_server_duration_seconds{...}   how long that probe took (also when it failed)
//   upcheck_probe_duration_seconds{...}    the final probe's whole time, labelled with the chosen server
//   upcheck_phase_duration_seconds{phase,...}  each phase the final probe reached (resolve, connect,
//                                          proxy, reply), labelled with the chosen server
//   upcheck_proxy_info{type,host,port,source}  the proxy the test went through; never its login
//   upcheck_route_up{route,proxy}          --diagnose: each route reached the chosen server (1) or not (0)
//   upcheck_route_cause{route,proxy,cause} --diagnose: each route's cause, laid out as upcheck_cause
//   upcheck_route_http_status{route,proxy} --diagnose: each route's HTTP status, 0 without a reply head
//   upcheck_info{version,proxy_type}       always 1 (proxy_type: none, http, socks4, socks5)
//
// Every family is written; a family has no sample for what the test did not
// reach. Times are seconds with six decimals. A server that was not timed
// (the only one of its configuration) is shown with its final probe. Label
// values are UTF-8 with backslash, double quote and line feed escaped; bytes
// that are no valid UTF-8 become U+FFFD.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "connect/f_TestReport.h"

namespace upcheck {

std::string ReportToOpenMetrics(const TTestReport& report, std::string_view version);

// The reason label of a setup failure: "config_missing", ...; null for a
// value that is no TSetupFailure.
const char* SetupReasonName(TSetupFailure failure);

// The reason of a test that could not start for a cause the report does not name.
inline constexpr const char* kOtherSetupReason = "other";

// Every reason of upcheck_setup_error, in order: the names of the
// TSetupFailure values, then kOtherSetupReason.
std::span<const char* const> SetupReasonNames();

// A label value as the text format writes it between its quotes.
std::string OpenMetricsLabelValue(std::string_view utf8);

// `text` with every byte sequence that is no valid UTF-8 replaced by U+FFFD.
std::string RepairedUtf8(std::string_view text);

}  // namespace upcheck
