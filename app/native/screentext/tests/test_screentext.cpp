#include <gtest/gtest.h>
#include <leptonica/allheaders.h>

#include "fake_text_recognizer.h"
#include "jpeg.h"
#include "picture.h"
#include "screentext.h"

using namespace holvarn;

namespace {

Image uniformImage(int w, int h, std::array<uint8_t, 4> bgra) {
    Image image = blankImage(w, h);
    for (size_t i = 0; i < image.pixels.size(); i += 4)
        std::copy(bgra.begin(), bgra.end(), image.pixels.begin() + long(i));
    return image;
}

TEST(ReadText, LinesWithTopLeftBoxesAndTheBestCandidate) {
    FakeTextRecognizer recognizer;
    recognizer.script(std::vector<RecognizedTextObservation>{
        observation({{"Agenda", 0.875f}, {"Agcnda", 0.5f}}, {0.125, 0.625, 0.5, 0.25}),
        observation({}, {0, 0, 1, 1}),  // no candidate: no line
        observation({{"Budget", 0.5f}}, {0.25, 0.0, 0.5, 0.25})});
    const Json reply = readText(recognizer, uniformImage(40, 20, {255, 255, 255, 255}));
    ASSERT_TRUE(reply.contains("ms"));
    EXPECT_TRUE(reply["ms"].is_number_integer());
    EXPECT_GE(reply["ms"].get<int64_t>(), 0);
    EXPECT_EQ(reply.size(), 2u);
    ASSERT_EQ(reply["lines"].size(), 2u);
    const Json& a = reply["lines"][0];
    EXPECT_EQ(a["t"], "Agenda");
    EXPECT_EQ(a["c"], 0.875);
    EXPECT_EQ(a["x"], 0.125);
    EXPECT_EQ(a["y"], 0.125);  // 1 − (0.625 + 0.25)
    EXPECT_EQ(a["w"], 0.5);
    EXPECT_EQ(a["h"], 0.25);
    EXPECT_EQ(reply["lines"][1]["t"], "Budget");
    EXPECT_EQ(reply["lines"][1]["y"], 0.75);

    const auto calls = recognizer.calls();
    ASSERT_EQ(calls.size(), 1u);
    const RecognizeTextRequest& r = calls[0].request;
    EXPECT_EQ(r.recognitionLevel, RecognitionLevel::accurate);
    EXPECT_TRUE(r.usesLanguageCorrection);
    EXPECT_FALSE(r.automaticallyDetectsLanguage);
    EXPECT_EQ(r.recognitionLanguages, std::vector<std::string>{"en-US"});
}

TEST(ReadText, RecogniserFailureIsTheOnlyKey) {
    FakeTextRecognizer recognizer;
    recognizer.script(RecognitionError{"no engine"});
    EXPECT_EQ(readText(recognizer, uniformImage(4, 4, {0, 0, 0, 255})), (Json{{"error", "vision: no engine"}}));
}

TEST(ReplyLine, CompactUtf8OrNothing) {
    EXPECT_EQ(replyLine({{"lines", {{{"t", "Grüße"}}}}, {"ms", 3}}), "{\"lines\":[{\"t\":\"Grüße\"}],\"ms\":3}\n");
    EXPECT_EQ(replyLine({{"lines", {{{"t", "bad \xff byte"}}}}, {"ms", 3}}), std::nullopt);
}

// Encodes a 6 x 4 picture in one of leptonica's formats.
std::vector<uint8_t> encodeWithLeptonica(int format, int depth, bool alpha) {
    PIX* pix = pixCreate(6, 4, depth);
    if (depth == 32) {
        pixSetSpp(pix, alpha ? 4 : 3);
        // Red, half transparent when there is alpha.
        pixSetAllArbitrary(pix, alpha ? 0xff000080 : 0xff0000ff);
    } else {
        pixSetAllArbitrary(pix, 0x80);
    }
    l_uint8* data = nullptr;
    size_t size = 0;
    pixWriteMem(&data, &size, pix, format);
    pixDestroy(&pix);
    std::vector<uint8_t> bytes(data, data + size);
    lept_free(data);
    return bytes;
}

TEST(DecodePicture, FormatsComeOutAsOpaqueBgra) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        std::array<int, 3> bgr;
        int tolerance;
    } cases[] = {
        {"PNG", encodeWithLeptonica(IFF_PNG, 32, false), {0, 0, 255}, 0},
        {"PNG with alpha: laid over white", encodeWithLeptonica(IFF_PNG, 32, true), {127, 127, 255}, 2},
        {"grey PNG", encodeWithLeptonica(IFF_PNG, 8, false), {128, 128, 128}, 0},
        {"TIFF", encodeWithLeptonica(IFF_TIFF, 32, false), {0, 0, 255}, 0},
        {"BMP", encodeWithLeptonica(IFF_BMP, 32, false), {0, 0, 255}, 0},
        {"GIF", encodeWithLeptonica(IFF_GIF, 8, false), {128, 128, 128}, 0},
        {"JPEG", encodeJpeg(Image{6, 4, 24, std::vector<uint8_t>(96, 200)}, 1.0).bytes, {200, 200, 200}, 3},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.bytes.empty()) << c.what;
        const auto image = decodePicture(c.bytes.data(), c.bytes.size());
        ASSERT_TRUE(image) << c.what;
        EXPECT_EQ(image->width, 6) << c.what;
        EXPECT_EQ(image->height, 4) << c.what;
        ASSERT_TRUE(image->wellFormed()) << c.what;
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(image->pixels[size_t(4 * 7 + i)], c.bgr[size_t(i)], c.tolerance) << c.what << " channel " << i;
        EXPECT_EQ(image->pixels[4 * 7 + 3], 255) << c.what;
    }
}

TEST(DecodePicture, NotAPicture) {
    const std::string text = "just some text, named .png\n";
    auto png = encodeWithLeptonica(IFF_PNG, 32, false);
    // A header that claims 100000 x 100000 pixels: refused before anything is decoded.
    auto huge = png;
    for (int i : {16, 20}) {
        const uint32_t v = 100000;
        huge[size_t(i)] = uint8_t(v >> 24), huge[size_t(i) + 1] = uint8_t(v >> 16);
        huge[size_t(i) + 2] = uint8_t(v >> 8), huge[size_t(i) + 3] = uint8_t(v);
    }
    const std::pair<const char*, std::vector<uint8_t>> cases[] = {
        {"empty", {}},
        {"text", std::vector<uint8_t>(text.begin(), text.end())},
        {"PNG cut short", std::vector<uint8_t>(png.begin(), png.begin() + long(png.size() / 2))},
        {"huge", huge},
    };
    for (const auto& [what, bytes] : cases)
        EXPECT_FALSE(decodePicture(bytes.data(), bytes.size())) << what;
    EXPECT_FALSE(loadPicture("/nonexistent/picture.png"));
    EXPECT_FALSE(loadPicture("/"));
}

}  // namespace
