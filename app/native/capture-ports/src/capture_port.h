#pragma once

// The screen capture operations the observer and the capture tool rely on, in their terms. A backend
// (a folder beside this header, or a scripted fake in tests) implements CapturePort;
// makePlatformCapturePort picks one, and nothing above this header knows which.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "image.h"

namespace holvarn {

class SerialQueue;

// Points, global desktop coordinates, origin top-left, y downwards.
struct Rect {
    double x = 0, y = 0, width = 0, height = 0;
};

// Intersection of two rectangles with a non-empty overlap, as CoreGraphics does it: width and
// height are taken as absolute values; rectangles that only touch do not intersect.
bool rectsIntersect(const Rect & a, const Rect & b);

struct CaptureError {
    std::string localizedDescription;
};

struct RunningApplication {
    std::string applicationName;
    std::string bundleIdentifier;
    // The other names the application goes by (WM_CLASS instance, process name), for the name rule.
    std::vector<std::string> otherNames;
};

struct Window {
    uint32_t windowID = 0;
    std::optional<std::string> title;
    Rect frame;
    bool isOnScreen = false;
    std::optional<RunningApplication> owningApplication;
    // The user picked this window in the platform's own dialog (the portal's): it stands for
    // whichever application is asked for, since the platform names none.
    bool chosenByUser = false;
};

struct Display {
    uint32_t displayID = 0;
    Rect frame;
};

// One snapshot of what can be captured. Windows and displays in the platform's order (windows
// topmost first).
struct ShareableContent {
    std::vector<Window> windows;
    std::vector<Display> displays;
};

// Either the content or the error that refused it (no permission, no display).
struct ContentResult {
    std::optional<ShareableContent> content;
    std::optional<CaptureError> error;
};

// A filter for one window, independent of the desktop it is on.
struct ContentFilter {
    Window window;
    // Pixels per point as the platform reports it for this filter; absent where the platform has no
    // such value.
    std::optional<double> pointPixelScale;
};

enum class PixelFormat { bgra32 };

struct StreamConfiguration {
    int width = 0;                    // pixels
    int height = 0;                   // pixels
    double minimumFrameInterval = 0;  // seconds; 0 means as fast as the backend delivers
    PixelFormat pixelFormat = PixelFormat::bgra32;
    bool showsCursor = false;
    int queueDepth = 5;
};

// Pixels of one frame: 4 bytes per pixel in the order B, G, R, A, rows top to bottom, each row
// bytesPerRow bytes apart. `base` is null when the buffer has no base address; otherwise at least
// `size` bytes are readable from it for as long as the PixelBuffer (or a copy of `base`) lives.
// Consumers check width, height, bytesPerRow and size against each other before reading.
struct PixelBuffer {
    int width = 0;
    int height = 0;
    std::size_t bytesPerRow = 0;
    std::size_t size = 0;
    std::shared_ptr<const uint8_t> base;
};

// A frame-status attachment value as the platform's dictionary holds it; only an integer is a status.
using AttachmentValue = std::variant<int64_t, double, std::string>;

// The frame-info dictionary attached to a sample.
struct SampleAttachment {
    std::optional<AttachmentValue> status;  // 0 = complete
};

enum class StreamOutputType { screen, audio };

struct SampleBuffer {
    bool valid = true;
    std::vector<SampleAttachment> attachments;  // callers read the first
    double presentationTimeSeconds = 0;         // CLOCK_MONOTONIC seconds, same base as monoMs
    std::optional<PixelBuffer> pixelBuffer;
};

class Stream;

// Receives frames. Called on the queue given to addStreamOutput, one sample at a time.
class StreamOutput {
public:
    virtual ~StreamOutput() = default;
    virtual void didOutputSampleBuffer(const SampleBuffer & sample, StreamOutputType type) = 0;
};

// Hears when a running stream ends on its own with an error (the window went away, the server
// failed). Not called for a stop the owner asked for. Called on a backend thread.
class StreamDelegate {
public:
    virtual ~StreamDelegate() = default;
    virtual void didStopWithError(Stream & stream, const CaptureError & error) = 0;
};

using Completion = std::function<void(std::optional<CaptureError>)>;

// A stream of one window's frames. The output, delegate and queue must outlive the stream. The
// owner may drop its last reference on any thread, including inside the delegate callback, so a
// backend must not join its own thread from the destructor.
class Stream {
public:
    virtual ~Stream() = default;
    // Frames of `type` go to `output`, each delivered as an async task on `queue`.
    virtual std::optional<CaptureError> addStreamOutput(StreamOutput & output, StreamOutputType type,
                                                        SerialQueue & queue) = 0;
    // The completion is called exactly once, on any thread, possibly before the call returns.
    virtual void startCapture(Completion completion) = 0;
    // The completion is called exactly once when no further frames will be delivered, on any thread,
    // possibly before the call returns; also for a stream that has already ended.
    virtual void stopCapture(Completion completion) = 0;
};

struct ImageResult {
    std::optional<Image> image;
    std::optional<CaptureError> error;
};

// Outcome of asking which displays lie under a rectangle.
struct DisplayQuery {
    int error = 0;       // 0 = success
    uint32_t count = 0;  // displays found, at most the number asked for
};
// CoreGraphics' kCGErrorFailure, what a display query reports when there is no display to ask.
constexpr int kDisplayQueryFailure = 1000;

struct Screen {
    Rect frame;
    double backingScaleFactor = 1;
};

class CapturePort {
public:
    virtual ~CapturePort() = default;

    // Desktop windows and off-screen windows both included. Blocks; call off the main thread.
    virtual ContentResult shareableContent() = 0;
    // The same without putting any question to the user, for checks of access: a backend that
    // would have to ask fails instead. Backends that never ask list as shareableContent does.
    virtual ContentResult shareableContentWithoutPrompts() { return shareableContent(); }
    virtual ContentFilter makeFilter(const Window & window) = 0;
    // Null when no stream can be made for the filter; callers treat that like a failed output.
    virtual std::shared_ptr<Stream> makeStream(const ContentFilter & filter, const StreamConfiguration & configuration,
                                               StreamDelegate & delegate) = 0;
    // One-shot capture; only width, height and cursor of the configuration are used. Blocks.
    virtual ImageResult captureImage(const ContentFilter & filter, const StreamConfiguration & configuration) = 0;
    // The displays under `rect`, at most `maxDisplays` of them.
    virtual DisplayQuery displaysWithRect(const Rect & rect, uint32_t maxDisplays) = 0;
    virtual uint32_t mainDisplayID() = 0;
    virtual std::vector<Screen> screens() = 0;
    // The first of screens(), for a backend whose first screen is the main one.
    virtual std::optional<Screen> mainScreen() {
        auto all = screens();
        if (all.empty()) {
            return std::nullopt;
        }
        return all.front();
    }
};

// Whether listing may put a question to the user (the portal's choice dialog).
enum class UserPrompts { allowed, never };

// The screen capture of this session: the first backend of this build whose kind of session the
// environment names (a wlroots Wayland compositor when WAYLAND_DISPLAY is set, then the
// xdg-desktop-portal when it answers, X11 when DISPLAY is), else one whose every listing fails and
// says why. HOLVARN_CAPTURE_BACKEND=wayland, portal or x11 takes that backend or none.
std::unique_ptr<CapturePort> makePlatformCapturePort(UserPrompts prompts = UserPrompts::allowed);

}  // namespace holvarn
