#pragma once

// Pictures in the layout of the observer's frames, and the pixel work done on them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace holvarn {

// The largest picture the tools take in or make (8192 x 8192): far beyond any screen, far below what
// would exhaust memory.
constexpr int64_t kMaxImagePixels = int64_t(1) << 26;

// Width and height at least 1, and `height` rows `bytesPerRow` apart, each with room for `width`
// pixels of 4 bytes, within `size` bytes: what every reader of pixels checks first.
constexpr bool pixelRowsFit(int width, int height, std::size_t bytesPerRow, std::size_t size) {
    return width >= 1 && height >= 1 && bytesPerRow / 4 >= std::size_t(width) &&
           bytesPerRow <= size / std::size_t(height);
}

// 4 bytes per pixel in the order B, G, R, A (alpha premultiplied), rows top to bottom, each row
// bytesPerRow bytes apart; bytesPerRow * height bytes in all.
struct Image {
    int width = 0;
    int height = 0;
    std::size_t bytesPerRow = 0;
    std::vector<uint8_t> pixels;

    // Width and height at least 1 and rows that fit the bytes: what every reader of pixels checks.
    bool wellFormed() const;
};

// A tightly packed picture of width x height pixels (4 × width bytes per row), every byte 0.
Image blankImage(int width, int height);

// Whole pixels, origin at the top-left, y downwards.
struct PixelRect {
    int x = 0, y = 0, width = 0, height = 0;
};

struct PixelSize {
    int width = 0, height = 0;
};

// A tightly packed copy of `area` of the pixels at `pixels`, rows bytesPerRow apart; the caller
// makes sure that `area` lies inside them.
Image copyPixels(const uint8_t * pixels, std::size_t bytesPerRow, const PixelRect & area);

// The picture resampled to width x height with bilinear filtering (what a medium interpolation quality
// does); absent when either size is below 1, the result would exceed kMaxImagePixels or
// the source is not well formed.
std::optional<Image> scaleImage(const Image & image, int width, int height);

}  // namespace holvarn
