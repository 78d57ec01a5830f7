#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/f_MessagePump.h"

namespace upcheck {

struct TDoneSignal::TImpl {
    std::atomic<bool> raised{false};
    std::mutex lock;
    std::condition_variable wake;
};

TDoneSignal::TDoneSignal() : impl_(std::make_unique<TImpl>()) {}
TDoneSignal::~TDoneSignal() = default;

void TDoneSignal::Raise() noexcept {
    {
        // Under the lock, so a waiter between its check and its sleep cannot miss it.
        std::lock_guard<std::mutex> guard(impl_->lock);
        impl_->raised.store(true, std::memory_order_release);
    }
    impl_->wake.notify_all();
}

bool TDoneSignal::IsRaised() const noexcept { return impl_->raised.load(std::memory_order_acquire); }

bool TDoneSignal::WaitFor(std::chrono::milliseconds maxWait) noexcept {
    if (IsRaised()) return true;
    if (maxWait.count() <= 0) return false;
    std::unique_lock<std::mutex> guard(impl_->lock);
    return impl_->wake.wait_for(guard, maxWait, [this] { return impl_->raised.load(std::memory_order_acquire); });
}

void PumpMessages() { RunMessagePumpCallback(); }

bool WaiterMustPump() noexcept { return MessagePumpCallbackInstalled(); }

namespace {
thread_local unsigned long tWakeUps = 0;
}  // namespace

unsigned long WaitWakeUpsOnThisThread() noexcept { return tWakeUps; }

bool WaitForDoneOrPump(TDoneSignal& signal, std::chrono::milliseconds maxWait) {
    ++tWakeUps;
    // Without a callback there is nothing to pump: sleep until raised or the end.
    if (maxWait > kPumpInterval && MessagePumpCallbackInstalled()) maxWait = kPumpInterval;
    if (signal.WaitFor(maxWait)) return true;
    PumpMessages();
    return signal.IsRaised();
}

}  // namespace upcheck
