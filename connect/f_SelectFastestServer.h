// Choice of the fastest server of a communication configuration.
#pragma once

#include <cstdint>

namespace upcheck {

class TCommuniConfig;
class TDataVO;
class ITestObserver;

// Times every server of `config` with one probe, through the proxy that the
// request's ProxyVO describes (none without ProxyVO), and returns the index
// of the one that answered in the shortest time; 0 when none answered or the
// configuration has a single server (which is then not probed). A server
// whose timing fails counts as not answering, unless memory ran out: then
// std::bad_alloc goes on to the caller.
std::int32_t SelectFastestServer(TCommuniConfig& config, TDataVO& request, ITestObserver* observer = nullptr);

// Reads the seven proxy texts of a ProxyVO value object into the proxy fields
// of `info` (absent keys read as empty), and whether a SOCKS 5 proxy is sent
// the server's address instead of its name (key kProxyResolvesHereKey, "1";
// only the command sets it). Raises for a ProxyAuthor text that is not a
// Boolean text.
struct TServerInfo;
inline constexpr const char* kProxyResolvesHereKey = "ProxyResolvesHere";
// The command's --proxy-auth ("digest", "ntlm", "negotiate", "any"); absent
// or any other text: the suite's Basic. Only the command sets it.
inline constexpr const char* kProxyAuthModeKey = "ProxyAuthMode";
void ApplyProxyVO(TServerInfo& info, const TDataVO& proxyVO);

}  // namespace upcheck
