#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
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

// Each thread's count of waits, in a thread-specific slot whose pointer bits
// are the count. Not a thread_local: the C library allocates a loaded
// library's thread-local storage on a thread's first use of it and ends the
// process when that allocation fails. Setting a slot allocates at most the
// thread's second-level slot table, and a failure only leaves the count as
// it was.
struct TWakeUpSlot {
    pthread_key_t Key{};
    bool Made = false;
};

const TWakeUpSlot& WakeUpSlot() noexcept {
    static const TWakeUpSlot slot = [] {
        TWakeUpSlot made;
        made.Made = ::pthread_key_create(&made.Key, nullptr) == 0;
        return made;
    }();
    return slot;
}

}  // namespace

unsigned long WaitWakeUpsOnThisThread() noexcept {
    const TWakeUpSlot& slot = WakeUpSlot();
    return slot.Made ? static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(::pthread_getspecific(slot.Key))) : 0;
}

bool WaitForDoneOrPump(TDoneSignal& signal, std::chrono::milliseconds maxWait) {
    if (const TWakeUpSlot& slot = WakeUpSlot(); slot.Made) {
        const auto count = reinterpret_cast<std::uintptr_t>(::pthread_getspecific(slot.Key));
        ::pthread_setspecific(slot.Key, reinterpret_cast<void*>(count + 1));
    }
    // Without a callback there is nothing to pump: sleep until raised or the end.
    if (maxWait > kPumpInterval && MessagePumpCallbackInstalled()) maxWait = kPumpInterval;
    if (signal.WaitFor(maxWait)) return true;
    PumpMessages();
    return signal.IsRaised();
}

}  // namespace upcheck
