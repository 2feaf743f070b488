/*
 * Captures windows on X11, opening a new server connection for each operation so that no
 * connection is shared between calls. Listings, monitor queries and single images do all their
 * work during the call and close the connection on return. A stream is instead given a factory,
 * which opens the connection when it is run and hands it to a frame source that keeps it together
 * with one grabber. Failures come back as values. The listings look at the lost flag after their
 * queries, because Xlib calls on a broken connection return without usable data.
 */
#include "x11_capture_port.h"

#include "polled_stream.h"
#include "x11_connection.h"
#include "x11_grab.h"
#include "x11_windows.h"

namespace holvarn {
namespace {

// The X connection and grabber of one stream, made on its thread.
class X11FrameSource final : public FrameSource {
public:
    X11FrameSource(std::unique_ptr<x11::Connection> conn, uint32_t windowID)
            : conn_(std::move(conn)), grabber_(*conn_, windowID) {}

    GrabOutcome grab(int width, int height, uint8_t * dst, size_t bpr, std::string & error) override {
        return grabber_.grab(width, height, dst, bpr, error);
    }

private:
    // Declared before grabber_, which keeps a reference to the connection. Members are destroyed
    // in reverse order, so the grabber can still detach its shared memory before the display is
    // closed.
    std::unique_ptr<x11::Connection> conn_;
    x11::Grabber grabber_;
};

std::vector<x11::MonitorInfo> monitorsOrEmpty() {
    std::string error;
    auto conn = x11::openConnection(error);
    if (!conn) {
        return {};
    }
    auto monitors = x11::listMonitors(*conn);
    // listMonitors falls back to one monitor of the root's size even after a failure, so its
    // result alone would not show that the connection broke.
    if (conn->lost.load()) {
        return {};
    }
    return monitors;
}

class X11CapturePort final : public CapturePort {
public:
    ContentResult shareableContent() override {
        std::string error;
        auto conn = x11::openConnection(error);
        if (!conn) {
            return {std::nullopt, CaptureError{error}};
        }
        ShareableContent content;
        content.windows = x11::listWindows(*conn);
        // listMonitors puts a primary monitor first, so that one gets 1, the number mainDisplayID
        // returns.
        uint32_t id = 1;
        for (const auto & m : x11::listMonitors(*conn)) {
            content.displays.push_back(Display{id++, m.frame});
        }
        // Tested after both listings, so a break in either discards the whole snapshot instead of
        // returning half of it.
        if (conn->lost.load()) {
            return {std::nullopt, CaptureError{"Lost the connection to the X server"}};
        }
        return {std::move(content), std::nullopt};
    }

    // The scale is 1.0 because X window frames are already in pixels.
    ContentFilter makeFilter(const Window & window) override { return ContentFilter{window, 1.0}; }

    std::shared_ptr<Stream> makeStream(const ContentFilter & filter, const StreamConfiguration & configuration,
                                       StreamDelegate & delegate) override {
        const uint32_t windowID = filter.window.windowID;
        // The lambda copies only the number, so it does not depend on filter outliving this call.
        return makePolledStream(
            [windowID](std::string & error) -> std::unique_ptr<FrameSource> {
                auto conn = x11::openConnection(error);
                if (!conn) {
                    return nullptr;
                }
                // Asking for the window here makes a start on a closed window fail with
                // kWindowGone, before any grab is tried.
                if (!x11::describeWindow(*conn, windowID)) {
                    error = kWindowGone;
                    return nullptr;
                }
                return std::make_unique<X11FrameSource>(std::move(conn), windowID);
            },
            configuration, delegate);
    }

    ImageResult captureImage(const ContentFilter & filter, const StreamConfiguration & configuration) override {
        std::string error;
        auto conn = x11::openConnection(error);
        if (!conn) {
            return {std::nullopt, CaptureError{error}};
        }
        auto info = x11::describeWindow(*conn, filter.window.windowID);
        if (!info) {
            return {std::nullopt, CaptureError{kWindowGone}};
        }
        // A size of zero or less means the window's own size on that axis alone: width 0 and
        // height 600 for a 1280 by 720 window give 1280 by 600.
        int width = configuration.width > 0 ? configuration.width : int(info->frame.width);
        int height = configuration.height > 0 ? configuration.height : int(info->frame.height);
        // Must stay ahead of the allocation below, whose size is computed from these two values.
        if (auto bad = checkFrameSize(width, height)) {
            return {std::nullopt, bad};
        }
        Image image{width, height, size_t(width) * 4, {}};
        image.pixels.resize(image.bytesPerRow * size_t(height));
        x11::Grabber grabber(*conn, filter.window.windowID);
        switch (grabber.grab(width, height, image.pixels.data(), image.bytesPerRow, error)) {
            case GrabOutcome::frame: return {std::move(image), std::nullopt};
            case GrabOutcome::skipped: return {std::nullopt, CaptureError{kWindowNotShown}};
            case GrabOutcome::gone: return {std::nullopt, CaptureError{kWindowGone}};
            // Shares the exit of failed, which reports the text that the grab left in error.
            case GrabOutcome::unchanged:
            case GrabOutcome::failed: break;
        }
        return {std::nullopt, CaptureError{error}};
    }

    DisplayQuery displaysWithRect(const Rect & rect, uint32_t maxDisplays) override {
        std::string error;
        auto conn = x11::openConnection(error);
        if (!conn) {
            return {kDisplayQueryFailure, 0};
        }
        auto monitors = x11::listMonitors(*conn);
        if (conn->lost.load()) {
            return {kDisplayQueryFailure, 0};
        }
        // The count stops at maxDisplays: a rect that touches two monitors with a limit of 1 gives
        // 1.
        uint32_t count = 0;
        for (const auto & m : monitors) {
            if (count < maxDisplays && rectsIntersect(rect, m.frame)) {
                ++count;
            }
        }
        return {0, count};
    }

    // Displays are numbered from 1 with the primary monitor first.
    uint32_t mainDisplayID() override { return 1; }

    std::vector<Screen> screens() override {
        std::vector<Screen> out;
        for (const auto & m : monitorsOrEmpty()) {
            out.push_back(Screen{m.frame, 1.0});
        }
        return out;
    }

    // The front entry is a primary monitor if the server names one, otherwise the first in the
    // server's order.
    std::optional<Screen> mainScreen() override {
        auto monitors = monitorsOrEmpty();
        if (monitors.empty()) {
            return std::nullopt;
        }
        return Screen{monitors.front().frame, 1.0};
    }
};

}  // namespace

std::unique_ptr<CapturePort> x11::makeCapturePort() {
    return std::make_unique<X11CapturePort>();
}

}  // namespace holvarn
