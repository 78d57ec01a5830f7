// The waiter's sleep on Windows: window messages are dispatched while it
// waits, the raised signal ends the wait, and a WM_QUIT is left queued for
// the host's own loop without the waiter spinning on it. Without messages
// and without a pump callback, a probe's waiter sleeps through its wait.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "connect/f_HttPTestConnect.h"
#include "platform/f_HttpTransport.h"
#include "platform/f_MessagePump.h"
#include "platform/f_ScopedTransport.h"

using namespace upcheck;
using namespace std::chrono_literals;

namespace {

std::atomic<int> gTimerMessages{0};

LRESULT CALLBACK CountingWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_TIMER) {
        ++gTimerMessages;
        return 0;
    }
    return ::DefWindowProcW(window, message, wParam, lParam);
}

// A message-only window with a 10 ms timer (no display is needed for it).
class TimerWindow {
public:
    TimerWindow() {
        WNDCLASSW wc{};
        wc.lpfnWndProc = CountingWindowProc;
        wc.hInstance = ::GetModuleHandleW(nullptr);
        wc.lpszClassName = L"UpcheckPumpTest";
        ::RegisterClassW(&wc);
        FWindow = ::CreateWindowExW(0, wc.lpszClassName, L"pump test", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, HWND_MESSAGE,
                                    nullptr, wc.hInstance, nullptr);
        if (FWindow) ::SetTimer(FWindow, 1, 10, nullptr);
    }
    ~TimerWindow() {
        if (FWindow) {
            ::KillTimer(FWindow, 1);
            ::DestroyWindow(FWindow);
        }
    }
    HWND Get() const { return FWindow; }

private:
    HWND FWindow = nullptr;
};

double ThreadCpuMs() {
    FILETIME created, exited, kernel, user;
    ::GetThreadTimes(::GetCurrentThread(), &created, &exited, &kernel, &user);
    auto ms = [](const FILETIME& t) {
        return static_cast<double>((static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 1e4;
    };
    return ms(kernel) + ms(user);
}

TEST(MessagePumpWin32, WindowMessagesFlowWhileWaitingAndTheRaiseEndsTheWait) {
    TimerWindow window;
    ASSERT_NE(window.Get(), nullptr);
    gTimerMessages = 0;
    TDoneSignal signal;
    std::atomic<long long> raisedAt{0};
    std::thread worker([&] {
        std::this_thread::sleep_for(300ms);
        raisedAt = std::chrono::steady_clock::now().time_since_epoch().count();
        signal.Raise();
    });
    const double cpuBefore = ThreadCpuMs();
    int passes = 0;
    while (!WaitForDoneOrPump(signal, kPumpInterval)) ++passes;
    const auto returnedAt = std::chrono::steady_clock::now().time_since_epoch().count();
    const double cpu = ThreadCpuMs() - cpuBefore;
    worker.join();

    EXPECT_TRUE(signal.IsRaised());
    EXPECT_GT(gTimerMessages.load(), 0) << "no timer message was dispatched during the wait";
    // A waiter that spins passes thousands of times in 300 ms; one that sleeps
    // passes about once per message or pump interval.
    EXPECT_LT(passes, 300);
    std::printf("[ figures  ] timer messages %d, passes %d, wait CPU %.1f ms, raise-to-return %.2f ms\n",
                gTimerMessages.load(), passes, cpu, static_cast<double>(returnedAt - raisedAt.load()) / 1e6);
}

TEST(MessagePumpWin32, QuitIsLeftForTheHostLoopAndTheWaiterDoesNotSpinOnIt) {
    ::PostQuitMessage(7);
    TDoneSignal signal;
    std::thread worker([&] {
        std::this_thread::sleep_for(200ms);
        signal.Raise();
    });
    int passes = 0;
    while (!WaitForDoneOrPump(signal, kPumpInterval)) ++passes;
    worker.join();
    EXPECT_LT(passes, 200);
    MSG msg;
    ASSERT_TRUE(::PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
    EXPECT_EQ(msg.wParam, 7u);
}

// A transport that holds each request for a set time (ended early by a
// cancel) and then answers 200.
class THoldingTransport final : public IHttpTransport {
public:
    explicit THoldingTransport(DWORD holdMs) : FHoldMs(holdMs), FCancelled(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~THoldingTransport() override { ::CloseHandle(FCancelled); }
    TProbeOutcome Head(const THttpRequest&, THttpCancel& cancel) override {
        TProbeOutcome reply;
        if (cancel.Attach([this] { ::SetEvent(FCancelled); })) {
            const bool cancelled = ::WaitForSingleObject(FCancelled, FHoldMs) == WAIT_OBJECT_0;
            cancel.Detach();
            if (cancelled) {
                reply.Cause = TProbeCause::Cancelled;
                return reply;
            }
        }
        reply.Cause = TProbeCause::HttpStatus;
        reply.Status = 200;
        return reply;
    }

private:
    DWORD FHoldMs;
    HANDLE FCancelled;
};

// Takes every message already queued for this thread, so a wait starts with none.
void DrainQueue() {
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    }
}

TServerInfo Held() {
    TServerInfo info;
    info.ServerAddress = "127.0.0.1";
    info.ServerPortText = "80";
    return info;
}

// The waiter's passes while a probe is held, counted by the pump's own
// counter; the test window (if any) dispatches its timer meanwhile.
struct TWaitFigures {
    bool Result = false;
    unsigned long WakeUps = 0;
    double WallMs = 0;
    double CpuMs = 0;
};

TWaitFigures WaitForHeldProbe(DWORD holdMs) {
    THoldingTransport transport(holdMs);
    ScopedHttpTransport useTransport(transport);
    TWaitFigures figures;
    std::string message;
    const unsigned long before = WaitWakeUpsOnThisThread();
    const double cpuBefore = ThreadCpuMs();
    const auto start = std::chrono::steady_clock::now();
    figures.Result = WaitTestConnect(Held(), message, 30);
    figures.WallMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    figures.CpuMs = ThreadCpuMs() - cpuBefore;
    figures.WakeUps = WaitWakeUpsOnThisThread() - before;
    return figures;
}

TEST(WaiterWin32, WithoutMessagesOrCallbackItSleepsThroughTheWait) {
    SetMessagePumpCallback({});
    DrainQueue();
    const TWaitFigures figures = WaitForHeldProbe(2000);
    EXPECT_TRUE(figures.Result);
    EXPECT_GE(figures.WallMs, 1900.0);
    // A waiter that wakes on a period passes about 200 times in 2 s; one
    // that sleeps until the worker is done passes once or twice.
    EXPECT_LE(figures.WakeUps, 5u);
    std::printf("[ figures  ] 2 s wait without messages or callback: %lu wake-ups, wait CPU %.1f ms\n",
                figures.WakeUps, figures.CpuMs);
}

TEST(WaiterWin32, TimerMessagesAreDispatchedDuringTheWait) {
    SetMessagePumpCallback({});
    TimerWindow window;  // SetTimer, every 10 ms
    ASSERT_NE(window.Get(), nullptr);
    DrainQueue();
    gTimerMessages = 0;
    const TWaitFigures figures = WaitForHeldProbe(500);
    EXPECT_TRUE(figures.Result);
    // About 50 in 500 ms; Wine's timers may run coarser. A waiter deaf to
    // messages dispatches none.
    EXPECT_GE(gTimerMessages.load(), 10);
    // Each pass follows a message (or the end of the probe).
    EXPECT_LE(figures.WakeUps, static_cast<unsigned long>(gTimerMessages.load()) + 5u);
    std::printf("[ figures  ] 500 ms wait with a 10 ms timer: %d timer messages, %lu wake-ups\n",
                gTimerMessages.load(), figures.WakeUps);
}

TEST(WaiterWin32, WithACallbackItStillWakesOnItsPeriod) {
    int calls = 0;
    TWaitFigures figures;
    {
        ScopedMessagePumpCallback pump([&] { ++calls; });
        DrainQueue();
        figures = WaitForHeldProbe(300);
    }
    EXPECT_TRUE(figures.Result);
    // 300 ms with a pass at least every 10 ms; a loose floor.
    EXPECT_GE(calls, 10);
    EXPECT_GE(figures.WakeUps, 10u);
}

TEST(MessagePumpWin32, CallbackRunsBesideTheQueue) {
    int calls = 0;
    TDoneSignal signal;
    {
        ScopedMessagePumpCallback pump([&] { ++calls; });
        for (int i = 0; i < 3; ++i) EXPECT_FALSE(WaitForDoneOrPump(signal, 1ms));
    }
    EXPECT_EQ(calls, 3);
    signal.Raise();
    EXPECT_TRUE(WaitForDoneOrPump(signal, kPumpInterval));
    EXPECT_TRUE(signal.WaitFor(0ms));
}

}  // namespace
