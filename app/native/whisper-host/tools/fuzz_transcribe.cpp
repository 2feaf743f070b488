// holvarn-transcribe's whole main (compiled in with main renamed) on command lines and input files
// made from the fuzz data. The leading bytes choose the arguments from a fixed set, so that every
// path the tool opens or writes lies in a folder of its own; the rest is the input file's content.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int holvarn_transcribe_main(int argc, char ** argv);

namespace {

std::string g_dir;

struct Cursor {
    const uint8_t * data;
    size_t size;
    size_t pos = 0;

    uint8_t byte() { return pos < size ? data[pos++] : 0; }

    int32_t int32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            v |= (uint32_t) byte() << (8 * i);
        }
        return (int32_t) v;
    }
};

// A value for --threads or --chunk-frames: numbers of every size and texts that are not numbers.
std::string value(Cursor & c) {
    switch (c.byte() % 7) {
        case 0: return std::to_string(c.int32());
        case 1: return std::to_string(c.byte() % 300);
        case 2: return "";
        case 3: return "12x";
        case 4: return "99999999999999999999";
        case 5: return "-0";
        default: return std::to_string(1 + c.byte() % 8);
    }
}

std::vector<std::string> arguments(Cursor & c) {
    const std::string input = g_dir + "/input";
    std::vector<std::string> args;
    const int n = c.byte() % 9;
    for (int i = 0; i < n; ++i) {
        switch (c.byte() % 17) {
            case 0: args.insert(args.end(), {"--parakeet", FUZZ_PARAKEET_MODEL}); break;
            case 1: args.insert(args.end(), {"--parakeet", FUZZ_PARAKEET_EMPTY_MODEL}); break;
            case 2: args.insert(args.end(), {"--parakeet", input}); break;
            case 3: args.push_back(input); break;
            case 4: args.insert(args.end(), {"--mel", input}); break;
            case 5: args.insert(args.end(), {"--threads", value(c)}); break;
            case 6: args.insert(args.end(), {"--chunk-frames", value(c)}); break;
            case 7: args.push_back("--no-reset"); break;
            case 8: args.push_back("--json"); break;
            case 9: args.insert(args.end(), {"--dump-encoder", g_dir + "/enc.npy"}); break;
            case 10: args.insert(args.end(), {"--dump-mel", g_dir + "/mel.npy"}); break;
            case 11: args.insert(args.end(), {"--whisper", g_dir + "/no-such-model.bin"}); break;
            case 12: args.push_back(c.byte() & 1 ? "-h" : "--help"); break;
            case 13: args.push_back("--bogus"); break;
            case 14: args.push_back(g_dir); break;
            case 15: args.push_back(c.byte() & 1 ? "--parakeet" : "--threads"); break;
            default: args.insert(args.end(), {"--mel", g_dir}); break;
        }
    }
    return args;
}

void remove_dir() {
    for (const char * f : {"/input", "/enc.npy", "/mel.npy"}) {
        std::remove((g_dir + f).c_str());
    }
    rmdir(g_dir.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    char tmpl[] = "/tmp/fuzz_transcribe.XXXXXX";
    if (!mkdtemp(tmpl)) {
        __builtin_trap();
    }
    g_dir = tmpl;
    std::atexit(remove_dir);
    // The tool's own output is of no interest here.
    if (!std::freopen("/dev/null", "w", stdout)) {
        __builtin_trap();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    Cursor c{data, size};
    std::vector<std::string> args = arguments(c);
    {
        std::FILE * f = std::fopen((g_dir + "/input").c_str(), "wb");
        if (!f) {
            __builtin_trap();
        }
        if (c.pos < size) {
            std::fwrite(data + c.pos, 1, size - c.pos, f);
        }
        std::fclose(f);
    }
    std::vector<char *> argv;
    std::string name = "holvarn-transcribe";
    argv.push_back(name.data());
    for (auto & a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    const int status = holvarn_transcribe_main((int) args.size() + 1, argv.data());
    if (status < 0 || status > 3) {
        __builtin_trap();
    }
    return 0;
}
