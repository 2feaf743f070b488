#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "capture_port.h"
#include "image.h"

namespace holvarn {

constexpr const char* kCaptureUsage =
    "usage: holvarn-capture --app <name[,name…]> [--title <substring>] [--max <px>] [--quality 0..1] --out <file.jpg>";
constexpr int64_t kDefaultMaxEdge = 1536;
constexpr double kDefaultQuality = 0.7;

struct CaptureArgs {
    std::string appArg;
    std::string titleArg;
    std::string outPath;
    int64_t maxEdge = kDefaultMaxEdge;
    double quality = kDefaultQuality;
    bool selfTest = false;
    // Why "--max" or "--quality" cannot be used (a size below 1 pixel, a negative or NaN quality); empty
    // when both can. Such a picture (1 x 1, or the worst quality) is never what a caller wants.
    std::string maxRefused, qualityRefused;
};

// The command line, program name first. A value option takes the next argument whatever it is; as
// the last argument it gets an empty value; a later repetition wins; anything unknown is ignored.
CaptureArgs parseCaptureArgs(const std::vector<std::string>& argv);

// "--max": an optional sign and ASCII digits within the 64-bit range; otherwise 1536.
int64_t parseMaxEdge(const std::string& value);
// "--quality": a C-locale number covering the whole value, no leading white space; otherwise 0.7.
double parseQuality(const std::string& value);

// The application fragments of "--app": lower-cased, split at commas, spaces and tabs trimmed, empty
// pieces dropped.
std::vector<std::string> appFragments(const std::string& appArg);

// The picture size for a window of `frame` points at `scale` pixels per point: its longer side at most
// maxEdge pixels, never enlarged, each side at least 1.
PixelSize captureSize(const Rect& frame, double scale, int64_t maxEdge);

}  // namespace holvarn
