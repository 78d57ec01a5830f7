// Clocks: a monotonic clock for durations and deadlines, and the local wall
// clock for time stamps. Tests install a steppable clock.
//
// Threads: the clock is read on every thread that runs a test, a selection
// or a waiter, any number of them at once, so an implementation's functions
// must bear calls from several threads at the same time without
// synchronisation by the caller (the system clocks keep no state). SetClock
// and ScopedClock may install a clock from any thread at any time; a test and
// a waiter keep the clock they found when they started until they end, so an
// installed clock must outlive every test and wait started while it was
// installed. The library never owns an installed clock; DefaultClock's lives
// as long as the process.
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
    // The longest a waiter may sleep towards a deadline on this clock before
    // it reads the clock again. The default clocks run with the system's own
    // monotonic timers, which time the sleep itself, so a waiter may sleep all
    // the way to its deadline (in steps of at most one hour). Any other clock
    // (a test's, which may jump) is read again at least every 10 ms.
    virtual std::chrono::milliseconds LongestSleep() const { return std::chrono::milliseconds(10); }
};

IClock& DefaultClock();
IClock& CurrentClock();
// Installs the clock used from now on; nullptr returns to the default. Not owned.
void SetClock(IClock* clock);

// Installs `clock` for its lifetime and then puts back the one it replaced
// (a test's clock for one case); scopes end in the reverse order of their
// start. `clock` must outlive the scope and every call that reads it.
class ScopedClock {
public:
    explicit ScopedClock(IClock& clock);
    ~ScopedClock();
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;

private:
    IClock* FPrevious;
};

}  // namespace upcheck
