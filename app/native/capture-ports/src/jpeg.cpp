#include "jpeg.h"

#include <cstdio>
// jpeglib.h needs size_t and FILE declared first.
#include <csetjmp>
#include <jpeglib.h>

#include <climits>
#include <cmath>
#include <vector>

namespace holvarn {

namespace {

// libjpeg reports an error by calling error_exit, which must not return.
struct ErrorJump {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

[[noreturn]] void jumpOut(j_common_ptr info) {
    std::longjmp(reinterpret_cast<ErrorJump *>(info->err)->jump, 1);
}

void noMessage(j_common_ptr) {}

}  // namespace

const char * jpegFailureText(JpegFailure failure) {
    return failure == JpegFailure::dest ? "jpeg-dest" : "jpeg-write";
}

int turboJpegQuality(double quality) {
    const double q = std::round(quality * 100);
    if (!(q >= 1)) {
        return 1;
    }
    return q >= 100 ? 100 : int(q);
}

// libjpeg-turbo's libjpeg interface rather than its TurboJPEG one: the TurboJPEG 2.1 interface has no
// switch for Huffman tables fitted to the picture, which make a screen picture a sixth or more smaller
// with the same pixels. The rest is what tjCompress2 sets: 4:2:0, its default (fast) DCT.
JpegResult encodeJpeg(const Image & image, double quality) {
    JpegResult result;
    if (!image.wellFormed() || image.bytesPerRow > size_t(INT_MAX)) {
        result.failure = JpegFailure::write;
        return result;
    }
    // Made before the jump point: a longjmp must not pass over a destructor.
    std::vector<JSAMPROW> rows(size_t(image.height));
    for (size_t y = 0; y < rows.size(); ++y) {
        rows[y] = const_cast<JSAMPROW>(image.pixels.data() + y * image.bytesPerRow);
    }
    jpeg_compress_struct info{};
    ErrorJump error{};
    info.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = jumpOut;
    error.manager.output_message = noMessage;
    unsigned char * out = nullptr;
    unsigned long size = 0;
    // Set before the jump point, read after it: volatile, so that a longjmp cannot leave it stale.
    volatile bool created = false;
    if (setjmp(error.jump) != 0) {
        jpeg_destroy_compress(&info);
        std::free(out);
        result.failure = created ? JpegFailure::write : JpegFailure::dest;
        return result;
    }
    jpeg_create_compress(&info);
    created = true;
    jpeg_mem_dest(&info, &out, &size);
    info.image_width = JDIMENSION(image.width);
    info.image_height = JDIMENSION(image.height);
    info.input_components = 4;
    info.in_color_space = JCS_EXT_BGRA;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, turboJpegQuality(quality), TRUE);
    info.optimize_coding = TRUE;
    info.dct_method = JDCT_FASTEST;
    info.comp_info[0].h_samp_factor = 2;
    info.comp_info[0].v_samp_factor = 2;
    for (int c = 1; c < 3; ++c) {
        info.comp_info[c].h_samp_factor = info.comp_info[c].v_samp_factor = 1;
    }
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
        jpeg_write_scanlines(&info, rows.data() + info.next_scanline, info.image_height - info.next_scanline);
    }
    jpeg_finish_compress(&info);
    result.bytes.assign(out, out + size);
    jpeg_destroy_compress(&info);
    std::free(out);
    return result;
}

}  // namespace holvarn
