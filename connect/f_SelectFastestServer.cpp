#include "connect/f_SelectFastestServer.h"

#include <new>
#include <optional>
#include <string>
#include <vector>

#include "config/f_CommunicationConfig.h"
#include "connect/f_HttPTestConnect.h"
#include "connect/f_ProbeLimits.h"
#include "connect/f_ServerInfo.h"
#include "connect/f_TestObserver.h"
#include "host/f_FrameKit.h"
#include "platform/f_Clock.h"
#include "support/f_DataVO.h"
#include "base/f_AsciiText.h"
#include "support/f_TimeStamp.h"

namespace upcheck {

namespace {

// The elapsed milliseconds of a timing entry "start|end".
std::int64_t EntryElapsed(const std::string& entry) {
    const TLocalTime start = ParseTimeStamp(GetCol(entry, 0, '|'));
    const TLocalTime end = ParseTimeStamp(GetCol(entry, 1, '|'));
    return CalendarMilliseconds(end) - CalendarMilliseconds(start);
}

}  // namespace

void ApplyProxyVO(TServerInfo& info, const TDataVO& proxyVO) {
    ApplyProxyFields(info, proxyVO.GetString("ProxyEnable", ""), proxyVO.GetString("ProxyMode", ""),
                     proxyVO.GetString("ProxyServer", ""), proxyVO.GetString("ProxyPort", ""),
                     proxyVO.GetString("ProxyAuthor", ""), proxyVO.GetString("ProxyUser", ""),
                     proxyVO.GetSecret("ProxyPassword"));
    info.ProxyResolvesHere = proxyVO.GetString(kProxyResolvesHereKey, "") == "1";
    const std::string mode = proxyVO.GetString(kProxyAuthModeKey, "");
    info.ProxyAuth.reset();
    for (TProxyAuthMode each : {TProxyAuthMode::Digest, TProxyAuthMode::Ntlm, TProxyAuthMode::Negotiate, TProxyAuthMode::Any}) {
        if (mode == ProxyAuthModeName(each)) info.ProxyAuth = each;
    }
}

std::int32_t SelectFastestServer(TCommuniConfig& config, TDataVO& request, ITestObserver* observer) {
    const std::int32_t count = config.GetServerCount();
    if (count == 1) return 0;

    std::vector<std::string> timings;
    TServerInfo info;
    IClock& clock = CurrentClock();
    for (std::int32_t i = 0; i < count; ++i) {
        std::string entry;
        bool ok = false;
        std::optional<std::int64_t> elapsedMs;
        std::string detail;
        try {
            const TCommuniServer& server = config.GetServer(i);
            const std::string address = AsciiLower(server.Address);
            const auto* proxyVO = dynamic_cast<const TDataVO*>(request.GetObject("ProxyVO", nullptr));
            if (observer) observer->ServerTimingStarted(i, count, address);

            // The start stamp is local time; the duration comes from the
            // monotonic clock, and the end stamp is the start stamp moved on by
            // exactly that duration, so that a wall clock that steps during the
            // probe cannot change which server wins.
            const TLocalTime startLocal = clock.LocalNow();
            const auto startMono = clock.Monotonic();

            info.ServerAddress = address;
            info.ServerPortText = std::to_string(server.Port);
            info.ServerAction = server.Action;
            // Without ProxyVO the record keeps its initial proxy fields: no proxy.
            if (proxyVO) ApplyProxyVO(info, *proxyVO);

            TProbeOutcome outcome;
            ok = WaitTestConnect(info, detail, TProbeLimits(config.GetTimeout()), &outcome);
            if (observer) observer->ServerOutcome(i, outcome);
            const auto elapsed =
                std::chrono::duration_cast<std::chrono::milliseconds>(clock.Monotonic() - startMono).count();
            if (ok) {
                const TLocalTime endLocal = CalendarFromMilliseconds(CalendarMilliseconds(startLocal) + elapsed);
                entry = FormatTimeStamp(startLocal) + "|" + FormatTimeStamp(endLocal);
                elapsedMs = elapsed;
            }
        } catch (const std::bad_alloc&) {
            throw;  // memory that ran out ends the whole test, not just this attempt
        } catch (...) {
            entry.clear();
            ok = false;
            elapsedMs.reset();
        }
        timings.push_back(entry);
        if (observer) observer->ServerTimed(i, ok, elapsedMs, detail);
    }

    // Errors raised while the entries are compared reach the caller.
    std::optional<std::size_t> best;
    std::int64_t bestElapsed = 0;
    for (std::size_t i = 0; i < timings.size(); ++i) {
        if (timings[i].empty()) continue;
        const std::int64_t elapsed = EntryElapsed(timings[i]);
        if (!best || elapsed < bestElapsed) {
            best = i;
            bestElapsed = elapsed;
        }
    }
    return best ? static_cast<std::int32_t>(*best) : 0;
}

}  // namespace upcheck
