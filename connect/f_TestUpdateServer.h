// The connectivity test: request assembly, server choice and the final probe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "config/f_CommunicationConfig.h"
#include "config/f_ProxyInfor.h"
#include "connect/f_ServerInfo.h"
#include "support/f_Object.h"

namespace upcheck {

class TDataVO;
class ITestObserver;

// A server record that a caller stores under "ServerInfo" of a request to
// have exactly that server probed. The request owns it like any object.
struct TServerInfoObject : TObject {
    TServerInfo Info;
};

// One probe as the request describes it; leaves its message under
// "ResultMsgStr" of the request. Every failure gives false and a message,
// except memory that runs out: std::bad_alloc goes on to the caller (so do
// the steps below: a test short of memory has no answer to give).
bool TestServerConnect(TDataVO& request, ITestObserver* observer = nullptr);

// What the upcheck command puts in place of the user's settings and of the
// configuration file for one test. The exported entries never use it: their
// test always reads both.
struct TTestOverrides {
    // Instead of the user's proxy settings: these texts, the password clear
    // and used as it stands (no marker, no deciphering). The user's settings
    // are then not read at all.
    std::optional<TProxyInfor> Proxy;
    // With a SOCKS 5 Proxy: the server's name is resolved here and its
    // address sent (otherwise the proxy is sent the name).
    bool ProxyResolvesHere = false;
    // With an HTTP proxy: the login rounds of --proxy-auth (digest, ntlm,
    // negotiate, any); unset or basic: the suite's Basic with the request.
    std::optional<TProxyAuthMode> ProxyAuth;
    // Instead of the configuration file (which is then not read): this one
    // server, with the time-out below or kOverrideDefaultTimeout.
    std::optional<TCommuniServer> Server;
    // Instead of the configuration's TIMEOUT.
    std::optional<std::int32_t> Timeout;
};

// The time-out of a test of Server without a Timeout: the request's own
// default of the system.
inline constexpr std::int32_t kOverrideDefaultTimeout = 10000;

// The whole test; on failure `message` holds the reason. With `overrides`,
// what they name replaces the user's settings or the configuration. Raises
// std::bad_alloc when memory runs out, nothing else.
bool DoTestUpdateServer(std::string& message, ITestObserver* observer = nullptr,
                        const TTestOverrides* overrides = nullptr);

}  // namespace upcheck
