#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "image.h"

namespace holvarn {

// Why a JPEG could not be made, as the observer and the capture tool report it.
enum class JpegFailure {
    dest,   // "jpeg-dest": no encoder (destination) could be made
    write,  // "jpeg-write": the encoder did not complete the file
};
const char * jpegFailureText(JpegFailure failure);

struct JpegResult {
    std::vector<uint8_t> bytes;  // a complete JPEG file when there is no failure
    std::optional<JpegFailure> failure;
};

// TurboJPEG's 1 to 100 for a lossy-compression quality of 0 to 1: quality × 100 rounded to the
// nearest integer, then held to 1 … 100 (so 0.1 is 10, 0.8 is 80, 1.5 is 100, and 0, negative
// values and NaN are 1).
int turboJpegQuality(double quality);

// Baseline JPEG of the picture (colour, 4:2:0 chroma subsampling; alpha is dropped).
JpegResult encodeJpeg(const Image & image, double quality);

}  // namespace holvarn
