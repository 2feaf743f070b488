#include <gtest/gtest.h>
#include <turbojpeg.h>

#include "base64.h"
#include "capturer_rig.h"
#include "fake_text_recognizer.h"
#include "jpeg.h"
#include "region_text.h"
#include "snapshot.h"
#include "tiles.h"

using namespace holvarn;

namespace {

// A capturer streaming a winW x winH-point window, so frames of any size can be stored.
struct Rig : CapturerRig {
    FakeTextRecognizer recognizer;
    std::vector<std::string> warnings;

    explicit Rig(double winW = 1000, double winH = 600)
            : CapturerRig("Meeting", {0, 0, winW, winH}, {0, 0, 4000, 4000}) {}
    void startAndDeliver(const SampleBuffer & frame) {
        start(1, {"zoom"}, 3, 100000);
        deliver(frame);
        out.clear();
    }
    Json ocr(const Json & rects) {
        capturer->ocr(5, parseTiles(&rects), recognizer, [this](const std::string & w) { warnings.push_back(w); });
        return out.replies().back();
    }
    Json snapshot(double maxWidth, double quality = 0.8) {
        capturer->snapshot(6, maxWidth, quality);
        return out.replies().back();
    }
};

// Every pixel tells where it is: B and G the low bytes of x and y, R their high bits.
std::array<uint8_t, 3> position(int x, int y) {
    return {uint8_t(x), uint8_t(y), uint8_t((x >> 8) | (y >> 8) << 4)};
}

std::vector<uint8_t> pixelAt(int x, int y) {
    const auto p = position(x, y);
    return {p[0], p[1], p[2], 255};
}

Json region(const std::string & id, double x, double y, double w, double h) {
    return {{"id", id}, {"rect", {{"x", x}, {"y", y}, {"w", w}, {"h", h}}}};
}

std::vector<uint8_t> unbase64(const std::string & text) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<uint8_t> out;
    uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        if (c == '=') {
            break;
        }
        acc = acc << 6 | uint32_t(alphabet.find(c));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(uint8_t(acc >> bits));
        }
    }
    return out;
}

struct Decoded {
    int width = 0, height = 0;
    std::vector<uint8_t> bgr;
};

Decoded decodeJpeg(const std::vector<uint8_t> & jpeg) {
    Decoded d;
    tjhandle tj = tjInitDecompress();
    int subsamp = 0, colorspace = 0;
    if (tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &d.width, &d.height, &subsamp, &colorspace) == 0) {
        d.bgr.resize(size_t(d.width) * size_t(d.height) * 3);
        if (tjDecompress2(tj, jpeg.data(), jpeg.size(), d.bgr.data(), d.width, 0, d.height, TJPF_BGR, 0) != 0) {
            d = {};
        }
    } else {
        d = {};
    }
    tjDestroy(tj);
    return d;
}

TEST(Base64, KnownVectors) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xff\xfe\xfd", "//79"},
    };
    for (const auto & [plain, encoded] : cases) {
        EXPECT_EQ(base64(std::vector<uint8_t>(plain.begin(), plain.end())), encoded) << plain;
    }
    // Long input: no line breaks.
    EXPECT_EQ(base64(std::vector<uint8_t>(3000, 0)), std::string(4000, 'A'));
}

TEST(LatestImage, CropsInWindowPointsToWholePixels) {
    struct Case {
        const char * what;
        double winW, winH;
        std::optional<Rect> crop;
        PixelRect want;
    } cases[] = {
        {"points to pixels", 1000, 600, Rect{10, 20, 100, 50}, {20, 40, 200, 100}},
        {"fractional edges outwards", 1000, 600, Rect{10.3, 20.2, 100.1, 50.1}, {20, 40, 201, 101}},
        {"clipped to the frame", 1000, 600, Rect{900, 500, 300, 300}, {1800, 1000, 200, 200}},
        {"wholly outside: the whole frame", 1000, 600, Rect{1200, 0, 50, 50}, {0, 0, 2000, 1200}},
        {"above and left: the whole frame", 1000, 600, Rect{-100, -100, 50, 50}, {0, 0, 2000, 1200}},
        {"no crop", 1000, 600, std::nullopt, {0, 0, 2000, 1200}},
        {"no window size yet", 0, 0, Rect{10, 20, 100, 50}, {0, 0, 2000, 1200}},
    };
    for (const auto & c : cases) {
        Rig rig(c.winW, c.winH);
        const SampleBuffer frame = makeFrame(2000, 1200, position, 1.0, 12);
        if (c.winW > 0) {
            rig.startAndDeliver(frame);
        } else {
            rig.capturer->didOutputSampleBuffer(frame, StreamOutputType::screen);
        }
        const auto image = rig.capturer->latestCGImage(c.crop);
        ASSERT_TRUE(image) << c.what;
        EXPECT_EQ(image->width, c.want.width) << c.what;
        EXPECT_EQ(image->height, c.want.height) << c.what;
        ASSERT_TRUE(image->wellFormed()) << c.what;
        const auto last = size_t(image->height - 1) * image->bytesPerRow + size_t(image->width - 1) * 4;
        EXPECT_EQ(std::vector<uint8_t>(image->pixels.begin(), image->pixels.begin() + 4), pixelAt(c.want.x, c.want.y))
            << c.what;
        EXPECT_EQ(std::vector<uint8_t>(image->pixels.begin() + long(last), image->pixels.begin() + long(last) + 4),
                  pixelAt(c.want.x + c.want.width - 1, c.want.y + c.want.height - 1))
            << c.what;
    }
}

TEST(LatestImage, WindowOfOnePointOrLessReadsTheWholeFrame) {
    for (const auto & [winW, winH] : {std::pair{1.0, 600.0}, {1000.0, 0.5}, {-1000.0, 600.0}}) {
        EXPECT_EQ(cropPixels(2000, 1200, winW, winH, Rect{10, 20, 100, 50}).width, 2000) << winW << " " << winH;
    }
}

TEST(LatestImage, NothingBeforeTheFirstFrame) {
    Rig rig;
    EXPECT_FALSE(rig.capturer->latestCGImage(std::nullopt));
    EXPECT_FALSE(rig.capturer->latestCGImage(Rect{0, 0, 10, 10}));
}

TEST(Ocr, BeforeTheFirstFrameNothingIsRead) {
    Rig rig;
    const Json reply = rig.ocr(Json::array({region("a", 0, 0, 10, 10)}));
    EXPECT_EQ(reply["ok"], true);
    EXPECT_EQ(reply["results"], Json::array());
    EXPECT_EQ(reply["tMono"], 0.0);
    EXPECT_EQ(reply["tEpoch"], 1.7e12 - 1000);
    EXPECT_TRUE(rig.recognizer.calls().empty());
}

TEST(Ocr, RegionsInOrderWithCandidatesAndBoxes) {
    Rig rig;
    rig.startAndDeliver(makeFrame(2000, 1200, position, 4.5));
    const NormalizedRect box{0.1, 0.2, 0.5, 0.25};
    // Four candidates: three are taken, best first, all with the observation's box.
    rig.recognizer.script(std::vector<RecognizedTextObservation>{
        observation({{"Alice", 0.9f}, {"Alize", 0.5f}, {"Aiice", 0.25f}, {"A1ice", 0.125f}}, box),
        observation({}, {0, 0, 1, 1}), observation({{"Bob", 0.75f}}, {0.5, 0, 0.5, 0.5})});
    rig.recognizer.script(RecognitionError{"out of paper"});
    rig.recognizer.script(std::vector<RecognizedTextObservation>{observation({{"Carol", 1.0f}}, box)});

    const Json reply = rig.ocr(Json::array(
        {region("names", 10, 20, 100, 50), region("bad", 0, 0, 50, 50), region("outside", 5000, 5000, 10, 10)}));
    const Json rect = {{"x", 0.1}, {"y", 0.2}, {"w", 0.5}, {"h", 0.25}};
    const Json want = {
        {"id", 5},
        {"ok", true},
        {"tMono", 4500.0},
        {"tEpoch", 4500.0 + 1.7e12 - 1000},
        {"results",
         {{{"id", "names"},
           {"boxes",
            {{{"text", "Alice"}, {"conf", 0.9f}, {"rect", rect}},
             {{"text", "Alize"}, {"conf", 0.5}, {"rect", rect}},
             {{"text", "Aiice"}, {"conf", 0.25}, {"rect", rect}},
             {{"text", "Bob"}, {"conf", 0.75}, {"rect", {{"x", 0.5}, {"y", 0.0}, {"w", 0.5}, {"h", 0.5}}}}}}},
          {{"id", "bad"}, {"boxes", Json::array()}},
          {{"id", "outside"}, {"boxes", {{{"text", "Carol"}, {"conf", 1.0}, {"rect", rect}}}}}}},
    };
    EXPECT_EQ(reply, want);
    EXPECT_EQ(rig.warnings, std::vector<std::string>{"ocr failed: out of paper"});

    // Each region is read from its own crop of the latest frame, with accurate recognition and no
    // language correction or language list.
    const auto calls = rig.recognizer.calls();
    ASSERT_EQ(calls.size(), 3u);
    const int sizes[3][4] = {{200, 100, 20, 40}, {100, 100, 0, 0}, {2000, 1200, 0, 0}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(calls[i].width, sizes[i][0]) << i;
        EXPECT_EQ(calls[i].height, sizes[i][1]) << i;
        EXPECT_EQ(calls[i].firstPixel, pixelAt(sizes[i][2], sizes[i][3])) << i;
        EXPECT_EQ(calls[i].request.recognitionLevel, RecognitionLevel::accurate);
        EXPECT_FALSE(calls[i].request.usesLanguageCorrection);
        EXPECT_TRUE(calls[i].request.recognitionLanguages.empty());
    }
}

TEST(Ocr, SeventyRegionsGiveSixtyFour) {
    Rig rig;
    rig.startAndDeliver(makeFrame(200, 120, position));
    Json rects = Json::array();
    for (int i = 0; i < 70; ++i) {
        rects.push_back(region(std::to_string(i), i, 0, 10, 10));
    }
    const Json reply = rig.ocr(rects);
    ASSERT_EQ(reply["results"].size(), 64u);
    EXPECT_EQ(reply["results"][63]["id"], "63");
}

TEST(Snapshot, SizeRule) {
    struct Case {
        int width, height;
        double maxWidth;
        int wantW, wantH;
    } cases[] = {
        {2000, 1000, 1600, 1600, 800},                             // the default maxWidth
        {3000, 1500, 1000, 1000, 500}, {289, 100, 200, 199, 69},   // the product W × (maxWidth / W) falls short
        {400, 300, 32, 400, 300},                                  // 32 or less: full size
        {400, 300, -5, 400, 300},      {400, 300, 400, 400, 300},  // equal width: no scaling
        {400, 300, 1600, 400, 300},                                // never enlarged
        {2000, 1, 100, 2000, 1},                                   // a scaled height below 1 leaves the frame as it is
    };
    for (const auto & c : cases) {
        Rig rig;
        rig.startAndDeliver(makeFrame(
            c.width, c.height,
            [](int, int) {
                return std::array<uint8_t, 3>{40, 120, 200};
            },
            2.0));
        const Json reply = rig.snapshot(c.maxWidth);
        ASSERT_EQ(reply["ok"], true) << c.width << " " << c.maxWidth;
        EXPECT_EQ(reply["w"], c.wantW) << c.width << " " << c.maxWidth;
        EXPECT_EQ(reply["h"], c.wantH) << c.width << " " << c.maxWidth;
        EXPECT_EQ(reply["tMono"], 2000.0);
        EXPECT_EQ(reply["tEpoch"], 2000.0 + 1.7e12 - 1000);
        const std::string text = reply["jpegBase64"];
        EXPECT_EQ(base64(unbase64(text)), text);
        const Decoded d = decodeJpeg(unbase64(text));
        EXPECT_EQ(d.width, c.wantW);
        EXPECT_EQ(d.height, c.wantH);
        ASSERT_FALSE(d.bgr.empty());
        const size_t mid = (size_t(d.height / 2) * size_t(d.width) + size_t(d.width / 2)) * 3;
        EXPECT_NEAR(d.bgr[mid], 40, 6);
        EXPECT_NEAR(d.bgr[mid + 1], 120, 6);
        EXPECT_NEAR(d.bgr[mid + 2], 200, 6);
    }
}

TEST(Snapshot, ScalingKeepsThePicture) {
    // Left half black, right half white: the scaled picture keeps the halves where they were.
    Rig rig;
    rig.startAndDeliver(makeFrame(800, 400, [](int x, int) {
        const uint8_t v = x < 400 ? 0 : 255;
        return std::array<uint8_t, 3>{v, v, v};
    }));
    const Decoded d = decodeJpeg(unbase64(rig.snapshot(200, 1.0)["jpegBase64"]));
    ASSERT_EQ(d.width, 200);
    const size_t row = size_t(d.height / 2) * size_t(d.width) * 3;
    EXPECT_LT(d.bgr[row + 3 * 40], 10);
    EXPECT_GT(d.bgr[row + 3 * 160], 245);
}

TEST(Snapshot, NoFrameYet) {
    Rig rig;
    EXPECT_EQ(rig.snapshot(1600), (Json{{"id", 6}, {"ok", false}, {"error", "no-frame"}}));
}

TEST(Jpeg, QualityOnTurboJpegsScale) {
    const std::pair<double, int> cases[] = {{0.1, 10},  {0.8, 80}, {0.7, 70}, {1.0, 100},       {1.5, 100},
                                            {0.004, 1}, {0, 1},    {-3, 1},   {std::nan(""), 1}};
    for (const auto & [q, want] : cases) {
        EXPECT_EQ(turboJpegQuality(q), want) << q;
    }
}

}  // namespace

namespace {

// The pixels a JPEG decodes to, BGRA.
std::vector<uint8_t> decodedPixels(const std::vector<uint8_t> & jpeg, int width, int height) {
    std::vector<uint8_t> pixels(size_t(width) * height * 4);
    tjhandle tj = tjInitDecompress();
    EXPECT_EQ(tjDecompress2(tj, jpeg.data(), jpeg.size(), pixels.data(), width, 0, height, TJPF_BGRA, 0), 0);
    tjDestroy(tj);
    return pixels;
}

TEST(Jpeg, HuffmanTablesFittedToThePicture) {
    // Text-like strokes on a flat background, as a meeting window shows them.
    Image image = blankImage(320, 200);
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
            uint8_t * p = &image.pixels[size_t(y) * image.bytesPerRow + size_t(x) * 4];
            const bool ink = (x / 3 + y / 7) % 5 == 0 && y % 20 < 14;
            p[0] = ink ? 30 : 240, p[1] = ink ? 30 : 235, p[2] = ink ? 40 : 230, p[3] = 255;
        }
    }
    tjhandle tj = tjInitCompress();
    unsigned char * plain = nullptr;
    unsigned long plainSize = 0;
    ASSERT_EQ(tjCompress2(tj, image.pixels.data(), image.width, int(image.bytesPerRow), image.height, TJPF_BGRA, &plain,
                          &plainSize, TJSAMP_420, 80, 0),
              0);
    const std::vector<uint8_t> standardTables(plain, plain + plainSize);
    tjFree(plain);
    tjDestroy(tj);

    const JpegResult ours = encodeJpeg(image, 0.8);
    ASSERT_FALSE(ours.failure);
    EXPECT_LT(ours.bytes.size(), standardTables.size() * 95 / 100);
    // Only the entropy coding differs: the same pixels come back.
    EXPECT_EQ(decodedPixels(ours.bytes, image.width, image.height),
              decodedPixels(standardTables, image.width, image.height));
}

}  // namespace
