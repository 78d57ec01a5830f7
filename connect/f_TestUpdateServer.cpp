/*
 * Runs one connectivity test from the settings to the answer. DoTestUpdateServer gathers the proxy
 * and the servers, from the user's files or from the overrides, and packs them into a request;
 * TestServerConnect unpacks it, chooses a server, probes it and stores the message in the request.
 * The order is settings, configuration, test, and a failure in the first two ends the run before
 * any probe. The observer hears of the stages on the way. Memory that runs out passes through both
 * functions, while DoTestUpdateServer turns every other exception into false.
 */
#include "connect/f_TestUpdateServer.h"

#include <memory>
#include <new>
#include <stdexcept>

#include "config/f_CommunicationConfig.h"
#include "config/f_LoadCommuniConfig.h"
#include "config/f_ProxyInfor.h"
#include "connect/f_HttPTestConnect.h"
#include "connect/f_ProbeLimits.h"
#include "connect/f_SelectFastestServer.h"
#include "connect/f_TestReport.h"
#include "connect/f_TestObserver.h"
#include "platform/f_ProfileFile.h"
#include "support/f_DataVO.h"

namespace upcheck {

namespace {
// The first two texts go under "ResultMsgStr" and to ProbeFinished; the third is what
// DoTestUpdateServer gives its caller.
const char kMsgParamsIncomplete[] = "测试网络连接出错：传入的参数不完整。";
const char kMsgTestException[] = "测试网络连接出现异常。";
const char kMsgUpdateTestFailed[] = "更新服务器通讯测试失败！";

// Tells the observer why the test ends before its first probe; a failing
// observer does not change the test's answer. Memory that runs out ends the
// test (std::bad_alloc goes on to the caller).
void NotifyFailedBeforeProbe(ITestObserver* observer, TSetupFailure failure, const std::string& file,
                             const std::string& reason = std::string()) {
    if (observer == nullptr) return;
    try {
        observer->TestFailedBeforeProbe(failure, file, reason);
    } catch (const std::bad_alloc&) {
        // Has to stand before the catch-all, which would otherwise swallow it with the rest.
        throw;
    } catch (...) {
    }
}

// Why the system would not read the configuration file, for the report;
// empty when the file itself is at fault.
std::string LoadFailureReason(const TConfigLoadFailure& failure) {
    // The descriptor text begins with a colon and continues a sentence, so it is never returned
    // without a reason in front of it.
    if (failure.Reason.empty()) return std::string();
    if (!failure.OutOfDescriptors) return failure.Reason;
    return failure.Reason + kOutOfDescriptorsReason;
}

// None, or a value outside the list, leaves the switch and becomes ConfigUnavailable. There is no
// default label, so a compiler can warn of a new enumerator that is not handled.
TSetupFailure SetupFailureOf(TConfigLoadError error) {
    switch (error) {
        case TConfigLoadError::Missing: return TSetupFailure::ConfigMissing;
        case TConfigLoadError::NotLoadable: return TSetupFailure::ConfigNotLoadable;
        case TConfigLoadError::Malformed: return TSetupFailure::ConfigMalformed;
        case TConfigLoadError::TooManyServers: return TSetupFailure::TooManyServers;
        case TConfigLoadError::None: break;
    }
    return TSetupFailure::ConfigUnavailable;
}
}  // namespace

bool TestServerConnect(TDataVO& request, ITestObserver* observer) {
    bool result = false;
    std::string message;
    try {
        TProbeLimits limits(0);  // set below on each path that probes
        // Declared outside the branches because info points into it until the probe is over.
        std::unique_ptr<TServerInfo> own;
        const TServerInfo* info = nullptr;
        // A missing ServerInfo and an object of another type both give null here, and the request
        // then takes the configuration path.
        if (auto* given = dynamic_cast<TServerInfoObject*>(request.GetObject("ServerInfo", nullptr))) {
            // The explicit path: that record, unchanged, with its own proxy fields.
            info = &given->Info;
            // Only this path takes the final probe's limits from the request's Timeout; the other
            // one uses the configuration's.
            limits = TProbeLimits(request.GetInteger("Timeout", 0));
        } else {
            own = std::make_unique<TServerInfo>();
            auto* config = dynamic_cast<TCommuniConfig*>(request.GetObject("communiConfig", nullptr));
            if (config == nullptr) {
                NotifyFailedBeforeProbe(observer, TSetupFailure::NoConfiguration, std::string());
                message = kMsgParamsIncomplete;
                request.SetString("ResultMsgStr", message);
                // This return skips the end of the function, so it stores the message and tells
                // the observer itself.
                if (observer) observer->ProbeFinished(false, message);
                return false;
            }
            if (observer) observer->ConfigLoaded(*config);
            if (config->GetServerCount() == 0) {
                NotifyFailedBeforeProbe(observer, TSetupFailure::NoServers, std::string());
            }
            const std::int32_t index = SelectFastestServer(*config, request, observer);
            if (observer) observer->ServerChosen(index);
            const TCommuniServer& server = config->GetServer(index);
            own->ServerAddress = server.Address;
            own->ServerPortText = std::to_string(server.Port);
            own->ServerAction = server.Action;
            limits = TProbeLimits(config->GetTimeout());
            if (const auto* proxyVO = dynamic_cast<const TDataVO*>(request.GetObject("ProxyVO", nullptr))) {
                try {
                    ApplyProxyVO(*own, *proxyVO);
                } catch (const std::invalid_argument&) {
                    // Raised for every server alike: none has been probed.
                    NotifyFailedBeforeProbe(observer, TSetupFailure::ProxyLoginInvalid, std::string());
                    // Goes on to the outer catch-all, so the answer is false with the general
                    // exception text, while the observer already has the precise reason.
                    throw;
                }
            }
            info = own.get();
        }
        TProbeOutcome outcome;
        result = WaitTestConnect(*info, message, limits, &outcome);
        if (observer) observer->FinalOutcome(outcome);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (...) {
        // Reset because the exception can come after the probe has set it, for example from
        // FinalOutcome.
        result = false;
        message = kMsgTestException;
    }
    // In a try of its own, so that a message that cannot be stored leaves the probe's answer as it
    // is.
    try {
        request.SetString("ResultMsgStr", message);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (...) {
    }
    if (observer) observer->ProbeFinished(result, message);
    return result;
}

bool DoTestUpdateServer(std::string& message, ITestObserver* observer, const TTestOverrides* overrides) {
    // Which step a raised failure comes from, for the observer.
    enum class TStep { Settings, Config, Test } step = TStep::Settings;
    // Lives outside the try so that the handlers below can still read what the loader recorded
    // before it raised.
    TConfigLoadFailure loadFailure;
    try {
        auto request = std::make_unique<TDataVO>();
        auto proxyVO = std::make_unique<TDataVO>();
        // This test's own reading, also published to the process-wide record;
        // the record's password is wiped again when the test ends (every test
        // reads it anew).
        struct TWipeRecordPassword {
            // The guard is in place before the settings are read, so the wipe runs on every way
            // out, also when the reading itself raises.
            ~TWipeRecordPassword() { ProxyInfor().WipePassword(); }
        } wipeAtEnd;
        const TProxyInfor proxy = overrides && overrides->Proxy ? *overrides->Proxy : LoadProxyInfor();
        if (observer) observer->ProxyLoaded(proxy);
        // Moved on only once the stage before is complete, the observer's call included; the
        // catch-all relies on it to name the stage that failed.
        step = TStep::Config;
        if (overrides && overrides->Server) {
            // Builds the same kind of object that the loader stores, under the same key, so the
            // rest of the test needs no second path. Without a time-out in the overrides it gets
            // 10000.
            auto config = std::make_unique<TCommuniConfigImpl>();
            config->SetName("--server");
            config->SetTimeout(overrides->Timeout.value_or(kOverrideDefaultTimeout));
            config->AddServer(std::make_unique<TCommuniServer>(*overrides->Server));
            request->SetObject(kCommuniConfigKey, std::unique_ptr<TObject>(std::move(config)));
        } else {
            if (!LoadCommuniConfig(*request, message, &loadFailure)) {
                // Here the caller keeps the message passed to the loader; the handlers below put
                // the general text in its place.
                NotifyFailedBeforeProbe(observer, SetupFailureOf(loadFailure.Error), loadFailure.Path,
                                        LoadFailureReason(loadFailure));
                return false;
            }
            if (overrides && overrides->Timeout) {
                // The loaded servers stay and only the time-out changes. It must happen before
                // TestServerConnect, which shows the configuration to the observer and takes the
                // limits from it.
                if (auto* config = dynamic_cast<TCommuniConfig*>(request->GetObject(kCommuniConfigKey, nullptr))) {
                    config->SetTimeout(*overrides->Timeout);
                }
            }
        }
        step = TStep::Test;

        proxyVO->SetString("ProxyEnable", proxy.ProxyEnable);
        proxyVO->SetString("ProxyMode", proxy.ProxyMode);
        proxyVO->SetString("ProxyServer", proxy.ProxyServer);
        proxyVO->SetString("ProxyPort", proxy.ProxyPort);
        proxyVO->SetString("ProxyAuthor", proxy.ProxyAuthor);
        proxyVO->SetString("ProxyUser", proxy.ProxyUser);
        proxyVO->SetSecret("ProxyPassword", proxy.ProxyPassword);
        // Needs a proxy from the overrides as well; with the user's own settings the key stays
        // absent whatever the flag says.
        if (overrides && overrides->Proxy && overrides->ProxyResolvesHere) proxyVO->SetString(kProxyResolvesHereKey, "1");
        // Basic and unset both leave the key out, so whoever reads the request cannot tell them
        // apart.
        if (overrides && overrides->ProxyAuth && *overrides->ProxyAuth != TProxyAuthMode::Basic)
            proxyVO->SetString(kProxyAuthModeKey, ProxyAuthModeName(*overrides->ProxyAuth));
        request->SetObject("ProxyVO", std::unique_ptr<TObject>(std::move(proxyVO)));
        request->SetInteger("Timeout", 10000);
        // The null record sends TestServerConnect down the configuration path, so its final probe
        // does not use the 10000 set above.
        request->SetObject("ServerInfo", nullptr);

        if (TestServerConnect(*request, observer)) return true;
        // The probe's own message stays in the request, which ends with this call; only the
        // observer gets it, through ProbeFinished.
        message = kMsgUpdateTestFailed;
        return false;
    } catch (const EProfileFileTooLarge& e) {
        // The user configuration, or upcheck.ini while the stored password
        // was deciphered: both are read before the first probe.
        NotifyFailedBeforeProbe(observer, TSetupFailure::SettingsFileTooLarge, e.Path());
        message = kMsgUpdateTestFailed;
        return false;
    } catch (const EProfileFileUnreadable& e) {
        NotifyFailedBeforeProbe(observer, TSetupFailure::SettingsFileUnreadable, e.Path(), e.Reason());
        message = kMsgUpdateTestFailed;
        return false;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (...) {
        // A failure in the Test step is not reported as one before the probe, since probes may
        // already have run by then.
        if (step == TStep::Settings) {
            NotifyFailedBeforeProbe(observer, TSetupFailure::SettingsUnreadable, std::string());
        }
        if (step == TStep::Config) {
            NotifyFailedBeforeProbe(observer, SetupFailureOf(loadFailure.Error), loadFailure.Path);
        }
        message = kMsgUpdateTestFailed;
        return false;
    }
}

}  // namespace upcheck
