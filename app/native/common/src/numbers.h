#pragma once

// Decimal integers as the programs read them from their arguments and request headers: one scanner,
// and the three rules the callers have always had on top of it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace holvarn {

// An optional sign and the ASCII digits after it, at the start of a text.
struct DecimalPrefix {
    int64_t value = 0;    // saturated at the ends of the 64-bit range when it overflows
    size_t length = 0;    // bytes of sign and digits read
    bool digits = false;  // at least one digit
    bool overflow = false;
};
DecimalPrefix readDecimalPrefix(std::string_view text);

// The whole text as a 64-bit decimal integer: an optional sign and ASCII digits, nothing else
// (no white space); absent on anything else or past the range.
std::optional<int64_t> parseDecimal(std::string_view text);

// strtol's reading in base 10: C white space, a sign and the digits that follow, anything after them
// ignored; 0 without digits, saturated past the range.
int64_t leadingDecimal(std::string_view text);
// leadingDecimal within the int range: atoi's reading, defined for every text.
int leadingInt(std::string_view text);

// A numeric option as strtol reads it whole: C white space first, then parseDecimal; absent unless
// the value lies in [lo, INT_MAX].
std::optional<int> parseIntOption(std::string_view text, int lo);

// The text without its leading C white space (' ', \t, \n, \v, \f, \r).
std::string_view skipCSpace(std::string_view text);

}  // namespace holvarn
