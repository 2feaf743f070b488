#pragma once

#include <string>
#include <string_view>

namespace quillet {

bool IsValidUtf8(std::string_view bytes);
// Invalid sequences become U+FFFD.
std::u16string Utf8ToUtf16(std::string_view utf8);
// Full Unicode lowercasing, independent of the locale.
std::string LowercaseUtf8(std::string_view utf8);
// The last component of a path ("" for a path ending in '/').
std::string_view LastPathComponent(std::string_view path);

}  // namespace quillet
