#pragma once

#include <string_view>

namespace quillet {

// The last component of a path ("" for a path ending in '/').
std::string_view LastPathComponent(std::string_view path);

}  // namespace quillet
