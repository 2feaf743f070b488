#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <vector>

#include "tiles.h"

using namespace holvarn;

namespace {

struct Frame {
    int w, h;
    size_t bpr;
    std::vector<uint8_t> bytes;

    Frame(int width, int height, std::array<uint8_t, 3> bgr = {0, 0, 0}, size_t padding = 0)
            : w(width), h(height), bpr(size_t(width) * 4 + padding), bytes(bpr * size_t(height), 0) {
        fill(0, 0, w, h, bgr);
    }
    void set(int x, int y, std::array<uint8_t, 3> bgr) {
        uint8_t * p = &bytes[size_t(y) * bpr + size_t(x) * 4];
        p[0] = bgr[0];
        p[1] = bgr[1];
        p[2] = bgr[2];
        p[3] = 255;
    }
    void fill(int x0, int y0, int x1, int y1, std::array<uint8_t, 3> bgr) {
        for (int y = y0; y < y1; ++y) {
            for (int x = x0; x < x1; ++x) {
                set(x, y, bgr);
            }
        }
    }
    std::optional<TileSample> measure(Rect r, int64_t ring, const std::vector<CueColor> & colors) const {
        return measureTile(bytes.data(), w, h, bpr, r, ring, colors);
    }
};

const CueColor kGreen{0, 200, 0, 40};  // r, g, b, tol

TEST(RectOf, Cases) {
    struct Case {
        const char * json;
        bool present;
    } cases[] = {
        {R"({"x":1,"y":2,"w":3,"h":4})", true},
        {R"({"x":-1.5,"y":0,"w":0.1,"h":9})", true},
        {R"({"x":1,"y":2,"w":0,"h":4})", false},
        {R"({"x":1,"y":2,"w":3,"h":-4})", false},
        {R"({"x":"1","y":2,"w":3,"h":4})", false},
        {R"({"y":2,"w":3,"h":4})", false},
        {R"([1,2,3,4])", false},
        {R"(null)", false},
    };
    for (const auto & c : cases) {
        const Json v = Json::parse(c.json);
        EXPECT_EQ(rectOf(&v).has_value(), c.present) << c.json;
    }
    EXPECT_FALSE(rectOf(nullptr));
    const Json v = Json::parse(R"({"x":1,"y":2,"w":3,"h":4})");
    const Rect r = *rectOf(&v);
    EXPECT_EQ(r.x, 1);
    EXPECT_EQ(r.y, 2);
    EXPECT_EQ(r.width, 3);
    EXPECT_EQ(r.height, 4);
}

TEST(ParseTiles, KeepsFirst64ValidEntries) {
    Json list = Json::array();
    list.push_back({{"id", 5}, {"rect", {{"x", 0}, {"y", 0}, {"w", 1}, {"h", 1}}}});
    list.push_back({{"id", "no-rect"}});
    list.push_back({{"id", "flat"}, {"rect", {{"x", 0}, {"y", 0}, {"w", 0}, {"h", 1}}}});
    for (int i = 0; i < 70; ++i) {
        char id[8];
        std::snprintf(id, sizeof id, "t%d", i);
        list.push_back({{"id", id}, {"rect", {{"x", i}, {"y", 0}, {"w", 10}, {"h", 10}}}});
    }
    const auto tiles = parseTiles(&list);
    ASSERT_EQ(tiles.size(), 64u);
    EXPECT_EQ(tiles.front().id, "t0");
    EXPECT_EQ(tiles.back().id, "t63");
    EXPECT_EQ(tiles.back().rect.x, 63);
}

TEST(ParseTiles, NotAListOfObjectsGivesNothing) {
    for (const char * text : {R"(null)", R"({"id":"a"})", R"([{"id":"a","rect":{"x":0,"y":0,"w":1,"h":1}}, 3])"}) {
        const Json v = Json::parse(text);
        EXPECT_TRUE(parseTiles(&v).empty()) << text;
    }
    EXPECT_TRUE(parseTiles(nullptr).empty());
}

TEST(ParseCue, DefaultsPerField) {
    const Json v = Json::parse(R"({"ringPx": 6, "colors": [{"r": 10, "g": "x"}, {"b": 7, "tol": 3}]})");
    const CueSpec cue = parseCue(&v);
    EXPECT_EQ(cue.ringPx, 6);
    ASSERT_EQ(cue.colors.size(), 2u);
    EXPECT_EQ(cue.colors[0].r, 10);
    EXPECT_EQ(cue.colors[0].g, 0);
    EXPECT_EQ(cue.colors[0].tol, 40);
    EXPECT_EQ(cue.colors[1].b, 7);
    EXPECT_EQ(cue.colors[1].tol, 3);

    const Json mixed = Json::parse(R"({"colors": [{"r": 1}, 5]})");
    EXPECT_TRUE(parseCue(&mixed).colors.empty());
    EXPECT_EQ(parseCue(&mixed).ringPx, 4);
    EXPECT_EQ(parseCue(nullptr).ringPx, 4);
}

TEST(RingWidth, RoundingAndBounds) {
    struct Case {
        double ringPx;
        int64_t want;
    } cases[] = {{4, 4}, {2.5, 3}, {3.49, 3}, {0, 2}, {-7, 2}, {1.5, 2}, {1e300, int64_t{1} << 31}};
    for (const auto & c : cases) {
        EXPECT_EQ(ringWidth(c.ringPx), c.want) << c.ringPx;
    }
}

TEST(MeasureTile, NoColoursGiveZeroAndAFullRingGivesOne) {
    Frame f(300, 200, {50, 50, 50});
    // A 4-pixel green ring around columns 20..120, rows 20..80.
    f.fill(20, 20, 121, 24, {0, 200, 0});
    f.fill(20, 77, 121, 81, {0, 200, 0});
    f.fill(20, 20, 24, 81, {0, 200, 0});
    f.fill(117, 20, 121, 81, {0, 200, 0});
    const Rect tile{20, 20, 100, 60};

    const auto none = f.measure(tile, 4, {});
    ASSERT_TRUE(none);
    EXPECT_EQ(none->frac, 0);

    const auto ring = f.measure(tile, 4, {{255, 0, 0, 10}, kGreen});
    ASSERT_TRUE(ring);
    EXPECT_EQ(ring->frac, 1);
    EXPECT_EQ(ring->bandMean, (MeanRGB{0, 200, 0}));
    EXPECT_EQ(ring->innerMean, (MeanRGB{50, 50, 50}));

    const auto plain = f.measure({150, 20, 100, 60}, 4, {kGreen});
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->frac, 0);
}

TEST(MeasureTile, ToleranceIsPerChannelAndInclusive) {
    Frame f(100, 100, {0, 160, 40});  // B, G, R: r 40, g 160, b 0
    const Rect tile{0, 0, 50, 50};
    EXPECT_EQ(f.measure(tile, 4, {{0, 200, 0, 40}})->frac, 1);
    EXPECT_EQ(f.measure(tile, 4, {{0, 200, 0, 39.9}})->frac, 0);
}

TEST(MeasureTile, SpansAndSideBands) {
    Frame f(400, 400, {10, 20, 30});
    struct Case {
        const char * what;
        Rect rect;
        bool result;
    } cases[] = {
        {"spans 8 and 8", {0, 0, 8, 8}, true},
        {"span 7 across", {0, 0, 7, 100}, false},
        {"span 7 down", {0, 0, 100, 7}, false},
        {"wholly outside", {500, 500, 100, 100}, false},
        {"clipped to a sliver", {395, 0, 100, 100}, false},
        {"negative origin clipped", {-50, -50, 80, 80}, true},
    };
    for (const auto & c : cases) {
        EXPECT_EQ(f.measure(c.rect, 4, {}).has_value(), c.result) << c.what;
    }
}

TEST(MeasureTile, NoSideBandsFor20By8Spans) {
    // Spans 20 and 8 with ring 4: no side region, so the interior mean is the border mean.
    Frame f(100, 100, {0, 0, 0});
    for (int y = 0; y < 100; ++y) {
        for (int x = 0; x < 100; ++x) {
            f.set(x, y, {uint8_t(x), uint8_t(y), uint8_t(x + y)});
        }
    }
    const auto s = f.measure({10, 10, 20, 8}, 4, {});
    ASSERT_TRUE(s);
    EXPECT_EQ(s->innerMean, s->bandMean);
    // Top band rows 10..13, bottom band rows 15..18 (it starts at y1 - ring + 1), 21 columns each.
    double sumR = 0;
    for (int y : {10, 11, 12, 13, 15, 16, 17, 18}) {
        for (int x = 10; x <= 30; ++x) {
            sumR += x + y;
        }
    }
    EXPECT_DOUBLE_EQ(s->bandMean[0], sumR / (8 * 21));
}

TEST(MeasureTile, SparseStepAlongLongBorders) {
    // Spans 599 + 100 give a step of 3: only every third column of the top band is sampled.
    Frame f(700, 200, {0, 0, 0});
    for (int x = 0; x < 700; x += 3) {
        for (int y = 0; y < 200; ++y) {
            f.set(x, y, {0, 200, 0});
        }
    }
    const auto s = f.measure({0, 0, 599, 100}, 2, {kGreen});
    ASSERT_TRUE(s);
    // Top and bottom bands hit on every sample; of the side bands (columns 0, 1 and 598, 599) only
    // column 0 is green.
    const double bandSamples = 2 * 2 * 200;  // 2 bands x 2 rows x 200 columns (0, 3, .., 597)
    const double sideRows = 32;              // rows 2, 5, .., 95 (below 98)
    const double want = (bandSamples + sideRows) / (bandSamples + sideRows * 4);
    EXPECT_DOUBLE_EQ(s->frac, want);
}

TEST(MeasureTile, RingWiderThanTheFrameIsClipped) {
    Frame f(64, 40, {0, 200, 0});
    const auto s = f.measure({0, 30, 60, 9}, int64_t{1} << 31, {kGreen});
    ASSERT_TRUE(s);
    EXPECT_EQ(s->frac, 1);
    const auto big = f.measure({0, 0, 60, 39}, 1000, {kGreen});
    ASSERT_TRUE(big);
    EXPECT_EQ(big->frac, 1);
}

TEST(MeasureTile, RespectsRowStride) {
    Frame f(50, 50, {0, 200, 0}, 12);
    // Padding bytes past each row are never part of a pixel.
    for (int y = 0; y < 50; ++y) {
        for (size_t k = 200; k < f.bpr; ++k) {
            f.bytes[size_t(y) * f.bpr + k] = 255;
        }
    }
    EXPECT_EQ(f.measure({0, 0, 49, 49}, 4, {kGreen})->frac, 1);
}

TEST(ContentHash, KnownValues) {
    struct Case {
        const char * what;
        int w, h;
        std::function<std::array<uint8_t, 3>(int, int)> paint;
        const char * want;
    } cases[] = {
        {"uniform", 160, 90,
         [](int, int) {
             return std::array<uint8_t, 3>{7, 80, 200};
         },
         "0"},
        {"rising left to right", 90, 80,
         [](int x, int) {
             return std::array<uint8_t, 3>{uint8_t(x), uint8_t(x), uint8_t(x)};
         },
         "ffffffffffffffff"},
        {"falling left to right", 90, 80,
         [](int x, int) {
             return std::array<uint8_t, 3>{uint8_t(255 - x), uint8_t(255 - x), uint8_t(255 - x)};
         },
         "0"},
        // Rising only on even grid rows (pixel rows 5, 25, 45, 65 of 80): bytes 0, 2, 4 and 6.
        {"rising on even rows", 90, 80,
         [](int x, int y) {
             return (y / 10) % 2 == 0 ? std::array<uint8_t, 3>{uint8_t(x), 0, 0} : std::array<uint8_t, 3>{9, 9, 9};
         },
         "ff00ff00ff00ff"},
        // Only the red channel rises, and only between columns 0 and 1 of the last row: bit 56.
        {"one step", 90, 80,
         [](int x, int y) {
             return std::array<uint8_t, 3>{0, 0, uint8_t(y >= 70 && x >= 10 ? 1 : 0)};
         },
         "100000000000000"},
        {"one pixel", 1, 1,
         [](int, int) {
             return std::array<uint8_t, 3>{1, 2, 3};
         },
         "0"},
    };
    for (const auto & c : cases) {
        Frame f(c.w, c.h);
        for (int y = 0; y < c.h; ++y) {
            for (int x = 0; x < c.w; ++x) {
                f.set(x, y, c.paint(x, y));
            }
        }
        EXPECT_EQ(contentHash(f.bytes.data(), f.w, f.h, f.bpr), c.want) << c.what;
    }
}

TEST(ContentHash, BlueStepAloneCounts) {
    Frame f(9, 8);
    for (int y = 0; y < 8; ++y) {
        f.set(8, y, {1, 0, 0});
    }
    // Grid columns for w = 9 are 0..8; only column 8 differs, so bit 7 of every row is set.
    EXPECT_EQ(contentHash(f.bytes.data(), f.w, f.h, f.bpr), "8080808080808080");
}

}  // namespace
