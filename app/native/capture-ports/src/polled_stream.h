#pragma once

// A Stream for backends that take pictures on demand: a thread of its own asks a FrameSource for a
// picture at the configured interval and delivers each on the output's queue, at most queueDepth at
// a time. X11 and the wlroots compositors both work this way.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "capture_port.h"

namespace holvarn {

// What a capture tells its owner when the window went away...
inline constexpr const char * kWindowGone = "The captured window went away";
// ... and when it is there but not shown (minimised, hidden).
inline constexpr const char * kWindowNotShown = "The window is not shown on the screen";

enum class GrabOutcome {
    frame,      // dst holds the window's picture
    unchanged,  // the picture is the one delivered last (nothing on screen changed); dst untouched
    skipped,    // the window exists but shows nothing now (unmapped, hidden); try again later
    gone,       // the window no longer exists
    failed,     // any other failure; see the error text
};

// Pictures of one window, scaled to a fixed size, as BGRA with opaque alpha.
class FrameSource {
public:
    virtual ~FrameSource() = default;
    // dst holds height rows of width * 4 bytes, dstBytesPerRow apart.
    virtual GrabOutcome grab(int width, int height, uint8_t * dst, std::size_t dstBytesPerRow, std::string & error) = 0;
};

// Opens the source on the stream's thread; null with `error` set when the window cannot be
// captured at all.
using FrameSourceOpener = std::function<std::unique_ptr<FrameSource>(std::string & error)>;

std::shared_ptr<Stream> makePolledStream(FrameSourceOpener open, const StreamConfiguration & configuration,
                                         StreamDelegate & delegate);

// Refuses sizes no screen needs, which would take gigabytes with the frames in flight.
std::optional<CaptureError> checkFrameSize(int width, int height);

// CLOCK_MONOTONIC in seconds, the clock of presentation times.
double monotonicSeconds();

}  // namespace holvarn
