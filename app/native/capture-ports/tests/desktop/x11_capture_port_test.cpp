// The X11 capture backend against real windows on the desktop session's X server.

#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "desktop_support.h"
#include "serial_queue.h"
#include "x11/x11_capture_port.h"

using namespace holvarn;
using namespace std::chrono_literals;

namespace {

// Seconds on the monotonic clock, to be compared with the presentation times of samples.
double monoSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// The pointer leads into c.windows, so it is valid only while that content lives unchanged; null
// when the id is not listed.
const Window * findWindow(const ShareableContent & c, unsigned long id) {
    for (const auto & w : c.windows) {
        if (w.windowID == id) {
            return &w;
        }
    }
    return nullptr;
}

// The position is the stacking rank, 0 being topmost. An unlisted window gives -1, which compares
// as above everything, so make sure of presence before comparing ranks.
int indexOf(const ShareableContent & c, unsigned long id) {
    for (size_t i = 0; i < c.windows.size(); ++i) {
        if (c.windows[i].windowID == id) {
            return int(i);
        }
    }
    return -1;
}

// Channels in their memory order, held as int so that differences can go negative.
struct Pixel {
    int b, g, r, a;
};

// Rows are stepped by bpr, which may be larger than width * 4. With bpr 1280, pixel (160, 120)
// starts at byte 120 * 1280 + 160 * 4 = 154240.
Pixel pixelAt(const uint8_t * base, size_t bpr, int x, int y) {
    const uint8_t * p = base + size_t(y) * bpr + size_t(x) * 4;
    return {p[0], p[1], p[2], p[3]};
}

// Collects what a stream delivers and what its delegate hears.
class Recorder : public StreamOutput, public StreamDelegate {
public:
    // Runs on the stream's output queue while the test thread waits, hence the lock. The queue
    // check happens here because only inside the callback is the delivering queue the current one.
    void didOutputSampleBuffer(const SampleBuffer & s, StreamOutputType type) override {
        std::lock_guard<std::mutex> lock(m_);
        EXPECT_EQ(type, StreamOutputType::screen);
        if (queueCheck_) {
            EXPECT_TRUE(queueCheck_());
        }
        samples_.push_back(s);
        cv_.notify_all();
    }
    // Every report is kept, so a test can tell one error from a repeated one through errorCount().
    void didStopWithError(Stream &, const CaptureError & e) override {
        std::lock_guard<std::mutex> lock(m_);
        errors_.push_back(e.localizedDescription);
        cv_.notify_all();
    }
    // Call this before the stream starts, since queueCheck_ is set without the lock. The queue is
    // held by reference and must outlive the deliveries.
    void expectOn(SerialQueue & q) {
        queueCheck_ = [&q] { return q.isCurrent(); };
    }
    // Waits for a sample that satisfies `pred` (after `from` samples) and returns its index.
    template <class Pred>
    int waitForSample(size_t from, Pred pred, std::chrono::seconds limit = 20s) {
        std::unique_lock<std::mutex> lock(m_);
        int found = -1;
        // Each wake-up looks again at everything from index `from` on, that one included, so
        // samples that came before the call count too. `pred` runs with m_ held and must not call
        // back into the recorder. The result is -1 when the limit passes.
        cv_.wait_for(lock, limit, [&] {
            for (size_t i = from; i < samples_.size(); ++i) {
                if (pred(samples_[i])) {
                    found = int(i);
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    // Gives the first error and leaves it stored, so an error that came before the call is
    // returned at once.
    std::optional<std::string> waitForError(std::chrono::seconds limit = 20s) {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait_for(lock, limit, [&] { return !errors_.empty(); });
        if (errors_.empty()) {
            return std::nullopt;
        }
        return errors_.front();
    }
    size_t sampleCount() {
        std::lock_guard<std::mutex> lock(m_);
        return samples_.size();
    }
    // Returns a copy, because the vector may grow and move its elements while the caller looks at
    // the sample.
    SampleBuffer sample(size_t i) {
        std::lock_guard<std::mutex> lock(m_);
        return samples_.at(i);
    }
    size_t errorCount() {
        std::lock_guard<std::mutex> lock(m_);
        return errors_.size();
    }

private:
    // Guards samples_ and errors_, which the delivering threads fill and the test thread reads.
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<SampleBuffer> samples_;
    std::vector<std::string> errors_;
    // Empty unless expectOn() was called; then no queue is checked.
    std::function<bool()> queueCheck_;
};

// Tests the middle pixel, (160, 120) in a 320 x 240 frame. Colours may be off by 2 per channel,
// but alpha must be exactly 255. A sample without pixels is simply no match, so this can serve as
// a predicate for waiting.
bool centreIs(const SampleBuffer & s, int r, int g, int b) {
    if (!s.pixelBuffer || !s.pixelBuffer->base) {
        return false;
    }
    const auto & pb = *s.pixelBuffer;
    Pixel p = pixelAt(pb.base.get(), pb.bytesPerRow, pb.width / 2, pb.height / 2);
    return std::abs(p.r - r) <= 2 && std::abs(p.g - g) <= 2 && std::abs(p.b - b) <= 2 && p.a == 255;
}

// Turns an operation with a completion into a blocking call. An absent result means success, and
// running out of time is reported as an error like any other. No lock is held while op runs, so
// the completion may also be called from inside it.
std::optional<CaptureError> await(const std::function<void(Completion)> & op, std::chrono::seconds limit = 10s) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::optional<CaptureError> result;
    op([&](std::optional<CaptureError> e) {
        std::lock_guard<std::mutex> lock(m);
        result = e;
        done = true;
        // Notifying under the lock keeps the waiter from returning, and so destroying cv, before
        // this call is done.
        cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(m);
    if (!cv.wait_for(lock, limit, [&] { return done; })) {
        return CaptureError{"timed out"};
    }
    return result;
}

StreamConfiguration config(int w, int h, double fps) {
    StreamConfiguration c;
    c.width = w;
    c.height = h;
    // The rate becomes the shortest time between frames: 20 fps gives 0.05 seconds.
    c.minimumFrameInterval = 1.0 / fps;
    return c;
}

// Lists the shareable content and copies window `id` out of it.
void findListed(CapturePort & port, unsigned long id, Window & out) {
    auto result = port.shareableContent();
    // gtest's ASSERT macros return from the current function only, so this helper is void and
    // callers wrap it in ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_TRUE(result.content);
    const Window * w = findWindow(*result.content, id);
    ASSERT_TRUE(w);
    // Copied, since w points into a listing that ends with this function.
    out = *w;
}

// A stream whose delegate and screen output (on the frames queue) is one Recorder. Members end in
// reverse: the stream first, then the queue runs the frames it still holds while the recorder lives.
struct RecordedStream {
    Recorder rec;
    SerialQueue frames{"observer.frames"};
    std::shared_ptr<Stream> stream;

    // Makes the stream and adds the recorder as its output; what adding it returned.
    std::optional<CaptureError> open(CapturePort & port, const ContentFilter & filter, const StreamConfiguration & c) {
        // The recorder is registered twice: as the delegate here and as the screen output below,
        // where its frames are bound to the queue.
        stream = port.makeStream(filter, c, rec);
        if (!stream) {
            return CaptureError{"no stream was made"};
        }
        return stream->addStreamOutput(rec, StreamOutputType::screen, frames);
    }
    std::optional<CaptureError> start() {
        // Blocks until the completion has run; absent means the stream started. open() must have
        // made a stream first.
        return await([&](Completion c) { stream->startCapture(std::move(c)); });
    }
    std::optional<CaptureError> stop() {
        return await([&](Completion c) { stream->stopCapture(std::move(c)); });
    }
};

// Finds window `id` in the listing and starts a recorded stream of it.
void startRecording(CapturePort & port, unsigned long id, const StreamConfiguration & c, RecordedStream & s) {
    Window w;
    ASSERT_NO_FATAL_FAILURE(findListed(port, id, w));
    // A present optional is an error here, so ASSERT_FALSE reads as "no error".
    ASSERT_FALSE(s.open(port, port.makeFilter(w), c));
    ASSERT_FALSE(s.start());
}

// For tests that only need proof that frames are flowing.
bool anySample(const SampleBuffer &) {
    return true;
}

// Base for tests that use the shared desktop session. Skipping in SetUp() keeps the test body from
// running, so bodies may use port without a null check.
class X11CaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!getenv("DISPLAY")) {
            GTEST_SKIP() << "needs the desktop session (DISPLAY)";
        }
        port = x11::makeCapturePort();
    }
    std::unique_ptr<CapturePort> port;
};

TEST_F(X11CaptureTest, ListsClientWindowsWithTitlesOwnersAndFrames) {
    // One client gives an application id and the other doesn't, which covers both sources of the
    // bundle identifier: "us.zoom.xos" is the given id, while "firefox" falls back to the resource
    // name. The application name is the resource class in both cases.
    desktop::GtkApp zoom("zoom.us", "Zoom", "us.zoom.xos");
    desktop::GtkApp other("firefox", "Firefox");
    auto meeting = zoom.open("m", "Daily — Zoom Meeting", 800, 600);
    auto browser = other.open("b", "Start Page", 500, 300);
    ASSERT_NE(meeting, 0u);
    ASSERT_NE(browser, 0u);

    auto result = port->shareableContent();
    ASSERT_TRUE(result.content) << result.error->localizedDescription;
    const auto & content = *result.content;

    const Window * m = findWindow(content, meeting);
    const Window * b = findWindow(content, browser);
    ASSERT_TRUE(m && b);
    EXPECT_EQ(m->title.value_or("?"), "Daily — Zoom Meeting");
    ASSERT_TRUE(m->owningApplication);
    EXPECT_EQ(m->owningApplication->applicationName, "Zoom");
    EXPECT_EQ(m->owningApplication->bundleIdentifier, "us.zoom.xos");
    ASSERT_TRUE(b->owningApplication);
    EXPECT_EQ(b->owningApplication->applicationName, "Firefox");
    EXPECT_EQ(b->owningApplication->bundleIdentifier, "firefox");
    EXPECT_EQ(m->frame.width, 800);
    EXPECT_EQ(m->frame.height, 600);
    EXPECT_TRUE(m->isOnScreen);
    // The client area lies inside the screen, below the window manager's title bar.
    EXPECT_GE(m->frame.x, 0);
    // Strictly greater, unlike x: the title bar takes up space above the client area.
    EXPECT_GT(m->frame.y, 0);
    EXPECT_LE(m->frame.x + m->frame.width, 1920);

    // Topmost first: the browser opened last, until the meeting is raised.
    EXPECT_LT(indexOf(content, browser), indexOf(content, meeting));
    ASSERT_TRUE(zoom.raise("m"));
    // A listing is a snapshot, so the new order needs a second one; `content` still holds the
    // order from before the raise.
    auto again = port->shareableContent();
    ASSERT_TRUE(again.content);
    EXPECT_LT(indexOf(*again.content, meeting), indexOf(*again.content, browser));

    // The session is expected to have a single 1920 x 1200 screen, and other tests here rely on
    // that size too.
    ASSERT_EQ(content.displays.size(), 1u);
    EXPECT_EQ(content.displays[0].frame.width, 1920);
    EXPECT_EQ(content.displays[0].frame.height, 1200);
}

TEST_F(X11CaptureTest, IconifiedWindowIsListedButNotOnScreen) {
    desktop::GtkApp app("teams", "Teams");
    auto id = app.open("t", "Call", 400, 300);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(app.iconify("t"));
    Window w;
    // Finding the window is half of the test: iconifying must change the on-screen flag without
    // dropping the entry.
    ASSERT_NO_FATAL_FAILURE(findListed(*port, id, w));
    EXPECT_FALSE(w.isOnScreen);
}

TEST_F(X11CaptureTest, DisplaysScreensAndDisplayQuery) {
    auto screens = port->screens();
    ASSERT_EQ(screens.size(), 1u);
    EXPECT_EQ(screens[0].backingScaleFactor, 1);
    ASSERT_TRUE(port->mainScreen());
    EXPECT_EQ(port->mainScreen()->frame.width, 1920);

    // The third rectangle runs past the bottom right corner and shares only 20 x 10 pixels with
    // the 1920 x 1200 screen, yet the display counts. The second lies wholly outside, and the last
    // leaves room for no result. Both give a count of 0 without an error.
    struct Case {
        Rect rect;
        uint32_t max;
        uint32_t count;
    } cases[] = {
        {{100, 100, 50, 50}, 16, 1},
        {{-500, -500, 100, 100}, 16, 0},
        {{1900, 1190, 100, 100}, 16, 1},
        {{100, 100, 50, 50}, 0, 0},
    };
    for (const auto & c : cases) {
        auto q = port->displaysWithRect(c.rect, c.max);
        EXPECT_EQ(q.error, 0);
        EXPECT_EQ(q.count, c.count) << c.rect.x << "," << c.rect.y;
    }
}

TEST_F(X11CaptureTest, StreamDeliversScaledFramesOnTheQueueAndStops) {
    desktop::GtkApp app("zoom.us", "Zoom");
    auto id = app.open("s", "Stream", 640, 480);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(app.fill("s", 255, 0, 0));

    Window w;
    ASSERT_NO_FATAL_FAILURE(findListed(*port, id, w));
    auto filter = port->makeFilter(w);
    EXPECT_EQ(filter.pointPixelScale.value_or(0), 1);

    RecordedStream capture;
    auto & rec = capture.rec;
    // Set before the stream exists, so even the first frame is checked.
    rec.expectOn(capture.frames);
    // Half the window's 640 x 480, so frames have to be scaled down.
    EXPECT_FALSE(capture.open(*port, filter, config(320, 240, 20)));
    ASSERT_TRUE(capture.stream);
    // Taken before the start, so that the frame's time must fall between this moment and the later
    // reading.
    const double before = monoSeconds();
    ASSERT_FALSE(capture.start());

    // Waits for a red frame instead of judging the first one, since frames may be taken before the
    // fill shows.
    int red = rec.waitForSample(0, [](const SampleBuffer & s) { return centreIs(s, 255, 0, 0); });
    ASSERT_GE(red, 0);
    auto s = rec.sample(size_t(red));
    ASSERT_TRUE(s.pixelBuffer);
    EXPECT_EQ(s.pixelBuffer->width, 320);
    EXPECT_EQ(s.pixelBuffer->height, 240);
    // Rows may be padded, so only lower bounds are checked: 320 * 4 = 1280 bytes per row, and room
    // for 240 such rows.
    EXPECT_GE(s.pixelBuffer->bytesPerRow, 320u * 4);
    EXPECT_GE(s.pixelBuffer->size, s.pixelBuffer->bytesPerRow * 240);
    ASSERT_EQ(s.attachments.size(), 1u);
    EXPECT_EQ(std::get<int64_t>(*s.attachments[0].status), 0);
    EXPECT_GE(s.presentationTimeSeconds, before);
    EXPECT_LE(s.presentationTimeSeconds, monoSeconds());

    ASSERT_TRUE(app.fill("s", 0, 200, 0));
    // Starts at the red frame, which can't match green, so a hit has to be a later frame.
    EXPECT_GE(rec.waitForSample(size_t(red), [](const SampleBuffer & sample) { return centreIs(sample, 0, 200, 0); }),
              0);

    ASSERT_FALSE(capture.stop());
    const size_t afterStop = rec.sampleCount();
    // At 20 fps this pause would hold about six frames, so a stream that went on after its stop
    // completed would show up in the count.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(rec.sampleCount(), afterStop);
    EXPECT_EQ(rec.errorCount(), 0u);
    // A second stop of a stopped stream still completes.
    EXPECT_FALSE(capture.stop());
}

TEST_F(X11CaptureTest, ClosingTheWindowEndsTheStreamThroughTheDelegate) {
    desktop::GtkApp app("zoom.us", "Zoom");
    auto id = app.open("g", "Going", 300, 200);
    ASSERT_NE(id, 0u);
    RecordedStream capture;
    capture.rec.expectOn(capture.frames);
    ASSERT_NO_FATAL_FAILURE(startRecording(*port, id, config(300, 200, 30), capture));
    // The first sample must arrive before the window closes; otherwise the test could meet a
    // failed start instead of a running stream that ends.
    ASSERT_GE(capture.rec.waitForSample(0, anySample), 0);

    ASSERT_TRUE(app.close("g"));
    auto error = capture.rec.waitForError();
    ASSERT_TRUE(error);
    EXPECT_FALSE(error->empty());
    // After the stream has ended on its own, a stop still completes.
    EXPECT_FALSE(capture.stop());
    // Neither the end itself nor the stop after it may report a second error.
    EXPECT_EQ(capture.rec.errorCount(), 1u);
}

TEST_F(X11CaptureTest, StartingOnAWindowThatIsGoneFails) {
    desktop::GtkApp app("zoom.us", "Zoom");
    auto id = app.open("x", "Short-lived", 300, 200);
    ASSERT_NE(id, 0u);
    Window gone;
    // The record is taken while the window exists and used after it closes, leaving a filter that
    // names a dead window.
    ASSERT_NO_FATAL_FAILURE(findListed(*port, id, gone));
    ASSERT_TRUE(app.close("x"));
    RecordedStream capture;
    // Setting up the stream still succeeds; the loss is reported by the start, and by the one-shot
    // capture below.
    ASSERT_FALSE(capture.open(*port, port->makeFilter(gone), config(300, 200, 30)));
    auto error = capture.start();
    ASSERT_TRUE(error);
    EXPECT_FALSE(error->localizedDescription.empty());
    auto image = port->captureImage(port->makeFilter(gone), config(300, 200, 1));
    EXPECT_FALSE(image.image);
    ASSERT_TRUE(image.error);
}

TEST_F(X11CaptureTest, DroppingAStreamWhileItRunsIsSafe) {
    desktop::GtkApp app("zoom.us", "Zoom");
    auto id = app.open("d", "Dropped", 300, 200);
    ASSERT_NE(id, 0u);
    RecordedStream capture;
    ASSERT_NO_FATAL_FAILURE(startRecording(*port, id, config(300, 200, 60), capture));
    ASSERT_GE(capture.rec.waitForSample(0, anySample), 0);
    // Drops the test's reference without a stop. The recorder and queue inside `capture` live on,
    // so frames already queued still have a receiver.
    capture.stream.reset();
    // Some twelve frame times at 60 fps, enough for a late error to arrive. Letting go of a stream
    // is not a failure and must not reach the delegate as one.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(capture.rec.errorCount(), 0u);
}

TEST_F(X11CaptureTest, OneShotCaptureReturnsTheWindowPicture) {
    desktop::GtkApp app("zoom.us", "Zoom");
    auto id = app.open("o", "Shot", 400, 250);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(app.fill("o", 10, 20, 250));
    Window w;
    ASSERT_NO_FATAL_FAILURE(findListed(*port, id, w));
    // Half the window's 400 x 250 in each direction.
    auto result = port->captureImage(port->makeFilter(w), config(200, 125, 1));
    ASSERT_TRUE(result.image) << result.error->localizedDescription;
    const Image & img = *result.image;
    EXPECT_EQ(img.width, 200);
    EXPECT_EQ(img.height, 125);
    ASSERT_EQ(img.pixels.size(), img.bytesPerRow * 125);
    // Two opposite corners and a point near the middle. (199, 124) is the last pixel of a 200 x
    // 125 picture, so a scaler that leaves an edge unfilled would be caught.
    for (auto [x, y] : {std::pair{0, 0}, {199, 124}, {100, 60}}) {
        Pixel p = pixelAt(img.pixels.data(), img.bytesPerRow, x, y);
        EXPECT_NEAR(p.r, 10, 2);
        EXPECT_NEAR(p.g, 20, 2);
        EXPECT_NEAR(p.b, 250, 2);
        EXPECT_EQ(p.a, 255);
    }
}

TEST_F(X11CaptureTest, APartlyOffScreenWindowIsCapturedWithTheHiddenPartBlack) {
    desktop::GtkApp app("zoom.us", "Zoom");
    auto id = app.open("p", "Partly off", 400, 200);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(app.fill("p", 0, 0, 255));
    ASSERT_EQ(app.call("move\tp\t-200\t100"), "ok");
    Window w;
    ASSERT_NO_FATAL_FAILURE(findListed(*port, id, w));
    // The window manager may shift the window a little, so only a range is required: over 100
    // pixels hidden and over 100 visible.
    ASSERT_LT(w.frame.x, -100);
    ASSERT_GT(w.frame.x + w.frame.width, 100);
    // Same size as the window, so picture columns match window columns one to one.
    auto result = port->captureImage(port->makeFilter(w), config(400, 200, 1));
    ASSERT_TRUE(result.image) << result.error->localizedDescription;
    const Image & img = *result.image;
    // The frame's x is negative by the number of hidden columns. At x = -200 that is 200, and the
    // samples sit mid-way in each part: column 100 in the hidden one and (200 + 400) / 2 = 300 in
    // the visible one.
    const int hidden = int(-w.frame.x);
    Pixel left = pixelAt(img.pixels.data(), img.bytesPerRow, hidden / 2, 100);
    Pixel right = pixelAt(img.pixels.data(), img.bytesPerRow, (hidden + 400) / 2, 100);
    EXPECT_EQ(left.r + left.g + left.b, 0);
    // Hidden pixels are opaque black, not transparent.
    EXPECT_EQ(left.a, 255);
    EXPECT_NEAR(right.b, 255, 2);
    EXPECT_NEAR(right.r, 0, 2);
}

TEST_F(X11CaptureTest, AbsurdFrameSizesAreRefusedAtStart) {
    desktop::GtkApp app("zoom.us", "Zoom");
    auto id = app.open("z", "Sizes", 300, 200);
    ASSERT_NE(id, 0u);
    Window w;
    ASSERT_NO_FATAL_FAILURE(findListed(*port, id, w));
    // A zero, a negative and an overlong side, then two sides that are each shorter than 20000 but
    // together make 256 million pixels, about 1 GB at 4 bytes each.
    for (auto [pw, ph] : {std::pair{0, 100}, {100, -1}, {20000, 100}, {16000, 16000}}) {
        RecordedStream capture;
        // Opening accepts any of these sizes; the refusal comes from the start and must name the
        // frame size.
        ASSERT_FALSE(capture.open(*port, port->makeFilter(w), config(pw, ph, 10)));
        auto error = capture.start();
        ASSERT_TRUE(error) << pw << " x " << ph;
        EXPECT_NE(error->localizedDescription.find("frame size"), std::string::npos);
    }
}

// Uses no fixture, because it has to run where there is no desktop session as well.
TEST(X11CaptureNoServer, ListingFailsWithADescription) {
    for (const char * display : {static_cast<const char *>(nullptr), ":0.none", ":9999"}) {
        desktop::ScopedEnv env("DISPLAY", display);
        auto port = x11::makeCapturePort();
        auto result = port->shareableContent();
        EXPECT_FALSE(result.content);
        ASSERT_TRUE(result.error);
        EXPECT_FALSE(result.error->localizedDescription.empty());
        // Each query shows the failure in its own form: an error code, an empty list or an absent
        // value.
        EXPECT_NE(port->displaysWithRect({0, 0, 10, 10}, 16).error, 0);
        EXPECT_TRUE(port->screens().empty());
        EXPECT_FALSE(port->mainScreen());
        // No listing can supply a window here, so a record with a made-up id is used; making its
        // filter must work without a server.
        Window w;
        w.windowID = 42;
        auto image = port->captureImage(port->makeFilter(w), config(10, 10, 1));
        EXPECT_TRUE(image.error);
    }
}

TEST(X11CapturePrivateServer, WithoutAWindowManagerListsMappedTopLevelsTopmostFirst) {
    // Declared first and so destroyed last: the client and the port go away before their server
    // does.
    desktop::PrivateX x;
    ASSERT_FALSE(x.display().empty());
    desktop::ScopedEnv env("DISPLAY", x.display().c_str());
    // The client gets the private display in its own environment, so its windows open there and
    // not in the shared session.
    desktop::GtkApp app("zoom.us", "Zoom", "", {"DISPLAY=" + x.display()});
    auto first = app.open("a", "First", 300, 200);
    auto second = app.open("b", "Second", 320, 240);
    ASSERT_NE(first, 0u);
    ASSERT_NE(second, 0u);
    auto port = x11::makeCapturePort();
    auto result = port->shareableContent();
    ASSERT_TRUE(result.content);
    int a = indexOf(*result.content, first), b = indexOf(*result.content, second);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    // Without a window manager the newer window lies on top, so it has the lower index.
    EXPECT_LT(b, a);
    // The index check above has shown that the window is listed, so w is not null.
    const Window * w = findWindow(*result.content, second);
    EXPECT_EQ(w->title.value_or(""), "Second");
    EXPECT_EQ(w->frame.width, 320);
    EXPECT_EQ(w->frame.height, 240);
    ASSERT_TRUE(w->owningApplication);
    EXPECT_EQ(w->owningApplication->applicationName, "Zoom");
    ASSERT_EQ(result.content->displays.size(), 1u);
    // The width PrivateX gives its screen, which also shows that the port reached this server and
    // not the 1920-wide session.
    EXPECT_EQ(result.content->displays[0].frame.width, 1024);
}

TEST(X11CapturePrivateServer, WithoutSharedMemoryFramesComeThroughPlainRequests) {
    // Takes the shared memory extension away, so image data can only come over the connection
    // itself.
    desktop::PrivateX x({"-extension", "MIT-SHM"});
    ASSERT_FALSE(x.display().empty());
    desktop::ScopedEnv env("DISPLAY", x.display().c_str());
    desktop::GtkApp app("zoom.us", "Zoom", "", {"DISPLAY=" + x.display()});
    auto id = app.open("a", "Plain", 300, 200);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(app.fill("a", 250, 120, 0));
    auto port = x11::makeCapturePort();
    RecordedStream capture;
    ASSERT_NO_FATAL_FAILURE(startRecording(*port, id, config(150, 100, 30), capture));
    // The picture is halved to 150 x 100, so the pixel tested is (75, 50).
    EXPECT_GE(capture.rec.waitForSample(0, [](const SampleBuffer & s) { return centreIs(s, 250, 120, 0); }), 0);
    EXPECT_FALSE(capture.stop());
    EXPECT_EQ(capture.rec.errorCount(), 0u);
}

TEST(X11CapturePrivateServer, ServerDeathEndsTheStreamAndTheProcessLivesOn) {
    desktop::PrivateX x;
    ASSERT_FALSE(x.display().empty());
    desktop::ScopedEnv env("DISPLAY", x.display().c_str());
    desktop::GtkApp app("zoom.us", "Zoom", "", {"DISPLAY=" + x.display()});
    auto id = app.open("a", "Doomed", 300, 200);
    ASSERT_NE(id, 0u);
    auto port = x11::makeCapturePort();
    RecordedStream capture;
    ASSERT_NO_FATAL_FAILURE(startRecording(*port, id, config(300, 200, 30), capture));
    ASSERT_GE(capture.rec.waitForSample(0, anySample), 0);
    // Returns after the server has been reaped, so the stream has certainly lost its connection
    // when the wait begins.
    x.stop();
    // Xlib's default reaction to a lost connection is to exit the process, so getting this far is
    // part of what is tested.
    auto error = capture.rec.waitForError();
    ASSERT_TRUE(error);
    EXPECT_FALSE(error->empty());
    // The same port, asked again after the loss, must answer with an error.
    EXPECT_TRUE(port->shareableContent().error);
}

}  // namespace
