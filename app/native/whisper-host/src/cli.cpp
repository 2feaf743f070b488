#include "cli.h"

namespace holvarn {

std::optional<Options> parse_args(const std::vector<std::string> & args, bool flash_default) {
    if (args.empty()) return std::nullopt;
    Options o;
    o.model = args[0];
    o.flash_attn = flash_default;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string & a = args[i];
        if (a == "--flash-attn" || a == "--fa") {
            o.flash_attn = true;
        } else if (a == "--no-flash-attn") {
            o.flash_attn = false;
        } else if (a == "--parakeet" && i + 1 < args.size()) {
            o.parakeet = args[++i];
        }
    }
    return o;
}

}  // namespace holvarn
