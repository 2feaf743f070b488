// Draws lines of text with Pango at known places and writes the picture, for the tests.
//
//     draw_text_picture OUT.png|OUT.jpg|OUT.bgra WIDTH HEIGHT [--background R,G,B] [--font FAMILY]
//                       [TEXT X BASELINE SIZE]...
//
// For each line it prints the pixels its glyphs cover, "x y w h", one line each. A .bgra file holds
// the raw pixels, rows top to bottom, 4 bytes per pixel.

#include <cstdio>
#include <cstring>
#include <string>

#include "jpeg.h"
#include "numbers.h"
#include "picture.h"
#include "text_picture.h"

using namespace holvarn;

namespace {

bool endsWith(const std::string & s, const std::string & tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

bool writeFile(const std::string & path, const uint8_t * data, size_t size) {
    FILE * f = std::fopen(path.c_str(), "wb");
    if (!f) {
        return false;
    }
    const bool ok = std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char ** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: draw_text_picture OUT WIDTH HEIGHT [--background R,G,B] [--font FAMILY] "
                             "[TEXT X BASELINE SIZE]...\n");
        return 64;
    }
    const std::string out = argv[1];
    const int width = leadingInt(argv[2]), height = leadingInt(argv[3]);
    Rgb background;
    std::string family = "Helvetica";
    std::vector<TextLine> lines;
    for (int i = 4; i < argc;) {
        if (std::strcmp(argv[i], "--background") == 0 && i + 1 < argc) {
            int r = 255, g = 255, b = 255;
            std::sscanf(argv[i + 1], "%d,%d,%d", &r, &g, &b);
            background = {r / 255.0, g / 255.0, b / 255.0};
            i += 2;
        } else if (std::strcmp(argv[i], "--font") == 0 && i + 1 < argc) {
            family = argv[i + 1];
            i += 2;
        } else if (i + 3 < argc) {
            lines.push_back({argv[i], std::atof(argv[i + 1]), std::atof(argv[i + 2]), std::atof(argv[i + 3]), family});
            i += 4;
        } else {
            std::fprintf(stderr, "draw_text_picture: incomplete line at \"%s\"\n", argv[i]);
            return 64;
        }
    }
    const auto picture = drawTextPicture(width, height, lines, background);
    if (!picture) {
        std::fprintf(stderr, "draw_text_picture: cannot draw %d x %d\n", width, height);
        return 1;
    }
    bool ok;
    if (endsWith(out, ".jpg") || endsWith(out, ".jpeg")) {
        const auto jpeg = encodeJpeg(picture->image, 0.9);
        ok = !jpeg.failure && writeFile(out, jpeg.bytes.data(), jpeg.bytes.size());
    } else if (endsWith(out, ".bgra")) {
        ok = writeFile(out, picture->image.pixels.data(), picture->image.pixels.size());
    } else {
        ok = savePng(picture->image, out);
    }
    if (!ok) {
        std::fprintf(stderr, "draw_text_picture: cannot write %s\n", out.c_str());
        return 1;
    }
    for (const auto & r : picture->ink) {
        std::printf("%d %d %d %d\n", r.x, r.y, r.width, r.height);
    }
    return 0;
}
