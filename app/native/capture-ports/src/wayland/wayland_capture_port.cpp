#include "wayland_capture_port.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "polled_stream.h"
#include "screencopy.h"
#include "sway_ipc.h"
#include "wayland_client.h"
#include "wayland_windows.h"

namespace holvarn {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kCopyTimeout = std::chrono::seconds(2);
// Waiting for damage blocks a stream's tick at most this long, so that a stream asked for frames as
// fast as they come does not spin.
constexpr int kDamageWaitMs = 10;
// Where windows are is asked of sway at most this often while streaming.
constexpr auto kRelistEvery = std::chrono::milliseconds(100);
constexpr int kFailuresInARow = 3;

bool useSway() {
    const char * sock = std::getenv("SWAYSOCK");
    return sock && *sock;
}

// The windows now, with sway's views where sway runs; absent with `error` when sway fails to answer.
std::optional<std::vector<wayland::ListedWindow>> listNow(const wayland::Connection & c, std::string & error) {
    std::optional<std::vector<wayland::SwayView>> views;
    if (useSway()) {
        views = wayland::swayViews(error);
        if (!views) {
            return std::nullopt;
        }
    }
    return wayland::listWindows(c.toplevels(), c.outputs(), views);
}

const wayland::ListedWindow * findWindow(const std::vector<wayland::ListedWindow> & list, uint32_t id) {
    for (const auto & w : list) {
        if (w.window.windowID == id) {
            return &w;
        }
    }
    return nullptr;
}

// The part of the output to copy, in the output's own coordinates, and where it goes in a picture
// of width x height showing the whole frame (parts of the window off the output stay black).
struct Placement {
    PixelRect region;
    PixelRect dstArea;
};

std::optional<Placement> placementOf(const wayland::ListedWindow & w, int width, int height) {
    if (!w.output || w.onOutput.width < 1 || w.onOutput.height < 1) {
        return std::nullopt;
    }
    const Rect & f = w.window.frame;
    const Rect & o = w.output->logical;
    Placement p;
    p.region = PixelRect{int(std::lround(w.onOutput.x - o.x)), int(std::lround(w.onOutput.y - o.y)),
                         int(std::lround(w.onOutput.width)), int(std::lround(w.onOutput.height))};
    const double sx = width / f.width, sy = height / f.height;
    int x0 = int(std::lround((w.onOutput.x - f.x) * sx)), y0 = int(std::lround((w.onOutput.y - f.y) * sy));
    int x1 = int(std::lround((w.onOutput.x + w.onOutput.width - f.x) * sx));
    int y1 = int(std::lround((w.onOutput.y + w.onOutput.height - f.y) * sy));
    x0 = std::clamp(x0, 0, width - 1);
    y0 = std::clamp(y0, 0, height - 1);
    x1 = std::clamp(x1, x0 + 1, width);
    y1 = std::clamp(y1, y0 + 1, height);
    p.dstArea = PixelRect{x0, y0, x1 - x0, y1 - y0};
    if (p.region.width < 1 || p.region.height < 1) {
        return std::nullopt;
    }
    return p;
}

bool samePlacement(const Placement & a, const Placement & b) {
    auto same = [](const PixelRect & x, const PixelRect & y) {
        return x.x == y.x && x.y == y.y && x.width == y.width && x.height == y.height;
    };
    return same(a.region, b.region) && same(a.dstArea, b.dstArea);
}

void fillBlack(uint8_t * dst, size_t bpr, int width, int height) {
    for (int y = 0; y < height; ++y) {
        auto * row = reinterpret_cast<uint32_t *>(dst + size_t(y) * bpr);
        std::fill(row, row + width, 0xFF000000u);
    }
}

// Waits for the copy in progress to end, for at most kCopyTimeout.
bool finishCopy(wayland::Connection & c, wayland::ScreenCopy & copy, std::string & error) {
    const auto deadline = Clock::now() + kCopyTimeout;
    while (copy.state() == wayland::ScreenCopy::State::copying) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            copy.cancel();
            error = "The compositor did not copy the screen in time";
            return false;
        }
        if (!c.dispatchFor(int(left), error)) {
            return false;
        }
    }
    if (copy.state() == wayland::ScreenCopy::State::failed) {
        error = copy.error();
        return false;
    }
    return true;
}

class WaylandFrameSource final : public FrameSource {
public:
    WaylandFrameSource(std::unique_ptr<wayland::Connection> c, uint32_t windowID)
            : c_(std::move(c)), windowID_(windowID), copy_(*c_) {}

    GrabOutcome grab(int width, int height, uint8_t * dst, size_t bpr, std::string & error) override {
        if (!c_->dispatchFor(0, error)) {
            return GrabOutcome::failed;
        }
        const auto now = Clock::now();
        if (placement_ && !outputStillThere()) {
            copy_.cancel();
            placement_.reset();
        }
        if (!placement_ || now - listedAt_ >= kRelistEvery) {
            auto list = listNow(*c_, error);
            if (!list) {
                return GrabOutcome::failed;
            }
            listedAt_ = now;
            const auto * w = findWindow(*list, windowID_);
            if (!w) {
                return GrabOutcome::gone;
            }
            auto p = w->window.isOnScreen ? placementOf(*w, width, height) : std::nullopt;
            if (!p) {
                copy_.cancel();
                placement_.reset();
                return GrabOutcome::skipped;
            }
            if (!placement_ || !samePlacement(*p, *placement_)) {
                copy_.cancel();
                fresh_ = true;
            }
            placement_ = *p;
            output_ = w->output;
        }
        if (copy_.state() == wayland::ScreenCopy::State::idle) {
            copy_.start(*output_, placement_->region, !fresh_);
        }
        if (fresh_) {
            if (!finishCopy(*c_, copy_, error)) {
                return failedCopy(error);
            }
        } else if (copy_.state() == wayland::ScreenCopy::State::copying) {
            if (!c_->dispatchFor(kDamageWaitMs, error)) {
                return GrabOutcome::failed;
            }
        }
        switch (copy_.state()) {
            case wayland::ScreenCopy::State::copying: return GrabOutcome::unchanged;
            case wayland::ScreenCopy::State::failed:
                error = copy_.error();
                copy_.cancel();
                return failedCopy(error);
            case wayland::ScreenCopy::State::idle: return GrabOutcome::skipped;
            case wayland::ScreenCopy::State::ready: break;
        }
        failures_ = 0;
        const bool wasFresh = fresh_, damaged = copy_.damaged();
        if (wasFresh || damaged) {
            // dst is a recycled buffer: what the copy does not cover (parts of the window on no
            // output) is black.
            const PixelRect & area = placement_->dstArea;
            if (area.x > 0 || area.y > 0 || area.width < width || area.height < height) {
                fillBlack(dst, bpr, width, height);
            }
            copy_.convert(dst, bpr, area);
        }
        fresh_ = false;
        // The next copy waits for damage from now on.
        copy_.start(*output_, placement_->region, true);
        return wasFresh || damaged ? GrabOutcome::frame : GrabOutcome::unchanged;
    }

private:
    bool outputStillThere() const {
        for (const auto & o : c_->outputs()) {
            if (o.get() == output_) {
                return true;
            }
        }
        return false;
    }

    // A copy can fail while the output changes; only failures in a row end the stream.
    GrabOutcome failedCopy(const std::string &) {
        fresh_ = true;
        return ++failures_ >= kFailuresInARow ? GrabOutcome::failed : GrabOutcome::skipped;
    }

    std::unique_ptr<wayland::Connection> c_;
    uint32_t windowID_;
    wayland::ScreenCopy copy_;
    std::optional<Placement> placement_;
    const wayland::Output * output_ = nullptr;
    Clock::time_point listedAt_{};
    bool fresh_ = true;
    int failures_ = 0;
};

std::unique_ptr<wayland::Connection> connectWithWindows(std::string & error) {
    auto c = wayland::Connection::open(error);
    if (!c) {
        return nullptr;
    }
    if (!c->hasToplevels()) {
        error = "The Wayland compositor offers no window list (wlr-foreign-toplevel-management)";
        return nullptr;
    }
    return c;
}

class WaylandCapturePort final : public CapturePort {
public:
    ContentResult shareableContent() override {
        std::string error;
        auto c = connectWithWindows(error);
        if (!c) {
            return {std::nullopt, CaptureError{error}};
        }
        auto list = listNow(*c, error);
        if (!list) {
            return {std::nullopt, CaptureError{error}};
        }
        ShareableContent content;
        for (auto & w : *list) {
            content.windows.push_back(std::move(w.window));
        }
        uint32_t id = 1;
        for (const auto & o : c->outputs()) {
            content.displays.push_back(Display{id++, o->logical});
        }
        return {std::move(content), std::nullopt};
    }

    ContentFilter makeFilter(const Window & window) override { return ContentFilter{window, scaleUnder(window.frame)}; }

    std::shared_ptr<Stream> makeStream(const ContentFilter & filter, const StreamConfiguration & configuration,
                                       StreamDelegate & delegate) override {
        const uint32_t windowID = filter.window.windowID;
        return makePolledStream(
            [windowID](std::string & error) -> std::unique_ptr<FrameSource> {
                auto c = connectWithWindows(error);
                if (!c) {
                    return nullptr;
                }
                auto list = listNow(*c, error);
                if (!list) {
                    return nullptr;
                }
                if (!findWindow(*list, windowID)) {
                    error = kWindowGone;
                    return nullptr;
                }
                return std::make_unique<WaylandFrameSource>(std::move(c), windowID);
            },
            configuration, delegate);
    }

    ImageResult captureImage(const ContentFilter & filter, const StreamConfiguration & configuration) override {
        std::string error;
        auto c = connectWithWindows(error);
        if (!c) {
            return {std::nullopt, CaptureError{error}};
        }
        auto list = listNow(*c, error);
        if (!list) {
            return {std::nullopt, CaptureError{error}};
        }
        const auto * w = findWindow(*list, filter.window.windowID);
        if (!w) {
            return {std::nullopt, CaptureError{kWindowGone}};
        }
        int width = configuration.width > 0 ? configuration.width : int(w->window.frame.width);
        int height = configuration.height > 0 ? configuration.height : int(w->window.frame.height);
        if (auto bad = checkFrameSize(width, height)) {
            return {std::nullopt, bad};
        }
        auto p = w->window.isOnScreen ? placementOf(*w, width, height) : std::nullopt;
        if (!p) {
            return {std::nullopt, CaptureError{kWindowNotShown}};
        }
        wayland::ScreenCopy copy(*c);
        copy.start(*w->output, p->region, false);
        if (!finishCopy(*c, copy, error)) {
            return {std::nullopt, CaptureError{error}};
        }
        Image image = blankImage(width, height);
        fillBlack(image.pixels.data(), image.bytesPerRow, width, height);
        copy.convert(image.pixels.data(), image.bytesPerRow, p->dstArea);
        return {std::move(image), std::nullopt};
    }

    DisplayQuery displaysWithRect(const Rect & rect, uint32_t maxDisplays) override {
        std::string error;
        auto c = wayland::Connection::open(error);
        if (!c) {
            return {kDisplayQueryFailure, 0};
        }
        uint32_t count = 0;
        for (const auto & o : c->outputs()) {
            if (count < maxDisplays && rectsIntersect(rect, o->logical)) {
                ++count;
            }
        }
        return {0, count};
    }

    uint32_t mainDisplayID() override { return 1; }

    std::vector<Screen> screens() override {
        std::string error;
        auto c = wayland::Connection::open(error);
        std::vector<Screen> out;
        if (!c) {
            return out;
        }
        for (const auto & o : c->outputs()) {
            out.push_back(Screen{o->logical, double(o->scale)});
        }
        return out;
    }

private:
    // The largest scale among the outputs under the rectangle: what the compositor renders it at.
    std::optional<double> scaleUnder(const Rect & rect) {
        double best = 0;
        for (const auto & s : screens()) {
            if (rectsIntersect(rect, s.frame)) {
                best = std::max(best, s.backingScaleFactor);
            }
        }
        if (best >= 1) {
            return best;
        }
        return std::nullopt;
    }
};

}  // namespace

bool wayland::sessionNamed() {
    const char * display = std::getenv("WAYLAND_DISPLAY");
    const char * type = std::getenv("XDG_SESSION_TYPE");
    return (display && *display) || (type && std::strcmp(type, "wayland") == 0);
}

std::string wayland::sessionUnavailable() {
    if (!sessionNamed()) {
        return "No Wayland session: WAYLAND_DISPLAY is not set";
    }
    std::string error;
    auto c = connectWithWindows(error);
    if (!c) {
        return error;
    }
    if (!c->screencopy()) {
        return "The Wayland compositor offers no screen copy (wlr-screencopy)";
    }
    return {};
}

std::unique_ptr<CapturePort> wayland::makeCapturePort() {
    return std::make_unique<WaylandCapturePort>();
}

}  // namespace holvarn
