// The numbers of --timeout, --repeat and --interval: decimal digits only,
// within the range, and a refusal that says what is wrong with the value.
#include <gtest/gtest.h>

#include <string>

#include "cli/f_CommandNumbers.h"

using namespace upcheck;

// Runs each row through ParseWholeNumber with the bounds 1 and 2147483647, both of them accepted.
// Leading zeros do not mean octal, so 007 is 7, and a digit string too long for 64 bits is refused
// as out of range rather than as not a number.
TEST(CommandNumbers, WholeNumbersAreDecimalDigitsInTheirRange) {
    const struct {
        const char* Text;
        std::int64_t Value;   // when taken
        // Null marks a row that must be accepted; in the other rows Value is not looked at.
        const char* Refusal;  // when not: the words of the error
    } rows[] = {
        {"16", 16, nullptr},
        {"1", 1, nullptr},
        {"2147483647", 2147483647, nullptr},
        {"007", 7, nullptr},
        {"abc", 0, "\"abc\" is not a number of milliseconds (from 1 to 2147483647, in decimal digits)"},
        {"0x10", 0, "\"0x10\" is not a decimal number of milliseconds: write it in decimal digits (from 1 to 2147483647)"},
        {"0X1F", 0, "\"0X1F\" is not a decimal number"},
        {"0b11", 0, "\"0b11\" is not a decimal number"},
        {"0o17", 0, "\"0o17\" is not a decimal number"},
        {"", 0, "an empty value is not a number of milliseconds (from 1 to 2147483647)"},
        {" 5", 0, "\" 5\" is not a number"},
        {"5 ", 0, "\"5 \" is not a number"},
        {"+5", 0, "\"+5\" is not a number"},
        {"-5", 0, "\"-5\" is not a number"},
        {"1e3", 0, "\"1e3\" is not a number"},
        {"10.0", 0, "\"10.0\" is not a number"},
        {"0", 0, "\"0\" is out of range: milliseconds from 1 to 2147483647"},
        {"2147483648", 0, "\"2147483648\" is out of range"},
        {"99999999999999999999999", 0, "\"99999999999999999999999\" is out of range"},
        {"1\x1b[2J", 0, "\"1\\x1b[2J\" is not a number"},  // escaped for the terminal
    };
    for (const auto& row : rows) {
        const TNumberParse parse = ParseWholeNumber(row.Text, 1, 2147483647, "milliseconds");
        if (row.Refusal == nullptr) {
            // An ASSERT, because the next line dereferences the optional and must not run when it
            // is empty.
            ASSERT_TRUE(parse.Value.has_value()) << row.Text << ": " << parse.Error;
            EXPECT_EQ(*parse.Value, row.Value) << row.Text;
            EXPECT_EQ(parse.Error, "");
        } else {
            EXPECT_FALSE(parse.Value.has_value()) << row.Text;
            // Compares only the start of the error, so a row may give the full message or just its
            // opening words.
            EXPECT_EQ(parse.Error.rfind(row.Refusal, 0), 0u) << row.Text << ": " << parse.Error;
        }
    }
    // --repeat's range starts at 0 and ends far above 32 bits.
    EXPECT_EQ(ParseWholeNumber("0", 0, std::int64_t{1} << 40, "runs").Value, 0);
    // 2^40 is 1099511627776: the upper bound itself is accepted and the next number refused, and
    // the value is not cut to 32 bits.
    EXPECT_EQ(ParseWholeNumber("1099511627776", 0, std::int64_t{1} << 40, "runs").Value, std::int64_t{1} << 40);
    EXPECT_FALSE(ParseWholeNumber("1099511627777", 0, std::int64_t{1} << 40, "runs").Value);
}

// The same table scheme for ParseDecimalNumber with 0 to 86400, both ends accepted. Digits may be
// absent on one side of the point but not on both, and forms that the C library's strtod would
// read, such as nan, inf, 1e2 and 0x1p-1, are refused.
TEST(CommandNumbers, DecimalNumbersMayHaveAFraction) {
    const struct {
        const char* Text;
        double Value;
        const char* Refusal;
    } rows[] = {
        {"1", 1.0, nullptr},
        {"0.25", 0.25, nullptr},
        {"2.", 2.0, nullptr},
        {".5", 0.5, nullptr},
        {"86400", 86400.0, nullptr},
        {"0", 0.0, nullptr},
        {"86400.5", 0, "\"86400.5\" is out of range: seconds from 0 to 86400"},
        {"nan", 0, "\"nan\" is not a number of seconds (from 0 to 86400, in decimal digits)"},
        {"inf", 0, "\"inf\" is not a number"},
        {"0x1p-1", 0, "\"0x1p-1\" is not a decimal number of seconds"},
        {"1e2", 0, "\"1e2\" is not a number"},
        {"1.2.3", 0, "\"1.2.3\" is not a number"},
        {".", 0, "\".\" is not a number"},
        {"-1", 0, "\"-1\" is not a number"},
        {"", 0, "an empty value is not a number of seconds"},
    };
    for (const auto& row : rows) {
        const TDecimalParse parse = ParseDecimalNumber(row.Text, 0.0, 86400.0, "seconds");
        if (row.Refusal == nullptr) {
            ASSERT_TRUE(parse.Value.has_value()) << row.Text << ": " << parse.Error;
            // Exact comparison works here because the fractions used, 0.25 and 0.5, have exact
            // binary representations.
            EXPECT_EQ(*parse.Value, row.Value) << row.Text;
        } else {
            EXPECT_FALSE(parse.Value.has_value()) << row.Text;
            // For 86400.5 the error has to show the bounds as 0 and 86400, without a decimal part,
            // although they are passed as doubles.
            EXPECT_EQ(parse.Error.rfind(row.Refusal, 0), 0u) << row.Text << ": " << parse.Error;
        }
    }
}
