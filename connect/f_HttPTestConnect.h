// The timed connection probe: one HTTP HEAD request on a worker thread while
// the calling thread waits and keeps its messages flowing.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "connect/f_ServerInfo.h"
#include "platform/f_HttpTransport.h"
#include "platform/f_MessagePump.h"
#include "platform/f_Thread.h"

namespace upcheck {

// Probes `server` within `timeout` (seconds for the waiter, milliseconds for
// connecting and for the whole reply head; 0 = no client limit). True when the server
// answered with success; `message` is then empty. False with a message
// otherwise, also when no thread can be started for the worker (the system's
// message for a failed connection; the outcome says why). Raises nothing but
// std::bad_alloc: memory that runs out, here or on the worker, ends the test
// as a whole rather than counting as an answer of the server.
//
// The request runs on a worker thread while the calling thread waits and
// keeps its messages flowing. When there is nothing to keep flowing (POSIX
// without a pump callback), the clock is the system's and the transport ends
// a request by itself at its give-up point (IHttpTransport::HonoursGiveUp),
// it runs on the calling thread instead, with the waiter's give-up time as
// its own: the same results, without a thread's hand-off.
bool WaitTestConnect(const TServerInfo& server, std::string& message, std::int32_t timeout);
// The same, and what the probe found in `*outcome` (when not null): the
// worker's outcome, or cause Cancelled when the waiter gave up.
bool WaitTestConnect(const TServerInfo& server, std::string& message, std::int32_t timeout, TProbeOutcome* outcome);

// The request itself, run on the worker thread; every failure becomes a
// message, except memory that runs out (std::bad_alloc goes on).
bool HttpProbe(const TServerInfo* server, std::string& message, std::int32_t timeout);
// The same, ended early (with a failure) when `cancel` is triggered, with
// what the probe found in `*outcome` when not null.
bool HttpProbe(const TServerInfo* server, std::string& message, std::int32_t timeout, THttpCancel* cancel,
               TProbeOutcome* outcome = nullptr);
// The same, given up at `giveUpAt` on the steady clock (cause Cancelled) by
// a transport that honours it.
bool HttpProbe(const TServerInfo* server, std::string& message, std::int32_t timeout, THttpCancel* cancel,
               TProbeOutcome* outcome, std::optional<std::chrono::steady_clock::time_point> giveUpAt);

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
    // and `timeout`; unless `createSuspended` it starts running at once.
    static std::shared_ptr<THttPTestConnectThread> Create(bool createSuspended, const TServerInfo* server,
                                                         std::int32_t timeout);
    virtual ~THttPTestConnectThread();
    THttPTestConnectThread(const THttPTestConnectThread&) = delete;
    THttPTestConnectThread& operator=(const THttPTestConnectThread&) = delete;

    // Starts a worker made suspended; does nothing once it has started.
    void Start();
    // The termination request: cancels the running request.
    void Terminate();
    bool Terminated() const { return terminated_.load(std::memory_order_acquire); }

    THandover& Handover() { return handover_; }

    // Waits up to `maxWait` for the probe to end and then joins the thread;
    // when the probe has not ended, lets the thread finish on its own. True
    // when the thread was joined.
    bool Release(std::chrono::milliseconds maxWait);

protected:
    THttPTestConnectThread(const TServerInfo* server, std::int32_t timeout);
    // Runs HttpProbe once and fills the handover (or marks it OutOfMemory).
    virtual void Execute();

private:
    TServerInfo server_;
    std::int32_t timeout_;
    THandover handover_;
    THttpCancel cancel_;
    TDoneSignal ended_;  // raised by the thread as its last act
    std::atomic<bool> terminated_{false};
    std::atomic<bool> started_{false};
    std::unique_ptr<TLibraryThread> thread_;
};

// Worker threads still running, given up on ones included (for tests).
int LiveProbeWorkers();

}  // namespace upcheck
