#include "x11_capture_port.h"

#include <time.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "serial_queue.h"
#include "x11_connection.h"
#include "x11_grab.h"
#include "x11_windows.h"

namespace holvarn {
namespace {

// Larger frames would take gigabytes with the frames in flight; no window the server shows needs them.
constexpr int kMaxFrameSide = 16384;
constexpr int64_t kMaxFramePixels = int64_t(1) << 25;
constexpr const char* kWindowGone = "The captured window went away";

double monotonicSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

std::optional<CaptureError> checkFrameSize(int width, int height) {
    if (width >= 1 && height >= 1 && width <= kMaxFrameSide && height <= kMaxFrameSide &&
        int64_t(width) * height <= kMaxFramePixels)
        return std::nullopt;
    return CaptureError{"unsupported frame size " + std::to_string(width) + " x " + std::to_string(height)};
}

// Frame buffers come back here when the last sample using them is gone, so a running stream does
// not allocate (and fault in) a new frame every time.
class BufferPool : public std::enable_shared_from_this<BufferPool> {
public:
    explicit BufferPool(size_t keep) : keep_(keep) {}

    std::shared_ptr<std::vector<uint8_t>> take(size_t bytes) {
        std::unique_ptr<std::vector<uint8_t>> buf;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            while (!free_.empty() && !buf) {
                buf = std::move(free_.back());
                free_.pop_back();
                if (buf->size() != bytes) buf.reset();
            }
        }
        if (!buf) buf = std::make_unique<std::vector<uint8_t>>(bytes);
        std::weak_ptr<BufferPool> pool = weak_from_this();
        return std::shared_ptr<std::vector<uint8_t>>(buf.release(), [pool](std::vector<uint8_t>* b) {
            if (auto p = pool.lock())
                p->give(std::unique_ptr<std::vector<uint8_t>>(b));
            else
                delete b;
        });
    }

private:
    void give(std::unique_ptr<std::vector<uint8_t>> b) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (free_.size() < keep_) free_.push_back(std::move(b));
    }

    size_t keep_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<std::vector<uint8_t>>> free_;
};

// What the grabber thread shares with its stream object; it outlives the object when the owner drops
// the stream while the thread is still winding down.
struct StreamCore {
    uint32_t windowID = 0;
    StreamConfiguration config;
    StreamDelegate* delegate = nullptr;

    std::mutex mutex;
    std::condition_variable wake;
    bool started = false;
    bool stopRequested = false;
    bool ended = false;
    std::vector<Completion> stopCompletions;
    StreamOutput* output = nullptr;
    SerialQueue* queue = nullptr;

    std::atomic<int> inFlight{0};
    std::atomic<bool> abandoned{false};
    std::shared_ptr<BufferPool> pool;
};

class X11Stream final : public Stream, public std::enable_shared_from_this<X11Stream> {
public:
    X11Stream(uint32_t windowID, const StreamConfiguration& config, StreamDelegate& delegate)
        : core_(std::make_shared<StreamCore>()) {
        core_->windowID = windowID;
        core_->config = config;
        core_->delegate = &delegate;
        core_->pool = std::make_shared<BufferPool>(size_t(std::max(1, config.queueDepth)) + 1);
    }

    ~X11Stream() override {
        core_->abandoned.store(true);
        {
            std::lock_guard<std::mutex> lock(core_->mutex);
            core_->stopRequested = true;
        }
        core_->wake.notify_all();
        // The last reference may go on the grabber thread itself (inside the delegate callback), or
        // on a queue the thread is waiting for: never join here.
        if (thread_.joinable()) thread_.detach();
    }

    std::optional<CaptureError> addStreamOutput(StreamOutput& output, StreamOutputType type,
                                                SerialQueue& queue) override {
        if (type != StreamOutputType::screen) return CaptureError{"only screen output is supported"};
        std::lock_guard<std::mutex> lock(core_->mutex);
        if (core_->output) return CaptureError{"the stream already has a screen output"};
        core_->output = &output;
        core_->queue = &queue;
        return std::nullopt;
    }

    void startCapture(Completion completion) override {
        std::optional<CaptureError> refusal;
        {
            std::lock_guard<std::mutex> lock(core_->mutex);
            if (core_->started) {
                refusal = CaptureError{"the stream was already started"};
            } else {
                core_->started = true;
                refusal = checkFrameSize(core_->config.width, core_->config.height);
                if (refusal) core_->ended = true;
            }
        }
        if (refusal) {
            completion(refusal);
            return;
        }
        thread_ = std::thread(run, core_, weak_from_this(), std::move(completion));
    }

    void stopCapture(Completion completion) override {
        {
            std::lock_guard<std::mutex> lock(core_->mutex);
            core_->stopRequested = true;
            if (core_->started && !core_->ended) {
                core_->stopCompletions.push_back(std::move(completion));
                completion = nullptr;
            }
        }
        core_->wake.notify_all();
        if (completion) completion(std::nullopt);
    }

private:
    static void run(std::shared_ptr<StreamCore> core, std::weak_ptr<X11Stream> self, Completion started);
    static void finish(StreamCore& core, const std::weak_ptr<X11Stream>& self,
                       const std::optional<CaptureError>& failure);

    std::shared_ptr<StreamCore> core_;
    std::thread thread_;
};

void X11Stream::finish(StreamCore& core, const std::weak_ptr<X11Stream>& self,
                       const std::optional<CaptureError>& failure) {
    std::vector<Completion> completions;
    bool askedToStop;
    SerialQueue* queue;
    {
        std::lock_guard<std::mutex> lock(core.mutex);
        core.ended = true;
        completions.swap(core.stopCompletions);
        askedToStop = core.stopRequested;
        queue = core.queue;
    }
    if (failure && !askedToStop) {
        // Holding a reference keeps the stream alive for the callback, whatever the owner does.
        if (auto stream = self.lock()) core.delegate->didStopWithError(*stream, *failure);
    }
    if (completions.empty()) return;
    auto complete = [completions = std::move(completions)] {
        for (const auto& c : completions) c(std::nullopt);
    };
    // Behind the frames still queued, so that none arrives after the completion.
    if (queue && !core.abandoned.load())
        queue->async(complete);
    else
        complete();
}

void X11Stream::run(std::shared_ptr<StreamCore> core, std::weak_ptr<X11Stream> self, Completion started) {
    std::string error;
    auto conn = x11::openConnection(error);
    if (conn && !x11::describeWindow(*conn, core->windowID)) error = kWindowGone;
    if (!error.empty()) {
        finish(*core, self, std::nullopt);
        started(CaptureError{error});
        return;
    }
    const int width = core->config.width, height = core->config.height;
    const size_t bpr = size_t(width) * 4, bytes = bpr * size_t(height);
    const int depth = std::max(1, core->config.queueDepth);
    double seconds = core->config.minimumFrameInterval;
    if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
    const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(std::min(seconds, 3600.0)));

    std::optional<CaptureError> failure;
    {
        x11::Grabber grabber(*conn, core->windowID);
        started(std::nullopt);
        auto next = std::chrono::steady_clock::now();
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(core->mutex);
                core->wake.wait_until(lock, next, [&] { return core->stopRequested; });
                if (core->stopRequested) break;
            }
            const auto now = std::chrono::steady_clock::now();
            // Late ticks are dropped rather than caught up with.
            next = std::max(next + interval, now);
            // Like a full queue of the platform: no new frame while the consumer is that far behind.
            if (core->inFlight.load() >= depth) continue;

            auto buffer = core->pool->take(bytes);
            auto outcome = grabber.grab(width, height, buffer->data(), bpr, error);
            if (outcome == x11::GrabOutcome::skipped) continue;
            if (outcome == x11::GrabOutcome::gone) {
                failure = CaptureError{kWindowGone};
                break;
            }
            if (outcome == x11::GrabOutcome::failed) {
                failure = CaptureError{error};
                break;
            }
            SampleBuffer sample;
            sample.attachments.push_back(SampleAttachment{AttachmentValue{int64_t{0}}});
            sample.presentationTimeSeconds = monotonicSeconds();
            sample.pixelBuffer = PixelBuffer{width, height, bpr, bytes,
                                             std::shared_ptr<const uint8_t>(buffer, buffer->data())};
            StreamOutput* output;
            SerialQueue* queue;
            {
                std::lock_guard<std::mutex> lock(core->mutex);
                output = core->output;
                queue = core->queue;
            }
            if (!output || !queue || core->abandoned.load()) continue;
            core->inFlight.fetch_add(1);
            queue->async([core, output, sample = std::move(sample)] {
                if (!core->abandoned.load()) output->didOutputSampleBuffer(sample, StreamOutputType::screen);
                core->inFlight.fetch_sub(1);
            });
        }
    }
    conn.reset();
    finish(*core, self, failure);
}

std::vector<x11::MonitorInfo> monitorsOrEmpty() {
    std::string error;
    auto conn = x11::openConnection(error);
    if (!conn) return {};
    auto monitors = x11::listMonitors(*conn);
    if (conn->lost.load()) return {};
    return monitors;
}

class X11CapturePort final : public CapturePort {
public:
    ContentResult shareableContent() override {
        std::string error;
        auto conn = x11::openConnection(error);
        if (!conn) return {std::nullopt, CaptureError{error}};
        ShareableContent content;
        content.windows = x11::listWindows(*conn);
        uint32_t id = 1;
        for (const auto& m : x11::listMonitors(*conn))
            content.displays.push_back(Display{id++, m.frame});
        if (conn->lost.load()) return {std::nullopt, CaptureError{"Lost the connection to the X server"}};
        return {std::move(content), std::nullopt};
    }

    ContentFilter makeFilter(const Window& window) override { return ContentFilter{window, 1.0}; }

    std::shared_ptr<Stream> makeStream(const ContentFilter& filter, const StreamConfiguration& configuration,
                                       StreamDelegate& delegate) override {
        return std::make_shared<X11Stream>(filter.window.windowID, configuration, delegate);
    }

    ImageResult captureImage(const ContentFilter& filter, const StreamConfiguration& configuration) override {
        std::string error;
        auto conn = x11::openConnection(error);
        if (!conn) return {std::nullopt, CaptureError{error}};
        auto info = x11::describeWindow(*conn, filter.window.windowID);
        if (!info) return {std::nullopt, CaptureError{kWindowGone}};
        int width = configuration.width > 0 ? configuration.width : int(info->frame.width);
        int height = configuration.height > 0 ? configuration.height : int(info->frame.height);
        if (auto bad = checkFrameSize(width, height)) return {std::nullopt, bad};
        Image image{width, height, size_t(width) * 4, {}};
        image.pixels.resize(image.bytesPerRow * size_t(height));
        x11::Grabber grabber(*conn, filter.window.windowID);
        switch (grabber.grab(width, height, image.pixels.data(), image.bytesPerRow, error)) {
            case x11::GrabOutcome::frame:
                return {std::move(image), std::nullopt};
            case x11::GrabOutcome::skipped:
                return {std::nullopt, CaptureError{"The window is not shown on the screen"}};
            case x11::GrabOutcome::gone:
                return {std::nullopt, CaptureError{kWindowGone}};
            case x11::GrabOutcome::failed:
                break;
        }
        return {std::nullopt, CaptureError{error}};
    }

    DisplayQuery displaysWithRect(const Rect& rect, uint32_t maxDisplays) override {
        std::string error;
        auto conn = x11::openConnection(error);
        if (!conn) return {kDisplayQueryFailure, 0};
        auto monitors = x11::listMonitors(*conn);
        if (conn->lost.load()) return {kDisplayQueryFailure, 0};
        uint32_t count = 0;
        for (const auto& m : monitors) {
            if (count < maxDisplays && rectsIntersect(rect, m.frame)) ++count;
        }
        return {0, count};
    }

    // Displays are numbered from 1 with the primary monitor first.
    uint32_t mainDisplayID() override { return 1; }

    std::vector<Screen> screens() override {
        std::vector<Screen> out;
        for (const auto& m : monitorsOrEmpty()) out.push_back(Screen{m.frame, 1.0});
        return out;
    }

    std::optional<Screen> mainScreen() override {
        auto monitors = monitorsOrEmpty();
        if (monitors.empty()) return std::nullopt;
        return Screen{monitors.front().frame, 1.0};
    }
};

}  // namespace

std::unique_ptr<CapturePort> x11::makeCapturePort() { return std::make_unique<X11CapturePort>(); }

}  // namespace holvarn
