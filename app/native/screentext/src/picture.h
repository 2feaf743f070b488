#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "image.h"

namespace holvarn {

// The first picture in the bytes of a picture file, in any format leptonica reads (PNG, JPEG, TIFF,
// GIF, WebP, BMP, PNM, …), as opaque BGRA: transparency is laid over white. Absent when the bytes
// are not a picture, or one larger than kMaxImagePixels.
std::optional<Image> decodePicture(const uint8_t* data, size_t size);

// decodePicture of a regular file's contents; absent when the file cannot be read.
std::optional<Image> loadPicture(const std::string& path);

// Writes the picture as an RGB PNG file (alpha dropped); false when that fails.
bool savePng(const Image& image, const std::string& path);

}  // namespace holvarn
