/*
 * Checks the way from a picture file's bytes to the reply line a client gets. Recognition mostly
 * runs against a recogniser that plays scripted results and records its calls, so the request and
 * the size of the picture handed over can be compared; one test draws a page and runs Tesseract on
 * it. The decoding tests build their files in memory with the encode helpers, then pass them
 * whole, cut short or with an altered header, and expect opaque BGRA or nothing. The service line
 * reader gets the same input in several chunk sizes and must produce the same lines each time.
 */
#include <gtest/gtest.h>
#include <leptonica/allheaders.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdio>

#include "fake_text_recognizer.h"
#include "jpeg.h"
#include "picture.h"
#include "screentext.h"
#include "text_picture.h"

using namespace holvarn;

namespace {

// Writes the four bytes at every fourth offset over the whole buffer, so the buffer's size must be
// a multiple of four, or the last copy would run past its end.
Image uniformImage(int w, int h, std::array<uint8_t, 4> bgra) {
    Image image = blankImage(w, h);
    for (size_t i = 0; i < image.pixels.size(); i += 4) {
        std::copy(bgra.begin(), bgra.end(), image.pixels.begin() + long(i));
    }
    return image;
}

// The recogniser's boxes have their origin at the bottom left and the reply's at the top left, so
// y is turned over while x, w and h pass through. The numbers are sums of powers of two, which
// float, double and JSON hold exactly; that is why plain equality works here.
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
    // Two keys, "ms" and "lines": a successful reply carries no "error".
    EXPECT_EQ(reply.size(), 2u);
    ASSERT_EQ(reply["lines"].size(), 2u);
    const Json & a = reply["lines"][0];
    EXPECT_EQ(a["t"], "Agenda");
    EXPECT_EQ(a["c"], 0.875);
    EXPECT_EQ(a["x"], 0.125);
    EXPECT_EQ(a["y"], 0.125);  // 1 − (0.625 + 0.25)
    EXPECT_EQ(a["w"], 0.5);
    EXPECT_EQ(a["h"], 0.25);
    EXPECT_EQ(reply["lines"][1]["t"], "Budget");
    // A box resting on the bottom edge: 1 − (0.0 + 0.25).
    EXPECT_EQ(reply["lines"][1]["y"], 0.75);

    const auto calls = recognizer.calls();
    // One picture means one recognition, and the recorded request shows the settings readText
    // chose by itself.
    ASSERT_EQ(calls.size(), 1u);
    const RecognizeTextRequest & r = calls[0].request;
    EXPECT_EQ(r.recognitionLevel, RecognitionLevel::accurate);
    EXPECT_TRUE(r.usesLanguageCorrection);
    EXPECT_FALSE(r.automaticallyDetectsLanguage);
    EXPECT_EQ(r.recognitionLanguages, std::vector<std::string>{"en-US"});
}

TEST(ReadText, LargePicturesAreScaledDownAndTimeLimited) {
    struct Case {
        // 4096 x 4096 is 16,777,216 pixels and must pass untouched, while 8192 x 2050 is
        // 16,793,600 and must shrink, so these two hold the limit to a narrow range. 16384 x 2048
        // shows that area decides rather than shape, and 5120 x 2880 that one side over 4096 is no
        // reason to scale.
        int w, h;
        bool scaled;
    } cases[] = {{4096, 4096, false}, {8192, 8192, true}, {8192, 2050, true}, {16384, 2048, true}, {5120, 2880, false}};
    for (const auto & c : cases) {
        FakeTextRecognizer recognizer;
        const Json reply = readText(recognizer, uniformImage(c.w, c.h, {255, 255, 255, 255}));
        EXPECT_TRUE(reply.contains("lines")) << c.w << " x " << c.h;
        const auto calls = recognizer.calls();
        ASSERT_EQ(calls.size(), 1u);
        // Widened before multiplying, so that the product cannot overflow an int.
        const int64_t pixels = int64_t(calls[0].width) * calls[0].height;
        EXPECT_LE(pixels, kMaxRecognitionPixels) << c.w << " x " << c.h;
        // Area goes with the square of the side, hence the square root below. With a limit of 4096
        // x 4096, an 8192 x 8192 picture would get a factor of 0.5 and come out as 4096 x 4096.
        if (c.scaled) {
            // Both sides by the same factor, to a pixel.
            const double s = std::sqrt(double(kMaxRecognitionPixels) / (double(c.w) * c.h));
            // The tolerance of one pixel leaves the choice between rounding and cutting off to the
            // code under test.
            EXPECT_NEAR(calls[0].width, c.w * s, 1) << c.w << " x " << c.h;
            EXPECT_NEAR(calls[0].height, c.h * s, 1) << c.w << " x " << c.h;
        } else {
            EXPECT_EQ(calls[0].width, c.w);
            EXPECT_EQ(calls[0].height, c.h);
        }
        // The limit is set for pictures of every size, not just for those that were scaled.
        EXPECT_EQ(calls[0].request.timeLimit, kRecognitionTimeLimit);
    }
}

// Tesseract itself: a page of text that takes far longer than the limit to read.
TEST(ReadText, TheTimeLimitEndsTheRecognitionWithAnError) {
    // Thirty baselines 36 pixels apart, the last at 40 + 36 * 29 = 1084, so the whole text fits
    // the page height of 1140.
    std::vector<TextLine> lines;
    for (int i = 0; i < 30; ++i) {
        lines.push_back({"Minutes of the weekly planning meeting, item " + std::to_string(i), 20, 40.0 + 36 * i, 28});
    }
    const auto page = drawTextPicture(1400, 1140, lines);
    ASSERT_TRUE(page);
    auto tesseract = makeTesseractRecognizer();
    RecognizeTextRequest request = screenTextRequest();
    // Changes just the limit of the request the program itself uses, so the rest of the settings
    // are the real ones.
    request.timeLimit = std::chrono::milliseconds(1);
    tesseract->prepare(request);
    const auto outcome = tesseract->recognize(page->image, request);
    ASSERT_TRUE(std::holds_alternative<RecognitionError>(outcome));
    // The message contains the limit in milliseconds, so a change of its wording or unit shows up
    // here.
    EXPECT_EQ(std::get<RecognitionError>(outcome).localizedDescription, "the recognition took longer than 1 ms");
    // Without a limit the same engine reads the page.
    request.timeLimit.reset();
    // The same recogniser object is used again on purpose: a recognition that ran out of time must
    // leave the engine usable for the next picture.
    const auto read = tesseract->recognize(page->image, request);
    ASSERT_TRUE(std::holds_alternative<std::vector<RecognizedTextObservation>>(read));
    // A lower bound, because a drawn line that the engine reports in two pieces is still read.
    EXPECT_GE(std::get<std::vector<RecognizedTextObservation>>(read).size(), 30u);
}

TEST(ReadText, RecogniserFailureIsTheOnlyKey) {
    FakeTextRecognizer recognizer;
    recognizer.script(RecognitionError{"no engine"});
    // Comparing the whole object also proves that neither "lines" nor "ms" is present beside the
    // error.
    EXPECT_EQ(readText(recognizer, uniformImage(4, 4, {0, 0, 0, 255})), (Json{{"error", "vision: no engine"}}));
}

// Each case lists the exact lines expected, with refused false unless given. An over-long line
// keeps kMaxServiceLine + 1 bytes, enough to tell it from one that just fits, and reading goes on
// with the line after it. The strings with a NUL byte state their length, since construction from
// a plain literal would stop at that byte: "real.png", the NUL and ".txt" make 13.
TEST(ServiceLineReader, LinesInAnyChunksRefusingWhatCanNameNoFile) {
    // PATH_MAX counts the terminating NUL, so the longest usable path is one byte shorter. One
    // more 'p' makes the line refused.
    const std::string longest(PATH_MAX - 1, 'p');
    struct Case {
        const char * what;
        std::string input;
        std::vector<ServiceLine> lines;
    } cases[] = {
        {"line feeds, a carriage return before one, empty lines, a last line without a line feed",
         "a.png\r\n\n\r\n b c.png \nlast",
         {{"a.png"}, {" b c.png "}, {"last"}}},
        {"a carriage return elsewhere stays", "a\rb\r\r\n", {{"a\rb\r"}}},
        {"the longest path, with and without a carriage return",
         longest + "\n" + longest + "\r\n",
         {{longest}, {longest}}},
        {"one byte more", longest + "p\nnext", {{longest + "p", true}, {"next"}}},
        {"far too long, and at the end of input",
         std::string(100000, 'x') + "\nnext\n" + std::string(5000, 'y'),
         {{std::string(kMaxServiceLine + 1, 'x'), true}, {"next"}, {std::string(kMaxServiceLine + 1, 'y'), true}}},
        {"a NUL byte",
         std::string("real.png\0.txt\n\0\nnext", 20),
         {{std::string("real.png\0.txt", 13), true}, {std::string(1, '\0'), true}, {"next"}}},
    };
    for (const auto & c : cases) {
        // Chunks of one byte put a boundary everywhere, also between a carriage return and its
        // line feed; the last size hands over the whole input at once. The reader must carry
        // unfinished lines from one call to the next for all of these to agree.
        for (const size_t chunk : {size_t(1), size_t(7), size_t(4096), c.input.size()}) {
            ServiceLineReader reader;
            std::vector<ServiceLine> got;
            const auto sink = [&](const ServiceLine & line) {
                got.push_back(line);
                return true;
            };
            for (size_t at = 0; at < c.input.size(); at += chunk) {
                // substr shortens the last chunk to what is left, so the input need not be a
                // multiple of the chunk size.
                ASSERT_TRUE(reader.feed(std::string_view(c.input).substr(at, chunk), sink));
            }
            // A last line without a line feed can be handed over at this point, since feed cannot
            // know that no more bytes follow.
            ASSERT_TRUE(reader.finish(sink));
            ASSERT_EQ(got.size(), c.lines.size()) << c.what << ", chunks of " << chunk;
            for (size_t i = 0; i < got.size(); ++i) {
                EXPECT_EQ(got[i].path, c.lines[i].path) << c.what << ", line " << i;
                EXPECT_EQ(got[i].refused, c.lines[i].refused) << c.what << ", line " << i;
            }
        }
    }
    // A sink that says stop: nothing after that line is handed over.
    ServiceLineReader reader;
    int seen = 0;
    // The sink returns true for "one" and false for "two"; feed must pass that false on and keep
    // "three" back, although it is in the same chunk.
    EXPECT_FALSE(reader.feed("one\ntwo\nthree\n", [&](const ServiceLine &) { return ++seen < 2; }));
    EXPECT_EQ(seen, 2);
}

TEST(ReplyLine, CompactUtf8OrNothing) {
    EXPECT_EQ(replyLine({{"lines", {{{"t", "Grüße"}}}}, {"ms", 3}}), "{\"lines\":[{\"t\":\"Grüße\"}],\"ms\":3}\n");
    EXPECT_EQ(replyLine({{"lines", {{{"t", "bad \xff byte"}}}}, {"ms", 3}}), std::nullopt);
}

// The picture's file in one of leptonica's formats; the picture is freed.
std::vector<uint8_t> encodedAndFreed(PIX * pix, int format) {
    l_uint8 * data = nullptr;
    size_t size = 0;
    pixWriteMem(&data, &size, pix, format);
    // This clears just the local copy of the pointer; the caller's own copy must not be used
    // afterwards.
    pixDestroy(&pix);
    std::vector<uint8_t> bytes(data, data + size);
    // The buffer belongs to leptonica's allocator, so it goes back through lept_free once its
    // bytes are copied.
    lept_free(data);
    return bytes;
}

// A 6 x 4 CMYK JPEG of one colour, as TurboJPEG writes it (each ink inverted, as Adobe's writers do).
std::vector<uint8_t> encodeCmykJpeg(std::array<uint8_t, 4> cmyk) {
    // 6 x 4 = 24 pixels of four bytes each. The 24 passed to tjCompress2 is something else: the
    // bytes per row, 6 * 4.
    std::vector<uint8_t> pixels;
    for (int i = 0; i < 24; ++i) {
        pixels.insert(pixels.end(), cmyk.begin(), cmyk.end());
    }
    tjhandle tj = tjInitCompress();
    // Starting from null lets TurboJPEG allocate the buffer itself, which is why tjFree releases
    // it. If compression fails, the returned vector stays empty, and the test asserts that it is
    // not.
    unsigned char * out = nullptr;
    unsigned long size = 0;
    std::vector<uint8_t> bytes;
    if (tjCompress2(tj, pixels.data(), 6, 24, 4, TJPF_CMYK, &out, &size, TJSAMP_444, 100, 0) == 0) {
        bytes.assign(out, out + size);
    }
    tjFree(out);
    tjDestroy(tj);
    return bytes;
}

// Encodes a 6 x 4 picture in one of leptonica's formats.
std::vector<uint8_t> encodeWithLeptonica(int format, int depth, bool alpha) {
    // Leptonica keeps red in the top byte of a 32-bit pixel and alpha in the lowest, so 0xff000080
    // is full red with alpha 128. At depth 8 the value is one grey level, 0x80 = 128.
    PIX * pix = pixCreate(6, 4, depth);
    if (depth == 32) {
        pixSetSpp(pix, alpha ? 4 : 3);
        // Red, half transparent when there is alpha.
        pixSetAllArbitrary(pix, alpha ? 0xff000080 : 0xff0000ff);
    } else {
        pixSetAllArbitrary(pix, 0x80);
    }
    return encodedAndFreed(pix, format);
}

// Half-transparent red over white keeps red at 255, while blue and green become 255 * (255 − 128)
// / 255 = 127. In the CMYK case a stored 255 means no ink, so red stays 255, the full magenta
// takes green to 0 and the half yellow leaves blue at 128. The lossy and blended cases have a
// tolerance; the others must match exactly.
TEST(DecodePicture, FormatsComeOutAsOpaqueBgra) {
    struct Case {
        const char * what;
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
        {"CMYK JPEG, inks stored inverted: no cyan, full magenta, half yellow, no black",
         encodeCmykJpeg({255, 0, 128, 255}),
         {128, 0, 255},
         3},
    };
    for (const auto & c : cases) {
        ASSERT_FALSE(c.bytes.empty()) << c.what;
        const auto image = decodePicture(c.bytes.data(), c.bytes.size());
        ASSERT_TRUE(image) << c.what;
        EXPECT_EQ(image->width, 6) << c.what;
        EXPECT_EQ(image->height, 4) << c.what;
        // Must hold before the pixels are indexed below.
        ASSERT_TRUE(image->wellFormed()) << c.what;
        for (int i = 0; i < 3; ++i) {
            // With rows of 24 bytes, offset 4 * 7 = 28 is the second pixel of the second row, so a
            // wrong row length or channel order has a chance to show.
            EXPECT_NEAR(image->pixels[size_t(4 * 7 + i)], c.bgr[size_t(i)], c.tolerance) << c.what << " channel " << i;
        }
        EXPECT_EQ(image->pixels[4 * 7 + 3], 255) << c.what;
    }
}

TEST(DecodePicture, NotAPicture) {
    const std::string text = "just some text, named .png\n";
    auto png = encodeWithLeptonica(IFF_PNG, 32, false);
    // A header that claims 100000 x 100000 pixels: refused before anything is decoded.
    auto huge = png;
    // A PNG begins with an 8-byte signature, then the first chunk's 4-byte length and 4-byte type,
    // so the width is at byte 16 and the height at 20, both big-endian. 100000 is written as the
    // bytes 0, 1, 134, 160.
    for (int i : {16, 20}) {
        const uint32_t v = 100000;
        huge[size_t(i)] = uint8_t(v >> 24), huge[size_t(i) + 1] = uint8_t(v >> 16);
        huge[size_t(i) + 2] = uint8_t(v >> 8), huge[size_t(i) + 3] = uint8_t(v);
    }
    const std::pair<const char *, std::vector<uint8_t>> cases[] = {
        {"empty", {}},
        {"text", std::vector<uint8_t>(text.begin(), text.end())},
        {"PNG cut short", std::vector<uint8_t>(png.begin(), png.begin() + long(png.size() / 2))},
        {"huge", huge},
    };
    for (const auto & [what, bytes] : cases) {
        // For the empty case data() may be null, so the decoder has to cope with a null pointer of
        // size zero.
        EXPECT_FALSE(decodePicture(bytes.data(), bytes.size())) << what;
    }
    // A path that does not exist and one that is a directory both give no picture.
    EXPECT_FALSE(loadPicture("/nonexistent/picture.png"));
    EXPECT_FALSE(loadPicture("/"));
}

TEST(LoadPicture, AHugeFileIsNotReadAtAll) {
    // 64 GiB that take no room: a PNG's start, then a hole.
    const std::string path = testing::TempDir() + "/huge.png";
    auto png = encodeWithLeptonica(IFF_PNG, 32, false);
    {
        std::FILE * f = std::fopen(path.c_str(), "wb");
        ASSERT_TRUE(f);
        ASSERT_EQ(std::fwrite(png.data(), 1, png.size(), f), png.size());
        // Closing flushes the bytes to the file before truncate changes its length by path.
        std::fclose(f);
    }
    // Extending a file this way leaves a hole that reads as zeros and takes up hardly any disk
    // space.
    ASSERT_EQ(::truncate(path.c_str(), off_t(64) << 30), 0);
    EXPECT_FALSE(loadPicture(path));
    // Back at its real length the same file loads, which shows that its size alone was the reason
    // for the refusal.
    ASSERT_EQ(::truncate(path.c_str(), off_t(png.size())), 0);
    EXPECT_TRUE(loadPicture(path));
    std::remove(path.c_str());
}

// A 96 x 64 picture of stripes and noise, so that every part of the file holds pixels, in one of
// leptonica's formats.
std::vector<uint8_t> encodeBusy(int format) {
    PIX * pix = pixCreate(96, 64, 32);
    pixSetSpp(pix, 3);
    // A fixed seed gives the same noise on every run, so the file sizes, and with them the places
    // of the cuts, can be reproduced.
    uint32_t seed = 12345;
    for (int y = 0; y < 64; ++y) {
        for (int x = 0; x < 96; ++x) {
            seed = seed * 1103515245u + 12345u;
            const uint32_t noise = seed >> 24;
            // Red repeats every 32 columns, green climbs by 4 a row up to 252, and blue is noise
            // that keeps compressors from shrinking the rows to almost nothing.
            pixSetPixel(pix, x, y, l_uint32((x * 8) & 255) << 24 | l_uint32((y * 4) & 255) << 16 | noise << 8);
        }
    }
    // A GIF holds at most 256 colours, so the picture is first reduced to a palette. The
    // conversion returns a new picture, and the full-colour one must be freed here.
    if (format == IFF_GIF) {
        PIX * palette = pixConvertRGBToColormap(pix, 1);
        pixDestroy(&pix);
        pix = palette;
    }
    return encodedAndFreed(pix, format);
}

// A baseline TIFF as many writers lay it out: the directory first, then the pixels of `spp` samples
// (1 grey, 3 RGB) in strips of `rowsPerStrip` rows. Leptonica writes the directory last, where
// cutting the file off takes it away; here a cut leaves the directory and loses pixels.
std::vector<uint8_t> tiffDirectoryFirst(int width, int height, int spp, int rowsPerStrip) {
    // Rounded up: 64 rows in strips of 8 give 8 strips. Every strip is written at full size, so
    // the callers choose a height that rowsPerStrip divides.
    const int strips = (height + rowsPerStrip - 1) / rowsPerStrip;
    // "II" announces little-endian numbers, 42 marks a TIFF, and the 8 is the offset of the
    // directory, right behind this header.
    std::vector<uint8_t> b = {'I', 'I', 42, 0, 8, 0, 0, 0};
    auto u16 = [&](uint32_t v) { b.push_back(uint8_t(v)), b.push_back(uint8_t(v >> 8)); };
    auto u32 = [&](uint32_t v) { u16(v & 0xffff), u16(v >> 16); };
    // The nine entries must match the entry calls below, because all later offsets rest on them: 8
    // + 2 + 9 * 12 + 4 = 122. With 8 strips the offsets then start at 130, the byte counts at 162
    // and the pixels at 194.
    const uint32_t entries = 9, ifdEnd = 8 + 2 + entries * 12 + 4;
    const uint32_t bpsAt = ifdEnd, offsetsAt = bpsAt + 8, countsAt = offsetsAt + 4 * uint32_t(strips);
    const uint32_t dataAt = countsAt + 4 * uint32_t(strips);
    const uint32_t stripBytes = uint32_t(width * spp * rowsPerStrip);
    u16(entries);
    // An entry is 12 bytes, of which the last four hold the value itself if it fits and otherwise
    // its offset in the file. TIFF wants entries in ascending order of tag.
    auto entry = [&](uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
        u16(tag), u16(type), u32(count);
        if (type == 3 && count == 1) {
            u16(value), u16(0);
        } else {
            u32(value);
        }
    };
    entry(256, 3, 1, uint32_t(width));
    entry(257, 3, 1, uint32_t(height));
    // Three 16-bit sample depths take six bytes and do not fit the entry, so RGB points to bpsAt
    // while grey stores its 8 directly.
    entry(258, 3, uint32_t(spp), spp == 1 ? 8 : bpsAt);
    entry(259, 3, 1, 1);
    entry(262, 3, 1, spp == 1 ? 1 : 2);
    // A single offset fits into the entry, so one strip points straight to the pixels and several
    // go through the table.
    entry(273, 4, uint32_t(strips), strips == 1 ? dataAt : offsetsAt);
    entry(277, 3, 1, uint32_t(spp));
    entry(278, 3, 1, uint32_t(rowsPerStrip));
    entry(279, 4, uint32_t(strips), strips == 1 ? stripBytes : countsAt);
    // A next-directory offset of zero ends the list.
    u32(0);
    // Four values fill the 8 bytes set aside at bpsAt, although RGB uses three of them.
    for (int i = 0; i < 4; ++i) {
        u16(8);
    }
    for (int i = 0; i < strips; ++i) {
        u32(dataAt + uint32_t(i) * stripBytes);
    }
    for (int i = 0; i < strips; ++i) {
        u32(stripBytes);
    }
    uint32_t seed = 99;
    for (uint32_t i = 0; i < stripBytes * uint32_t(strips); ++i) {
        seed = seed * 1103515245u + 12345u;
        b.push_back(uint8_t(seed >> 24));
    }
    return b;
}

// What a decoder says about a damaged file is no answer: a cut-off picture is not a picture, and the
// decoders' own complaints stay off standard error.
TEST(DecodePicture, CutShortIsNotAPicture) {
    const std::pair<const char *, int> formats[] = {
        {"PNG", IFF_PNG},           {"JPEG", IFF_JFIF_JPEG},    {"TIFF", IFF_TIFF},
        {"TIFF LZW", IFF_TIFF_LZW}, {"TIFF ZIP", IFF_TIFF_ZIP}, {"GIF", IFF_GIF},
        {"WebP", IFF_WEBP},         {"BMP", IFF_BMP},           {"PNM", IFF_PNM},
    };
    std::vector<std::pair<const char *, std::vector<uint8_t>>> files;
    for (const auto & [what, format] : formats) {
        files.emplace_back(what, encodeBusy(format));
    }
    // 122 + 8 + 8 + 96 * 3 * 64 = 18,570 bytes, so even the cut to a tenth, 1857 bytes, keeps the
    // whole directory.
    files.emplace_back("TIFF, directory first, RGB in one strip", tiffDirectoryFirst(96, 64, 3, 64));
    files.emplace_back("TIFF, directory first, RGB in strips", tiffDirectoryFirst(96, 64, 3, 8));
    files.emplace_back("TIFF, directory first, grey in strips", tiffDirectoryFirst(96, 64, 1, 8));
    for (const auto & [what, whole] : files) {
        // Also keeps size() − 64 below from wrapping round, as it is unsigned.
        ASSERT_GT(whole.size(), 200u) << what;
        // The whole file must load first; otherwise a refusal of the cut one would prove nothing.
        ASSERT_TRUE(decodePicture(whole.data(), whole.size())) << what;
        for (const size_t keep : {whole.size() / 2, whole.size() / 10, whole.size() - 64}) {
            // The capture works on the file descriptor, so output from the C decoders is caught
            // too. It has to be ended before the next round starts another.
            testing::internal::CaptureStderr();
            const auto image = decodePicture(whole.data(), keep);
            const std::string chatter = testing::internal::GetCapturedStderr();
            EXPECT_FALSE(image) << what << " cut to " << keep << " of " << whole.size() << " bytes";
            EXPECT_EQ(chatter, "") << what << " cut to " << keep;
        }
    }
}

}  // namespace
