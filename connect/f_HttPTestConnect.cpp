#include "connect/f_HttPTestConnect.h"

#include <new>
#include <optional>
#include <string_view>
#include <system_error>

#include "protocol/f_HttpCodec.h"
#include "platform/f_Clock.h"

namespace upcheck {

namespace {

const char* const kAbnormal = "网络连接异常";
const char* const kTimedOut = "网络连接超时";

// How long a waiter that has given up waits for its cancelled worker before
// it lets the worker finish on its own (it returns within 100 ms in all).
constexpr std::chrono::milliseconds kCancelGrace{50};

std::atomic<int> gLiveWorkers{0};

// A decimal number (optional sign, digits) as a proxy port: 80 when the text
// is not a number; std::nullopt for a number that is no port (0, negative,
// above 65535).
std::optional<std::uint16_t> ReadProxyPort(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return 80;
    unsigned long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 80;
    }
    for (char c : text) {
        value = value * 10 + static_cast<unsigned long>(c - '0');
        if (value > 65535) return std::nullopt;
    }
    if (negative || value == 0) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

std::string Unbracket(const std::string& host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

TProbeOutcome InvalidTarget(const char* detail) {
    TProbeOutcome outcome;
    outcome.Cause = TProbeCause::InvalidTarget;
    outcome.Detail = detail;
    outcome.TimingsMs.Total = 0.0;
    return outcome;
}

TProbeOutcome RunProbe(const TServerInfo* server, std::int32_t timeout, THttpCancel& cancel,
                       std::optional<std::chrono::steady_clock::time_point> giveUpAt) {
    const TServerInfo info = server ? *server : TServerInfo{};

    const std::optional<std::string> url = BuildProbeUrl(info.ServerAddress, info.ServerPortText, info.ServerAction);
    const std::optional<TProbeTarget> target = url ? ParseProbeUrl(*url) : std::nullopt;
    if (!target) return InvalidTarget("the server's address, port or path cannot form a request");  // nothing is sent

    THttpRequest request;
    request.Host = target->Host;
    request.Port = target->Port;
    request.TimeoutMs = timeout > 0 ? timeout : 0;
    request.GiveUpAt = giveUpAt;
    bool absoluteForm = false;
    bool basicLogin = false;
    if (info.UseProxy && info.ProxyType <= kProxySocks5) {
        const bool socks = info.ProxyType != kProxyHttp;
        // An empty HTTP proxy leaves the connection direct; a SOCKS proxy
        // that is configured is never bypassed.
        if (socks || !info.ProxyHost.empty()) {
            const std::optional<std::uint16_t> proxyPort = ReadProxyPort(info.ProxyPortText);
            if (info.ProxyHost.empty() || !proxyPort) {
                TProbeOutcome outcome = InvalidTarget(info.ProxyHost.empty() ? "no SOCKS proxy host"
                                                                             : "the proxy port is no port");
                outcome.AtProxy = true;
                return outcome;
            }
            request.ProxyHost = Unbracket(info.ProxyHost);
            request.ProxyPort = *proxyPort;
            if (socks) {
                request.Route = info.ProxyType == kProxySocks4 ? THttpRoute::Socks4 : THttpRoute::Socks5;
                request.ResolveHere = info.ProxyType == kProxySocks5 && info.ProxyResolvesHere;
                request.ProxyLogin = info.ProxyNeedsLogin;
                if (info.ProxyNeedsLogin) {
                    request.ProxyUser = info.ProxyLoginName;
                    request.ProxyPassword = info.ProxyLoginPassword;
                }
            } else {
                request.Route = THttpRoute::HttpProxy;
                absoluteForm = true;
                basicLogin = info.ProxyNeedsLogin;
            }
        }
    }
    request.Head = BuildHeadRequest(*target, absoluteForm, basicLogin, info.ProxyLoginName, info.ProxyLoginPassword);

    TProbeOutcome outcome = CurrentHttpTransport().Head(request, cancel);
    if (outcome.Status != 0) {
        // A reply head arrived: the reply rule decides, for every transport
        // alike (a fake one reports only the status).
        TReplyHead head;
        head.State = THeadState::Complete;
        head.Status = outcome.Status;
        head.HasLocation = outcome.HasLocation;
        ApplyReplyRule(head, request.Route == THttpRoute::HttpProxy, outcome);
    } else if (outcome.Cause == TProbeCause::Ok || outcome.Cause == TProbeCause::HttpStatus) {
        outcome.Cause = TProbeCause::BadReply;  // success claimed without a reply head
    }
    return outcome;
}

}  // namespace

std::string StatusMessage(int status) {
    switch (status) {
        case 400: return "请求无效";
        case 401: return "需要ssl验证";
        case 403: return "禁止访问";
        case 404: return "目标地址无法到达";
        case 405: return "资源被禁止";
        case 406: return "无法接受";
        case 407: return "代理用户名或口令验证失败";
        case 410: return "永远不可用";
        case 412: return "先决条件失败";
        case 414: return "请求 - URL 太长";
        default: return std::to_string(status) + ":网络连接异常";
    }
}

std::string ProbeMessage(const TProbeOutcome& outcome) {
    switch (outcome.Cause) {
        case TProbeCause::Ok:
            return std::string();
        case TProbeCause::HttpStatus:
        case TProbeCause::ProxyAuthFailed:
            // A reply that is no success: by its status (redirects and
            // failures alike). A SOCKS login refusal carries no status.
            if (outcome.Status != 0) return StatusMessage(outcome.Status);
            return kAbnormal;
        case TProbeCause::ConnectTimeout:
        case TProbeCause::ReplyTimeout:
            return kTimedOut;
        default:
            return kAbnormal;
    }
}

bool HttpProbe(const TServerInfo* server, std::string& message, std::int32_t timeout, THttpCancel* cancel,
               TProbeOutcome* outcome) {
    return HttpProbe(server, message, timeout, cancel, outcome, std::nullopt);
}

bool HttpProbe(const TServerInfo* server, std::string& message, std::int32_t timeout, THttpCancel* cancel,
               TProbeOutcome* outcome, std::optional<std::chrono::steady_clock::time_point> giveUpAt) {
    TProbeOutcome result;
    try {
        if (cancel) {
            result = RunProbe(server, timeout, *cancel, giveUpAt);
        } else {
            THttpCancel own;
            result = RunProbe(server, timeout, own, giveUpAt);
        }
    } catch (const std::bad_alloc&) {
        throw;  // the test fails as a whole: no cause of the probe's would be true
    } catch (...) {
        result = TProbeOutcome{};
        result.Detail = "the probe failed unexpectedly";
    }
    message = ProbeMessage(result);
    const bool ok = result.Cause == TProbeCause::Ok;
    if (outcome) *outcome = std::move(result);
    return ok;
}

bool HttpProbe(const TServerInfo* server, std::string& message, std::int32_t timeout) {
    return HttpProbe(server, message, timeout, nullptr, nullptr);
}

// --- the worker ------------------------------------------------------------

THttPTestConnectThread::THttPTestConnectThread(const TServerInfo* server, std::int32_t timeout)
    : server_(server ? *server : TServerInfo{}), timeout_(timeout) {}

std::shared_ptr<THttPTestConnectThread> THttPTestConnectThread::Create(bool createSuspended, const TServerInfo* server,
                                                                       std::int32_t timeout) {
    std::shared_ptr<THttPTestConnectThread> worker(new THttPTestConnectThread(server, timeout));
    if (!createSuspended) worker->Start();
    return worker;
}

THttPTestConnectThread::~THttPTestConnectThread() {
    // Only reached once the thread has let go of its own reference, so a
    // join here does not wait for a probe. The last reference may be the
    // thread's own, after its waiter let it finish alone.
    if (thread_ && thread_->Joinable()) {
        if (thread_->IsCurrent()) {
            thread_->Detach();
        } else {
            thread_->Join();
        }
    }
}

void THttPTestConnectThread::Start() {
    if (started_.exchange(true)) return;
    gLiveWorkers.fetch_add(1, std::memory_order_relaxed);
    try {
        // A library thread (platform/f_Thread.h): the host may unload the
        // library while a worker given up on still runs.
        thread_ = StartLibraryThread([self = shared_from_this()] {
            try {
                self->Execute();
            } catch (...) {
                // The worker ends without reporting; its waiter gives up in time.
            }
            // Release: whoever sees the count drop also sees the worker done
            // with everything it used (the transport included).
            gLiveWorkers.fetch_sub(1, std::memory_order_release);
            self->ended_.Raise();
        });
    } catch (...) {
        gLiveWorkers.fetch_sub(1, std::memory_order_relaxed);
        throw;
    }
}

void THttPTestConnectThread::Terminate() {
    terminated_.store(true, std::memory_order_release);
    cancel_.Cancel();
}

void THttPTestConnectThread::Execute() {
    try {
        std::string message;
        TProbeOutcome outcome;
        const bool result = HttpProbe(&server_, message, timeout_, &cancel_, &outcome);
        handover_.Result = result;
        handover_.Message = std::move(message);
        handover_.Outcome = std::move(outcome);
    } catch (const std::bad_alloc&) {
        handover_.OutOfMemory = true;  // the waiter raises it on its own thread
    }
    handover_.Done.Raise();  // last, with release ordering
}

bool THttPTestConnectThread::Release(std::chrono::milliseconds maxWait) {
    if (!thread_ || !thread_->Joinable()) return true;
    if (ended_.WaitFor(maxWait)) {
        thread_->Join();
        return true;
    }
    thread_->Detach();  // it keeps itself alive and ends on its own
    return false;
}

int LiveProbeWorkers() { return gLiveWorkers.load(std::memory_order_acquire); }

// --- the waiter ------------------------------------------------------------

bool WaitTestConnect(const TServerInfo& server, std::string& message, std::int32_t timeout) {
    return WaitTestConnect(server, message, timeout, nullptr);
}

namespace {

// The give-up's outcome: the late result, if any, is dropped.
void GiveUp(std::int32_t timeout, double elapsedMs, std::string& text, TProbeOutcome& found) {
    text = kAbnormal;
    found = TProbeOutcome{};
    found.Cause = TProbeCause::Cancelled;
    found.Detail = "given up after " + std::to_string(timeout) + " s";
    found.TimingsMs.Total = elapsedMs;
}

}  // namespace

bool WaitTestConnect(const TServerInfo& server, std::string& message, std::int32_t timeout, TProbeOutcome* outcome) {
    try {
        using std::chrono::milliseconds;
        IClock& clock = CurrentClock();
        const auto start = clock.Monotonic();
        const std::int64_t limitMs = static_cast<std::int64_t>(timeout) * 1000;
        auto elapsed = [&] { return std::chrono::duration<double, std::milli>(clock.Monotonic() - start).count(); };

        if (&clock == &DefaultClock() && !WaiterMustPump() && CurrentHttpTransport().HonoursGiveUp()) {
            // Nothing to keep flowing while the request runs, and a transport
            // that ends it at the give-up point (the same one the waiter would
            // keep, on the same clock): it runs here, without a worker.
            // The system's monotonic clock runs with the transport's steady clock.
            const auto giveUpAt = std::chrono::steady_clock::now() + milliseconds(limitMs + 1);
            THttpCancel cancel;  // the give-up point is the request's own
            std::string text;
            TProbeOutcome found;
            bool result = HttpProbe(&server, text, timeout, &cancel, &found, giveUpAt);
            // Whole milliseconds, as the waiter compares them.
            if (std::chrono::duration_cast<milliseconds>(clock.Monotonic() - start).count() > limitMs) {
                result = false;
                GiveUp(timeout, elapsed(), text, found);
            }
            message = std::move(text);
            if (outcome) *outcome = std::move(found);
            return result;
        }

        std::shared_ptr<THttPTestConnectThread> worker;
        try {
            worker = THttPTestConnectThread::Create(false, &server, timeout);
        } catch (const std::system_error& e) {
            // No thread for the worker: the probe fails as a connection that
            // cannot be made, with the system's message and its reason.
            TProbeOutcome found;
            found.Cause = TProbeCause::ConnectFailed;
            found.OsError = e.code().message();
            found.Detail = "no thread could be started for the probe";
            found.TimingsMs.Total = elapsed();
            message = ProbeMessage(found);
            if (outcome) *outcome = std::move(found);
            return false;
        }
        THandover& handover = worker->Handover();

        bool gaveUp = false;
        for (;;) {
            if (handover.Done.IsRaised()) break;
            // Whole milliseconds elapsed, as the give-up compares them.
            const std::int64_t elapsedMs =
                std::chrono::duration_cast<milliseconds>(clock.Monotonic() - start).count();
            if (elapsedMs > limitMs) {
                gaveUp = true;
                break;
            }
            // Asleep until the worker is done, a message comes or it is time
            // to give up (the pump shortens the sleep while a callback is
            // installed, a test clock while it may jump).
            const std::int64_t untilGiveUp = limitMs + 1 - elapsedMs;
            const std::int64_t longest = clock.LongestSleep().count();
            WaitForDoneOrPump(handover.Done, milliseconds(untilGiveUp < longest ? untilGiveUp : longest));
        }

        bool result = false;
        std::string text;
        TProbeOutcome found;
        if (!gaveUp && handover.OutOfMemory) {
            worker->Release(std::chrono::hours(1));  // it has reported: it is ending
            throw std::bad_alloc();
        }
        if (gaveUp) {
            GiveUp(timeout, elapsed(), text, found);
        } else {
            result = handover.Result;
            text = handover.Message;
            found = handover.Outcome;
        }
        worker->Terminate();
        // A worker that has reported is ending: join it. One given up on gets
        // a short grace after the cancel, then finishes on its own.
        worker->Release(gaveUp ? kCancelGrace : std::chrono::hours(1));
        message = std::move(text);
        if (outcome) *outcome = std::move(found);
        return result;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (...) {
        return false;
    }
}

}  // namespace upcheck
