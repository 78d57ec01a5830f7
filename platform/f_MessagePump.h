// How a waiting thread keeps its host's messages flowing: it sleeps until a
// worker raises its done signal, a message arrives or its deadline comes, and
// then runs the host's message pump. On Windows the signal is an event and the
// wait wakes for window messages as well (MsgWaitForMultipleObjectsEx,
// QS_ALLINPUT); on POSIX the host (or a test) installs a pump callback. Only
// while a callback is installed does the waiter also wake on a period
// (kPumpInterval), to run it; without one it sleeps through.
//
// Threads: several threads may wait at once (tests called from several host
// threads), and each runs the one installed callback on its own thread: the
// callback must bear being run by several threads at the same time, and
// being entered again on one thread (a callback that starts a test runs
// inside that test's waits). SetMessagePumpCallback and
// ScopedMessagePumpCallback may be called from any thread at any time; a
// waiter that is running the callback it replaced keeps that callback, and
// what it holds, alive until it returns. A TDoneSignal is raised by one
// thread (the worker) and read or waited for by others.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace upcheck {

// Raised once by a worker when its result is in place. Raise publishes with
// release ordering; IsRaised reads with acquire ordering.
class TDoneSignal {
public:
    TDoneSignal();
    ~TDoneSignal();
    TDoneSignal(const TDoneSignal&) = delete;
    TDoneSignal& operator=(const TDoneSignal&) = delete;

    void Raise() noexcept;
    bool IsRaised() const noexcept;
    // Sleeps until raised or `maxWait` has passed, without pumping. True when raised.
    bool WaitFor(std::chrono::milliseconds maxWait) noexcept;

private:
    struct TImpl;
    std::unique_ptr<TImpl> impl_;
};

// The longest a waiter goes without running an installed pump callback.
inline constexpr std::chrono::milliseconds kPumpInterval{10};

// Sleeps until `signal` is raised, a window message arrives (Windows) or
// `maxWait` has passed, and at most kPumpInterval while a pump callback is
// installed; then, unless the signal is raised, runs the message pump once.
// True when the signal is raised. REQUIRES: maxWait no longer than a day.
bool WaitForDoneOrPump(TDoneSignal& signal, std::chrono::milliseconds maxWait);

// How many times WaitForDoneOrPump has been called on the calling thread:
// each call is one sleep of a waiter and its wake-up (for tests).
unsigned long WaitWakeUpsOnThisThread() noexcept;

// Runs the host's pending messages once: the installed callback (POSIX) or
// the thread's message queue (Windows). Exceptions of the callback are swallowed.
void PumpMessages();

// The callback the waiter runs between waits, on the waiting thread (on
// Windows after the thread's message queue); an empty function removes it.
// The callback may itself start a probe.
void SetMessagePumpCallback(std::function<void()> pump);

// Installs `pump` as the callback for its lifetime and then puts back the
// callback it replaced (none, or an outer scope's); scopes end in the reverse
// order of their start. An empty `pump` removes the callback for the scope.
class ScopedMessagePumpCallback {
public:
    explicit ScopedMessagePumpCallback(std::function<void()> pump);
    ~ScopedMessagePumpCallback();
    ScopedMessagePumpCallback(const ScopedMessagePumpCallback&) = delete;
    ScopedMessagePumpCallback& operator=(const ScopedMessagePumpCallback&) = delete;

private:
    std::shared_ptr<const std::function<void()>> FPrevious;
};

// True while a callback is installed.
bool MessagePumpCallbackInstalled() noexcept;

// True when a thread that waits has messages to keep flowing: always on
// Windows (its window messages), on POSIX while a callback is installed.
bool WaiterMustPump() noexcept;

// Runs the installed callback once, if there is one; exceptions it raises
// are swallowed. Part of PumpMessages on every system.
void RunMessagePumpCallback() noexcept;

}  // namespace upcheck
