// The numbers of the command's options (--timeout MS, --repeat N,
// --interval SECONDS), read as a person types them: decimal digits only,
// no sign, no blanks, no other base, within the option's range. A value
// that is not so is bad usage, said in words that name what to type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace upcheck {

// A whole number from `min` to `max` written in decimal digits ("16", not
// "0x10", "+16", " 16" or "16.0"). On success the value; otherwise the
// words of the problem after the value itself, "`text` is not a number of
// `unit` (from 1 to 2147483647)", with `text` escaped for the terminal.
struct TNumberParse {
    std::optional<std::int64_t> Value;
    std::string Error;
};
TNumberParse ParseWholeNumber(std::string_view text, std::int64_t min, std::int64_t max, const char* unit);

// The same for a number that may have a fraction ("1", "0.25", "2.").
struct TDecimalParse {
    std::optional<double> Value;
    std::string Error;
};
TDecimalParse ParseDecimalNumber(std::string_view text, double min, double max, const char* unit);

}  // namespace upcheck
