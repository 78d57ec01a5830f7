/*
 * Keeps one process-wide atomic pointer to the installed clock; null stands for the default, so
 * readers need no lock while another thread swaps it.
 */
#include "platform/f_Clock.h"

#include <atomic>

namespace upcheck {

namespace {
std::atomic<IClock*> gClock{nullptr};
}

IClock& CurrentClock() {
    IClock* c = gClock.load(std::memory_order_acquire);
    return c ? *c : DefaultClock();
}

void SetClock(IClock* clock) { gClock.store(clock, std::memory_order_release); }

ScopedClock::ScopedClock(IClock& clock) : FPrevious(gClock.exchange(&clock, std::memory_order_acq_rel)) {}

ScopedClock::~ScopedClock() { gClock.store(FPrevious, std::memory_order_release); }

}  // namespace upcheck
