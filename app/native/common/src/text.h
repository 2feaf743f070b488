#pragma once

// Text helpers on ICU: checking and repairing UTF-8, Latin-1 to UTF-8, UTF-8 to UTF-16, and the Unicode
// operations the window rules and application queries compare and report with.

#include <cstdint>
#include <string>
#include <string_view>

namespace holvarn {

// True when `text` is well-formed UTF-8: no overlong forms, surrogates or values past U+10FFFF.
bool isValidUtf8(std::string_view text);
// `text` as well-formed UTF-8: each byte that does not begin a well-formed sequence becomes U+FFFD,
// and NULs (which some clients end their names with) are dropped.
std::string validUtf8(std::string_view text);
// ISO 8859-1 bytes as UTF-8.
std::string latin1ToUtf8(std::string_view text);

// The white space of C's isspace in the "C" locale: ' ', \t, \n, \v, \f and \r.
constexpr bool isCSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// UTF-16 for `text`; each byte that does not begin a well-formed sequence becomes U+FFFD.
std::u16string utf8ToUtf16(std::string_view text);

// Full Unicode lowercase mapping, independent of any locale. Invalid UTF-8 becomes U+FFFD.
std::string lowercased(std::string_view text);
// Without leading and trailing white space (line breaks included).
std::string trimmedWhitespace(const std::string & text);
// The first `count` user-perceived characters (grapheme clusters).
std::string firstCharacters(const std::string & text, int32_t count);

}  // namespace holvarn
