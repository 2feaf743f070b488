#include "portal_capture_port.h"

#include <mutex>
#include <tuple>

#include "pipewire_frames.h"
#include "polled_stream.h"
#include "screencast.h"

namespace holvarn {
namespace {

// The first frame of a cast that has just started.
constexpr int kFirstFrameMs = 5000;

class PortalFrameSource final : public FrameSource {
public:
    PortalFrameSource(std::shared_ptr<portal::Session> session, std::unique_ptr<portal::PipeWireFrames> frames)
            : session_(std::move(session)), frames_(std::move(frames)) {}

    GrabOutcome grab(int width, int height, uint8_t * dst, size_t bpr, std::string & error) override {
        return frames_->latest(width, height, dst, bpr, error);
    }

private:
    std::shared_ptr<portal::Session> session_;
    std::unique_ptr<portal::PipeWireFrames> frames_;
};

std::unique_ptr<portal::PipeWireFrames> openFrames(portal::Session & session, uint32_t nodeId, double maxFps,
                                                   std::string & error) {
    const int fd = session.openPipeWireRemote(error);
    if (fd < 0) {
        return nullptr;
    }
    return portal::openPipeWireFrames(fd, nodeId, maxFps, error);
}

// Where the portal does not say how large a stream is, its first frame does; a stream that sends
// none in time keeps no size.
Rect frameOf(portal::Session & session, const portal::CastStream & s) {
    int width = s.width, height = s.height;
    if (width < 1 || height < 1) {
        std::string ignored;
        auto frames = openFrames(session, s.nodeId, 0, ignored);
        if (frames && frames->waitFirstFrame(kFirstFrameMs)) {
            if (auto size = frames->frameSize()) {
                std::tie(width, height) = *size;
            }
        }
    }
    return Rect{double(s.x.value_or(0)), double(s.y.value_or(0)), double(width), double(height)};
}

class PortalCapturePort final : public CapturePort {
public:
    explicit PortalCapturePort(UserPrompts prompts) : prompts_(prompts) {}

    ContentResult shareableContent() override { return list(prompts_ == UserPrompts::allowed); }

    ContentResult shareableContentWithoutPrompts() override { return list(false); }

    ContentFilter makeFilter(const Window & window) override { return ContentFilter{window, 1.0}; }

    std::shared_ptr<Stream> makeStream(const ContentFilter & filter, const StreamConfiguration & configuration,
                                       StreamDelegate & delegate) override {
        auto session = sessionWith(filter.window.windowID);
        if (!session) {
            return nullptr;
        }
        const uint32_t nodeId = filter.window.windowID;
        const double interval = configuration.minimumFrameInterval;
        const double maxFps = interval > 0 ? 1 / interval : 0;
        return makePolledStream(
            [session, nodeId, maxFps](std::string & error) -> std::unique_ptr<FrameSource> {
                auto frames = openFrames(*session, nodeId, maxFps, error);
                if (!frames) {
                    return nullptr;
                }
                return std::make_unique<PortalFrameSource>(session, std::move(frames));
            },
            configuration, delegate);
    }

    ImageResult captureImage(const ContentFilter & filter, const StreamConfiguration & configuration) override {
        auto session = sessionWith(filter.window.windowID);
        if (!session) {
            return {std::nullopt, CaptureError{kWindowGone}};
        }
        const int width = configuration.width > 0 ? configuration.width : int(filter.window.frame.width);
        const int height = configuration.height > 0 ? configuration.height : int(filter.window.frame.height);
        if (auto bad = checkFrameSize(width, height)) {
            return {std::nullopt, bad};
        }
        std::string error;
        auto frames = openFrames(*session, filter.window.windowID, 0, error);
        if (!frames) {
            return {std::nullopt, CaptureError{error}};
        }
        if (!frames->waitFirstFrame(kFirstFrameMs)) {
            return {std::nullopt, CaptureError{"The screen cast sent no picture in time"}};
        }
        Image image = blankImage(width, height);
        if (frames->latest(width, height, image.pixels.data(), image.bytesPerRow, error) != GrabOutcome::frame) {
            return {std::nullopt, CaptureError{error.empty() ? std::string(kWindowGone) : error}};
        }
        return {std::move(image), std::nullopt};
    }

    // The portal says nothing of the screens; the chosen sources are the displays there are.
    DisplayQuery displaysWithRect(const Rect & rect, uint32_t maxDisplays) override {
        std::lock_guard<std::mutex> lock(mutex_);
        uint32_t count = 0;
        for (const auto & d : displays_) {
            if (count < maxDisplays && rectsIntersect(rect, d.frame)) {
                ++count;
            }
        }
        return {0, count};
    }

    uint32_t mainDisplayID() override { return 1; }

    std::vector<Screen> screens() override {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<Screen> out;
        for (const auto & d : displays_) {
            out.push_back(Screen{d.frame, 1.0});
        }
        return out;
    }

private:
    ContentResult list(bool mayAsk) {
        portal::StartOutcome outcome;
        std::string error;
        auto session = portal::Session::start(mayAsk, outcome, error);
        ShareableContent content;
        uint32_t displayID = 1;
        if (session) {
            for (const auto & s : session->streams()) {
                Window w;
                w.windowID = s.nodeId;
                w.frame = frameOf(*session, s);
                w.isOnScreen = true;
                w.chosenByUser = true;
                content.windows.push_back(w);
                content.displays.push_back(Display{displayID++, w.frame});
            }
        }
        std::lock_guard<std::mutex> lock(mutex_);
        // The cast of an earlier listing ends with this one unless a stream holds it.
        session_ = session;
        displays_ = content.displays;
        if (outcome == portal::StartOutcome::refused) {
            return {ShareableContent{}, std::nullopt};
        }
        if (!session) {
            return {std::nullopt, CaptureError{error}};
        }
        return {std::move(content), std::nullopt};
    }

    std::shared_ptr<portal::Session> sessionWith(uint32_t nodeId) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!session_) {
            return nullptr;
        }
        for (const auto & s : session_->streams()) {
            if (s.nodeId == nodeId) {
                return session_;
            }
        }
        return nullptr;
    }

    UserPrompts prompts_;
    std::mutex mutex_;
    std::shared_ptr<portal::Session> session_;
    std::vector<Display> displays_;
};

}  // namespace

std::string portal::sessionUnavailable() {
    return Session::unavailable();
}

std::unique_ptr<CapturePort> portal::makeCapturePort(UserPrompts prompts) {
    return std::make_unique<PortalCapturePort>(prompts);
}

}  // namespace holvarn
