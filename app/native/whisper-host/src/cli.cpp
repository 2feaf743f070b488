/*
 * Turns the arguments into Options and holds the usage and help texts. The first argument becomes
 * the model whatever it is, and is also tested for help and version; the rest are read left to
 * right, later flash options replacing earlier ones. Arguments that match no branch are ignored
 * without a message.
 */
#include "cli.h"

namespace holvarn {

// kHelp opens with the same line, so a change belongs in both.
const char * const kUsage = "usage: holvarn-whisper <model.bin> [--fa] [--parakeet <parakeet.bin>]\n";

const char * const kHelp =
    "usage: holvarn-whisper <model.bin> [--fa] [--parakeet <parakeet.bin>]\n"
    "\n"
    "Loads a whisper.cpp model (and optionally a Parakeet TDT model), then answers length-prefixed\n"
    "requests of 16 kHz mono float samples on standard input with one JSON line each on standard output.\n"
    "\n"
    "options:\n"
    "  --fa, --flash-attn     flash attention on (whisper.cpp's default)\n"
    "  --no-flash-attn        flash attention off; the last of these options wins\n"
    "  --parakeet FILE        also load a Parakeet TDT model, for requests with \"engine\":\"parakeet\"\n"
    "  -h, --help             print this help and exit\n"
    "  --version              print the program's version and exit\n"
    "\n"
    "exit status: 0 end of input, 2 no model argument, 3 the Whisper model did not load, 4 a malformed\n"
    "frame, 5 a reply could not be written\n";

namespace {

bool is_help(const std::string & a) {
    return a == "--help" || a == "-h";
}

}  // namespace

std::optional<Options> parse_args(const std::vector<std::string> & args, bool flash_default) {
    if (args.empty()) {
        return std::nullopt;
    }
    Options o;
    o.model = args[0];
    // Stays in force unless a flash option follows the model.
    o.flash_attn = flash_default;
    o.help = is_help(args[0]);
    o.version = args[0] == "--version";
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string & a = args[i];
        if (a == "--flash-attn" || a == "--fa") {
            o.flash_attn = true;
        } else if (a == "--no-flash-attn") {
            o.flash_attn = false;
        } else if (a == "--parakeet" && i + 1 < args.size()) {
            // Takes the next argument whatever it looks like, so after --parakeet even "--help" is
            // a file name.
            o.parakeet = args[++i];
        } else if (is_help(a)) {
            o.help = true;
        } else if (a == "--version") {
            o.version = true;
        }
    }
    return o;
}

}  // namespace holvarn
