#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace holvarn {

// Base64 with the standard alphabet and padding, without line breaks.
std::string base64(const std::vector<uint8_t> & bytes);

}  // namespace holvarn
