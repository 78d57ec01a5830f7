#include "connect/f_HttPTestConnect.h"

#include <new>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "base/f_HostPort.h"
#include "platform/f_Clock.h"
#include "protocol/f_HttpCodec.h"

namespace upcheck {

namespace {

const char* const kAbnormal = "网络连接异常";
const char* const kTimedOut = "网络连接超时";

// How long a waiter that has given up waits for its cancelled workers before
// it lets them finish on their own (it returns within 100 ms in all).
constexpr std::chrono::milliseconds kCancelGrace{50};

std::atomic<int> gLiveWorkers{0};

}  // namespace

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

bool ProxyPortIsNumber(std::string_view text) {
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

namespace {

TProbeOutcome InvalidTargetOutcome(const TInvalidTarget& invalid) {
    TProbeOutcome outcome;
    outcome.Cause = TProbeCause::InvalidTarget;
    outcome.Detail = invalid.Detail;
    outcome.AtProxy = invalid.AtProxy;
    outcome.TimingsMs.Total = 0.0;
    return outcome;
}

TProbeOutcome RunProbe(const TServerInfo* server, const TProbeLimits& limits, THttpCancel& cancel,
                       std::optional<std::chrono::steady_clock::time_point> giveUpAt) {
    const TServerInfo none;
    std::variant<THttpRequest, TInvalidTarget> made = MakeProbeRequest(server ? *server : none, limits);
    if (const TInvalidTarget* invalid = std::get_if<TInvalidTarget>(&made)) {
        return InvalidTargetOutcome(*invalid);  // nothing is sent
    }
    THttpRequest& request = std::get<THttpRequest>(made);
    request.GiveUpAt = giveUpAt;

    TProbeOutcome outcome = CurrentHttpTransport().Head(request, cancel);
    if (outcome.Status != 0) {
        // A reply head arrived: the reply rule decides, for every transport
        // alike (a fake one reports only the status).
        TReplyHead head;
        head.State = THeadState::Complete;
        head.Status = outcome.Status;
        head.HasLocation = outcome.HasLocation;
        if (outcome.Reply) head.Facts = *outcome.Reply;
        ApplyReplyRule(head, request.Route == THttpRoute::HttpProxy, outcome);
    } else if (outcome.Cause == TProbeCause::Ok || outcome.Cause == TProbeCause::HttpStatus) {
        outcome.Cause = TProbeCause::BadReply;  // success claimed without a reply head
    }
    return outcome;
}

}  // namespace

std::variant<THttpRequest, TInvalidTarget> MakeProbeRequest(const TServerInfo& info, const TProbeLimits& limits) {
    const std::optional<std::string> url = BuildProbeUrl(info.ServerAddress, info.ServerPortText, info.ServerAction);
    const std::optional<TProbeTarget> target = url ? ParseProbeUrl(*url) : std::nullopt;
    if (!target) return TInvalidTarget{"the server's address, port or path cannot form a request", false};

    THttpRequest request;
    request.Host = target->Host;
    request.Port = target->Port;
    request.TimeoutMs = limits.PhaseLimitMs();
    request.Ipv6Only = info.Ipv6Only;
    bool absoluteForm = false;
    bool basicLogin = false;
    if (info.UseProxy && info.ProxyType <= kProxySocks5) {
        const bool socks = info.ProxyType != kProxyHttp;
        // An empty HTTP proxy leaves the connection direct; a SOCKS proxy
        // that is configured is never bypassed.
        if (socks || !info.ProxyHost.empty()) {
            const std::optional<std::uint16_t> proxyPort = ReadProxyPort(info.ProxyPortText);
            if (info.ProxyHost.empty()) return TInvalidTarget{"no SOCKS proxy host", true};
            if (!proxyPort) return TInvalidTarget{"the proxy port is no port", true};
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
                if (info.ProxyAuth && *info.ProxyAuth != TProxyAuthMode::Basic) {
                    // The command's login rounds: the requests are made
                    // round by round, with the login the rounds call for.
                    THttpLoginRounds rounds;
                    rounds.Mode = *info.ProxyAuth;
                    rounds.Target = *target;
                    rounds.HasLogin = info.ProxyNeedsLogin;
                    request.LoginRounds = std::move(rounds);
                    request.ProxyUser = info.ProxyLoginName;
                    request.ProxyPassword = info.ProxyLoginPassword;
                    basicLogin = false;
                }
            }
        }
    }
    request.Head = BuildHeadRequest(*target, absoluteForm, basicLogin, info.ProxyLoginName, info.ProxyLoginPassword);
    request.ProxyBasicInHead = basicLogin;
    return request;
}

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
        case TProbeCause::ProxyAuthUnsupported:  // an HTTP proxy's 407 without Basic: the system sees a 407
        case TProbeCause::ProxyDenied:
        case TProbeCause::ProxyUpstreamFailed:
            // A reply that is no success: by its status (redirects and
            // failures alike, whoever made it). A SOCKS login refusal
            // carries no status.
            if (outcome.Status != 0) return StatusMessage(outcome.Status);
            return kAbnormal;
        case TProbeCause::ResolveTimeout:
        case TProbeCause::ConnectTimeout:
        case TProbeCause::ProxyHandshakeTimeout:
        case TProbeCause::ReplyTimeout:
            return kTimedOut;
        default:
            return kAbnormal;
    }
}

bool HttpProbe(const TServerInfo* server, std::string& message, const TProbeLimits& limits, THttpCancel* cancel,
               TProbeOutcome* outcome, std::optional<std::chrono::steady_clock::time_point> giveUpAt) {
    TProbeOutcome result;
    try {
        if (cancel) {
            result = RunProbe(server, limits, *cancel, giveUpAt);
        } else {
            THttpCancel own;
            result = RunProbe(server, limits, own, giveUpAt);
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
    return HttpProbe(server, message, TProbeLimits(timeout), nullptr, nullptr);
}

// --- the worker ------------------------------------------------------------

THttPTestConnectThread::THttPTestConnectThread(const TServerInfo* server, const TProbeLimits& limits)
    : server_(server ? *server : TServerInfo{}), limits_(limits) {}

std::shared_ptr<THttPTestConnectThread> THttPTestConnectThread::Create(bool createSuspended, const TServerInfo* server,
                                                                       const TProbeLimits& limits) {
    std::shared_ptr<THttPTestConnectThread> worker(new THttPTestConnectThread(server, limits));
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
        const bool result = HttpProbe(&server_, message, limits_, &cancel_, &outcome);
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
    // The thread's end: the body and its captures gone, so the join waits for nothing.
    if (thread_->Ended().WaitFor(maxWait)) {
        thread_->Join();
        return true;
    }
    thread_->Detach();  // it keeps itself alive and ends on its own
    return false;
}

int LiveProbeWorkers() { return gLiveWorkers.load(std::memory_order_acquire); }

// --- the waiter ------------------------------------------------------------

namespace {

// The give-up as a probe's result: the late result, if any, is dropped.
TProbeResult GivenUp(const TProbeLimits& limits, double elapsedMs) {
    TProbeResult given;
    given.Message = kAbnormal;
    given.Outcome.Cause = TProbeCause::Cancelled;
    given.Outcome.Detail = "given up after " + std::to_string(limits.Timeout()) + " s";
    given.Outcome.TimingsMs.Total = elapsedMs;
    return given;
}

// No thread for the worker: the probe fails as a connection that cannot be
// made, with the system's message and its reason.
TProbeResult NoThread(const std::system_error& error, double elapsedMs) {
    TProbeResult failed;
    failed.Outcome.Cause = TProbeCause::ConnectFailed;
    failed.Outcome.OsError = error.code().message();
    failed.Outcome.Detail = "no thread could be started for the probe";
    failed.Outcome.TimingsMs.Total = elapsedMs;
    failed.Message = ProbeMessage(failed.Outcome);
    return failed;
}

// A probe that ended without a result of its own: it fails as a connection
// that cannot be made (a settled failure always has its message).
TProbeResult FailedUnexpectedly(double elapsedMs) {
    TProbeResult failed;
    failed.Outcome.Cause = TProbeCause::ConnectFailed;
    failed.Outcome.Detail = "the probe failed unexpectedly";
    failed.Outcome.TimingsMs.Total = elapsedMs;
    failed.Message = ProbeMessage(failed.Outcome);
    return failed;
}

// What is left of a grace that ends at `end`, in whole milliseconds rounded up.
std::chrono::milliseconds GraceLeft(std::chrono::steady_clock::time_point end) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

// The workers of one wait. Whatever ends the wait, none is left behind
// uncancelled: those still held at the end (an exception on the way) are
// cancelled and given kCancelGrace together, then finish on their own.
class TWaitWorkers {
public:
    explicit TWaitWorkers(std::size_t count) : workers_(count) {}
    ~TWaitWorkers() {
        try {
            for (const auto& worker : workers_) {
                if (worker) worker->Terminate();
            }
            const auto graceEnd = std::chrono::steady_clock::now() + kCancelGrace;
            for (const auto& worker : workers_) {
                if (worker) worker->Release(GraceLeft(graceEnd));
            }
        } catch (...) {
            // A worker not let go keeps itself alive and ends on its own.
        }
    }
    TWaitWorkers(const TWaitWorkers&) = delete;
    TWaitWorkers& operator=(const TWaitWorkers&) = delete;

    std::shared_ptr<THttPTestConnectThread>& operator[](std::size_t i) { return workers_[i]; }
    std::size_t Size() const { return workers_.size(); }

    // Lets worker `i` go once it has been cancelled: joined when it has
    // reported, for it is ending; waited for until `graceEnd` otherwise.
    void Release(std::size_t i, bool reported, std::chrono::steady_clock::time_point graceEnd) {
        workers_[i]->Release(reported ? std::chrono::milliseconds(std::chrono::hours(1)) : GraceLeft(graceEnd));
        workers_[i].reset();
    }

private:
    std::vector<std::shared_ptr<THttPTestConnectThread>> workers_;
};

// The one waiter: probes servers[i] into results[i], all at once, and gives
// up on those still running once more whole milliseconds than
// limits.WaiterGiveUp() have passed on the clock since it started.
void WaitForProbes(std::span<const TServerInfo> servers, const TProbeLimits& limits, std::span<TProbeResult> results) {
    using std::chrono::milliseconds;
    IClock& clock = CurrentClock();
    const auto start = clock.Monotonic();
    const std::int64_t limitMs = limits.WaiterGiveUp().count();
    // Whole milliseconds elapsed, as the give-up compares them.
    auto wholeMs = [&] { return std::chrono::duration_cast<milliseconds>(clock.Monotonic() - start).count(); };
    auto elapsedMs = [&] { return std::chrono::duration<double, std::milli>(clock.Monotonic() - start).count(); };

    if (servers.size() == 1 && &clock == &DefaultClock() && !WaiterMustPump() && CurrentHttpTransport().HonoursGiveUp()) {
        // Nothing to keep flowing while the request runs, and a transport
        // that ends it at the give-up point (the same one the waiter would
        // keep, on the same clock): it runs here, without a worker.
        // The system's monotonic clock runs with the transport's steady clock.
        const auto giveUpAt = std::chrono::steady_clock::now() + milliseconds(limitMs + 1);
        THttpCancel cancel;  // the give-up point is the request's own
        TProbeResult& result = results[0];
        result.Ok = HttpProbe(&servers[0], result.Message, limits, &cancel, &result.Outcome, giveUpAt);
        if (wholeMs() > limitMs) result = GivenUp(limits, elapsedMs());
        return;
    }

    TWaitWorkers workers(servers.size());
    std::vector<bool> reported(servers.size(), false);  // seen done before the give-up
    std::vector<bool> silent(servers.size(), false);    // ended without reporting
    try {
        for (std::size_t i = 0; i < servers.size(); ++i) {
            try {
                workers[i] = THttPTestConnectThread::Create(false, &servers[i], limits);
            } catch (const std::system_error& e) {
                results[i] = NoThread(e, elapsedMs());  // the others run on
            }
        }

        // The calling thread waits for one unfinished worker at a time; the
        // others run on meanwhile, so the wait lasts as long as the slowest.
        // It sleeps on the thread's end rather than on the handover's Done:
        // Done comes before the thread is through with the body, and a waiter
        // woken there may find it still running and sleep again for the
        // release and the join; at its end it wakes the waiter once, with
        // nothing left to wait for.
        for (;;) {
            TDoneSignal* pending = nullptr;
            for (std::size_t i = 0; i < workers.Size(); ++i) {
                if (!workers[i] || reported[i] || silent[i]) continue;
                TDoneSignal* ended = workers[i]->ThreadEnded();
                if (workers[i]->Handover().Done.IsRaised()) {
                    reported[i] = true;
                } else if (ended == nullptr) {
                    if (pending == nullptr) pending = &workers[i]->Handover().Done;
                } else if (ended->IsRaised()) {
                    silent[i] = true;  // its body let something out: nothing will come
                } else if (pending == nullptr) {
                    pending = ended;
                }
            }
            if (pending == nullptr) break;
            const std::int64_t elapsed = wholeMs();
            if (elapsed > limitMs) break;  // given up on every probe not done by now
            // Asleep until the worker is done, a message comes or it is time
            // to give up (the pump shortens the sleep while a callback is
            // installed, a test clock while it may jump).
            const std::int64_t untilGiveUp = limitMs + 1 - elapsed;
            const std::int64_t longest = clock.LongestSleep().count();
            WaitForDoneOrPump(*pending, milliseconds(untilGiveUp < longest ? untilGiveUp : longest));
        }

        bool outOfMemory = false;
        for (std::size_t i = 0; i < workers.Size(); ++i) {
            if (!workers[i]) continue;  // it never started: its result is set
            THandover& handover = workers[i]->Handover();
            if (silent[i]) {
                results[i] = FailedUnexpectedly(elapsedMs());
            } else if (!reported[i]) {
                results[i] = GivenUp(limits, elapsedMs());
            } else if (handover.OutOfMemory) {
                outOfMemory = true;  // raised here once every worker is let go
            } else {
                results[i].Ok = handover.Result;
                results[i].Message = std::move(handover.Message);
                results[i].Outcome = std::move(handover.Outcome);
            }
            workers[i]->Terminate();
        }
        // All are cancelled before any is waited for; those given up on
        // share one grace after the cancel, then finish on their own.
        const auto graceEnd = std::chrono::steady_clock::now() + kCancelGrace;
        for (std::size_t i = 0; i < workers.Size(); ++i) {
            if (workers[i]) workers.Release(i, reported[i], graceEnd);
        }
        if (outOfMemory) throw std::bad_alloc();
    } catch (const std::bad_alloc&) {
        throw;
    } catch (...) {
        // Nothing else is raised on the way in practice; should it be, every
        // probe without a result fails (a settled failure always has its
        // message, a success is Ok).
        for (TProbeResult& result : results) {
            if (result.Ok || !result.Message.empty()) continue;
            result = FailedUnexpectedly(elapsedMs());
        }
    }
}

}  // namespace

bool WaitTestConnect(const TServerInfo& server, std::string& message, const TProbeLimits& limits,
                     TProbeOutcome* outcome) {
    TProbeResult result;
    WaitForProbes(std::span<const TServerInfo>(&server, 1), limits, std::span<TProbeResult>(&result, 1));
    message = std::move(result.Message);
    if (outcome) *outcome = std::move(result.Outcome);
    return result.Ok;
}

bool WaitTestConnect(const TServerInfo& server, std::string& message, std::int32_t timeout) {
    return WaitTestConnect(server, message, TProbeLimits(timeout), nullptr);
}

bool WaitTestConnect(const TServerInfo& server, std::string& message, std::int32_t timeout, TProbeOutcome* outcome) {
    return WaitTestConnect(server, message, TProbeLimits(timeout), outcome);
}

std::vector<TProbeResult> WaitTestConnects(std::span<const TServerInfo> servers, const TProbeLimits& limits) {
    std::vector<TProbeResult> results(servers.size());
    if (!servers.empty()) WaitForProbes(servers, limits, results);
    return results;
}

}  // namespace upcheck
