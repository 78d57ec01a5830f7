// Clocks: a monotonic clock for durations and deadlines, and the local wall
// clock for time stamps. Tests install a steppable clock.
#pragma once

#include <chrono>
#include <cstdint>

namespace upcheck {

struct TLocalTime {
    int Year = 1899, Month = 12, Day = 30, Hour = 0, Minute = 0, Second = 0, Millisecond = 0;
};

class IClock {
public:
    virtual ~IClock() = default;
    // Time since an arbitrary fixed origin; never steps.
    virtual std::chrono::nanoseconds Monotonic() = 0;
    // The local date and time of day, with milliseconds.
    virtual TLocalTime LocalNow() = 0;
};

IClock& DefaultClock();
IClock& CurrentClock();
// Installs the clock used from now on; nullptr returns to the default. Not owned.
void SetClock(IClock* clock);

}  // namespace upcheck
