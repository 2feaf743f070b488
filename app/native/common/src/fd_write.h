#pragma once

#include <string_view>

namespace holvarn {

// Writes all of `bytes` to `fd`, retrying short and interrupted writes; false when the fd fails first.
bool writeAll(int fd, std::string_view bytes);

}  // namespace holvarn
