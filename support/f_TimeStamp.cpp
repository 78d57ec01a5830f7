/*
 * Converts between broken-down calendar fields, a millisecond count and a 17-digit text. Both
 * calendar conversions go through whole days counted from 1970-01-01 and shift them by the same
 * offset, so they undo each other for valid fields. Parsing checks its input and throws, whereas
 * formatting and counting take the fields as they come.
 */
#include "support/f_TimeStamp.h"

#include <cstdio>
#include <stdexcept>

namespace upcheck {

namespace {

constexpr std::int64_t kMsPerDay = 86'400'000;

// Days from 1970-01-01 of a proleptic Gregorian date (the era-based method).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // January and February count as months of the year before, so the leap day falls at the end of
    // the counted year and the month lengths need no leap case.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Day of the year that starts in March: 1 March gives (153 * 0 + 2) / 5 + 1 - 1 = 0, 1 January
    // gives 306.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    // Division truncates toward zero, so a negative day count is shifted first to keep doe within
    // 0 to 146096.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

// Equals -719162; subtracting it makes 0001-01-01 count as zero.
const std::int64_t kEpochOffsetDays = DaysFromCivil(1, 1, 1);

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

}  // namespace

std::int64_t CalendarMilliseconds(const TLocalTime& t) {
    const std::int64_t days = DaysFromCivil(t.Year, static_cast<unsigned>(t.Month), static_cast<unsigned>(t.Day)) -
                              kEpochOffsetDays;
    return days * kMsPerDay + ((t.Hour * 60LL + t.Minute) * 60LL + t.Second) * 1000LL + t.Millisecond;
}

TLocalTime CalendarFromMilliseconds(std::int64_t ms) {
    std::int64_t days = ms / kMsPerDay;
    std::int64_t rest = ms % kMsPerDay;
    // A negative count borrows a day: -1 gives rest 86399999 on day -1, which is 0000-12-31
    // 23:59:59.999.
    if (rest < 0) {
        rest += kMsPerDay;
        --days;
    }
    std::int64_t y;
    unsigned m, d;
    CivilFromDays(days + kEpochOffsetDays, y, m, d);
    TLocalTime t;
    t.Year = static_cast<int>(y);
    t.Month = static_cast<int>(m);
    t.Day = static_cast<int>(d);
    t.Millisecond = static_cast<int>(rest % 1000);
    rest /= 1000;
    t.Second = static_cast<int>(rest % 60);
    rest /= 60;
    t.Minute = static_cast<int>(rest % 60);
    t.Hour = static_cast<int>(rest / 60);
    return t;
}

std::string FormatTimeStamp(const TLocalTime& t) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04d%02d%02d%02d%02d%02d%03d", t.Year, t.Month, t.Day, t.Hour, t.Minute,
                  t.Second, t.Millisecond);
    return buffer;
}

TLocalTime ParseTimeStamp(const std::string& text) {
    if (text.size() != 17) throw std::invalid_argument("time stamp must have 17 digits");
    // Checked up front because std::stoi would also accept leading blanks and a sign.
    for (char c : text) {
        if (c < '0' || c > '9') throw std::invalid_argument("time stamp must have 17 digits");
    }
    auto field = [&](std::size_t pos, std::size_t len) { return std::stoi(text.substr(pos, len)); };
    TLocalTime t;
    t.Year = field(0, 4);
    t.Month = field(4, 2);
    t.Day = field(6, 2);
    t.Hour = field(8, 2);
    t.Minute = field(10, 2);
    t.Second = field(12, 2);
    t.Millisecond = field(14, 3);
    // The month is tested before DaysInMonth uses it as an index. Three digits cannot exceed 999,
    // so the milliseconds need no test.
    if (t.Year < 1 || t.Month < 1 || t.Month > 12 || t.Day < 1 || t.Day > DaysInMonth(t.Year, t.Month) ||
        t.Hour > 23 || t.Minute > 59 || t.Second > 59) {
        throw std::invalid_argument("time stamp out of range");
    }
    return t;
}

}  // namespace upcheck
