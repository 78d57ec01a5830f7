// A report of one connectivity test, gathered by observing its steps.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "connect/f_ProbeLimits.h"
#include "config/f_ProxyInfor.h"
#include "connect/f_TestObserver.h"
#include "host/f_FrameKit.h"
#include "protocol/f_ProbeOutcome.h"
#include "protocol/f_ProxyScheme.h"

namespace upcheck {

struct TServerReport {
    std::string Address;
    std::int32_t Port = 0;
    std::string Action;
    std::optional<bool> Ok;               // unset when the server was not timed
    std::optional<std::int64_t> ElapsedMs;
    std::string Detail;
    std::optional<TProbeOutcome> Outcome;  // what its timing probe found; unset when not timed
};

// What login went to the proxy, as a state (the password itself never
// appears in a report).
enum class TLoginState : std::uint8_t {
    None,                // no login: ProxyAuthor reads as false
    Password,            // the user and the deciphered password (or the one given to --proxy)
    UserOnly,            // SOCKS 4: the user name alone, which is all it carries
    EmptyNotDeciphered,  // the user and an empty password: the stored one was not deciphered
    EmptyAuthorNotOne,   // the user and an empty password: ProxyAuthor reads as true but is not exactly "1"
    EmptyNotStored,      // the user and an empty password: none is stored (or none was given to --proxy)
    Invalid,             // ProxyAuthor is no Boolean text: nothing was sent, the test did not run
};

// "none", "password", "user_only", "empty_password_not_deciphered",
// "empty_password_author_not_1", "empty_password_not_stored", "invalid_setting".
const char* LoginStateName(TLoginState state);

struct TProxyReport {
    bool Enabled = false;
    TProxyScheme Type = TProxyScheme::Http;  // Http, Socks4 or Socks5; the user's SOCKS 5 mode, which
                                          // sends the proxy the server's name, is Socks5 without ResolvesHere
    std::string Host;
    std::string Port;
    std::optional<bool> Login;            // unset when the setting is not a Boolean text
    std::string User;
    const char* Source = "settings";      // "settings", "--proxy" or "--noproxy": where the proxy came from
    bool ResolvesHere = false;            // SOCKS 5: the server's name resolved here, its address sent
    // The port the probe goes to as the system reads Port: unset for a number
    // that is no port; 80 for a text that is no number (PortNotNumber).
    std::optional<std::uint16_t> PortTried;
    bool PortNotNumber = false;
    // What login was sent; unset when the test goes direct (then none goes
    // anywhere) or the settings were not read.
    std::optional<TLoginState> LoginState;
    std::string Author;                   // ProxyAuthor as read
    TPasswordReading PasswordReading = TPasswordReading::Given;
    TCipherKeysProblem PasswordKeys = TCipherKeysProblem::None;  // NotDeciphered: why
    std::string PasswordKeysFile;         // NotDeciphered: the upcheck.ini read or looked for
    const char* PasswordKey = nullptr;    // NotDeciphered: the key missing or invalid
};

// The proxy's type as the reports name it: "http", "socks4" or "socks5"
// (Socks5h, which the report does not hold, is named "socks5").
const char* ProxyReportType(const TProxyReport& proxy);

// The test's route goes through this proxy: it is enabled and names a host.
bool TestGoesThroughProxy(const TProxyReport& proxy);

// The proxy is enabled as HTTP without a host: the system then goes direct.
bool HttpProxyWithoutHost(const TProxyReport& proxy);

// "host:port" of the proxy as the probe connects to it: the port tried (80
// for a Port that is no number), the text of Port for one that is no port.
std::string ProxyReportAddress(const TProxyReport& proxy);

// The proxy as a URL without its password ("http://alice@127.0.0.1:3128";
// the user's SOCKS 5 mode, which sends the proxy the server's name, as
// "socks5h://"); unset when the test goes direct.
std::optional<std::string> ProxyReportUrl(const TProxyReport& proxy);

// What the report says of the system route beside its proxy: where the
// system's settings came from, and what of them was not taken as they are.
struct TSystemRouteFacts {
    const char* Source = nullptr;  // SystemProxySourceName; null when the entry does not stand for the system route
    bool SocksAsSocks4 = false;    // the Internet settings' socks= entry, tried as SOCKS 4
    bool AutoDetect = false;       // automatic detection (WPAD) is on; not evaluated
    std::string AutoConfigUrl;     // an auto-config script is set (password masked); not evaluated
};

// One route by which the command's --diagnose probed the chosen server.
struct TRouteReport {
    std::vector<std::string> Routes;  // the routes this probe stands for: "configured", "configured-login", "direct", "system"
    std::optional<std::string> ProxyUrl;  // the proxy as a URL without password; unset for a direct route
    std::string ProxyAddress;         // the proxy's host:port, for sentences; empty for a direct route
    TProbeOutcome Outcome;
    std::string Message;              // the system's message for that probe
    TSystemRouteFacts System;         // set when Routes holds "system"
};

struct TTestReport {
    bool Reachable = false;
    std::string Message;                  // the test's own message
    std::string Detail;                   // the final probe's message
    // Why the test ended before its first probe, as an English sentence (the
    // paths in it in the system's encoding); unset when a probe ran.
    std::optional<std::string> Error;
    std::optional<TSetupFailure> SetupFailure;  // the same, as the reason and its file
    std::string SetupFile;
    std::string SetupReason;              // the system's text of why SetupFile cannot be read; empty when none
    std::string ConfigFile;               // empty when ServerGiven
    bool ServerGiven = false;             // the command's --server took the place of the configuration file
    std::optional<std::int32_t> Timeout;  // the configuration's TIMEOUT, once loaded, as reported
    std::optional<TProbeLimits> Limits;   // the limits it sets for the test's probes (and --diagnose's)
    std::optional<TProbeOutcome> Final;   // what the final probe found; unset when there was none
    TProxyReport Proxy;
    // Where the user settings and the application folder came from; unset
    // when the host could not say. AppFolder is the folder used, empty when
    // the host could not name it.
    std::optional<TSettingsSource> Settings;
    std::string AppFolder;
    std::vector<TServerReport> Servers;
    std::optional<std::int32_t> Chosen;
    std::int64_t ElapsedMs = 0;
    std::int64_t ElapsedUs = 0;           // the same time in microseconds
    // The other routes to the chosen server, when the command's --diagnose
    // probed them; unset otherwise.
    std::optional<std::vector<TRouteReport>> Alternatives;
    // --diagnose's probe of the chosen server over IPv6 alone, directly,
    // when its name has IPv6 addresses; a fact beside the routes, which
    // changes neither the verdict nor the answer. Unset otherwise.
    std::optional<TProbeOutcome> Ipv6Direct;
};

// Collects the report; forwards every notification to `next` when given
// (the command's progress line, for instance).
class TReportObserver : public ITestObserver {
public:
    explicit TReportObserver(TTestReport& report, ITestObserver* next = nullptr) : FReport(report), FNext(next) {}

    void ProxyLoaded(const TProxyInfor& proxy) override;
    void ConfigLoaded(const TCommuniConfig& config) override;
    void ServerTimingStarted(std::int32_t index, std::int32_t count, const std::string& address) override;
    void ServerTimed(std::int32_t index, bool ok, std::optional<std::int64_t> elapsedMs,
                     const std::string& detail) override;
    void ServerOutcome(std::int32_t index, const TProbeOutcome& outcome) override;
    void FinalOutcome(const TProbeOutcome& outcome) override;
    void ServerChosen(std::int32_t index) override;
    void ProbeFinished(bool ok, const std::string& message) override;
    void TestFailedBeforeProbe(TSetupFailure failure, const std::string& file, const std::string& reason) override;

private:
    TTestReport& FReport;
    ITestObserver* FNext;
};

// What the loader adds to the system's text when the process had run out of
// file descriptors as it opened the configuration file.
inline constexpr const char* kOutOfDescriptorsReason =
    ": the process has run out of file descriptors, so the file was not opened (the file itself was not checked)";

// The English sentence that explains `failure`; `file` is the file it names,
// `configFile` the configuration file's path for the reasons that name no
// file of their own (either may be empty when unknown), `reason` the
// system's text of a file that cannot be read.
std::string SetupFailureText(TSetupFailure failure, const std::string& file, const std::string& configFile,
                             const std::string& reason = std::string());

// Runs the same test as the exported entry and fills `report`; with
// `overrides` (the command's options), what they name replaces the user's
// settings or the configuration file. Raises std::bad_alloc when memory runs
// out (`report` is then not a whole report).
struct TTestOverrides;
bool RunReportedTest(TTestReport& report, ITestObserver* next = nullptr, const TTestOverrides* overrides = nullptr);

}  // namespace upcheck
