/*
 * Runs one connectivity test and gathers what happened into a report, then turns parts of that
 * report into text. RunReportedTest resets the report, records what is known beforehand and passes
 * a TReportObserver to DoTestUpdateServer, whose notifications fill the same report and go on to
 * the next observer, if there is one. Order matters: ConfigLoaded creates one row per server, and
 * the later per-server notifications find their row by index. The remaining functions derive login
 * states, failure sentences and proxy addresses from the recorded fields.
 */
#include "connect/f_TestReport.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/f_HostPort.h"
#include "config/f_CommunicationConfig.h"
#include "config/f_LoadCommuniConfig.h"
#include "config/f_ProxyInfor.h"
#include "protocol/f_ProxyScheme.h"
#include "connect/f_HttPTestConnect.h"
#include "connect/f_ServerInfo.h"
#include "connect/f_TestUpdateServer.h"
#include "host/f_FrameKit.h"
#include "platform/f_Clock.h"
#include "platform/f_ProfileFile.h"

namespace upcheck {

namespace {

// The login the request carries: MakeProbeRequest sends the user and the
// password whenever ProxyAuthor reads as true; the reading of the settings
// says why the password is empty.
std::optional<TLoginState> SentLoginState(const TProxyReport& r, bool passwordEmpty) {
    // Tested before the proxy check, so an unreadable login setting is reported even when the test
    // connects directly.
    if (!r.Login) return TLoginState::Invalid;
    if (!TestGoesThroughProxy(r)) return std::nullopt;
    if (!*r.Login) return TLoginState::None;
    // Decided before the password is looked at, so an empty password is not reported as a problem
    // for SOCKS 4.
    if (r.Type == TProxyScheme::Socks4) return TLoginState::UserOnly;
    if (!passwordEmpty) return TLoginState::Password;
    // Reached only with login on and an empty password; the reading tells which kind of empty it
    // is.
    switch (r.PasswordReading) {
        case TPasswordReading::AuthorNotOne: return TLoginState::EmptyAuthorNotOne;
        case TPasswordReading::NotDeciphered:
        case TPasswordReading::Undecipherable: return TLoginState::EmptyNotDeciphered;
        case TPasswordReading::Given:
        case TPasswordReading::NotStored:
        case TPasswordReading::Deciphered: break;  // a stored password that deciphers to nothing
    }
    return TLoginState::EmptyNotStored;
}

}  // namespace

const char* LoginStateName(TLoginState state) {
    switch (state) {
        case TLoginState::None: return "none";
        case TLoginState::Password: return "password";
        case TLoginState::UserOnly: return "user_only";
        case TLoginState::EmptyNotDeciphered: return "empty_password_not_deciphered";
        case TLoginState::EmptyAuthorNotOne: return "empty_password_author_not_1";
        case TLoginState::EmptyNotStored: return "empty_password_not_stored";
        case TLoginState::Invalid: return "invalid_setting";
    }
    return "none";
}

// Writes field by field, so the Source and ResolvesHere that RunReportedTest set earlier survive.
// The password itself is not copied into the report; only whether it is empty is used.
void TReportObserver::ProxyLoaded(const TProxyInfor& proxy) {
    TProxyReport& r = FReport.Proxy;
    r.Enabled = proxy.ProxyEnable == "1";
    const std::string mode = NormalizeProxyMode(proxy.ProxyMode);
    // The mode text goes through the same normalization as the probe: " Socket5 " becomes "2" and
    // gives Socks5, while an empty or unknown text gives Http. Socks5h never results here.
    r.Type = mode == "1" ? TProxyScheme::Socks4 : mode == "2" ? TProxyScheme::Socks5 : TProxyScheme::Http;
    r.Host = proxy.ProxyServer;
    r.Port = proxy.ProxyPort;
    r.User = proxy.ProxyUser;
    r.PortTried = ReadProxyPort(proxy.ProxyPort);
    r.PortNotNumber = !ProxyPortIsNumber(proxy.ProxyPort);
    try {
        // A scratch record lets ApplyProxyFields read ProxyAuthor exactly as it does for the
        // probe: "1" and "TRUE" turn login on, "0.0" turns it off, "yes" throws. Only
        // ProxyNeedsLogin is taken from it, so an empty password will do.
        TServerInfo probe;
        ApplyProxyFields(probe, proxy.ProxyEnable, proxy.ProxyMode, proxy.ProxyServer, proxy.ProxyPort,
                         proxy.ProxyAuthor, proxy.ProxyUser, std::string());
        r.Login = probe.ProxyNeedsLogin;
    } catch (const std::bad_alloc&) {
        // Without this handler the catch-all below would record exhausted memory as an invalid
        // login setting.
        throw;
    } catch (...) {
        r.Login.reset();  // a ProxyAuthor that is no Boolean text
    }
    r.Author = proxy.ProxyAuthor;
    r.PasswordReading = proxy.PasswordReading;
    r.PasswordKeys = proxy.PasswordKeys;
    r.PasswordKeysFile = proxy.PasswordKeysFile;
    r.PasswordKey = proxy.PasswordKey;
    // Must follow the assignments above, because SentLoginState reads Enabled, Host, Type, Login
    // and PasswordReading from the report.
    r.LoginState = SentLoginState(r, proxy.ProxyPassword.empty());
    if (FNext) FNext->ProxyLoaded(proxy);
}

void TReportObserver::ConfigLoaded(const TCommuniConfig& config) {
    // A repeated notification replaces the rows instead of appending to them, which would break
    // the match between index and row.
    FReport.Servers.clear();
    FReport.Limits.emplace(config.GetTimeout());
    FReport.Timeout = FReport.Limits->Timeout();
    for (std::int32_t i = 0; i < config.GetServerCount(); ++i) {
        const TCommuniServer& s = config.GetServer(i);
        TServerReport r;
        r.Address = s.Address;
        r.Port = s.Port;
        r.Action = s.Action;
        // Rows keep the configuration's order, so row i belongs to the index i that
        // SelectFastestServer reports.
        FReport.Servers.push_back(std::move(r));
    }
    if (FNext) FNext->ConfigLoaded(config);
}

void TReportObserver::ServerTimingStarted(std::int32_t index, std::int32_t count, const std::string& address) {
    if (FNext) FNext->ServerTimingStarted(index, count, address);
}

void TReportObserver::ServerTimed(std::int32_t index, bool ok, std::optional<std::int64_t> elapsedMs,
                                  const std::string& detail) {
    // An index without a row is not recorded but still forwarded. A lone server is not timed by
    // SelectFastestServer, so its row keeps its initial values.
    if (index >= 0 && static_cast<std::size_t>(index) < FReport.Servers.size()) {
        TServerReport& r = FReport.Servers[static_cast<std::size_t>(index)];
        r.Ok = ok;
        r.ElapsedMs = elapsedMs;
        r.Detail = detail;
    }
    if (FNext) FNext->ServerTimed(index, ok, elapsedMs, detail);
}

void TReportObserver::ServerOutcome(std::int32_t index, const TProbeOutcome& outcome) {
    if (index >= 0 && static_cast<std::size_t>(index) < FReport.Servers.size()) {
        FReport.Servers[static_cast<std::size_t>(index)].Outcome = outcome;
    }
    if (FNext) FNext->ServerOutcome(index, outcome);
}

void TReportObserver::FinalOutcome(const TProbeOutcome& outcome) {
    FReport.Final = outcome;
    if (FNext) FNext->FinalOutcome(outcome);
}

void TReportObserver::ServerChosen(std::int32_t index) {
    // SelectFastestServer also returns 0 when no server answered, so a chosen index of 0 does not
    // prove that this server passed its timing probe.
    FReport.Chosen = index;
    if (FNext) FNext->ServerChosen(index);
}

void TReportObserver::ProbeFinished(bool ok, const std::string& message) {
    // Only the message is kept; RunReportedTest takes Reachable from the test's return value.
    FReport.Detail = message;
    if (FNext) FNext->ProbeFinished(ok, message);
}

void TReportObserver::TestFailedBeforeProbe(TSetupFailure failure, const std::string& file,
                                            const std::string& reason) {
    // The first failure is kept and later ones are only forwarded. The text uses ConfigFile, which
    // therefore has to be set before the test starts.
    if (!FReport.Error) {
        FReport.Error = SetupFailureText(failure, file, FReport.ConfigFile, reason);
        FReport.SetupFailure = failure;
        FReport.SetupFile = file;
        FReport.SetupReason = reason;
    }
    if (FNext) FNext->TestFailedBeforeProbe(failure, file, reason);
}

std::string SetupFailureText(TSetupFailure failure, const std::string& file, const std::string& configFile,
                             const std::string& reason) {
    // The leading space belongs to the path, so an empty path leaves no double blank: "the
    // configuration file does not exist".
    const auto named = [](const std::string& path) { return path.empty() ? std::string() : " " + path; };
    switch (failure) {
        case TSetupFailure::SettingsFileTooLarge:
            // The shift divides by 1,048,576 and drops any fraction; a limit of 5,242,880 bytes
            // would read as 5 MiB.
            return "the settings were not read: the file" + named(file) + " is larger than " +
                   std::to_string(kMaxProfileBytes >> 20) + " MiB";
        case TSetupFailure::SettingsFileUnreadable:
            return "the settings were not read: the file" + named(file) + " cannot be read" +
                   (reason.empty() ? std::string() : ": " + reason);
        case TSetupFailure::SettingsUnreadable:
            return "the user's proxy settings could not be read";
        case TSetupFailure::ConfigMissing:
            return "the configuration file" + named(file) + " does not exist";
        case TSetupFailure::ConfigNotLoadable:
            // With the system's reason, the file was never read: it is not
            // said to be broken.
            if (!reason.empty()) return "the configuration file" + named(file) + " could not be read: " + reason;
            return "the configuration file" + named(file) +
                   " could not be loaded: it cannot be read, is too large, or is not well-formed XML";
        case TSetupFailure::ConfigMalformed:
            return "the configuration file" + named(file) +
                   " is malformed: a configuration has no NAME, or one of its elements has no valid value";
        case TSetupFailure::TooManyServers:
            return "the configuration file" + named(file) + " lists more than " +
                   std::to_string(kMaxServersPerConfig) + " servers in one configuration";
        case TSetupFailure::ConfigUnavailable:
            return "the configuration could not be loaded";
        case TSetupFailure::NoConfiguration:
            return "the configuration file" + named(configFile) + " holds no configuration";
        case TSetupFailure::NoServers:
            // Without a path the words "the file" stand in, since the sentence would otherwise
            // break off after "in".
            return "the configuration in" + (configFile.empty() ? std::string(" the file") : named(configFile)) +
                   " lists no servers";
        case TSetupFailure::ProxyLoginInvalid:
            return "the proxy login setting ProxyAuthor is neither a number nor true or false";
    }
    return "the test could not be prepared";
}

const char* ProxyReportType(const TProxyReport& proxy) {
    return ProxySchemeName(proxy.Type == TProxyScheme::Socks5h ? TProxyScheme::Socks5 : proxy.Type);
}

// An enabled proxy with an empty host counts as a direct connection; the login state and the shown
// URL both depend on this rule.
bool TestGoesThroughProxy(const TProxyReport& proxy) { return proxy.Enabled && !proxy.Host.empty(); }

bool HttpProxyWithoutHost(const TProxyReport& proxy) {
    return proxy.Enabled && proxy.Host.empty() && proxy.Type == TProxyScheme::Http;
}

// The port number actually tried replaces the setting's text; without one, the text is shown as it
// was entered.
std::string ProxyReportAddress(const TProxyReport& proxy) {
    return HostPortText(proxy.Host, proxy.PortTried ? std::to_string(*proxy.PortTried) : proxy.Port);
}

std::optional<std::string> ProxyReportUrl(const TProxyReport& proxy) {
    if (!TestGoesThroughProxy(proxy)) return std::nullopt;
    // Both SOCKS 5 types reach the last choice, where ResolvesHere decides: socks5 when the name
    // is resolved locally, socks5h when the proxy receives the name.
    const char* scheme = proxy.Type == TProxyScheme::Http     ? "http"
                         : proxy.Type == TProxyScheme::Socks4 ? "socks4"
                         : proxy.ResolvesHere                 ? "socks5"
                                                              : "socks5h";
    // An unreadable login setting counts as no login here, so the user name is left out.
    const bool login = proxy.Login.value_or(false);
    return ProxyUrlShown(scheme, proxy.Host, proxy.Port, login ? std::optional<std::string>(proxy.User) : std::nullopt);
}

bool RunReportedTest(TTestReport& report, ITestObserver* next, const TTestOverrides* overrides) {
    // Clears results of an earlier run; everything below must be set after this.
    report = TTestReport{};
    IClock& clock = CurrentClock();
    const auto start = clock.Monotonic();
    report.ServerGiven = overrides && overrides->Server;
    if (!report.ServerGiven) {
        try {
            // The name is appended without a separator, so the folder text has to end with one. If
            // the folder cannot be determined, ConfigFile stays empty and the failure texts omit
            // the path.
            report.ConfigFile = GetAppPath() + "MainCommunication.ncc";
        } catch (const std::bad_alloc&) {
            throw;
        } catch (...) {
        }
    }
    try {
        // If this throws, Settings is not read either; the test still runs, since these fields
        // only inform the reader.
        report.AppFolder = GetAppPath();
        report.Settings = SettingsSource();
    } catch (const std::bad_alloc&) {
        throw;
    } catch (...) {
    }
    if (overrides && overrides->Proxy) {
        report.Proxy.Source = overrides->Proxy->ProxyEnable == "1" ? "--proxy" : "--noproxy";
        report.Proxy.ResolvesHere = overrides->ProxyResolvesHere;
    }
    TReportObserver observer(report, next);
    report.Reachable = DoTestUpdateServer(report.Message, &observer, overrides);
    // One clock reading serves both units, so they agree: 1,234,567 microseconds are reported with
    // 1234 milliseconds. The time includes the path lookups above.
    const auto elapsed = clock.Monotonic() - start;
    report.ElapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    report.ElapsedUs = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
    return report.Reachable;
}

}  // namespace upcheck
