// The waiter's sleep on Windows: MsgWaitForMultipleObjectsEx on the worker's
// done event, waking for window messages as well (QS_ALLINPUT), which are
// then dispatched with PeekMessage/TranslateMessage/DispatchMessage. The
// thread sleeps while nothing happens, its windows stay alive, and the
// worker's end is seen the moment its event is set. A pump callback, when one
// is installed, runs after the queue, as on POSIX; only then does the wait
// also end on a period. Without one, nothing but a message, the event or the
// deadline wakes the thread.
#include <windows.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <new>

#include "platform/f_MessagePump.h"

namespace upcheck {

struct TDoneSignal::TImpl {
    std::atomic<bool> raised{false};
    HANDLE event = nullptr;  // manual reset: stays set once raised
};

TDoneSignal::TDoneSignal() : impl_(std::make_unique<TImpl>()) {
    impl_->event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (impl_->event == nullptr) throw std::bad_alloc();
}

TDoneSignal::~TDoneSignal() { ::CloseHandle(impl_->event); }

void TDoneSignal::Raise() noexcept {
    impl_->raised.store(true, std::memory_order_release);
    ::SetEvent(impl_->event);
}

bool TDoneSignal::IsRaised() const noexcept { return impl_->raised.load(std::memory_order_acquire); }

namespace {

// Set by WaitForDoneOrPump around its sleep: WaitFor then wakes for window
// messages as well.
thread_local bool tWakeForMessages = false;

// Set when the pump met WM_QUIT and put it back for the host's own message
// loop. While it is still queued the waiter does not pump (the quit message
// would wake it at once, again and again) and only waits on its event.
thread_local bool tQuitQueued = false;

bool QuitStillQueued() {
    MSG msg;
    return ::PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_NOREMOVE) != FALSE;
}

}  // namespace

bool TDoneSignal::WaitFor(std::chrono::milliseconds maxWait) noexcept {
    if (IsRaised()) return true;
    if (maxWait.count() <= 0) return false;
    const DWORD ms = static_cast<DWORD>(maxWait.count());
    if (tWakeForMessages) {
        // MWMO_INPUTAVAILABLE: also wake for input that is queued but was
        // already seen (by a PeekMessage of the host) and not yet removed.
        ::MsgWaitForMultipleObjectsEx(1, &impl_->event, ms, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    } else {
        ::WaitForSingleObject(impl_->event, ms);
    }
    return IsRaised();
}

void PumpMessages() {
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
            ::PostQuitMessage(static_cast<int>(msg.wParam));
            tQuitQueued = true;
            break;
        }
        ::TranslateMessage(&msg);
        // Exceptions do not travel through DispatchMessage; a window
        // procedure that lets one out has already ended the process.
        ::DispatchMessageW(&msg);
    }
    RunMessagePumpCallback();
}

namespace {
thread_local unsigned long tWakeUps = 0;
}  // namespace

unsigned long WaitWakeUpsOnThisThread() noexcept { return tWakeUps; }

bool WaiterMustPump() noexcept { return true; }

bool WaitForDoneOrPump(TDoneSignal& signal, std::chrono::milliseconds maxWait) {
    ++tWakeUps;
    // Messages wake the wait themselves; a period only for the callback.
    if (maxWait > kPumpInterval && MessagePumpCallbackInstalled()) maxWait = kPumpInterval;
    if (maxWait.count() < 0) maxWait = std::chrono::milliseconds(0);
    if (signal.IsRaised()) return true;
    if (tQuitQueued) {
        tQuitQueued = QuitStillQueued();
        if (tQuitQueued) return signal.WaitFor(maxWait);
    }
    tWakeForMessages = true;
    const bool raised = signal.WaitFor(maxWait);
    tWakeForMessages = false;
    if (raised) return true;
    PumpMessages();
    return signal.IsRaised();
}

}  // namespace upcheck
