/*
 * Tests the decimal readers on shared inputs, so that the differences between their rules show
 * side by side. The table covers signs, white space, trailing text and both ends of the 64-bit
 * range. Separate tests look at the scanner's own report and at the int bounds.
 */
#include <gtest/gtest.h>

#include <climits>

#include "numbers.h"

using namespace holvarn;

namespace {

// One text through every rule: the whole-text parser, strtol's reading and the option reader.
TEST(Decimal, EachRuleOnTheSameTexts) {
    constexpr auto none = std::nullopt;
    // The columns differ where the rules do. "12a" has no whole value but leads with 12; " 5"
    // fails only the whole-text parser, which skips no white space; "0" and "-5" are valid numbers
    // that the option reader refuses for being below 1.
    struct Case {
        const char * text;
        std::optional<int64_t> whole;
        int64_t leading;
        std::optional<int> option;  // lo 1
    } cases[] = {
        {"800", 800, 800, 800},
        {"+12", 12, 12, 12},
        {"-5", -5, -5, none},
        {"0", 0, 0, none},
        {"007", 7, 7, 7},
        {"12a", none, 12, none},
        {"1.5", none, 1, none},
        {"", none, 0, none},
        {" 5", none, 5, 5},  // strtol skips leading white space
        {"\t\n\v\f\r 6", none, 6, 6},
        {"5 ", none, 5, none},
        {"+", none, 0, none},
        {"-", none, 0, none},
        {"- 8", none, 0, none},  // the sign must touch the digits
        {"0x10", none, 0, none},
        {"2147483647", 2147483647, 2147483647, INT_MAX},
        {"2147483648", 2147483648, 2147483648, none},
        {"9223372036854775807", INT64_MAX, INT64_MAX, none},
        {"9223372036854775808", none, INT64_MAX, none},
        {"99999999999999999999999", none, INT64_MAX, none},
        {"-9223372036854775808", INT64_MIN, INT64_MIN, none},
        {"-9223372036854775809", none, INT64_MIN, none},
        {"\xD9\xA1\xD9\xA2", none, 0, none},  // digits, but not ASCII ones
    };
    for (const auto & c : cases) {
        EXPECT_EQ(parseDecimal(c.text), c.whole) << '"' << c.text << '"';
        EXPECT_EQ(leadingDecimal(c.text), c.leading) << '"' << c.text << '"';
        EXPECT_EQ(parseIntOption(c.text, 1), c.option) << '"' << c.text << '"';
    }
}

TEST(Decimal, PrefixLengthAndOverflow) {
    const DecimalPrefix d = readDecimalPrefix("-42,7");
    // The sign counts towards the length, and the scan stops at the comma.
    EXPECT_EQ(d.value, -42);
    EXPECT_EQ(d.length, 3u);
    EXPECT_TRUE(d.digits);
    EXPECT_FALSE(d.overflow);
    const DecimalPrefix big = readDecimalPrefix("123456789012345678901x");
    EXPECT_EQ(big.value, INT64_MAX);
    // All 21 digits are counted although the value saturates earlier, so a caller can still find
    // the x after them.
    EXPECT_EQ(big.length, 21u);
    EXPECT_TRUE(big.overflow);
    EXPECT_FALSE(readDecimalPrefix("+x").digits);
    // A sign without digits is not counted as read.
    EXPECT_EQ(readDecimalPrefix("+x").length, 0u);
}

TEST(Decimal, OptionLowerBoundAndAtoiRange) {
    EXPECT_EQ(parseIntOption("0", 0), 0);
    EXPECT_EQ(parseIntOption("-3", -5), -3);
    // A value below the bound is absent, not raised to it.
    EXPECT_EQ(parseIntOption("4", 5), std::nullopt);
    // This fits 64 bits but not an int, so the clamp in leadingInt gives the limit, where
    // parseIntOption would give nothing.
    EXPECT_EQ(leadingInt("99999999999"), INT_MAX);
    EXPECT_EQ(leadingInt("-99999999999"), INT_MIN);
    EXPECT_EQ(leadingInt(" 12px"), 12);
    EXPECT_EQ(leadingInt("px"), 0);
}

}  // namespace
