// The report as OpenMetrics text, for Prometheus (node_exporter's textfile
// collector reads such files). Gauges only, each family with # HELP and
// # TYPE, ending in "# EOF":
//
//   upcheck_reachable                      1 when the update server answered, else 0
//   upcheck_duration_seconds               the whole test
//   upcheck_server_up{index,address,port}  each configured server: its timing probe answered (1) or not (0)
//   upcheck_server_duration_seconds{...}   how long that probe took (also when it failed)
//   upcheck_phase_duration_seconds{phase}  each phase the final probe reached (resolve, connect, proxy, reply, total)
//   upcheck_info{version,proxy_type}       always 1 (proxy_type: none, http, socks4, socks5)
//
// A server that was not timed (the only one of its configuration) is shown
// with its final probe. Label values are UTF-8 with backslash, double quote
// and line feed escaped; bytes that are no valid UTF-8 become U+FFFD.
#pragma once

#include <string>
#include <string_view>

#include "connect/f_TestReport.h"

namespace upcheck {

std::string ReportToOpenMetrics(const TTestReport& report, std::string_view version);

// A label value as the text format writes it between its quotes.
std::string OpenMetricsLabelValue(std::string_view utf8);

// `text` with every byte sequence that is no valid UTF-8 replaced by U+FFFD.
std::string RepairedUtf8(std::string_view text);

}  // namespace upcheck
