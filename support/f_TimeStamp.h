// Local time stamps in the form "yyyyMMddhhmmsszzz" (17 digits) and the
// calendar arithmetic behind them.
#pragma once

#include <cstdint>
#include <string>

#include "platform/f_Clock.h"

namespace upcheck {

// Milliseconds since 0001-01-01 00:00:00.000 of the proleptic Gregorian
// calendar, with no time zone and no daylight saving: plain calendar counting.
std::int64_t CalendarMilliseconds(const TLocalTime& t);
TLocalTime CalendarFromMilliseconds(std::int64_t ms);

std::string FormatTimeStamp(const TLocalTime& t);
// Raises std::invalid_argument for a text that is not a valid stamp.
TLocalTime ParseTimeStamp(const std::string& text);

}  // namespace upcheck
