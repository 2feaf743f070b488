#pragma once

#include <optional>
#include <string>
#include <vector>

namespace holvarn {

struct Options {
    std::string model;
    bool flash_attn = true;
    std::optional<std::string> parakeet;
};

// `flash_default` is whisper.cpp's own default; the arguments exclude the program name.
// Returns nothing when there is no model argument.
std::optional<Options> parse_args(const std::vector<std::string> & args, bool flash_default);

}  // namespace holvarn
