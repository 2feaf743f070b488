#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace holvarn {

// Writes all of `bytes` to `fd`, retrying short and interrupted writes; false when the fd fails first.
bool writeAll(int fd, std::string_view bytes);

// Appends what `fd` holds up to its end to `bytes`, retrying interrupted reads; false when a read fails
// or more than `limit` bytes arrive (errno EFBIG), so that endless input cannot take all memory.
bool readAll(int fd, std::vector<uint8_t> & bytes, size_t limit = SIZE_MAX);

}  // namespace holvarn
