// Notifications of the steps of one connectivity test, for hosts and tools
// that want to know why a test ended as it did. Without an observer the steps
// run exactly the same way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace upcheck {

struct TProxyInfor;
struct TProbeOutcome;
class TCommuniConfig;

// Why a test ended before its first probe went out.
enum class TSetupFailure : std::uint8_t {
    SettingsFileTooLarge,  // a settings file is larger than its reader takes (file: that file)
    SettingsFileUnreadable,  // a settings file is there but cannot be read (file: that file; reason: the system's text)
    SettingsUnreadable,    // reading the user's proxy settings failed otherwise
    ConfigMissing,         // file: the configuration file, here and in the next three
    ConfigNotLoadable,
    ConfigMalformed,
    TooManyServers,
    ConfigUnavailable,     // loading the configuration failed otherwise (the host could not name its folder...)
    NoConfiguration,       // the file holds no configuration
    NoServers,             // the configuration lists no server
    ProxyLoginInvalid,     // the proxy login setting (ProxyAuthor) is not a Boolean text
};

class ITestObserver {
public:
    virtual ~ITestObserver() = default;
    // The user's proxy settings were read. The password is in them but must
    // never be kept or shown.
    virtual void ProxyLoaded(const TProxyInfor& /*proxy*/) {}
    // The configuration whose servers are the candidates.
    virtual void ConfigLoaded(const TCommuniConfig& /*config*/) {}
    // The timing probe of server `index` (of `count`) starts.
    virtual void ServerTimingStarted(std::int32_t /*index*/, std::int32_t /*count*/, const std::string& /*address*/) {}
    // The timing probe of server `index` ended; `elapsedMs` is set when it
    // succeeded.
    virtual void ServerTimed(std::int32_t /*index*/, bool /*ok*/, std::optional<std::int64_t> /*elapsedMs*/,
                             const std::string& /*detail*/) {}
    // What the timing probe of server `index` found, just before ServerTimed
    // (not for a server whose attempt failed before its probe).
    virtual void ServerOutcome(std::int32_t /*index*/, const TProbeOutcome& /*outcome*/) {}
    // What the final probe found, just before ProbeFinished (not when the
    // test ended before its final probe).
    virtual void FinalOutcome(const TProbeOutcome& /*outcome*/) {}
    // The server that the final probe goes to.
    virtual void ServerChosen(std::int32_t /*index*/) {}
    // The final probe ended with this result and message.
    virtual void ProbeFinished(bool /*ok*/, const std::string& /*message*/) {}
    // The test fails before any probe goes out, for this reason; `file` is
    // the file concerned, where the reason names one, and `reason` the
    // system's text for why it could not be read (SettingsFileUnreadable, and
    // ConfigNotLoadable when the system would not open or read the file);
    // both empty otherwise. At most once per test.
    virtual void TestFailedBeforeProbe(TSetupFailure /*failure*/, const std::string& /*file*/,
                                       const std::string& /*reason*/) {}
};

}  // namespace upcheck
