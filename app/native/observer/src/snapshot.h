#pragma once

#include <optional>

#include "image.h"

namespace holvarn {

// The size a frame of width x height pixels is sent at for "maxWidth": scaled by maxWidth / width,
// each side truncated, when maxWidth is above 32 and below the width (so a 289-pixel frame with 200
// comes out 199 wide); absent when the frame goes at its own size, which is also what a scaled size
// with a side below 1 falls back to.
std::optional<PixelSize> snapshotSize(int width, int height, double maxWidth);

}  // namespace holvarn
