/*
 * Reads signed decimal integers from text. One scanner, readDecimalPrefix, reports the value, the
 * length and whether digits or an overflow were seen, and the other readers differ in what they
 * accept from that report. The strict ones turn a bad result into an absent value, while the
 * strtol-like ones take the saturated value as it is.
 */
#include "numbers.h"

#include <algorithm>
#include <climits>

#include "text.h"

namespace holvarn {

DecimalPrefix readDecimalPrefix(std::string_view text) {
    DecimalPrefix out;
    size_t i = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        i = 1;
    }
    // Accumulated towards the sign so that INT64_MIN is reachable.
    int64_t v = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        out.digits = true;
        // Digits after an overflow are still consumed, so length covers the whole run.
        if (out.overflow) {
            continue;
        }
        const int d = text[i] - '0';
        // Checked before multiplying, since signed overflow is undefined. At v =
        // 922337203685477580 a 7 passes, as (INT64_MAX - 7) / 10 equals v, but an 8 lowers the
        // quotient by one and overflows.
        if (negative ? v < (INT64_MIN + d) / 10 : v > (INT64_MAX - d) / 10) {
            out.overflow = true;
            continue;
        }
        v = v * 10 + (negative ? -d : d);
    }
    // A lone sign leaves length at 0.
    if (!out.digits) {
        return out;
    }
    out.length = i;
    out.value = out.overflow ? (negative ? INT64_MIN : INT64_MAX) : v;
    return out;
}

std::optional<int64_t> parseDecimal(std::string_view text) {
    const DecimalPrefix d = readDecimalPrefix(text);
    if (!d.digits || d.overflow || d.length != text.size()) {
        return std::nullopt;
    }
    return d.value;
}

std::string_view skipCSpace(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && isCSpace(text[i])) {
        ++i;
    }
    return text.substr(i);
}

int64_t leadingDecimal(std::string_view text) {
    return readDecimalPrefix(skipCSpace(text)).value;
}

int leadingInt(std::string_view text) {
    return int(std::clamp<int64_t>(leadingDecimal(text), INT_MIN, INT_MAX));
}

std::optional<int> parseIntOption(std::string_view text, int lo) {
    const auto v = parseDecimal(skipCSpace(text));
    if (!v || *v < lo || *v > INT_MAX) {
        return std::nullopt;
    }
    return int(*v);
}

}  // namespace holvarn
