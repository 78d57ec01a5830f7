// The pump callback that a host or a test installs, shared by both systems'
// message pumps.
#include <atomic>
#include <memory>
#include <mutex>
#include <new>

#include "platform/f_MessagePump.h"

namespace upcheck {

namespace {

using TPump = std::function<void()>;

std::mutex& PumpLock() {
    static std::mutex lock;
    return lock;
}

std::shared_ptr<const TPump>& PumpSlot() {
    // Never destroyed: a waiter may still run the callback while the process
    // ends.
    using TSlot = std::shared_ptr<const TPump>;
    alignas(TSlot) static unsigned char storage[sizeof(TSlot)];
    static TSlot* const slot = new (storage) TSlot;
    return *slot;
}

// Whether the slot holds a callback, read by waiters without the lock.
std::atomic<bool> gInstalled{false};

}  // namespace

void SetMessagePumpCallback(std::function<void()> pump) {
    std::shared_ptr<const TPump> next = pump ? std::make_shared<const TPump>(std::move(pump)) : nullptr;
    std::lock_guard<std::mutex> guard(PumpLock());
    gInstalled.store(next != nullptr, std::memory_order_relaxed);
    PumpSlot().swap(next);
}

ScopedMessagePumpCallback::ScopedMessagePumpCallback(std::function<void()> pump)
    : FPrevious(pump ? std::make_shared<const TPump>(std::move(pump)) : nullptr) {
    std::lock_guard<std::mutex> guard(PumpLock());
    gInstalled.store(FPrevious != nullptr, std::memory_order_relaxed);
    PumpSlot().swap(FPrevious);  // FPrevious now holds the callback replaced
}

ScopedMessagePumpCallback::~ScopedMessagePumpCallback() {
    std::shared_ptr<const TPump> mine = std::move(FPrevious);
    std::lock_guard<std::mutex> guard(PumpLock());
    gInstalled.store(mine != nullptr, std::memory_order_relaxed);
    PumpSlot().swap(mine);  // released after the lock, as SetMessagePumpCallback does
}

bool MessagePumpCallbackInstalled() noexcept { return gInstalled.load(std::memory_order_relaxed); }

void RunMessagePumpCallback() noexcept {
    std::shared_ptr<const TPump> pump;
    try {
        std::lock_guard<std::mutex> guard(PumpLock());
        pump = PumpSlot();
    } catch (...) {
        return;
    }
    if (!pump) return;
    try {
        (*pump)();
    } catch (...) {
        // A host's message handler must not end the wait.
    }
}

}  // namespace upcheck
