/*
 * Checks the conversions between calendar fields, seventeen-digit stamps and millisecond counts. A
 * duration is added to or taken from the counts, never the fields, so carries into the next
 * second, day or year show up when the count is turned back into fields. Stamps that do not name a
 * real time must raise instead of giving a count.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "support/f_TimeStamp.h"

using namespace upcheck;

namespace {
TLocalTime At(int y, int mo, int d, int h, int mi, int s, int ms) {
    TLocalTime t;
    t.Year = y, t.Month = mo, t.Day = d, t.Hour = h, t.Minute = mi, t.Second = s, t.Millisecond = ms;
    return t;
}
}  // namespace

TEST(TimeStamp, FormatsSeventeenDigitsAndParsesBack) {
    const TLocalTime t = At(2026, 3, 9, 7, 5, 4, 32);
    EXPECT_EQ(FormatTimeStamp(t), "20260309070504032");
    EXPECT_EQ(CalendarMilliseconds(ParseTimeStamp("20260309070504032")), CalendarMilliseconds(t));
}

TEST(TimeStamp, DurationsAcrossSecondMinuteHourDayMonthYearAndLeapDay) {
    struct Case {
        TLocalTime start;
        std::int64_t addMs;
        // The two February rows differ by the century rule: 2024 has a 29th, while 2100, divisible
        // by 100 but not by 400, goes straight to March 1.
        const char* end;
    } cases[] = {
        {At(2026, 12, 18, 12, 0, 59, 950), 100, "20261218120100050"},
        {At(2026, 12, 18, 23, 59, 59, 999), 1, "20261219000000000"},
        {At(2026, 12, 31, 23, 59, 59, 900), 250, "20270101000000150"},
        {At(2024, 2, 28, 23, 59, 59, 999), 1, "20240229000000000"},
        {At(2100, 2, 28, 23, 59, 59, 999), 1, "21000301000000000"},
        {At(2026, 1, 1, 0, 0, 0, 0), 86'400'000LL * 365, "20270101000000000"},
    };
    for (const auto& c : cases) {
        const TLocalTime end = CalendarFromMilliseconds(CalendarMilliseconds(c.start) + c.addMs);
        EXPECT_EQ(FormatTimeStamp(end), c.end);
        EXPECT_EQ(CalendarMilliseconds(ParseTimeStamp(c.end)) - CalendarMilliseconds(c.start), c.addMs) << c.end;
    }
}

TEST(TimeStamp, MalformedStampsRaise) {
    // The first three are empty, one digit short and one too long; the rest have seventeen
    // characters but hold a letter or a field out of range, such as February 30 or hour 24.
    for (const char* bad : {"", "2026121812000005", "202612181200000500", "2026121812000005x", "20261318120000050",
                            "20260230120000050", "20261218240000050", "20261218126000050", "00001218120000050"}) {
        EXPECT_THROW(ParseTimeStamp(bad), std::invalid_argument) << bad;
    }
}
