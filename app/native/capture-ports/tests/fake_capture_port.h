#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "capture_port.h"
#include "serial_queue.h"

namespace holvarn {

class FakeCapturePort;

// A stream whose frames the test hands in.
class FakeStream final : public Stream {
public:
    FakeStream(FakeCapturePort & port, ContentFilter contentFilter, StreamConfiguration streamConfig,
               StreamDelegate & delegate)
            : filter(std::move(contentFilter)), config(streamConfig), port_(port), delegate_(delegate) {}

    std::optional<CaptureError> addStreamOutput(StreamOutput & output, StreamOutputType type,
                                                SerialQueue & queue) override;
    void startCapture(Completion completion) override;
    void stopCapture(Completion completion) override;

    // Queues one sample for the output, as the platform would.
    void deliver(const SampleBuffer & sample);
    // Ends the stream with an error, reported from a thread of its own.
    void fail(const std::string & description);

    const ContentFilter filter;
    const StreamConfiguration config;
    bool started = false;
    bool stopped = false;

private:
    FakeCapturePort & port_;
    StreamDelegate & delegate_;
    StreamOutput * output_ = nullptr;
    SerialQueue * queue_ = nullptr;
};

// Scripted screen capture: the test sets what the platform answers and drives the streams.
class FakeCapturePort final : public CapturePort {
public:
    ContentResult shareableContent() override;
    ContentFilter makeFilter(const Window & window) override;
    std::shared_ptr<Stream> makeStream(const ContentFilter & filter, const StreamConfiguration & configuration,
                                       StreamDelegate & delegate) override;
    ImageResult captureImage(const ContentFilter & filter, const StreamConfiguration & configuration) override;
    DisplayQuery displaysWithRect(const Rect & rect, uint32_t maxDisplays) override;
    uint32_t mainDisplayID() override { return 1; }
    std::vector<Screen> screens() override;
    std::optional<Screen> mainScreen() override;

    // Script, set before the code under test runs.
    ContentResult content{ShareableContent{}, std::nullopt};
    std::function<DisplayQuery(const Rect &)> displayQuery = [](const Rect &) { return DisplayQuery{0, 0}; };
    std::vector<Screen> screenList;
    std::optional<Screen> mainScreenValue;
    std::optional<double> pointPixelScale;
    std::map<uint32_t, std::string> addOutputFailures;  // by windowID
    std::map<uint32_t, std::string> startFailures;      // by windowID
    std::map<uint32_t, std::string> captureFailures;    // by windowID
    bool makeStreamFails = false;
    bool stopCompletes = true;
    bool startCompletesOnItsOwnThread = true;   // as the platform does; inline keeps fuzzing lean
    std::chrono::milliseconds listingDelay{0};  // a slow platform: each listing takes this long

    // Observation.
    struct Shot {
        uint32_t windowID;
        StreamConfiguration config;
    };
    // One-shot captures asked for, in order. A successful one is a picture of the requested size whose
    // every pixel is {B, G, R} = {windowID & 0xff, 100, 200}.
    std::vector<Shot> shots();
    std::vector<std::shared_ptr<FakeStream>> streams();
    std::shared_ptr<FakeStream> runningStream();
    void forgetStreams();

    friend class FakeStream;

private:
    std::mutex mutex_;
    std::vector<std::shared_ptr<FakeStream>> streams_;
    std::vector<Shot> shots_;
};

// A complete BGRA frame of w x h pixels whose every pixel is paint(x, y) as {B, G, R}.
SampleBuffer makeFrame(int w, int h, const std::function<std::array<uint8_t, 3>(int, int)> & paint,
                       double tSeconds = 1.0, size_t padding = 0);

Window makeWindow(uint32_t id, const std::string & app, const std::string & title, Rect frame, bool onScreen = true);

}  // namespace holvarn
