/*
 * Runs the capturer against a scripted capture port, from the choice of stream size and window to
 * the end of the stream. A test usually starts a stream through the rig, delivers synthetic
 * samples and then compares the collected replies and events, or the stored latest frame, with
 * exact values. Time comes from settable clocks, so periods such as the ten seconds between stats
 * are reached by setting a number, without waiting. Samples can reach the capturer only after a
 * start, except where a test calls its sample callback directly.
 */
#include <gtest/gtest.h>

#include <climits>

#include "capturer_rig.h"

using namespace holvarn;

namespace {

constexpr std::array<uint8_t, 3> kGrey{50, 50, 50};
constexpr std::array<uint8_t, 3> kGreen{0, 200, 0};  // B, G, R

// Window 7 is 1000 x 500 points; the expected winW and winH and the tile positions in the cue
// tests rest on that size.
struct Rig : CapturerRig {
    Rig() : CapturerRig("Zoom Meeting", {100, 100, 1000, 500}, {0, 0, 1920, 1080}) {}
};

// A smaller Zoom window (8) listed after the meeting (7), so a start has a second candidate to try.
void addSecondCandidate(FakeCapturePort & p, const char * title) {
    // The listing is an optional that must hold a value here, so this cannot follow a script that
    // has replaced it with an error.
    p.content.content->windows.push_back(makeWindow(8, "Zoom", title, {0, 0, 300, 200}));
}

// t is the sample time in seconds, while events give milliseconds: 2.5 here would show up as a
// tMono of 2500.
SampleBuffer uniform(int w, int h, std::array<uint8_t, 3> bgr, double t = 1.0) {
    return makeFrame(
        w, h, [bgr](int, int) { return bgr; }, t);
}

// maxWidth bounds the longer side, not just the width: 1000 x 2000 points at scale 2 are 2000 x
// 4000 pixels, shrunk by 1600 / 4000 to 800 x 1600. Neither side goes below 2, which is what a
// maxWidth of 0 or a window of half a point ends up with.
TEST(StreamConfiguration, SizeAndInterval) {
    struct Case {
        Rect frame;
        double scale, fps, maxWidth;
        int w, h;
        // The expected values follow from an fps cut to a whole number and held between 1 and
        // INT32_MAX: 2.9 gives 1 / 2, while 0.5 and -4 both give 1 second.
        double interval;
    } cases[] = {
        {{0, 0, 1440, 900}, 2, 3, 1600, 1600, 1000, 1.0 / 3},
        {{0, 0, 1000, 2000}, 2, 3, 1600, 800, 1600, 1.0 / 3},
        {{0, 0, 800, 600}, 1, 3, 1600, 800, 600, 1.0 / 3},  // never scaled up
        {{0, 0, 1440, 900}, 2, 3, 0, 2, 2, 1.0 / 3},
        {{0, 0, 1440, 900}, 2, 0.5, 1600, 1600, 1000, 1},
        {{0, 0, 1440, 900}, 2, 2.9, 1600, 1600, 1000, 0.5},
        {{0, 0, 1440, 900}, 2, -4, 1600, 1600, 1000, 1},
        {{0, 0, 1440, 900}, 1, 5e9, 1600, 1440, 900, 1.0 / INT32_MAX},
        {{0, 0, 0.5, 0.5}, 1, 3, 1600, 2, 2, 1.0 / 3},
    };
    for (const auto & c : cases) {
        const auto config = streamConfiguration(c.frame, c.scale, c.fps, c.maxWidth);
        EXPECT_EQ(config.width, c.w) << c.frame.width << " fps " << c.fps << " max " << c.maxWidth;
        EXPECT_EQ(config.height, c.h) << c.frame.width << " fps " << c.fps << " max " << c.maxWidth;
        EXPECT_DOUBLE_EQ(config.minimumFrameInterval, c.interval) << c.fps;
        EXPECT_FALSE(config.showsCursor);
        EXPECT_EQ(config.queueDepth, 5);
    }
}

TEST(Start, SuccessReply) {
    Rig rig;
    rig.port.pointPixelScale = 2;
    const Json reply = rig.start(3, {"zoom"}, 3, 1600);
    // At scale 2 the window is 2000 x 1000 pixels, which the limit of 1600 turns into 1600 x 800.
    // winW and winH stay in points.
    const Json want = {{"id", 3},     {"ok", true}, {"windowID", 7}, {"winW", 1000.0},         {"winH", 500.0},
                       {"pxW", 1600}, {"pxH", 800}, {"scale", 2.0},  {"title", "Zoom Meeting"}};
    EXPECT_EQ(reply, want);
    ASSERT_EQ(rig.port.streams().size(), 1u);
    EXPECT_TRUE(rig.port.streams()[0]->started);
}

// Window 7 is tried before 8, so with two failures the reply carries the one of window 8. The last
// two cases swap the failing step, which shows that the order of the candidates decides and not
// the kind of failure.
TEST(Start, FailureReplies) {
    struct Case {
        const char * what;
        std::function<void(FakeCapturePort &)> script;
        Json want;
    } cases[] = {
        {"listing refused",
         [](FakeCapturePort & p) {
             p.content = {std::nullopt, CaptureError{"permission denied"}};
         },
         {{"id", 1}, {"ok", false}, {"error", "stream-failed: permission denied"}}},
        {"every candidate fails: the last error",
         [](FakeCapturePort & p) {
             addSecondCandidate(p, "small");
             p.addOutputFailures[7] = "no output";
             p.startFailures[8] = "start refused";
         },
         {{"id", 1}, {"ok", false}, {"error", "stream-failed: start refused"}}},
        {"output fails last",
         [](FakeCapturePort & p) {
             addSecondCandidate(p, "small");
             p.startFailures[7] = "start refused";
             p.addOutputFailures[8] = "no output";
         },
         {{"id", 1}, {"ok", false}, {"error", "stream-failed: no output"}}},
    };
    for (const auto & c : cases) {
        Rig rig;
        c.script(rig.port);
        EXPECT_EQ(rig.start(1), c.want) << c.what;
        // A failed start must not leave a half-built stream running, whichever step refused.
        EXPECT_FALSE(rig.port.runningStream()) << c.what;
    }
}

TEST(Start, LaterCandidateWhenTheFirstFails) {
    Rig rig;
    addSecondCandidate(rig.port, "second");
    rig.port.startFailures[7] = "busy";
    // The failure of window 7 is not reported once window 8 has started; the reply names the
    // window actually captured.
    const Json reply = rig.start(1);
    EXPECT_EQ(reply["ok"], true);
    EXPECT_EQ(reply["windowID"], 8);
}

TEST(Start, NoWindowKeepsTheRunningStream) {
    Rig rig;
    ASSERT_EQ(rig.start(1)["ok"], true);
    const auto first = rig.port.runningStream();
    // No listed window belongs to this app, so the start fails before it touches the old stream.
    // The diagnosis counts one window in all and none for the app.
    const Json reply = rig.start(2, {"teams"});
    EXPECT_EQ(reply["error"], "no-window");
    EXPECT_EQ(reply["diag"]["wins"], 1);
    EXPECT_EQ(reply["diag"]["appWins"], 0);
    EXPECT_EQ(rig.port.runningStream(), first);
    rig.deliver(uniform(64, 32, kGrey));
    EXPECT_EQ(rig.out.events("frame").size(), 1u);
}

// seq belongs to the capturer and not to a stream: two frames from the first stream take 1 and 2,
// and the next one, two starts later, takes 3.
TEST(Start, NewStartStopsTheOldStreamAndSeqContinues) {
    Rig rig;
    ASSERT_EQ(rig.start(1)["ok"], true);
    rig.deliver(uniform(64, 32, kGrey));
    rig.deliver(uniform(64, 32, kGrey));
    rig.capturer->stopStream();
    EXPECT_FALSE(rig.port.runningStream());
    ASSERT_EQ(rig.start(2)["ok"], true);
    const auto second = rig.port.runningStream();
    // There is no stopStream() before this start, so the start itself has to stop the second
    // stream.
    ASSERT_EQ(rig.start(3)["ok"], true);
    EXPECT_TRUE(second->stopped);
    rig.deliver(uniform(64, 32, kGrey));
    const auto frames = rig.out.events("frame");
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0]["seq"], 1);
    EXPECT_EQ(frames[2]["seq"], 3);
}

TEST(Start, OverlappingStartsRunOneAfterAnother) {
    Rig rig;
    // Neither start is waited for, so the second can arrive while the first is still at work.
    // Replies in order and a stopped first stream show that the two did not mix.
    rig.capturer->start(1, {"zoom"}, "", std::nullopt, 3, 1600);
    rig.capturer->start(2, {"zoom"}, "", std::nullopt, 3, 1600);
    rig.capturer->waitIdle();
    const auto replies = rig.out.replies();
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0]["id"], 1);
    EXPECT_EQ(replies[1]["id"], 2);
    const auto streams = rig.port.streams();
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_TRUE(streams[0]->stopped);
    EXPECT_FALSE(streams[1]->stopped);
}

TEST(Frames, EventAndStore) {
    Rig rig;
    ASSERT_EQ(rig.start(1)["ok"], true);
    // The grey level rises by one per column, so each pixel is brighter than its left neighbour
    // and the hash comes out with all 64 bits set. The last argument pads each row by 8 bytes: 90
    // * 4 + 8 = 368.
    rig.deliver(makeFrame(
        90, 80,
        [](int x, int) {
            return std::array<uint8_t, 3>{uint8_t(x), uint8_t(x), uint8_t(x)};
        },
        2.5, 8));
    const auto frames = rig.out.events("frame");
    ASSERT_EQ(frames.size(), 1u);
    const Json & f = frames[0];
    EXPECT_EQ(f["seq"], 1);
    EXPECT_EQ(f["tMono"], 2500.0);
    // The rig's wall clock is ahead of its monotonic clock by 1.7e12 - 1000 ms, so 2500 becomes
    // 1.7e12 + 1500.
    EXPECT_EQ(f["tEpoch"], 2500.0 + (1.7e12 - 1000));
    EXPECT_EQ(f["pxW"], 90);
    EXPECT_EQ(f["pxH"], 80);
    EXPECT_EQ(f["winW"], 1000.0);
    EXPECT_EQ(f["winH"], 500.0);
    EXPECT_EQ(f["contentHash"], "ffffffffffffffff");
    const FrameStore store = rig.capturer->latestFrame();
    EXPECT_EQ(store.width, 90);
    EXPECT_EQ(store.height, 80);
    EXPECT_EQ(store.bytesPerRow, 368u);
    EXPECT_EQ(store.pixels->size(), 368u * 80);
    EXPECT_EQ(store.tMono, 2500.0);
}

// A sample marked incomplete counts as dropped, whereas the malformed ones are ignored without
// being counted. In both cases no event is sent and no frame is stored.
TEST(Frames, SamplesThatAreNotStored) {
    struct Case {
        const char * what;
        std::function<void(SampleBuffer &)> spoil;
        bool dropped;
    } cases[] = {
        {"incomplete status", [](SampleBuffer & s) { s.attachments[0].status.emplace(int64_t{1}); }, true},
        {"invalid", [](SampleBuffer & s) { s.valid = false; }, false},
        {"no pixel buffer", [](SampleBuffer & s) { s.pixelBuffer.reset(); }, false},
        {"no base address", [](SampleBuffer & s) { s.pixelBuffer->base.reset(); }, false},
        {"rows shorter than the width", [](SampleBuffer & s) { s.pixelBuffer->bytesPerRow = 4 * 63; }, false},
        {"fewer bytes than rows", [](SampleBuffer & s) { s.pixelBuffer->size -= 1; }, false},
        {"zero height", [](SampleBuffer & s) { s.pixelBuffer->height = 0; }, false},
    };
    for (const auto & c : cases) {
        Rig rig;
        ASSERT_EQ(rig.start(1)["ok"], true);
        SampleBuffer s = uniform(64, 32, kGrey);
        // Each spoiler changes one thing in a good 64 x 32 sample. A row of 64 pixels needs 256
        // bytes, for example, so 4 * 63 = 252 is one pixel short.
        c.spoil(s);
        rig.deliver(s);
        EXPECT_TRUE(rig.out.events("frame").empty()) << c.what;
        EXPECT_FALSE(rig.capturer->latestFrame().pixels) << c.what;
        // The next complete frame after ten seconds reports the drop count.
        rig.mono.set(1000 + 10000);
        rig.deliver(uniform(64, 32, kGrey));
        const auto stats = rig.out.events("stats");
        ASSERT_EQ(stats.size(), 1u) << c.what;
        EXPECT_EQ(stats[0]["dropped"], c.dropped ? 1 : 0) << c.what;
    }
}

TEST(Frames, StatusThatIsNotAnIntegerCountsAsComplete) {
    // The string "1" would be the dropped status 1 of the test above if text were converted, so
    // the held type decides here and not the value.
    for (auto status : {std::optional<AttachmentValue>{AttachmentValue{std::string("1")}},
                        std::optional<AttachmentValue>{AttachmentValue{2.0}}, std::optional<AttachmentValue>{}}) {
        Rig rig;
        ASSERT_EQ(rig.start(1)["ok"], true);
        SampleBuffer s = uniform(64, 32, kGrey);
        s.attachments[0].status = status;
        rig.deliver(s);
        // With an empty attachment list there is no first entry to read a status from; this must
        // pass as complete too.
        SampleBuffer bare = uniform(64, 32, kGrey);
        bare.attachments.clear();
        rig.deliver(bare);
        EXPECT_EQ(rig.out.events("frame").size(), 2u);
    }
}

TEST(Frames, StatsEveryTenSeconds) {
    Rig rig;  // created at mono 1000
    ASSERT_EQ(rig.start(1)["ok"], true);
    // The period runs from the creation of the rig, then from the last stats event. At 11000 ten
    // seconds have passed with 4 frames, the current one included. The event at 23500 covers 2
    // frames in 12.5 seconds, as the real length of the period is the divisor.
    const struct {
        double at;
        bool stats;
        double fps;
    } steps[] = {
        {2000, false, 0},        {9000, false, 0},  {10999, false, 0},
        {11000, true, 4 / 10.0}, {12000, false, 0}, {23500, true, 2 / 12.5},
    };
    size_t seen = 0;
    for (const auto & step : steps) {
        rig.mono.set(step.at);
        rig.deliver(uniform(64, 32, kGrey));
        const auto stats = rig.out.events("stats");
        ASSERT_EQ(stats.size(), seen + (step.stats ? 1 : 0)) << step.at;
        if (step.stats) {
            EXPECT_DOUBLE_EQ(stats.back()["fps"].get<double>(), step.fps) << step.at;
            EXPECT_EQ(stats.back()["dropped"], 0);
            ++seen;
        }
    }
}

TEST(Cues, MeasuredPerFrameWithHistory) {
    Rig rig;
    ASSERT_EQ(rig.start(1)["ok"], true);  // window 1000 x 500 points
    CueSpec cue;
    // Pure green reads the same in RGB and BGR order, so kGreen matches this colour exactly.
    cue.colors.push_back({0, 200, 0, 40});
    rig.capturer->setTiles(
        {{"ringed", {100, 100, 100, 50}}, {"plain", {500, 100, 100, 50}}, {"outside", {2000, 0, 10, 10}}}, cue);
    // 2000 x 1000 pixels: the ringed tile covers 200..400 x 200..300 with a 4-pixel ring.
    auto paint = [](std::array<uint8_t, 3> inner) {
        return [inner](int x, int y) {
            const bool inTile = x >= 200 && x <= 400 && y >= 200 && y <= 300;
            const bool inRing = inTile && (x < 204 || x > 396 || y < 204 || y > 296);
            return inRing ? kGreen : inTile ? inner : kGrey;
        };
    };
    rig.deliver(makeFrame(2000, 1000, paint(kGrey), 3.0));
    rig.deliver(makeFrame(2000, 1000, paint({90, 90, 90}), 3.5));
    const auto cues = rig.out.events("cue");
    ASSERT_EQ(cues.size(), 2u);
    EXPECT_EQ(cues[0]["tMono"], 3000.0);
    const Json & first = cues[0]["tiles"];
    // The tile at x = 2000 lies outside the 1000-point window and is left out, so three tiles give
    // two entries.
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0]["id"], "ringed");
    EXPECT_EQ(first[0]["frac"], 1.0);
    EXPECT_EQ(first[1]["id"], "plain");
    EXPECT_EQ(first[1]["frac"], 0.0);
    // The first frame has no earlier one to be compared with, so both deltas start at 0.
    for (const auto & t : first) {
        EXPECT_EQ(t["edgeDelta"], 0.0);
        EXPECT_EQ(t["innerDelta"], 0.0);
    }
    const Json & second = cues[1]["tiles"];
    EXPECT_EQ(second[0]["edgeDelta"], 0.0);
    // The inside goes from 50 to 90 in each of three channels, and the delta is their sum, 120.
    // The ring stays green, so edgeDelta above remains 0.
    EXPECT_EQ(second[0]["innerDelta"], 3 * 40.0);
    EXPECT_EQ(second[1]["innerDelta"], 0.0);

    // setTiles forgets the history.
    rig.capturer->setTiles({{"ringed", {100, 100, 100, 50}}}, cue);
    // The inside goes back from 90 to 50 here, so a history kept across setTiles() would give 120
    // again.
    rig.deliver(makeFrame(2000, 1000, paint(kGrey), 4.0));
    EXPECT_EQ(rig.out.events("cue").back()["tiles"][0]["innerDelta"], 0.0);
}

TEST(Cues, NoEventWithoutResults) {
    Rig rig;
    rig.capturer->setTiles({{"t", {0, 0, 100, 100}}}, CueSpec{});
    // No stream has started, so the window size is unknown: nothing is measured.
    rig.capturer->didOutputSampleBuffer(uniform(200, 200, kGrey), StreamOutputType::screen);
    EXPECT_EQ(rig.out.events("frame").size(), 1u);
    EXPECT_TRUE(rig.out.events("cue").empty());

    ASSERT_EQ(rig.start(1)["ok"], true);
    // At 5000 points the tile is far right of the window. It yields no result, and an event with
    // an empty list is not sent.
    rig.capturer->setTiles({{"outside", {5000, 0, 100, 100}}}, CueSpec{});
    rig.deliver(uniform(200, 200, kGrey));
    EXPECT_TRUE(rig.out.events("cue").empty());
    rig.capturer->setTiles({}, CueSpec{});
    rig.deliver(uniform(200, 200, kGrey));
    EXPECT_TRUE(rig.out.events("cue").empty());
}

TEST(Gone, StreamEndingWithAnError) {
    Rig rig;
    ASSERT_EQ(rig.start(1)["ok"], true);
    rig.deliver(uniform(64, 32, kGrey));
    const auto stream = rig.port.runningStream();
    stream->fail("the window went away");
    const auto gone = rig.out.events("gone");
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone[0], (Json{{"ev", "gone"}, {"reason", "stream-stopped"}, {"detail", "the window went away"}}));
    rig.capturer->stopStream();
    EXPECT_FALSE(stream->stopped);  // already cleared: nothing left to stop
    // The last frame outlives the stream that delivered it, so it can still be read after the
    // window is gone.
    EXPECT_EQ(rig.capturer->latestFrame().width, 64);
}

TEST(Gone, AReplacedStreamDoesNotClearItsSuccessor) {
    Rig rig;
    ASSERT_EQ(rig.start(1)["ok"], true);
    const auto first = rig.port.runningStream();
    ASSERT_EQ(rig.start(2)["ok"], true);
    const auto second = rig.port.runningStream();
    // The second start has already stopped this stream. Its late error is still reported, but it
    // must not make the capturer forget the second stream, which the stopStream() below has to
    // find.
    first->fail("late error");
    EXPECT_EQ(rig.out.events("gone").size(), 1u);
    rig.capturer->stopStream();
    EXPECT_TRUE(second->stopped);
}

TEST(StopStream, GivesUpWhenTheStopNeverCompletes) {
    Rig rig;
    ASSERT_EQ(rig.start(1)["ok"], true);
    // The fake now takes the stop request without ever confirming it, so stopStream() has to
    // return by itself after a limited wait. Without that limit the test would hang.
    rig.port.stopCompletes = false;
    const auto stream = rig.port.runningStream();
    rig.capturer->stopStream();
    EXPECT_TRUE(stream->stopped);
    rig.capturer->stopStream();  // nothing left
}

TEST(ClockPair, RemeasuresAfterThirtySeconds) {
    ManualClock mono(0), wall(1000000);
    // An epoch time is the wall clock minus the monotonic clock, both read at the same moment,
    // plus the given time: 1000000 - 0 + 5 at first.
    ClockPair clock([&] { return mono(); }, [&] { return wall(); });
    EXPECT_EQ(clock.epoch(5), 1000005);
    wall.set(2000000);  // the wall clock jumps; not seen until the pair is 30 s old
    mono.set(30000);
    EXPECT_EQ(clock.epoch(5), 1000005);
    // At exactly 30000 ms the old pair still holds; one millisecond later it is measured again,
    // giving 2000000 - 30001 + 5 = 1970004.
    mono.set(30001);
    EXPECT_EQ(clock.epoch(5), 2000000 - 30001 + 5);
}

}  // namespace
