#pragma once

// Text helpers on ICU: checking and repairing UTF-8, Latin-1 to UTF-8, and the Unicode operations the
// window rules compare and report with.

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

// Full Unicode lowercase mapping, independent of any locale. Invalid UTF-8 becomes U+FFFD.
std::string lowercased(const std::string& text);
// Without leading and trailing white space (line breaks included).
std::string trimmedWhitespace(const std::string& text);
// The first `count` user-perceived characters (grapheme clusters).
std::string firstCharacters(const std::string& text, int32_t count);

}  // namespace holvarn
