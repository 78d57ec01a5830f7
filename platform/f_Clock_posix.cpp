/*
 * Takes durations from the steady clock and time stamps from the real-time clock, through one
 * stateless object shared by the whole process.
 */
#include <time.h>

#include <atomic>

#include "platform/f_Clock.h"

namespace upcheck {

namespace {

class TSystemClock final : public IClock {
public:
    std::chrono::milliseconds LongestSleep() const override { return std::chrono::hours(1); }

    std::chrono::nanoseconds Monotonic() override { return std::chrono::steady_clock::now().time_since_epoch(); }

    TLocalTime LocalNow() override {
        struct timespec ts {};
        ::clock_gettime(CLOCK_REALTIME, &ts);
        struct tm tmv {};
        ::localtime_r(&ts.tv_sec, &tmv);
        TLocalTime t;
        // struct tm counts years from 1900 and months from 0: 124 and 0 become 2024 and 1.
        t.Year = tmv.tm_year + 1900;
        t.Month = tmv.tm_mon + 1;
        t.Day = tmv.tm_mday;
        t.Hour = tmv.tm_hour;
        t.Minute = tmv.tm_min;
        t.Second = tmv.tm_sec > 59 ? 59 : tmv.tm_sec;  // a leap second reads as :59
        // Cut, not rounded: 999,999,999 ns gives 999, so the field stays below 1000.
        t.Millisecond = static_cast<int>(ts.tv_nsec / 1000000);
        return t;
    }
};

}  // namespace

IClock& DefaultClock() {
    static TSystemClock* const clock = new TSystemClock;  // never destroyed, like the transport
    return *clock;
}

}  // namespace upcheck
