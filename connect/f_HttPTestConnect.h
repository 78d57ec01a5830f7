// The timed connection probe: one HTTP HEAD request (or several at once) on
// worker threads while the calling thread waits and keeps its messages
// flowing.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "connect/f_ProbeLimits.h"
#include "connect/f_ServerInfo.h"
#include "platform/f_HttpTransport.h"
#include "platform/f_MessagePump.h"
#include "platform/f_Thread.h"

namespace upcheck {

// Probes `server` within `limits` (the waiter gives up after T seconds,
// each phase of the request has T milliseconds; see f_ProbeLimits.h). True
// when the server answered with success; `message` is then empty. False with
// a message otherwise, also when no thread can be started for the worker (the
// system's message for a failed connection; the outcome says why). Raises
// nothing but std::bad_alloc: memory that runs out, here or on the worker,
// ends the test as a whole rather than counting as an answer of the server.
//
// The request runs on a worker thread while the calling thread waits and
// keeps its messages flowing. When there is nothing to keep flowing (POSIX
// without a pump callback), the clock is the system's and the transport ends
// a request by itself at its give-up point (IHttpTransport::HonoursGiveUp),
// it runs on the calling thread instead, with the waiter's give-up time as
// its own: the same results, without a thread's hand-off.
//
// What the probe found goes to `*outcome` (when not null): the worker's
// outcome, or cause Cancelled when the waiter gave up.
bool WaitTestConnect(const TServerInfo& server, std::string& message, const TProbeLimits& limits,
                     TProbeOutcome* outcome = nullptr);
// The same with the limits' number T itself, as the system calls it.
bool WaitTestConnect(const TServerInfo& server, std::string& message, std::int32_t timeout);
bool WaitTestConnect(const TServerInfo& server, std::string& message, std::int32_t timeout, TProbeOutcome* outcome);

// What the waiter gives for one probe: WaitTestConnect's result, message and outcome.
struct TProbeResult {
    bool Ok = false;
    std::string Message;
    TProbeOutcome Outcome;
};

// The same waiter for several probes at once: each server on a worker of its
// own, while the calling thread alone waits and keeps its messages flowing;
// it gives up on every probe still running at the moment WaitTestConnect
// would give up on one, and a result that comes after that moment is
// dropped. A single server is probed exactly as WaitTestConnect probes it
// (on the calling thread where it would be). A worker that cannot be started
// fails its own probe as WaitTestConnect does; the others run on. The
// results come in the order of `servers`. Raises nothing but std::bad_alloc
// (memory that runs out here or on any worker; every worker is cancelled
// and let go first). Like WaitTestConnect, any thread may call it, several
// at once, and a pump callback may start a probe of its own: each call has
// workers of its own.
std::vector<TProbeResult> WaitTestConnects(std::span<const TServerInfo> servers, const TProbeLimits& limits);

// Why a server record forms no request: nothing is sent for it.
struct TInvalidTarget {
    const char* Detail = "";
    bool AtProxy = false;  // the proxy's fields are at fault, not the server's
};

// The proxy port of the settings as the system reads it: a decimal number
// (optional sign, digits) is that number, std::nullopt when it is no port (0,
// negative, above 65535); any other text, the empty one included, reads as
// 80.
std::optional<std::uint16_t> ReadProxyPort(std::string_view text);
// False for a text that ReadProxyPort reads as 80 because it is no number.
bool ProxyPortIsNumber(std::string_view text);

// The request of one probe, built from the record and the limits alone: the
// origin's host and port from the server's address, port and action; the
// route (an HTTP proxy without a host, a disabled proxy and an unknown proxy
// type go direct; a SOCKS proxy that is configured is never bypassed); the
// proxy's host without IPv6 brackets and its port (a text that is no number
// reads as 80; a number that is no port forms no request); the SOCKS login,
// or the HTTP proxy's Basic login in the HEAD bytes; each phase's limit.
// GiveUpAt is left unset: it is the waiter's.
std::variant<THttpRequest, TInvalidTarget> MakeProbeRequest(const TServerInfo& server, const TProbeLimits& limits);

// The request itself, run on the worker thread; every failure becomes a
// message, except memory that runs out (std::bad_alloc goes on). The phases
// have T milliseconds each.
bool HttpProbe(const TServerInfo* server, std::string& message, std::int32_t timeout);
// The same, ended early (with a failure) when `cancel` is triggered, with
// what the probe found in `*outcome` when not null, and given up at
// `giveUpAt` on the steady clock (cause Cancelled) by a transport that
// honours it.
bool HttpProbe(const TServerInfo* server, std::string& message, const TProbeLimits& limits, THttpCancel* cancel,
               TProbeOutcome* outcome = nullptr,
               std::optional<std::chrono::steady_clock::time_point> giveUpAt = std::nullopt);

// The system's message for an outcome: empty for success; by the status
// code for a reply that is no success (the proxy's 407 included);
// "网络连接超时" for the two time-outs; "网络连接异常" for everything else.
std::string ProbeMessage(const TProbeOutcome& outcome);

// The message for a reply that is not success, by its status code.
std::string StatusMessage(int status);

// One probe's handover between the waiter and its worker: the worker writes
// Result and Message, then raises Done (release); the waiter reads them only
// after it has seen Done raised (acquire).
struct THandover {
    TDoneSignal Done;
    bool Result = false;
    std::string Message;
    TProbeOutcome Outcome;
    bool OutOfMemory = false;  // the probe ran out of memory: nothing else is set
};

// The worker of one probe. It owns a copy of the server record from its
// construction on and shares itself (and so its handover) with its thread,
// so that a waiter that has given up may let it finish on its own.
class THttPTestConnectThread : public std::enable_shared_from_this<THttPTestConnectThread> {
public:
    // Makes a worker for `server` (copied now; null gives an empty record)
    // under `limits`; unless `createSuspended` it starts running at once.
    static std::shared_ptr<THttPTestConnectThread> Create(bool createSuspended, const TServerInfo* server,
                                                         const TProbeLimits& limits);
    virtual ~THttPTestConnectThread();
    THttPTestConnectThread(const THttPTestConnectThread&) = delete;
    THttPTestConnectThread& operator=(const THttPTestConnectThread&) = delete;

    // Starts a worker made suspended; does nothing once it has started.
    void Start();
    // The termination request: cancels the running request.
    void Terminate();
    bool Terminated() const { return terminated_.load(std::memory_order_acquire); }

    THandover& Handover() { return handover_; }
    // Raised by the thread once it is done with the probe altogether (the
    // handover filled, the worker's own reference dropped, the thread parked
    // or ending): what the waiter sleeps on, so that the worker wakes it once.
    // Null until started.
    TDoneSignal* ThreadEnded() { return thread_ ? &thread_->Ended() : nullptr; }

    // Waits up to `maxWait` for the probe to end and then joins the thread;
    // when the probe has not ended, lets the thread finish on its own. True
    // when the thread was joined.
    bool Release(std::chrono::milliseconds maxWait);

protected:
    THttPTestConnectThread(const TServerInfo* server, const TProbeLimits& limits);
    // Runs HttpProbe once and fills the handover (or marks it OutOfMemory).
    virtual void Execute();

private:
    TServerInfo server_;
    TProbeLimits limits_;
    THandover handover_;
    THttpCancel cancel_;
    std::atomic<bool> terminated_{false};
    std::atomic<bool> started_{false};
    std::unique_ptr<TLibraryThread> thread_;
};

// Worker threads still running, given up on ones included (for tests).
int LiveProbeWorkers();

}  // namespace upcheck
