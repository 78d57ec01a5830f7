// The scoped installers of the clock, the message pump callback and the
// transport: each puts back what it replaced, in nested order, so that a
// test's fake never outlives its case.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/f_Clock.h"
#include "platform/f_MessagePump.h"
#include "platform/f_ScopedTransport.h"

using namespace upcheck;

namespace {

// Monotonic gives back the value it was built with, so the number itself tells which clock
// answered: one second for outer, two for inner.
struct TFixedClock : IClock {
    explicit TFixedClock(std::chrono::nanoseconds at) : At(at) {}
    std::chrono::nanoseconds Monotonic() override { return At; }
    TLocalTime LocalNow() override { return {}; }
    std::chrono::nanoseconds At;
};

struct TNamedTransport : IHttpTransport {
    explicit TNamedTransport(std::string name) : Name(std::move(name)) {}
    // The request and the cancel object are ignored and nothing is sent. The name comes back in
    // Detail, so the outcome shows which transport handled the call.
    TProbeOutcome Head(const THttpRequest&, THttpCancel&) override {
        TProbeOutcome outcome;
        outcome.Detail = Name;
        return outcome;
    }
    std::string Name;
};

// The current transport is looked up anew on each call, so the answer follows whichever installer
// is innermost at that moment.
std::string Answer() {
    THttpCancel cancel;
    return CurrentHttpTransport().Head(THttpRequest{}, cancel).Detail;
}

}  // namespace

TEST(ScopedInstallers, TheClockIsUsedAndRestoredInNestedOrder) {
    TFixedClock outer(std::chrono::seconds(1)), inner(std::chrono::seconds(2));
    // If an earlier case had left its clock installed, the restore check at the end would prove
    // nothing, so the test stops here.
    ASSERT_EQ(&CurrentClock(), &DefaultClock());
    {
        ScopedClock a(outer);
        EXPECT_EQ(CurrentClock().Monotonic(), std::chrono::seconds(1));
        {
            ScopedClock b(inner);
            EXPECT_EQ(CurrentClock().Monotonic(), std::chrono::seconds(2));
        }
        EXPECT_EQ(&CurrentClock(), &outer);
    }
    EXPECT_EQ(&CurrentClock(), &DefaultClock());
}

TEST(ScopedInstallers, ThePumpCallbackIsUsedAndRestoredInNestedOrder) {
    ASSERT_FALSE(MessagePumpCallbackInstalled());
    std::string calls;
    {
        ScopedMessagePumpCallback a([&] { calls += "a"; });
        RunMessagePumpCallback();
        {
            ScopedMessagePumpCallback b([&] { calls += "b"; });
            RunMessagePumpCallback();
            {
                // An empty function hides b as well; it does not fall back to it, so the run below
                // adds no letter.
                ScopedMessagePumpCallback none{std::function<void()>()};  // no callback for this scope
                EXPECT_FALSE(MessagePumpCallbackInstalled());
                RunMessagePumpCallback();
            }
            EXPECT_TRUE(MessagePumpCallbackInstalled());
            RunMessagePumpCallback();
        }
        RunMessagePumpCallback();
    }
    EXPECT_FALSE(MessagePumpCallbackInstalled());
    // Running with nothing installed must return quietly and add no letter.
    RunMessagePumpCallback();
    // The letters come from a, then b, then b again after the empty scope, then a after b's scope.
    EXPECT_EQ(calls, "abba");
}

TEST(ScopedInstallers, TheTransportIsUsedAndRestoredInNestedOrder) {
    TNamedTransport outer("outer"), inner("inner");
    ASSERT_EQ(&CurrentHttpTransport(), &DefaultHttpTransport());
    {
        ScopedHttpTransport a(outer);
        EXPECT_EQ(Answer(), "outer");
        {
            ScopedHttpTransport b(inner);
            EXPECT_EQ(Answer(), "inner");
        }
        EXPECT_EQ(Answer(), "outer");
    }
    EXPECT_EQ(&CurrentHttpTransport(), &DefaultHttpTransport());
}
