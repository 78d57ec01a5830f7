// Lookups left running by requests that gave up are capped process-wide: at
// the cap no lookup starts, and the one asked for fails at once with a text
// that says why; as abandoned lookups end, lookups start again. A blocking
// lookup of the test's own stands in for the system's resolver, so that
// every name hangs until the test lets it go (and nothing leaves the
// machine).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/f_NameLookup.h"

using namespace upcheck;

namespace {

// Holds every lookup until Release; then each fails as "released".
struct THeldLookups {
    std::mutex Lock;
    std::condition_variable Wake;
    bool Released = false;
    int Held = 0;
};

THeldLookups& Held() {
    static THeldLookups* const held = new THeldLookups;  // outlives any late lookup thread
    return *held;
}

TLookupOutcome HoldUntilReleased(const std::string&, bool) {
    std::unique_lock<std::mutex> guard(Held().Lock);
    ++Held().Held;
    Held().Wake.notify_all();
    Held().Wake.wait(guard, [] { return Held().Released; });
    --Held().Held;
    TLookupOutcome outcome;
    outcome.ErrorText = "released";
    return outcome;
}

// Waits (bounded) until `done` holds; its last value.
template <class Condition>
bool WaitFor(Condition done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return done();
}

}  // namespace

TEST(NameLookupCap, AbandonedLookupsStopAtTheCapAndStartAgainOnceTheyEnd) {
    ASSERT_TRUE(WaitFor([] { return TNameLookup::AbandonedRunning() == 0; })) << "left over by another test";
    SetBlockingLookup(&HoldUntilReleased);
    {
        std::lock_guard<std::mutex> guard(Held().Lock);
        Held().Released = false;
    }
    // Each lookup is started and given up on at once, as by a request whose
    // time-out passed; three more than the cap.
    std::vector<std::shared_ptr<TNameLookup>> lookups;
    std::atomic<int> toldDone{0};
    for (int i = 0; i < kMaxAbandonedLookups + 3; ++i) {
        SCOPED_TRACE(i);
        lookups.push_back(TNameLookup::Start(std::to_string(i) + ".held.test", false, [&] { ++toldDone; }));
        const bool refused = i >= kMaxAbandonedLookups;
        // A refused lookup is done before Start returns and has told so.
        EXPECT_EQ(lookups.back()->Done(), refused);
        if (refused) {
            EXPECT_EQ(toldDone.load(), i - kMaxAbandonedLookups + 1);
            const TLookupOutcome outcome = lookups.back()->Outcome();
            EXPECT_FALSE(outcome.Ok);
            EXPECT_EQ(outcome.ErrorText, "not looked up: " + std::to_string(kMaxAbandonedLookups) +
                                             " name lookups given up on earlier are still running, the most the "
                                             "library keeps");
        }
        lookups.back()->Abandon();
        EXPECT_EQ(TNameLookup::AbandonedRunning(), std::min(i + 1, kMaxAbandonedLookups));
    }
    EXPECT_TRUE(WaitFor([] {
        std::lock_guard<std::mutex> guard(Held().Lock);
        return Held().Held == kMaxAbandonedLookups;
    }));
    EXPECT_EQ(TNameLookup::Running(), kMaxAbandonedLookups);

    // Let them end: the cap is free again, and a new lookup runs (and is
    // answered; it is not abandoned).
    {
        std::lock_guard<std::mutex> guard(Held().Lock);
        Held().Released = true;
    }
    Held().Wake.notify_all();
    EXPECT_TRUE(WaitFor([] { return TNameLookup::AbandonedRunning() == 0 && TNameLookup::Running() == 0; }));
    const std::shared_ptr<TNameLookup> again = TNameLookup::Start("again.held.test", false, [] {});
    EXPECT_TRUE(WaitFor([&] { return again->Done(); }));
    EXPECT_EQ(again->Outcome().ErrorText, "released");
    again->Abandon();  // after its end: not counted
    EXPECT_EQ(TNameLookup::AbandonedRunning(), 0);
    // None of the abandoned lookups told its end.
    EXPECT_EQ(toldDone.load(), 3);
    SetBlockingLookup(nullptr);
}
