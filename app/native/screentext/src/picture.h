#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "image.h"

namespace holvarn {

// The most a progressive JPEG's scans may pass over, in pixels: sixteen scans of the largest picture.
constexpr int64_t kMaxScannedPixels = kMaxImagePixels * 16;
// The largest picture file read: the largest picture uncompressed at 16 bits per sample with alpha,
// and room for its headers.
constexpr int64_t kMaxPictureFileBytes = kMaxImagePixels * 8 + (int64_t(1) << 20);

// The first picture in the bytes of a picture file (PNG, JPEG, TIFF, GIF, WebP, BMP, PNM, …), as
// opaque BGRA: transparency is laid over white. Absent when the bytes are not a picture, when the
// decoder reports damage (a file cut short), or when decoding would take more than the bounds: a
// picture or a GIF's frames together larger than kMaxImagePixels, a JPEG's scans over more than
// kMaxScannedPixels. The sizes are read before any pixel is decoded. Nothing goes to standard error.
std::optional<Image> decodePicture(const uint8_t * data, size_t size);

// decodePicture of a regular file's contents; absent when the file cannot be read or is larger than
// kMaxPictureFileBytes.
std::optional<Image> loadPicture(const std::string & path);

// Writes the picture as an RGB PNG file (alpha dropped); false when that fails.
bool savePng(const Image & image, const std::string & path);

}  // namespace holvarn
