// The self-describing value carried by value objects and configuration
// extension values: empty, integers, floating-point numbers, Booleans, texts
// and dates.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace upcheck {

// A date and time as a count of days since 1899-12-30 00:00, the fraction being
// the time of day.
struct TDateTime {
    double Value = 0.0;
    friend bool operator==(const TDateTime&, const TDateTime&) = default;
};

using TVariant = std::variant<std::monostate, std::int64_t, double, bool, std::string, TDateTime>;

inline bool VarIsEmpty(const TVariant& v) { return std::holds_alternative<std::monostate>(v); }

}  // namespace upcheck
