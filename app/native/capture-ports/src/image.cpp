#include "image.h"

#include <libyuv/scale_argb.h>

#include <cstdint>
#include <cstring>

namespace holvarn {

bool Image::wellFormed() const {
    return pixelRowsFit(width, height, bytesPerRow, pixels.size());
}

Image blankImage(int width, int height) {
    Image image;
    image.width = width;
    image.height = height;
    image.bytesPerRow = size_t(width) * 4;
    image.pixels.resize(image.bytesPerRow * size_t(height));
    return image;
}

Image copyPixels(const uint8_t * pixels, size_t bytesPerRow, const PixelRect & area) {
    Image out = blankImage(area.width, area.height);
    for (int row = 0; row < area.height; ++row) {
        std::memcpy(out.pixels.data() + size_t(row) * out.bytesPerRow,
                    pixels + size_t(area.y + row) * bytesPerRow + size_t(area.x) * 4, out.bytesPerRow);
    }
    return out;
}

std::optional<Image> scaleImage(const Image & image, int width, int height) {
    if (!image.wellFormed() || width < 1 || height < 1 || int64_t(width) * height > kMaxImagePixels) {
        return std::nullopt;
    }
    Image out = blankImage(width, height);
    // libyuv's "ARGB" is B, G, R, A in memory: the frames' own order. Rows must fit an int stride.
    if (image.bytesPerRow > size_t(INT32_MAX) ||
        libyuv::ARGBScale(image.pixels.data(), int(image.bytesPerRow), image.width, image.height, out.pixels.data(),
                          int(out.bytesPerRow), width, height, libyuv::kFilterBilinear) != 0) {
        return std::nullopt;
    }
    return out;
}

}  // namespace holvarn
