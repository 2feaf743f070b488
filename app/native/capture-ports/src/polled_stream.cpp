#include "polled_stream.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "serial_queue.h"

namespace holvarn {
namespace {

// Larger frames would take gigabytes with the frames in flight; no window a screen shows needs them.
constexpr int kMaxFrameSide = 16384;
constexpr int64_t kMaxFramePixels = int64_t(1) << 25;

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
                if (buf->size() != bytes) {
                    buf.reset();
                }
            }
        }
        if (!buf) {
            buf = std::make_unique<std::vector<uint8_t>>(bytes);
        }
        std::weak_ptr<BufferPool> pool = weak_from_this();
        return std::shared_ptr<std::vector<uint8_t>>(buf.release(), [pool](std::vector<uint8_t> * b) {
            if (auto p = pool.lock()) {
                p->give(std::unique_ptr<std::vector<uint8_t>>(b));
            } else {
                delete b;
            }
        });
    }

private:
    void give(std::unique_ptr<std::vector<uint8_t>> b) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (free_.size() < keep_) {
            free_.push_back(std::move(b));
        }
    }

    size_t keep_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<std::vector<uint8_t>>> free_;
};

// What the grabber thread shares with its stream object; it outlives the object when the owner drops
// the stream while the thread is still winding down.
struct StreamCore {
    FrameSourceOpener open;
    StreamConfiguration config;
    StreamDelegate * delegate = nullptr;

    std::mutex mutex;
    std::condition_variable wake;
    bool started = false;
    bool stopRequested = false;
    bool ended = false;
    std::vector<Completion> stopCompletions;
    StreamOutput * output = nullptr;
    SerialQueue * queue = nullptr;

    std::atomic<int> inFlight{0};
    std::atomic<bool> abandoned{false};
    std::shared_ptr<BufferPool> pool;
};

class PolledStream final : public Stream, public std::enable_shared_from_this<PolledStream> {
public:
    PolledStream(FrameSourceOpener open, const StreamConfiguration & config, StreamDelegate & delegate)
            : core_(std::make_shared<StreamCore>()) {
        core_->open = std::move(open);
        core_->config = config;
        core_->delegate = &delegate;
        // The frames in flight, the one last delivered (sent again when nothing changed) and the next.
        core_->pool = std::make_shared<BufferPool>(size_t(std::max(1, config.queueDepth)) + 2);
    }

    ~PolledStream() override {
        core_->abandoned.store(true);
        {
            std::lock_guard<std::mutex> lock(core_->mutex);
            core_->stopRequested = true;
        }
        core_->wake.notify_all();
        // The last reference may go on the grabber thread itself (inside the delegate callback), or
        // on a queue the thread is waiting for: never join here.
        if (thread_.joinable()) {
            thread_.detach();
        }
    }

    std::optional<CaptureError> addStreamOutput(StreamOutput & output, StreamOutputType type,
                                                SerialQueue & queue) override {
        if (type != StreamOutputType::screen) {
            return CaptureError{"only screen output is supported"};
        }
        std::lock_guard<std::mutex> lock(core_->mutex);
        if (core_->output) {
            return CaptureError{"the stream already has a screen output"};
        }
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
                if (refusal) {
                    core_->ended = true;
                }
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
        if (completion) {
            completion(std::nullopt);
        }
    }

private:
    static void run(std::shared_ptr<StreamCore> core, std::weak_ptr<PolledStream> self, Completion started);
    static void finish(StreamCore & core, const std::weak_ptr<PolledStream> & self,
                       const std::optional<CaptureError> & failure);

    std::shared_ptr<StreamCore> core_;
    std::thread thread_;
};

void PolledStream::finish(StreamCore & core, const std::weak_ptr<PolledStream> & self,
                          const std::optional<CaptureError> & failure) {
    std::vector<Completion> completions;
    bool askedToStop;
    SerialQueue * queue;
    {
        std::lock_guard<std::mutex> lock(core.mutex);
        core.ended = true;
        completions.swap(core.stopCompletions);
        askedToStop = core.stopRequested;
        queue = core.queue;
    }
    if (failure && !askedToStop) {
        // Holding a reference keeps the stream alive for the callback, whatever the owner does.
        if (auto stream = self.lock()) {
            core.delegate->didStopWithError(*stream, *failure);
        }
    }
    if (completions.empty()) {
        return;
    }
    auto complete = [completions = std::move(completions)] {
        for (const auto & c : completions) {
            c(std::nullopt);
        }
    };
    // Behind the frames still queued, so that none arrives after the completion.
    if (queue && !core.abandoned.load()) {
        queue->async(complete);
    } else {
        complete();
    }
}

void PolledStream::run(std::shared_ptr<StreamCore> core, std::weak_ptr<PolledStream> self, Completion started) {
    std::string error;
    auto source = core->open(error);
    if (!source) {
        finish(*core, self, std::nullopt);
        started(CaptureError{error.empty() ? std::string(kWindowGone) : error});
        return;
    }
    const int width = core->config.width, height = core->config.height;
    const size_t bpr = size_t(width) * 4, bytes = bpr * size_t(height);
    const int depth = std::max(1, core->config.queueDepth);
    double seconds = core->config.minimumFrameInterval;
    if (!std::isfinite(seconds) || seconds < 0) {
        seconds = 0;
    }
    const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(std::min(seconds, 3600.0)));

    std::optional<CaptureError> failure;
    {
        std::shared_ptr<std::vector<uint8_t>> last;
        started(std::nullopt);
        auto next = std::chrono::steady_clock::now();
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(core->mutex);
                core->wake.wait_until(lock, next, [&] { return core->stopRequested; });
                if (core->stopRequested) {
                    break;
                }
            }
            const auto now = std::chrono::steady_clock::now();
            // Late ticks are dropped rather than caught up with.
            next = std::max(next + interval, now);
            // Like a full queue of the platform: no new frame while the consumer is that far behind.
            if (core->inFlight.load() >= depth) {
                continue;
            }

            auto buffer = core->pool->take(bytes);
            auto outcome = source->grab(width, height, buffer->data(), bpr, error);
            if (outcome == GrabOutcome::unchanged && last) {
                buffer = last;
            }
            if (outcome == GrabOutcome::skipped || (outcome == GrabOutcome::unchanged && !last)) {
                continue;
            }
            if (outcome == GrabOutcome::gone) {
                failure = CaptureError{kWindowGone};
                break;
            }
            if (outcome == GrabOutcome::failed) {
                failure = CaptureError{error};
                break;
            }
            last = buffer;
            SampleBuffer sample;
            sample.attachments.push_back(SampleAttachment{AttachmentValue{int64_t{0}}});
            sample.presentationTimeSeconds = monotonicSeconds();
            sample.pixelBuffer =
                PixelBuffer{width, height, bpr, bytes, std::shared_ptr<const uint8_t>(buffer, buffer->data())};
            StreamOutput * output;
            SerialQueue * queue;
            {
                std::lock_guard<std::mutex> lock(core->mutex);
                output = core->output;
                queue = core->queue;
            }
            if (!output || !queue || core->abandoned.load()) {
                continue;
            }
            core->inFlight.fetch_add(1);
            queue->async([core, output, sample = std::move(sample)] {
                if (!core->abandoned.load()) {
                    output->didOutputSampleBuffer(sample, StreamOutputType::screen);
                }
                core->inFlight.fetch_sub(1);
            });
        }
    }
    source.reset();
    finish(*core, self, failure);
}

}  // namespace

double monotonicSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

std::optional<CaptureError> checkFrameSize(int width, int height) {
    if (width >= 1 && height >= 1 && width <= kMaxFrameSide && height <= kMaxFrameSide &&
        int64_t(width) * height <= kMaxFramePixels) {
        return std::nullopt;
    }
    return CaptureError{"unsupported frame size " + std::to_string(width) + " x " + std::to_string(height)};
}

std::shared_ptr<Stream> makePolledStream(FrameSourceOpener open, const StreamConfiguration & configuration,
                                         StreamDelegate & delegate) {
    return std::make_shared<PolledStream>(std::move(open), configuration, delegate);
}

}  // namespace holvarn
