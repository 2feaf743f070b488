#pragma once

#include <optional>
#include <string>
#include <vector>

#include "image.h"

namespace holvarn {

// One line of text to draw: its baseline starts at (x, baseline) pixels from the top-left corner.
struct TextLine {
    std::string text;
    double x = 0;
    double baseline = 0;
    double pixelSize = 48;
    std::string family = "Helvetica";  // fontconfig picks the closest installed face
};

struct Rgb {
    double r = 1, g = 1, b = 1;  // 0 to 1
};

struct TextPicture {
    Image image;
    std::vector<PixelRect> ink;  // per line, the pixels its glyphs cover
};

// An opaque picture of `background` with the lines drawn in `foreground` with Pango on Cairo;
// absent when the surface cannot be made.
std::optional<TextPicture> drawTextPicture(int width, int height, const std::vector<TextLine> & lines,
                                           Rgb background = {1, 1, 1}, Rgb foreground = {0, 0, 0});

}  // namespace holvarn
