// "snapshot" of a 1600 x 1000 frame of a meeting window at maxWidth 1600 and 800, and the snapshot's
// encoder alone (Huffman tables fitted to the picture), against a plain TurboJPEG encode of the same
// pixels at the same quality (standard tables), interleaved in one run. Prints median times, their
// ratios and the sizes.
//
//     bench_snapshot [ROUNDS]

#include <turbojpeg.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "../text-recognition/meeting_picture.h"
#include "capturer.h"
#include "fake_capture_port.h"
#include "numbers.h"
#include "jpeg.h"

using namespace holvarn;

namespace {

double millisecondsOf(const std::function<void()> & f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// The size of the bytes a base64 text holds.
size_t decodedSize(const std::string & text) {
    const size_t padding = text.size() - std::min(text.size(), text.find_last_not_of('=') + 1);
    return text.size() / 4 * 3 - padding;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char ** argv) {
    const int rounds = argc > 1 ? std::max(1, leadingInt(argv[1])) : 50;
    constexpr double kQuality = 0.8;
    const auto picture = bench::meetingPicture();
    if (!picture) {
        return 1;
    }
    const Image & frame = picture->image;

    // The frame goes into a capturer's store as a stream delivers it; the snapshots read it there.
    FakeCapturePort port;
    ClockPair clock;
    Json reply;
    Capturer capturer(port, clock, [&](const Json & m) { reply = m; });
    SampleBuffer sample;
    sample.presentationTimeSeconds = 1;
    auto bytes = std::make_shared<std::vector<uint8_t>>(frame.pixels);
    sample.pixelBuffer = PixelBuffer{frame.width, frame.height, frame.bytesPerRow, bytes->size(),
                                     std::shared_ptr<const uint8_t>(bytes, bytes->data())};
    capturer.didOutputSampleBuffer(sample, StreamOutputType::screen);

    std::vector<double> plain, encoder, full, half;
    unsigned long plainBytes = 0;
    size_t encoderBytes = 0;
    size_t fullBase64 = 0, halfBase64 = 0, fullJpeg = 0, halfJpeg = 0;
    int halfW = 0, halfH = 0;
    tjhandle tj = tjInitCompress();
    for (int r = 0; r < rounds; ++r) {
        plain.push_back(millisecondsOf([&] {
            unsigned char * out = nullptr;
            tjCompress2(tj, frame.pixels.data(), frame.width, int(frame.bytesPerRow), frame.height, TJPF_BGRA, &out,
                        &plainBytes, TJSAMP_420, 80, 0);
            tjFree(out);
        }));
        encoder.push_back(millisecondsOf([&] { encoderBytes = encodeJpeg(frame, kQuality).bytes.size(); }));
        full.push_back(millisecondsOf([&] { capturer.snapshot(1, 1600, kQuality); }));
        fullBase64 = reply["jpegBase64"].get_ref<const std::string &>().size();
        fullJpeg = decodedSize(reply["jpegBase64"]);
        half.push_back(millisecondsOf([&] { capturer.snapshot(2, 800, kQuality); }));
        halfBase64 = reply["jpegBase64"].get_ref<const std::string &>().size();
        halfJpeg = decodedSize(reply["jpegBase64"]);
        halfW = reply["w"];
        halfH = reply["h"];
    }
    tjDestroy(tj);
    const double p = median(plain), e = median(encoder), f = median(full), h = median(half);
    std::printf("1600 x 1000 BGRA meeting frame, quality 0.8 (TurboJPEG 80, 4:2:0), %d rounds (median)\n", rounds);
    std::printf("plain TurboJPEG encode          %7.2f ms  %7lu bytes JPEG           1.00\n", p, plainBytes);
    std::printf("encodeJpeg (fitted tables)      %7.2f ms  %7zu bytes JPEG (%.2f)    %.2f x plain\n", e, encoderBytes,
                double(encoderBytes) / double(plainBytes), e / p);
    std::printf("snapshot maxWidth 1600          %7.2f ms  %7zu bytes base64 (%zu JPEG)  %.2f x plain\n", f, fullBase64,
                fullJpeg, f / p);
    std::printf("snapshot maxWidth 800 (%dx%d)  %7.2f ms  %7zu bytes base64 (%zu JPEG)  %.2f x plain\n", halfW, halfH,
                h, halfBase64, halfJpeg, h / p);
    return 0;
}
