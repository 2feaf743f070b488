#pragma once

#include <optional>

#include "capture_port.h"
#include "capturer.h"
#include "image.h"

namespace holvarn {

// The pixels of a frame of frameW x frameH pixels, showing a window of winW x winH points, that the
// rectangle `crop` in window points reads: scaled to pixels in double precision, widened to whole
// pixels (left and top down, right and bottom up) and clipped to the frame. The whole frame when
// there is no crop, the window size is 1 point or less either way, or the clipped rectangle is empty.
PixelRect cropPixels(int frameW, int frameH, double winW, double winH, const std::optional<Rect> & crop);

// The stored frame as an image, cropped by cropPixels; absent when there is no frame yet or its bytes
// do not match its geometry.
std::optional<Image> frameImage(const FrameStore & frame, double winW, double winH, const std::optional<Rect> & crop);

}  // namespace holvarn
