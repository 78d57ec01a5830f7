/*
 * Turns the text of a numeric option into a value within a range, or into a sentence that says
 * what is wrong with it. Both parsers take the same path: they check the characters first, convert
 * only text that passes, and then compare the result with the range. The two kinds of failure get
 * different words, so a user can tell a malformed number from one that is too large or too small.
 * No state is kept between calls, and exactly one of Value and Error is filled in.
 */
#include "cli/f_CommandNumbers.h"

#include <cstdio>
#include <cstdlib>

#include "report/f_TerminalText.h"

namespace upcheck {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string Quoted(std::string_view text) {
    std::string quoted(1, '"');
    quoted += SystemTerminalText(text);
    quoted += '"';
    return quoted;
}

// "0x10", "0b101", "0o17": a base the option does not take.
bool OtherBase(std::string_view text) {
    // At least one character must follow the prefix, so "0x" alone gets the general message. What
    // follows is not checked: this only picks the wording for text already refused.
    return text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X' || text[1] == 'b' || text[1] == 'B' ||
                                                 text[1] == 'o' || text[1] == 'O');
}

std::string Range(const std::string& min, const std::string& max) { return "from " + min + " to " + max; }

std::string Shown(double value) {
    char buffer[32];
    // %g drops trailing zeros, so 1.0 shows as 1, and keeps six significant digits.
    std::snprintf(buffer, sizeof buffer, "%g", value);
    return buffer;
}

std::string NotANumber(std::string_view text, const char* unit, const std::string& range) {
    if (text.empty()) return std::string("an empty value is not a number of ") + unit + " (" + range + ")";
    if (OtherBase(text)) {
        return Quoted(text) + " is not a decimal number of " + unit + ": write it in decimal digits (" + range + ")";
    }
    return Quoted(text) + " is not a number of " + unit + " (" + range + ", in decimal digits)";
}

}  // namespace

TNumberParse ParseWholeNumber(std::string_view text, std::int64_t min, std::int64_t max, const char* unit) {
    TNumberParse parse;
    const std::string range = Range(std::to_string(min), std::to_string(max));
    // Starts false for empty text, which the loop below would otherwise let through as a number.
    bool digits = !text.empty();
    for (const char c : text) digits = digits && IsDigit(c);
    if (!digits) {
        parse.Error = NotANumber(text, unit, range);
        return parse;
    }
    // Leading zeros are digits like the others; a value past `max` is out
    // of range however long it is.
    std::int64_t value = 0;
    bool over = false;
    for (const char c : text) {
        // Tests before multiplying, so value cannot overflow. With max 2147483647 and value
        // 214748364, a next digit 7 gives the limit 214748364 and passes, while 8 gives 214748363
        // and stops.
        if (value > (max - (c - '0')) / 10) {
            over = true;
            break;
        }
        value = value * 10 + (c - '0');
    }
    // The test against max is still needed after the loop: with max 5 and text "9", (5 - 9) / 10
    // truncates to 0, so the loop lets 9 through.
    if (over || value > max || value < min) {
        parse.Error = Quoted(text) + " is out of range: " + unit + " " + range;
        return parse;
    }
    parse.Value = value;
    return parse;
}

TDecimalParse ParseDecimalNumber(std::string_view text, double min, double max, const char* unit) {
    TDecimalParse parse;
    const std::string range = Range(Shown(min), Shown(max));
    std::size_t digits = 0, points = 0;
    for (const char c : text) {
        if (IsDigit(c)) {
            ++digits;
        } else if (c == '.') {
            ++points;
        } else {
            digits = 0;
            points = 2;  // not a decimal number
            break;
        }
    }
    // Refuses "." for having no digit and "1.2.3" for its second point; "2." and ".5" pass. Signs,
    // exponents, "inf" and "nan" never reach strtod.
    if (digits == 0 || points > 1) {
        parse.Error = NotANumber(text, unit, range);
        return parse;
    }
    // The copy supplies the terminating null that strtod needs and a string_view does not promise.
    const double value = std::strtod(std::string(text).c_str(), nullptr);
    // Written as a negation so that a NaN would fail too. Digits too many for a double become
    // infinity, which is above any finite max.
    if (!(value >= min && value <= max)) {
        parse.Error = Quoted(text) + " is out of range: " + unit + " " + range;
        return parse;
    }
    parse.Value = value;
    return parse;
}

}  // namespace upcheck
