#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "capture_port.h"
#include "json_util.h"

namespace holvarn {

struct TileSpec {
    std::string id;
    Rect rect;  // window points, origin at the window's top-left, y downwards
};

struct CueColor {
    double r = 0, g = 0, b = 0;
    double tol = 40;
};

struct CueSpec {
    double ringPx = 4;
    std::vector<CueColor> colors;
};

constexpr size_t kMaxTiles = 64;

std::optional<Rect> rectOf(const Json * value);
std::vector<TileSpec> parseTiles(const Json * value);
// The "cue" object of "setTiles".
CueSpec parseCue(const Json * value);

// Border band width in frame pixels: ringPx rounded half away from zero, at least 2, and capped so
// that the band arithmetic stays far from overflow (no frame is that large anyway).
int64_t ringWidth(double ringPx);

using MeanRGB = std::array<double, 3>;

struct TileSample {
    double frac = 0;
    MeanRGB bandMean{};
    MeanRGB innerMean{};
};

// Samples the border band and the interior grid of one tile, `rect` in frame pixels. Absent when the
// tile clipped to the frame spans fewer than 8 pixels either way. Bands that would run past the
// frame are clipped to it.
std::optional<TileSample> measureTile(const uint8_t * pixels, int w, int h, size_t bpr, const Rect & rect, int64_t ring,
                                      const std::vector<CueColor> & colors);

// 64-bit difference hash of a frame as lower-case hex without leading zeros.
std::string contentHash(const uint8_t * pixels, int w, int h, size_t bpr);

}  // namespace holvarn
