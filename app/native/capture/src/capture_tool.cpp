/*
 * Runs one capture from parsed arguments to a written JPEG and turns each outcome into an exit
 * status. runCapture() checks the arguments, lists the shareable content, and then either hands
 * over to selfTest() or tries the windows from pickWindows() in order until one is captured. The
 * platform is reached through CapturePort and text leaves through ToolOutput, so the whole run can
 * be scripted.
 */
#include "capture_tool.h"

#include <cmath>

#include "files.h"
#include "text.h"
#include "window_rules.h"

namespace holvarn {

namespace {

constexpr double kSelftestMinPoints = 40;

int fail(const ToolOutput & io, const std::string & message, int status = 1) {
    io.err(message + "\n");
    return status;
}

int fail(const ToolOutput & io, JpegFailure failure) {
    return fail(io, jpegFailureText(failure), failure == JpegFailure::dest ? 4 : 5);
}

// The printed word carries the result, as the status is 0 either way. The rules get no
// applications because only onADisplay() is used, and it is given the size as magnitudes.
int selfTest(const ShareableContent & content, CapturePort & port, const ToolOutput & io) {
    const WindowRules rules(content, {}, "", port);
    for (const auto & w : content.windows) {
        const double width = std::fabs(w.frame.width), height = std::fabs(w.frame.height);
        if (std::isfinite(width) && std::isfinite(height) && width >= kSelftestMinPoints &&
            height >= kSelftestMinPoints && rules.onADisplay({w.frame.x, w.frame.y, width, height})) {
            port.makeFilter(w);
            io.out("ok\n");
            return 0;
        }
    }
    io.out("ok no-window\n");
    return 0;
}

}  // namespace

std::optional<JpegFailure> writeFileAtomically(const std::string & path, const std::vector<uint8_t> & bytes) {
    AtomicFile file;
    if (!file.open(path)) {
        return JpegFailure::dest;
    }
    // The outcome is taken from commit() alone, so it must be called before success is reported.
    file.write({reinterpret_cast<const char *>(bytes.data()), bytes.size()});
    if (!file.commit()) {
        return JpegFailure::write;
    }
    return std::nullopt;
}

int runCapture(const CaptureArgs & args, CapturePort & port, const ToolOutput & io) {
    if (!args.selfTest && (args.appArg.empty() || args.outPath.empty())) {
        return fail(io, kCaptureUsage, 64);
    }
    // Joining the two reasons tests whether either is set; both are printed before the usage text.
    if (!args.selfTest && !(args.maxRefused + args.qualityRefused).empty()) {
        for (const std::string & why : {args.maxRefused, args.qualityRefused}) {
            if (!why.empty()) {
                io.err(why + "\n");
            }
        }
        return fail(io, kCaptureUsage, 64);
    }
    port.mainDisplayID();
    const std::vector<std::string> apps = appFragments(args.appArg);
    const std::string titleHint = lowercased(args.titleArg);

    const ContentResult listed = port.shareableContent();
    // A failed listing is an error with status 1 for a capture, but a normal answer with status 0
    // for the self-test.
    if (!listed.content) {
        const std::string why = listed.error ? listed.error->localizedDescription : std::string();
        if (!args.selfTest) {
            return fail(io, "error: " + why);
        }
        io.err("selftest: " + why + "\n");
        io.out("ok denied\n");
        return 0;
    }
    if (args.selfTest) {
        return selfTest(*listed.content, port, io);
    }

    const auto candidates = pickWindows(*listed.content, apps, titleHint, std::nullopt, port);
    if (candidates.empty()) {
        return fail(io, "no-window", 3);
    }
    std::string lastError;
    for (const auto & window : candidates) {
        const ContentFilter filter = port.makeFilter(window);
        // The platform reports the scale as a 32-bit float.
        const double scale = double(float(filter.pointPixelScale.value_or(1.0)));
        const PixelSize size = captureSize(window.frame, scale, args.maxEdge);
        StreamConfiguration config;
        config.width = size.width;
        config.height = size.height;
        config.showsCursor = false;
        ImageResult shot = port.captureImage(filter, config);
        // Only a failed capture moves on to the next window. A failure to encode or write returns
        // at once.
        if (!shot.image) {
            lastError = shot.error ? shot.error->localizedDescription : std::string();
            continue;
        }
        const JpegResult jpeg = encodeJpeg(*shot.image, args.quality);
        if (jpeg.failure) {
            return fail(io, *jpeg.failure);
        }
        if (const auto failure = writeFileAtomically(args.outPath, jpeg.bytes)) {
            return fail(io, *failure);
        }
        return 0;
    }
    // Reached only when the capture failed for every candidate; the message is the one from the
    // last window tried.
    return fail(io, "error: " + lastError);
}

}  // namespace holvarn
