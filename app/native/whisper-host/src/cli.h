#pragma once

#include <optional>
#include <string>
#include <vector>

namespace holvarn {

struct Options {
    std::string model;
    bool flash_attn = true;
    std::optional<std::string> parakeet;
    bool help = false;     // --help or -h anywhere, the model's place included
    bool version = false;  // --version, as --help
};

// `flash_default` is whisper.cpp's own default; the arguments exclude the program name.
// Returns nothing when there is no model argument.
std::optional<Options> parse_args(const std::vector<std::string> & args, bool flash_default);

// The usage line, and the text --help prints.
extern const char * const kUsage;
extern const char * const kHelp;

}  // namespace holvarn
