// The waiter's sleep on Windows: window messages are dispatched while it
// waits, the raised signal ends the wait, and a WM_QUIT is left queued for
// the host's own loop without the waiter spinning on it.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/f_MessagePump.h"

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

TEST(MessagePumpWin32, CallbackRunsBesideTheQueue) {
    int calls = 0;
    SetMessagePumpCallback([&] { ++calls; });
    TDoneSignal signal;
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(WaitForDoneOrPump(signal, 1ms));
    SetMessagePumpCallback({});
    EXPECT_EQ(calls, 3);
    signal.Raise();
    EXPECT_TRUE(WaitForDoneOrPump(signal, kPumpInterval));
    EXPECT_TRUE(signal.WaitFor(0ms));
}

}  // namespace
