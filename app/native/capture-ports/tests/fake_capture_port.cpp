/*
 * Answers capture requests from values a test has set and gives the test the streams that were
 * made, so it can push frames and errors through them. The port's single mutex also serves the
 * streams, covering their output, queue and flags here. Stream methods copy what they need under
 * it and let go before they run a completion or queue a frame, so those callbacks can call the
 * port again without deadlock. A frame passes from deliver to the queue registered with
 * addStreamOutput, then to that output.
 */
#include "fake_capture_port.h"

#include <array>
#include <cstring>
#include <thread>

namespace holvarn {

// Only the addresses are kept, so output and queue must outlive the frames delivered to them. A
// scripted failure returns before either is stored.
std::optional<CaptureError> FakeStream::addStreamOutput(StreamOutput & output, StreamOutputType, SerialQueue & queue) {
    std::lock_guard<std::mutex> lock(port_.mutex_);
    auto it = port_.addOutputFailures.find(filter.window.windowID);
    if (it != port_.addOutputFailures.end()) {
        return CaptureError{it->second};
    }
    output_ = &output;
    queue_ = &queue;
    return std::nullopt;
}

void FakeStream::startCapture(Completion completion) {
    std::optional<CaptureError> error;
    bool ownThread;
    {
        std::lock_guard<std::mutex> lock(port_.mutex_);
        auto it = port_.startFailures.find(filter.window.windowID);
        if (it != port_.startFailures.end()) {
            error = CaptureError{it->second};
        } else {
            started = true;
        }
        ownThread = port_.startCompletesOnItsOwnThread;
    }
    if (ownThread) {
        // The detached thread holds its own completion and error, so it needs nothing of the
        // stream, but whatever completion refers to must live until it has run.
        std::thread([completion = std::move(completion), error] { completion(error); }).detach();
    } else {
        completion(error);
    }
}

// The stream counts as stopped even when stopCompletes is false; the completion is then dropped
// without being called.
void FakeStream::stopCapture(Completion completion) {
    bool completes;
    {
        std::lock_guard<std::mutex> lock(port_.mutex_);
        stopped = true;
        completes = port_.stopCompletes;
    }
    if (completes) {
        completion(std::nullopt);
    }
}

void FakeStream::deliver(const SampleBuffer & sample) {
    StreamOutput * output;
    SerialQueue * queue;
    {
        std::lock_guard<std::mutex> lock(port_.mutex_);
        output = output_;
        queue = queue_;
    }
    if (output && queue) {
        queue->async([output, sample] { output->didOutputSampleBuffer(sample, StreamOutputType::screen); });
    }
}

// Joining means the delegate has returned before fail does, so a caller must not hold a lock that
// the delegate takes. The flags stay as they were, so runningStream can still return this stream.
void FakeStream::fail(const std::string & description) {
    std::thread([this, description] { delegate_.didStopWithError(*this, CaptureError{description}); }).join();
}

ContentResult FakeCapturePort::shareableContent() {
    std::chrono::milliseconds delay;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        delay = listingDelay;
    }
    // Sleeping without the lock leaves the port usable, and content changed meanwhile shows in
    // this listing.
    std::this_thread::sleep_for(delay);
    std::lock_guard<std::mutex> lock(mutex_);
    return content;
}

ContentFilter FakeCapturePort::makeFilter(const Window & window) {
    std::lock_guard<std::mutex> lock(mutex_);
    return {window, pointPixelScale};
}

std::shared_ptr<Stream> FakeCapturePort::makeStream(const ContentFilter & filter,
                                                    const StreamConfiguration & configuration,
                                                    StreamDelegate & delegate) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (makeStreamFails) {
        return nullptr;
    }
    auto stream = std::make_shared<FakeStream>(*this, filter, configuration, delegate);
    streams_.push_back(stream);
    return stream;
}

ImageResult FakeCapturePort::captureImage(const ContentFilter & filter, const StreamConfiguration & configuration) {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint32_t id = filter.window.windowID;
    // Recorded before the checks, so refused captures appear in shots too.
    shots_.push_back({id, configuration});
    if (auto failure = captureFailures.find(id); failure != captureFailures.end()) {
        return {std::nullopt, CaptureError{failure->second}};
    }
    const int w = configuration.width, h = configuration.height;
    // Widened before multiplying: 65536 x 65536 would overflow a 32-bit int.
    if (w < 1 || h < 1 || int64_t(w) * h > kMaxImagePixels) {
        return {std::nullopt, CaptureError{"unsupported size"}};
    }
    Image image = blankImage(w, h);
    for (size_t i = 0; i < image.pixels.size(); i += 4) {
        std::copy_n(std::array<uint8_t, 4>{uint8_t(id), 100, 200, 255}.begin(), 4, image.pixels.begin() + long(i));
    }
    return {std::move(image), std::nullopt};
}

std::vector<FakeCapturePort::Shot> FakeCapturePort::shots() {
    std::lock_guard<std::mutex> lock(mutex_);
    return shots_;
}

// The query runs on a copy after the lock is released, so it may use the port itself.
DisplayQuery FakeCapturePort::displaysWithRect(const Rect & rect, uint32_t) {
    std::function<DisplayQuery(const Rect &)> query;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        query = displayQuery;
    }
    return query(rect);
}

std::vector<Screen> FakeCapturePort::screens() {
    std::lock_guard<std::mutex> lock(mutex_);
    return screenList;
}

std::optional<Screen> FakeCapturePort::mainScreen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return mainScreenValue;
}

std::vector<std::shared_ptr<FakeStream>> FakeCapturePort::streams() {
    std::lock_guard<std::mutex> lock(mutex_);
    return streams_;
}

std::shared_ptr<FakeStream> FakeCapturePort::runningStream() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Newest first, so after a restart the replacement is found before an older stream that was
    // not stopped.
    for (auto it = streams_.rbegin(); it != streams_.rend(); ++it) {
        if ((*it)->started && !(*it)->stopped) {
            return *it;
        }
    }
    return nullptr;
}

void FakeCapturePort::forgetStreams() {
    std::lock_guard<std::mutex> lock(mutex_);
    streams_.clear();
}

SampleBuffer makeFrame(int w, int h, const std::function<std::array<uint8_t, 3>(int, int)> & paint, double tSeconds,
                       size_t padding) {
    const size_t bpr = size_t(w) * 4 + padding;
    // The parentheses zero the bytes, padding included, and memory from new[] needs the array
    // deleter.
    auto bytes = std::shared_ptr<uint8_t>(new uint8_t[bpr * size_t(h)](), std::default_delete<uint8_t[]>());
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const auto bgr = paint(x, y);
            uint8_t * p = bytes.get() + size_t(y) * bpr + size_t(x) * 4;
            p[0] = bgr[0];
            p[1] = bgr[1];
            p[2] = bgr[2];
            p[3] = 255;
        }
    }
    SampleBuffer s;
    s.presentationTimeSeconds = tSeconds;
    s.attachments.push_back(SampleAttachment{AttachmentValue{int64_t{0}}});
    s.pixelBuffer = PixelBuffer{w, h, bpr, bpr * size_t(h), std::shared_ptr<const uint8_t>(bytes, bytes.get())};
    return s;
}

Window makeWindow(uint32_t id, const std::string & app, const std::string & title, Rect frame, bool onScreen) {
    Window w;
    w.windowID = id;
    w.title = title;
    w.frame = frame;
    w.isOnScreen = onScreen;
    if (!app.empty()) {
        w.owningApplication = RunningApplication{app, "org." + app, {}};
    }
    return w;
}

}  // namespace holvarn
