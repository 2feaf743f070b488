// Arbitrary command lines through holvarn-capture: the arguments (NUL-separated in the input) are
// read, their values parsed and the whole tool run on a scripted platform. Never a crash, and every
// value is what the option's rule says.

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "capture_tool.h"
#include "fake_capture_port.h"

using namespace holvarn;

namespace {

// "--max" by the C library: sign and digits only, within range.
int64_t maxEdgeOracle(const std::string & v) {
    const size_t digits = v.find_first_not_of("0123456789", v.empty() || (v[0] != '+' && v[0] != '-') ? 0 : 1);
    if (digits != std::string::npos || v.empty() || v == "+" || v == "-") {
        return kDefaultMaxEdge;
    }
    errno = 0;
    const long long n = std::strtoll(v.c_str(), nullptr, 10);
    return errno == ERANGE ? kDefaultMaxEdge : n;
}

// "--quality" by the C library: a number covering the whole value, no white space before it.
double qualityOracle(const std::string & v) {
    if (v.empty() || std::isspace(static_cast<unsigned char>(v[0]))) {
        return kDefaultQuality;
    }
    char * end = nullptr;
    const double q = std::strtod(v.c_str(), &end);
    return end == v.c_str() + v.size() ? q : kDefaultQuality;
}

void check(bool ok) {
    if (!ok) {
        __builtin_trap();
    }
}

const std::filesystem::path & outDir() {
    static const auto dir =
        std::filesystem::temp_directory_path() / ("fuzz_capture_args-" + std::to_string(::getpid()));
    return dir;
}

const std::string & outFile() {
    static const std::string path = [] {
        std::filesystem::create_directories(outDir());
        // Gone with the process, however many inputs it ran.
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(outDir(), ignored);
        });
        return (outDir() / "shot.jpg").string();
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    std::vector<std::string> argv{"holvarn-capture"};
    std::string arg;
    for (size_t i = 0; i < size && argv.size() < 24; ++i) {
        if (data[i] == 0) {
            argv.push_back(arg);
            arg.clear();
        } else {
            arg += char(data[i]);
        }
    }
    if (!arg.empty()) {
        argv.push_back(arg);
    }

    CaptureArgs args = parseCaptureArgs(argv);
    for (const auto & v : argv) {
        check(parseMaxEdge(v) == maxEdgeOracle(v));
        const double q = parseQuality(v), want = qualityOracle(v);
        check(q == want || (std::isnan(q) && std::isnan(want)));
    }
    for (const auto & fragment : appFragments(args.appArg)) {
        check(!fragment.empty() && fragment.find(',') == std::string::npos);
        check(fragment.front() != ' ' && fragment.front() != '\t' && fragment.back() != ' ' && fragment.back() != '\t');
    }

    // The rest of the tool on a small scripted desktop; the JPEG goes to a file of the target's own.
    if (!args.outPath.empty()) {
        args.outPath = outFile();
    }
    FakeCapturePort port;
    port.pointPixelScale = size % 2 ? 2.0 : 1.0;
    port.content = {ShareableContent{{makeWindow(3, "Zoom", "Meeting", {0, 0, 320, 200}),
                                      makeWindow(4, "Firefox", "Meeting notes", {100, 50, 260, 130})},
                                     {Display{1, {0, 0, 1920, 1080}}}},
                    std::nullopt};
    std::string out, err;
    const int status =
        runCapture(args, port, {[&](std::string_view s) { out += s; }, [&](std::string_view s) { err += s; }});
    check(status == 0 || status == 1 || status == 3 || status == 4 || status == 5 || status == 64);
    check(status == 0 || !err.empty());
    for (const auto & shot : port.shots()) {
        check(shot.config.width >= 1 && shot.config.height >= 1 && shot.config.width <= 640 &&
              shot.config.height <= 400);
    }
    return 0;
}
