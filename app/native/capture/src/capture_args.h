#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "capture_port.h"
#include "image.h"

namespace holvarn {

constexpr const char * kCaptureUsage =
    "usage: holvarn-capture --app <name[,name…]> [--title <substring>] [--max <px>] [--quality 0..1] --out <file.jpg>";
constexpr const char * kCaptureHelp =
    "usage: holvarn-capture --app <name[,name…]> [--title <substring>] [--max <px>] [--quality 0..1] --out <file.jpg>\n"
    "       holvarn-capture --selftest\n"
    "\n"
    "Writes the largest on-screen window (at least 240 x 120) of a named application as a JPEG.\n"
    "\n"
    "  --app NAMES     application names, separated by commas, in any letter case\n"
    "  --title TEXT    the window title must contain TEXT, in any letter case\n"
    "  --max PX        the picture's longer side at most PX pixels (default 1536)\n"
    "  --quality Q     JPEG quality from 0 to 1 (default 0.7)\n"
    "  --out FILE      the JPEG to write; replaced whole, or left as it was on a failure\n"
    "  --selftest      check screen-capture access: prints \"ok\", \"ok no-window\" or \"ok denied\"\n"
    "  -h, --help      this text\n"
    "  --version       the program's version\n"
    "\n"
    "exit status: 0 written, 1 error (on standard error), 3 no-window, 4 jpeg-dest (no file can be made\n"
    "at --out), 5 jpeg-write, 64 usage\n";
constexpr int64_t kDefaultMaxEdge = 1536;
constexpr double kDefaultQuality = 0.7;

struct CaptureArgs {
    std::string appArg;
    std::string titleArg;
    std::string outPath;
    int64_t maxEdge = kDefaultMaxEdge;
    double quality = kDefaultQuality;
    bool selfTest = false;
    bool help = false, version = false;
    // Why "--max" or "--quality" cannot be used (a size below 1 pixel, a negative or NaN quality); empty
    // when both can. Such a picture (1 x 1, or the worst quality) is never what a caller wants.
    std::string maxRefused, qualityRefused;
};

// The command line, program name first. A value option takes the next argument whatever it is; as
// the last argument it gets an empty value; a later repetition wins; anything unknown is ignored.
CaptureArgs parseCaptureArgs(const std::vector<std::string> & argv);

// "--max": an optional sign and ASCII digits within the 64-bit range; otherwise 1536.
int64_t parseMaxEdge(const std::string & value);
// "--quality": a C-locale number covering the whole value, no leading white space; otherwise 0.7.
double parseQuality(const std::string & value);

// The application fragments of "--app": lower-cased, split at commas, spaces and tabs trimmed, empty
// pieces dropped.
std::vector<std::string> appFragments(const std::string & appArg);

// The picture size for a window of `frame` points at `scale` pixels per point: its longer side at most
// maxEdge pixels, never enlarged, each side at least 1.
PixelSize captureSize(const Rect & frame, double scale, int64_t maxEdge);

}  // namespace holvarn
