#include "jpeg.h"

#include <turbojpeg.h>

#include <climits>
#include <cmath>

namespace holvarn {

const char* jpegFailureText(JpegFailure failure) {
    return failure == JpegFailure::dest ? "jpeg-dest" : "jpeg-write";
}

int turboJpegQuality(double quality) {
    const double q = std::round(quality * 100);
    if (!(q >= 1))
        return 1;
    return q >= 100 ? 100 : int(q);
}

JpegResult encodeJpeg(const Image& image, double quality) {
    JpegResult result;
    tjhandle tj = tjInitCompress();
    if (!tj) {
        result.failure = JpegFailure::dest;
        return result;
    }
    unsigned char* out = nullptr;
    unsigned long size = 0;
    const bool fits = image.wellFormed() && image.bytesPerRow <= size_t(INT_MAX);
    if (fits && tjCompress2(tj, image.pixels.data(), image.width, int(image.bytesPerRow), image.height, TJPF_BGRA,
                            &out, &size, TJSAMP_420, turboJpegQuality(quality), 0) == 0)
        result.bytes.assign(out, out + size);
    else
        result.failure = JpegFailure::write;
    tjFree(out);
    tjDestroy(tj);
    return result;
}

}  // namespace holvarn
