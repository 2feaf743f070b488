/*
 * Turns the command line into a CaptureArgs and works out the pixel size of a picture. Nothing
 * here reports an error itself: text that does not parse falls back to the default, while a number
 * that parses but cannot be used leaves its reason in maxRefused or qualityRefused for
 * runCapture() to print. runCapture() also calls appFragments() and captureSize() later, on the
 * stored values.
 */
#include "capture_args.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "numbers.h"
#include "text.h"

namespace holvarn {

namespace {

int pixelsOf(double v) {
    // Written as a negation so that NaN also ends up as 1. The upper bound is tested before the
    // cast because converting an out-of-range double to int is undefined.
    if (!(v >= 1)) {
        return 1;
    }
    return v >= double(INT_MAX) ? INT_MAX : int(v);
}

}  // namespace

int64_t parseMaxEdge(const std::string & value) {
    return parseDecimal(value).value_or(kDefaultMaxEdge);
}

double parseQuality(const std::string & value) {
    // strtod would skip leading white space, and for an empty value the end check below would hold
    // and yield 0.
    if (value.empty() || isCSpace(value[0])) {
        return kDefaultQuality;
    }
    // The program never changes its locale from "C", so strtod reads the C syntax.
    char * end = nullptr;
    const double v = std::strtod(value.c_str(), &end);
    return end == value.c_str() + value.size() ? v : kDefaultQuality;
}

CaptureArgs parseCaptureArgs(const std::vector<std::string> & argv) {
    CaptureArgs a;
    for (size_t argi = 1; argi < argv.size(); ++argi) {
        const std::string & arg = argv[argi];
        const bool takesValue =
            arg == "--app" || arg == "--title" || arg == "--out" || arg == "--max" || arg == "--quality";
        if (arg == "--selftest") {
            a.selfTest = true;
        }
        if (arg == "--help" || arg == "-h") {
            a.help = true;
        }
        if (arg == "--version") {
            a.version = true;
        }
        if (!takesValue) {
            continue;
        }
        std::string value;
        if (argi + 1 < argv.size()) {
            value = argv[++argi];
        }
        if (arg == "--app") {
            a.appArg = value;
        } else if (arg == "--title") {
            a.titleArg = value;
        } else if (arg == "--out") {
            a.outPath = value;
        } else if (arg == "--max") {
            a.maxEdge = parseMaxEdge(value);
            // Set afresh on each repetition, so "--max 0 --max 800" ends with no refusal.
            a.maxRefused =
                a.maxEdge < 1 ? "--max " + value + ": not a size in pixels (a whole number, at least 1)" : "";
        } else {
            a.quality = parseQuality(value);
            a.qualityRefused = !(a.quality >= 0) ? "--quality " + value + ": not a quality (a number from 0 to 1)" : "";
        }
    }
    return a;
}

std::vector<std::string> appFragments(const std::string & appArg) {
    const std::string lower = lowercased(appArg);
    std::vector<std::string> apps;
    size_t start = 0;
    for (;;) {
        const size_t comma = lower.find(',', start);
        std::string piece = lower.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        const size_t first = piece.find_first_not_of(" \t");
        // A blank piece is skipped here, so the search for its last character always finds one.
        if (first != std::string::npos) {
            apps.push_back(piece.substr(first, piece.find_last_not_of(" \t") - first + 1));
        }
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    return apps;
}

PixelSize captureSize(const Rect & frame, double scale, int64_t maxEdge) {
    const double W = std::fabs(frame.width), H = std::fabs(frame.height);
    const double longest = std::max(W, H) * scale;
    // The inner maximum avoids dividing by zero for an empty frame. For 1536 x 768 points at scale
    // 2 and maxEdge 1536, longest is 3072 and s is 0.5, giving 1536 x 768 pixels.
    const double s = std::min(double(maxEdge) / std::max(longest, 1.0), 1.0);
    return {pixelsOf(std::trunc(W * scale * s)), pixelsOf(std::trunc(s * (H * scale)))};
}

}  // namespace holvarn
