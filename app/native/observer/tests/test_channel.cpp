/*
 * Drives the command channel from raw input bytes to output lines. Commands go in as
 * length-prefixed JSON frames, pass through the observer to a fake capture port and a fake text
 * recogniser, and come back as one JSON object per line, or as a warning for a frame that cannot
 * be used. Sending through the fixture also waits until the observer is idle, so a test can read
 * the output straight away; samples delivered by hand need their own waitIdle(). The frame reader
 * and the output channel are tested on their own as well.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <thread>

#include "fake_capture_port.h"
#include "fake_text_recognizer.h"
#include "messages.h"
#include "observer.h"

using namespace holvarn;

namespace {

// Puts the payload's length in front as four bytes, lowest first: a payload of 5 bytes starts with
// 05 00 00 00.
std::string frame(const std::string & payload) {
    const uint32_t n = uint32_t(payload.size());
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) {
        out[i] = char((n >> (8 * i)) & 0xFF);
    }
    return out + payload;
}

// The length prefix alone, so that a test can announce a length without sending a payload that
// fits it.
std::string header(uint32_t n) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) {
        out[i] = char((n >> (8 * i)) & 0xFF);
    }
    return out;
}

// The observer wired as the program wires it, with standard output and error captured.
struct Channel {
    FakeCapturePort port;
    FakeTextRecognizer recognizer;
    // Guards stdoutText and warnings, which the observer's callbacks may write from its own
    // threads while the test reads them.
    std::mutex mutex;
    std::string stdoutText;
    std::vector<std::string> warnings;
    OutputChannel out{[this](std::string_view bytes) {
        std::lock_guard<std::mutex> lock(mutex);
        stdoutText.append(bytes);
    }};
    // Declared last and so destroyed first, while the port, the recogniser, the output and the
    // mutex that the observer and its callbacks use still exist.
    std::unique_ptr<Observer> observer;

    Channel() {
        port.content = {ShareableContent{{makeWindow(7, "Zoom", "Meeting", {0, 0, 800, 600}),
                                          makeWindow(8, "Zoom", "Chat", {0, 0, 400, 300})},
                                         {Display{1, {0, 0, 1920, 1080}}}},
                        std::nullopt};
        observer = std::make_unique<Observer>(
            port, recognizer, [this](const Json & m) { out.emit(m); },
            [this](const std::string & text) {
                std::lock_guard<std::mutex> lock(mutex);
                warnings.push_back(text);
            });
    }
    // feed() can return before queued work is done; waitIdle() makes sure that the replies are in
    // stdoutText when the test looks.
    void send(const std::string & bytes) {
        observer->feed(bytes.data(), bytes.size());
        observer->waitIdle();
    }
    void command(const std::string & json) { send(frame(json)); }
    std::vector<Json> lines() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<Json> parsed;
        std::istringstream in(stdoutText);
        std::string line;
        while (std::getline(in, line)) {
            // Parsing throws on a line that is not complete JSON, so a torn or mixed line fails
            // the test that reads it.
            parsed.push_back(Json::parse(line));
        }
        return parsed;
    }
    Json last() {
        auto all = lines();
        // Null when nothing has been written yet, so a comparison with an expected reply fails
        // without a crash.
        return all.empty() ? Json() : all.back();
    }
};

// The first case cuts inside the four length bytes and again inside the payload. A refused length,
// 0 or 1,000,000, discards the rest of what has been read, so "y" is lost with it, and the next
// read starts a new frame. 999,999 is still accepted and simply waits for more bytes.
TEST(FrameReader, SplitMergedAndBadLengths) {
    struct Case {
        const char * what;
        std::vector<std::string> reads;
        std::vector<std::string> want;
    } cases[] = {
        {"one frame split over reads",
         {frame("{\"a\":1}").substr(0, 2), frame("{\"a\":1}").substr(2, 5), frame("{\"a\":1}").substr(7)},
         {"{\"a\":1}"}},
        {"two frames and a half in one read",
         {frame("[1]") + frame("[22]") + frame("[333]").substr(0, 6), frame("[333]").substr(6)},
         {"[1]", "[22]", "[333]"}},
        {"zero length discards everything", {frame("x") + header(0) + frame("y"), frame("z")}, {"x", "z"}},
        {"1,000,000 discards", {header(1000000) + frame("lost"), frame("kept")}, {"kept"}},
        {"999,999 waits for its bytes", {header(999999) + std::string(1000, ' ')}, {}},
    };
    for (const auto & c : cases) {
        FrameReader reader;
        std::vector<std::string> got;
        for (const auto & r : c.reads) {
            reader.feed(r.data(), r.size(), [&](std::string_view p) { got.emplace_back(p); });
        }
        EXPECT_EQ(got, c.want) << c.what;
    }
}

TEST(FrameReader, LargestFrameIsHandled) {
    FrameReader reader;
    // 1 + 999997 + 1 = 999,999 bytes, the greatest length the reader accepts.
    const std::string payload = "[" + std::string(999997, ' ') + "]";
    const std::string bytes = frame(payload);
    size_t calls = 0;
    // With its prefix the frame has 1,000,003 bytes, which takes 16 reads of up to 65536. The
    // payload must be handed over once, after the last of them, and leave nothing in the buffer.
    for (size_t at = 0; at < bytes.size(); at += 65536) {
        reader.feed(bytes.data() + at, std::min<size_t>(65536, bytes.size() - at), [&](std::string_view p) {
            EXPECT_EQ(p.size(), 999999u);
            ++calls;
        });
    }
    EXPECT_EQ(calls, 1u);
    EXPECT_EQ(reader.buffered(), 0u);
}

// An id is echoed when it is a whole number that fits, so 4.0 becomes 4. Text, booleans, fractions
// and numbers beyond the 64-bit signed range give -1. Command names are case-sensitive, and a
// missing or non-text name is reported as empty. One entry that is not text spoils the whole list
// of apps.
TEST(Channel, Replies) {
    struct Case {
        const char * command;
        const char * want;
    } cases[] = {
        {R"({"cmd":"ping"})", R"({"id":-1,"ok":true})"},
        {R"({"cmd":"ping","id":3})", R"({"id":3,"ok":true})"},
        {R"({"cmd":"ping","id":4.0})", R"({"id":4,"ok":true})"},
        {R"({"cmd":"ping","id":4.5})", R"({"id":-1,"ok":true})"},
        {R"({"cmd":"ping","id":"4"})", R"({"id":-1,"ok":true})"},
        {R"({"cmd":"ping","id":true})", R"({"id":-1,"ok":true})"},
        {R"({"cmd":"ping","id":-12})", R"({"id":-12,"ok":true})"},
        {R"({"cmd":"ping","id":1e300})", R"({"id":-1,"ok":true})"},
        {R"({"cmd":"ping","id":18446744073709551615})", R"({"id":-1,"ok":true})"},
        {R"({"cmd":"PING","id":3})", R"({"id":3,"ok":false,"error":"unknown-cmd: PING"})"},
        {R"({"id":9})", R"({"id":9,"ok":false,"error":"unknown-cmd: "})"},
        {R"({"cmd":7,"id":9})", R"({"id":9,"ok":false,"error":"unknown-cmd: "})"},
        {R"({"cmd":"OCR","id":9,"rects":[]})", R"({"id":9,"ok":false,"error":"unknown-cmd: OCR"})"},
        {R"({"cmd":"snapshot","id":9})", R"({"id":9,"ok":false,"error":"no-frame"})"},
        {R"({"cmd":"start","id":5,"match":{"apps":[]}})", R"({"id":5,"ok":false,"error":"no-apps"})"},
        {R"({"cmd":"start","id":5,"match":{"apps":["zoom",3]}})", R"({"id":5,"ok":false,"error":"no-apps"})"},
        {R"({"cmd":"start","id":5,"match":{"apps":"zoom"}})", R"({"id":5,"ok":false,"error":"no-apps"})"},
        {R"({"cmd":"start","id":5,"apps":["zoom"]})", R"({"id":5,"ok":false,"error":"no-apps"})"},
        {R"({"cmd":"start","id":5,"match":[]})", R"({"id":5,"ok":false,"error":"no-apps"})"},
        {R"({"cmd":"setTiles","id":7})", R"({"id":7,"ok":true})"},
        {R"({"cmd":"stop","id":8})", R"({"id":8,"ok":true})"},
    };
    for (const auto & c : cases) {
        // A new observer for each case keeps state from leaking: the "no-frame" reply to a
        // snapshot depends on no frame having arrived.
        Channel ch;
        ch.command(c.command);
        const auto lines = ch.lines();
        ASSERT_EQ(lines.size(), 1u) << c.command;
        EXPECT_EQ(lines[0], Json::parse(c.want)) << c.command;
    }
}

TEST(Channel, BadJsonFrames) {
    Channel ch;
    // All four frames arrive in one read. A bad payload costs just its own frame, as its length
    // still tells where the next one starts. "[1,2]" and "\"ping\"" are valid JSON but not
    // objects, so they are refused like the truncated one.
    ch.send(frame("[1,2]") + frame("{\"cmd\":") + frame("\"ping\"") + frame("{\"cmd\":\"ping\",\"id\":1}"));
    EXPECT_EQ(ch.warnings, (std::vector<std::string>{"bad JSON frame (5 bytes)", "bad JSON frame (7 bytes)",
                                                     "bad JSON frame (6 bytes)"}));
    ASSERT_EQ(ch.lines().size(), 1u);
    EXPECT_EQ(ch.last()["id"], 1);
}

TEST(Channel, InvalidUtf8PayloadIsBadJson) {
    Channel ch;
    // The byte FF cannot occur in UTF-8, so the payload fails as a whole: there is a warning, and
    // no "unknown-cmd" reply.
    ch.command("{\"cmd\":\"p\xFFng\"}");
    EXPECT_EQ(ch.warnings.size(), 1u);
    EXPECT_TRUE(ch.lines().empty());
}

TEST(Channel, StartUsesMatchAndTopLevelFields) {
    Channel ch;
    ch.command(R"({"cmd":"start","id":1,"match":{"apps":["ZOOM"],"titleHint":"chat"},"fps":10,"maxWidth":200})");
    Json reply = ch.last();
    EXPECT_EQ(reply["ok"], true);
    // The app name matches whatever its case, and the title hint "chat" picks window 8, although
    // window 7 is listed first and is larger.
    EXPECT_EQ(reply["windowID"], 8);
    // The window is 400 x 300, so a limit of 200 halves both sides.
    EXPECT_EQ(reply["pxW"], 200);
    EXPECT_EQ(reply["pxH"], 150);
    EXPECT_DOUBLE_EQ(ch.port.streams().back()->config.minimumFrameInterval, 0.1);

    // Defaults: fps 3, maxWidth 1600.
    ch.command(R"({"cmd":"start","id":2,"match":{"apps":["zoom"]},"fps":"fast","maxWidth":null})");
    reply = ch.last();
    EXPECT_EQ(reply["windowID"], 7);
    EXPECT_EQ(reply["pxW"], 800);
    // Text as fps and null as maxWidth count as not given. The start still succeeds, at 3 frames
    // per second and with the 800-point window left unscaled below the limit of 1600.
    EXPECT_DOUBLE_EQ(ch.port.streams().back()->config.minimumFrameInterval, 1.0 / 3);
}

// A preference has to be a whole number that fits an unsigned 32-bit window id; otherwise it is
// ignored and window 7 is taken. 4294967304 is 2^32 + 8, which would turn into 8 if the upper bits
// were cut off.
TEST(Channel, PreferWindowID) {
    struct Case {
        const char * prefer;
        int want;
    } cases[] = {{"8", 8}, {"8.0", 8}, {"7", 7}, {"-8", 7}, {"4294967304", 7}, {"\"8\"", 7}, {"8.5", 7}};
    for (const auto & c : cases) {
        Channel ch;
        // This window has the greatest possible id, so a preference that is too large would select
        // it if the number were clamped to the range.
        ch.port.content.content->windows.push_back(makeWindow(4294967295u, "Zoom", "max id", {0, 0, 300, 200}));
        ch.command(std::string(R"({"cmd":"start","id":1,"match":{"apps":["zoom"],"preferWindowID":)") + c.prefer +
                   "}}");
        EXPECT_EQ(ch.last()["windowID"], c.want) << c.prefer;
    }
    Channel ch;
    ch.port.content.content->windows.push_back(makeWindow(4294967295u, "Zoom", "max id", {0, 0, 300, 200}));
    // The upper end of the range itself is a valid preference.
    ch.command(R"({"cmd":"start","id":1,"match":{"apps":["zoom"],"preferWindowID":4294967295}})");
    EXPECT_EQ(ch.last()["windowID"], 4294967295u);
}

TEST(Channel, SetTilesFeedsTheCueStep) {
    Channel ch;
    // The start comes first because tiles are measured against the size of the captured window,
    // which is unknown until then.
    ch.command(R"({"cmd":"start","id":1,"match":{"apps":["zoom"]}})");
    ch.command(R"({"cmd":"setTiles","id":2,"cue":{"ringPx":2,"colors":[{"g":200}]},
                  "tiles":[{"id":"a","rect":{"x":10,"y":10,"w":100,"h":100}},{"id":3,"rect":{"x":0,"y":0,"w":50,"h":50}}]})");
    EXPECT_EQ(ch.last(), Json::parse(R"({"id":2,"ok":true})"));
    // In B, G, R order this is green 190 and red 30. The colour names just g = 200 and the rest
    // counts as 0, so the pixels are off by 10 and 30 and must still match.
    ch.port.runningStream()->deliver(makeFrame(800, 600, [](int, int) { return std::array<uint8_t, 3>{0, 190, 30}; }));
    ch.observer->waitIdle();
    // The cue follows the frame event of the same sample, so it is the last line. The tile whose
    // id is the number 3 was dropped when the command was parsed, which leaves one entry.
    const Json cue = ch.last();
    EXPECT_EQ(cue["ev"], "cue");
    ASSERT_EQ(cue["tiles"].size(), 1u);
    EXPECT_EQ(cue["tiles"][0]["id"], "a");
    EXPECT_EQ(cue["tiles"][0]["frac"], 1.0);
}

TEST(Channel, OcrReadsTheParsedRegionsOfTheStreamedFrame) {
    Channel ch;
    // Before the first frame: nothing is read.
    ch.command(R"({"cmd":"ocr","id":1,"rects":[{"id":"a","rect":{"x":0,"y":0,"w":10,"h":10}}]})");
    EXPECT_EQ(ch.last()["results"], Json::array());
    EXPECT_EQ(ch.last()["tMono"], 0.0);

    ch.command(R"({"cmd":"start","id":2,"match":{"apps":["zoom"]}})");
    ch.port.runningStream()->deliver(makeFrame(
        1600, 1200,
        [](int, int) {
            return std::array<uint8_t, 3>{9, 9, 9};
        },
        3.0));
    ch.observer->waitIdle();
    // One answer is scripted, and the first region uses it up. The second region therefore comes
    // back with an empty list of boxes, but it is still listed.
    ch.recognizer.script(std::vector<RecognizedTextObservation>{observation({{"Alice", 0.5f}}, {0, 0, 1, 1})});
    // Entries without a textual id or a usable rect are dropped; the rest are read in order.
    ch.command(R"({"cmd":"ocr","id":3,"rects":[{"id":"names","rect":{"x":10,"y":20,"w":100,"h":50}},
                  {"id":"flat","rect":{"x":0,"y":0,"w":0,"h":5}},{"id":4,"rect":{"x":0,"y":0,"w":5,"h":5}},
                  {"id":"all","rect":{"x":0,"y":0,"w":800,"h":600}}]})");
    const Json reply = ch.last();
    EXPECT_EQ(reply["id"], 3);
    EXPECT_EQ(reply["tMono"], 3000.0);
    EXPECT_EQ(reply["results"], Json::parse(R"([{"id":"names","boxes":[{"text":"Alice","conf":0.5,
        "rect":{"x":0.0,"y":0.0,"w":1.0,"h":1.0}}]},{"id":"all","boxes":[]}])"));
    const auto calls = ch.recognizer.calls();
    ASSERT_EQ(calls.size(), 2u);
    // The frame has 1600 pixels for 800 points, so regions are cut out at twice their size in
    // points: 100 x 50 becomes 200 x 100.
    EXPECT_EQ(std::make_pair(calls[0].width, calls[0].height), std::make_pair(200, 100));
    EXPECT_EQ(std::make_pair(calls[1].width, calls[1].height), std::make_pair(1600, 1200));

    // "rects" that is not a list of objects reads nothing.
    ch.command(R"({"cmd":"ocr","id":4,"rects":[{"id":"a","rect":{"x":0,"y":0,"w":10,"h":10}},7]})");
    EXPECT_EQ(ch.last()["results"], Json::array());
    // The count stays at 2: the valid entry in front of the 7 is not read either.
    EXPECT_EQ(ch.recognizer.calls().size(), 2u);
}

TEST(Channel, SnapshotDefaultsAndClampedQuality) {
    Channel ch;
    ch.command(R"({"cmd":"start","id":1,"match":{"apps":["zoom"]}})");
    // Texture, so that the quality shows in the bytes.
    ch.port.runningStream()->deliver(makeFrame(2000, 300, [](int x, int y) {
        return std::array<uint8_t, 3>{uint8_t(x * 7 + y), uint8_t(x ^ y), uint8_t(y * 3)};
    }));
    ch.observer->waitIdle();
    auto snapshot = [&](const std::string & fields) {
        ch.command(R"({"cmd":"snapshot","id":2)" + fields + "}");
        return ch.last();
    };
    const Json defaults = snapshot("");
    // The default limit of 1600 shrinks 2000 x 300 by 0.8 to 1600 x 240.
    EXPECT_EQ(std::make_pair(defaults["w"], defaults["h"]), std::make_pair(Json(1600), Json(240)));
    EXPECT_EQ(defaults["jpegBase64"], snapshot(R"(,"maxWidth":1600,"quality":0.8)")["jpegBase64"]);
    EXPECT_EQ(snapshot(R"(,"maxWidth":"wide","quality":"best")")["jpegBase64"], defaults["jpegBase64"]);
    // Quality is held between 0.1 and 1.0, so 5 must give the same bytes as 1.0, and 0 the same as
    // 0.1.
    EXPECT_EQ(snapshot(R"(,"quality":5)")["jpegBase64"], snapshot(R"(,"quality":1.0)")["jpegBase64"]);
    EXPECT_EQ(snapshot(R"(,"quality":0)")["jpegBase64"], snapshot(R"(,"quality":0.1)")["jpegBase64"]);
    // The comparisons above would also hold if the quality were ignored; a smaller result at 0.1
    // shows that it reaches the encoder.
    EXPECT_LT(snapshot(R"(,"quality":0.1)")["jpegBase64"].get<std::string>().size(),
              snapshot(R"(,"quality":1.0)")["jpegBase64"].get<std::string>().size());
}

TEST(Channel, StopRepliesAfterTheStreamStopped) {
    Channel ch;
    ch.command(R"({"cmd":"start","id":1,"match":{"apps":["zoom"]}})");
    // Fetched before the stop, since a stopped stream can no longer be found through
    // runningStream().
    const auto stream = ch.port.runningStream();
    ASSERT_TRUE(stream);
    ch.command(R"({"cmd":"stop","id":2})");
    EXPECT_TRUE(stream->stopped);
    EXPECT_EQ(ch.last(), Json::parse(R"({"id":2,"ok":true})"));
}

// A stop that arrives while an earlier start is still at work waits for it and stops what it
// started; the starts are slow here so that the stop always arrives in time to overtake them.
TEST(Channel, StopIsOrderedAfterEarlierStarts) {
    struct Case {
        const char * what;
        int pairs;
        std::chrono::milliseconds listing;
    } cases[] = {{"start then stop at once", 1, std::chrono::milliseconds(100)},
                 {"a storm of start/stop pairs", 100, std::chrono::milliseconds(2)}};
    for (const auto & c : cases) {
        Channel ch;
        // Each listing of windows takes this long, which keeps a start busy while the frames
        // behind it are already being read.
        ch.port.listingDelay = c.listing;
        std::string bytes;
        for (int i = 0; i < c.pairs; ++i) {
            // Starts get odd ids and stops even ones, so pair i uses 2 * i + 1 and 2 * i + 2, and
            // 100 pairs use the ids 1 to 200.
            bytes += frame(R"({"cmd":"start","id":)" + std::to_string(2 * i + 1) + R"(,"match":{"apps":["zoom"]}})") +
                     frame(R"({"cmd":"stop","id":)" + std::to_string(2 * i + 2) + "}");
        }
        ch.send(bytes);
        EXPECT_FALSE(ch.port.runningStream()) << c.what;
        const auto streams = ch.port.streams();
        // One stream per start shows that no start was skipped or cancelled because its stop was
        // already waiting.
        ASSERT_EQ(streams.size(), size_t(c.pairs)) << c.what;
        for (const auto & s : streams) {
            EXPECT_TRUE(s->stopped) << c.what;
        }
        // Every reply succeeds, and each stop's reply follows its start's.
        std::vector<int64_t> ids, want;
        for (const auto & line : ch.lines()) {
            EXPECT_EQ(line["ok"], true) << c.what << ": " << line;
            ids.push_back(line["id"].get<int64_t>());
        }
        for (int i = 1; i <= 2 * c.pairs; ++i) {
            want.push_back(i);
        }
        // Comparing the whole list in order catches lost, repeated and overtaking replies alike.
        EXPECT_EQ(ids, want) << c.what;
    }
}

// A window 39 points wide or of infinite width does not count as usable, while one of 40 x 40
// does, even without an app name or a title. Finding none is not a failure: the reply stays ok and
// adds a note. An error appears when the listing itself is refused.
TEST(Channel, Selftest) {
    struct Case {
        const char * what;
        ContentResult content;
        const char * want;
    } cases[] = {
        {"listing refused",
         {std::nullopt, CaptureError{"not allowed"}},
         R"({"id":4,"ok":false,"error":"selftest-failed: not allowed"})"},
        {"a usable window",
         {ShareableContent{{makeWindow(1, "x", "", {0, 0, 39, 500}), makeWindow(2, "", "", {0, 0, 40, 40})}, {}},
          std::nullopt},
         R"({"id":4,"ok":true})"},
        {"no usable window",
         {ShareableContent{{makeWindow(1, "x", "", {0, 0, 39, 500}),
                            makeWindow(2, "x", "", {0, 0, std::numeric_limits<double>::infinity(), 100})},
                           {}},
          std::nullopt},
         R"({"id":4,"ok":true,"note":"no-window"})"},
    };
    for (const auto & c : cases) {
        Channel ch;
        ch.port.content = c.content;
        ch.command(R"({"cmd":"selftest","id":4})");
        EXPECT_EQ(ch.last(), Json::parse(c.want)) << c.what;
    }
}

TEST(Channel, EndOfInputStopsTheStream) {
    Channel ch;
    ch.command(R"({"cmd":"start","id":1,"match":{"apps":["zoom"]}})");
    const auto stream = ch.port.runningStream();
    ASSERT_TRUE(stream);
    // No waitIdle() follows, so the stream must be stopped by the time this call returns.
    ch.observer->endOfInput();
    EXPECT_TRUE(stream->stopped);
}

// A number that is not finite or text that is not valid UTF-8 drops the whole message, also when
// it sits in a key, a nested object or a list. Nothing at all is written for it, not even a line
// break that would leave an empty line.
TEST(Output, UnserialisableMessagesAreDropped) {
    std::string text;
    OutputChannel out([&](std::string_view b) { text.append(b); });
    const double nan = std::numeric_limits<double>::quiet_NaN();
    out.emit({{"ev", "stats"}, {"fps", nan}});
    out.emit({{"ev", "stats"}, {"fps", std::numeric_limits<double>::infinity()}});
    out.emit({{"ev", "frame"}, {"title", "bad \xC3"}});
    out.emit({{"ev", "frame"}, {"nested", {{"k\xFF", 1}}}});
    out.emit({{"ev", "frame"}, {"list", {1.0, nan}}});
    EXPECT_EQ(text, "");
    out.emit({{"ev", "ok"}, {"t", "caf\xC3\xA9"}, {"n", 1.5}});
    // Keys come out in alphabetical order, so "n" precedes "t" although it was given after it.
    EXPECT_EQ(text, "{\"ev\":\"ok\",\"n\":1.5,\"t\":\"caf\xC3\xA9\"}\n");
}

TEST(Output, LinesFromManyThreadsNeverInterleave) {
    std::string text;
    // The callback appends to text without a lock of its own; it relies on the channel to pass on
    // one whole line at a time.
    OutputChannel out([&](std::string_view b) { text.append(b); });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it while the thread is already running.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                // The padding is 50 to 53 characters long depending on the thread, so a line mixed
                // from two threads fails to parse or has a length that does not fit its thread
                // number.
                out.emit({{"ev", "frame"}, {"thread", t}, {"pad", std::string(size_t(50 + t), 'x')}});
            }
        });
    }
    for (auto & th : threads) {
        th.join();
    }
    std::istringstream in(text);
    std::string line;
    int lines = 0;
    while (std::getline(in, line)) {
        const Json m = Json::parse(line);
        EXPECT_EQ(m["pad"].get<std::string>().size(), size_t(50 + m["thread"].get<int>()));
        ++lines;
    }
    // 4 threads with 200 messages each; a smaller count would mean that lines were lost.
    EXPECT_EQ(lines, 800);
}

}  // namespace
