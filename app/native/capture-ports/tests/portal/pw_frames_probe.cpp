// The portal backend's picture of the first stream the portal gives, without any encoding in
// between: writes it to OUT as rows of BGRA bytes and prints "WIDTHxHEIGHT".
//
//     pw_frames_probe OUT

#include <cstdio>

#include "portal/portal_capture_port.h"

using namespace holvarn;

int main(int argc, char ** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: pw_frames_probe OUT\n");
        return 64;
    }
    auto port = portal::makeCapturePort(UserPrompts::allowed);
    const ContentResult listed = port->shareableContent();
    if (!listed.content || listed.content->windows.empty()) {
        std::fprintf(stderr, "pw_frames_probe: %s\n",
                     listed.error ? listed.error->localizedDescription.c_str() : "no stream");
        return 1;
    }
    const ImageResult shot = port->captureImage(port->makeFilter(listed.content->windows.front()), {});
    if (!shot.image) {
        std::fprintf(stderr, "pw_frames_probe: %s\n", shot.error->localizedDescription.c_str());
        return 1;
    }
    const Image & image = *shot.image;
    std::FILE * out = std::fopen(argv[1], "wb");
    if (!out) {
        return 1;
    }
    for (int y = 0; y < image.height; ++y) {
        std::fwrite(image.pixels.data() + size_t(y) * image.bytesPerRow, 1, size_t(image.width) * 4, out);
    }
    if (std::fclose(out) != 0) {
        return 1;
    }
    std::printf("%dx%d\n", image.width, image.height);
    return 0;
}
