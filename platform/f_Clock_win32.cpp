// Clocks on Windows: the performance counter for durations, GetLocalTime for
// time stamps.
#include <windows.h>

#include <atomic>

#include "platform/f_Clock.h"

namespace upcheck {

namespace {

class TSystemClock final : public IClock {
public:
    TSystemClock() { ::QueryPerformanceFrequency(&FFrequency); }

    std::chrono::milliseconds LongestSleep() const override { return std::chrono::hours(1); }

    std::chrono::nanoseconds Monotonic() override {
        LARGE_INTEGER now{};
        ::QueryPerformanceCounter(&now);
        // Whole seconds and the remainder apart, so the product cannot overflow.
        const long long frequency = FFrequency.QuadPart;
        const long long seconds = now.QuadPart / frequency;
        const long long rest = now.QuadPart % frequency;
        return std::chrono::nanoseconds(seconds * 1000000000LL + rest * 1000000000LL / frequency);
    }

    TLocalTime LocalNow() override {
        SYSTEMTIME st{};
        ::GetLocalTime(&st);
        TLocalTime t;
        t.Year = st.wYear;
        t.Month = st.wMonth;
        t.Day = st.wDay;
        t.Hour = st.wHour;
        t.Minute = st.wMinute;
        t.Second = st.wSecond > 59 ? 59 : st.wSecond;
        t.Millisecond = st.wMilliseconds;
        return t;
    }

private:
    LARGE_INTEGER FFrequency{};
};

}  // namespace

IClock& DefaultClock() {
    static TSystemClock* const clock = new TSystemClock;  // never destroyed, like the transport
    return *clock;
}

}  // namespace upcheck
