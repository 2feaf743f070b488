// Per-frame work of the observer on a 1600 x 1000 frame with 64 tiles, against a plain copy of the
// same frame, interleaved in one run. Prints median times and their ratios to the copy.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "capturer.h"
#include "numbers.h"
#include "tiles.h"

using namespace holvarn;

namespace {

// The grid painted in main depends on these sizes: 8 columns of 200 pixels and 8 rows of 125 fill
// the frame exactly.
constexpr int kW = 1600, kH = 1000;
constexpr size_t kBpr = kW * 4 + 64;  // platform buffers usually pad their rows

// A stream that starts and never delivers: frames are handed to the callback directly.
class QuietStream final : public Stream {
public:
    std::optional<CaptureError> addStreamOutput(StreamOutput &, StreamOutputType, SerialQueue &) override { return {}; }
    // Completes at once, on the caller's thread, so a start waits for no real stream.
    void startCapture(Completion done) override { done(std::nullopt); }
    void stopCapture(Completion done) override { done(std::nullopt); }
};

// One 1600 x 1000-point window on one display.
class OneWindowPort final : public CapturePort {
public:
    // The window starts at the origin and has the frame's size, so it lies wholly inside the 4000
    // x 4000 display.
    ContentResult shareableContent() override {
        Window w;
        w.windowID = 1;
        w.frame = {0, 0, kW, kH};
        w.isOnScreen = true;
        w.owningApplication = RunningApplication{"meeting", "org.meeting", {}};
        return {ShareableContent{{w}, {Display{1, {0, 0, 4000, 4000}}}}, std::nullopt};
    }
    ContentFilter makeFilter(const Window & w) override { return {w, 1.0}; }
    std::shared_ptr<Stream> makeStream(const ContentFilter &, const StreamConfiguration &, StreamDelegate &) override {
        return std::make_shared<QuietStream>();
    }
    ImageResult captureImage(const ContentFilter &, const StreamConfiguration &) override { return {}; }
    DisplayQuery displaysWithRect(const Rect &, uint32_t) override { return {}; }
    uint32_t mainDisplayID() override { return 0; }
    std::vector<Screen> screens() override { return {}; }
    std::optional<Screen> mainScreen() override { return std::nullopt; }
};

// Sorts the caller's vector in place and needs at least one value. For an even count it takes the
// upper of the two middle values: 300 rounds give index 150, the 151st smallest.
double medianMicros(std::vector<double> & v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Measures wall time on a steady clock, so a change of the system time cannot distort a round.
template <class F>
double timeOnce(F && f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char ** argv) {
    const int rounds = argc > 1 ? leadingInt(argv[1]) : 300;

    // A meeting grid: 8 x 8 tiles of 200 x 125 pixels, every third one with a green ring.
    auto pixels = std::shared_ptr<uint8_t>(new uint8_t[kBpr * kH], std::default_delete<uint8_t[]>());
    std::vector<TileSpec> tiles;
    for (int ty = 0; ty < 8; ++ty) {
        for (int tx = 0; tx < 8; ++tx) {
            // Each tile is inset by 2 pixels in its 200 x 125 cell: 2 + 196 + 2 = 200 and 2 + 121
            // + 2 = 125.
            tiles.push_back({"tile" + std::to_string(ty * 8 + tx), {tx * 200.0 + 2, ty * 125.0 + 2, 196, 121}});
        }
    }
    for (int y = 0; y < kH; ++y) {
        for (int x = 0; x < kW; ++x) {
            uint8_t * p = pixels.get() + size_t(y) * kBpr + size_t(x) * 4;
            // The same row-by-row numbering as the tile names: pixel (250, 130) is in row 1,
            // column 1, so tile 9, which gets a ring since 9 % 3 is 0.
            const int tile = (y / 125) * 8 + x / 200;
            const int lx = x % 200, ly = y % 125;
            // The ring is 6 pixels wide in the cell, of which the tile's 2-pixel inset leaves 4
            // inside its rectangle, the value of cue.ringPx. On the right, columns 194 to 199 are
            // painted and the tile ends at 197, again 4.
            const bool ring = tile % 3 == 0 && (lx < 6 || lx > 193 || ly < 6 || ly > 118);
            // Bytes are in B, G, R, A order. The ring's 40, 200, 40 equals the first cue colour
            // below; elsewhere a pattern varies from pixel to pixel.
            p[0] = ring ? 40 : uint8_t((x * 7 + y * 3) & 0xFF);
            p[1] = ring ? 200 : uint8_t((x + y) & 0xFF);
            p[2] = ring ? 40 : uint8_t((x ^ y) & 0xFF);
            p[3] = 255;
        }
    }
    CueSpec cue;
    cue.ringPx = 4;
    cue.colors = {{40, 200, 40, 30}, {255, 200, 0, 30}};

    SampleBuffer sample;
    sample.presentationTimeSeconds = 1;
    sample.attachments.push_back(SampleAttachment{AttachmentValue{int64_t{0}}});
    // The aliasing constructor shares ownership of the pixels and exposes them as const, so the
    // sample holds the 6,464,000 bytes without copying them.
    sample.pixelBuffer = PixelBuffer{kW, kH, kBpr, kBpr * kH, std::shared_ptr<const uint8_t>(pixels, pixels.get())};

    // The whole output callback, with the events serialised as emit would and then discarded.
    OneWindowPort port;
    ClockPair clock;
    // Declared before the capturer, whose callback refers to it, so that it outlives the capturer.
    size_t emitted = 0;
    Capturer capturer(port, clock, [&](const Json & m) { emitted += serialise(m).value_or("").size(); });
    capturer.start(1, {"meeting"}, "", std::nullopt, 30, kW);
    capturer.waitIdle();
    capturer.setTiles(tiles, cue);

    std::vector<double> copyTimes, workTimes, callbackTimes, hashTimes, cueTimes;
    // Collects a value from the copy, hash and cue work and is printed at the end, so the compiler
    // cannot drop that work as unused.
    size_t sink = 0;
    const int64_t ring = ringWidth(cue.ringPx);
    // All five timings run in every round, so a change in clock speed or machine load touches them
    // alike and the ratios stay comparable.
    for (int r = 0; r < rounds; ++r) {
        // The baseline includes allocating and freeing the buffer as well as filling it, because
        // the copy dies inside the timed call.
        copyTimes.push_back(timeOnce([&] {
            auto copy = std::make_shared<const std::vector<uint8_t>>(pixels.get(), pixels.get() + kBpr * kH);
            sink += (*copy)[size_t(r) % copy->size()];
        }));
        // Repeats the baseline's copy and then hashes and measures that copy, so the ratio to the
        // baseline shows what the two steps add.
        workTimes.push_back(timeOnce([&] {
            auto copy = std::make_shared<const std::vector<uint8_t>>(pixels.get(), pixels.get() + kBpr * kH);
            sink += contentHash(copy->data(), kW, kH, kBpr).size();
            for (const auto & t : tiles) {
                if (auto s = measureTile(copy->data(), kW, kH, kBpr, t.rect, ring, cue.colors)) {
                    sink += size_t(s->frac * 10);
                }
            }
        }));
        // The hash here and the cues below read the source pixels directly, leaving the cost of a
        // copy out of both.
        hashTimes.push_back(timeOnce([&] { sink += contentHash(pixels.get(), kW, kH, kBpr).size(); }));
        cueTimes.push_back(timeOnce([&] {
            for (const auto & t : tiles) {
                if (auto s = measureTile(pixels.get(), kW, kH, kBpr, t.rect, ring, cue.colors)) {
                    sink += size_t(s->frac * 10);
                }
            }
        }));
        // Every round delivers the same sample, with the same pixels and timestamp, directly on
        // this thread.
        callbackTimes.push_back(timeOnce([&] { capturer.didOutputSampleBuffer(sample, StreamOutputType::screen); }));
    }
    const double copy = medianMicros(copyTimes), work = medianMicros(workTimes), callback = medianMicros(callbackTimes);
    std::printf("frame 1600x1000 BGRA, 64 tiles, %d rounds (median)\n", rounds);
    std::printf("plain copy                        %9.1f us  1.00\n", copy);
    std::printf("copy + content hash + 64 tile cues %8.1f us  %.2f x copy\n", work, work / copy);
    std::printf("whole output callback with events %9.1f us  %.2f x copy\n", callback, callback / copy);
    std::printf("  of which content hash           %9.1f us\n", medianMicros(hashTimes));
    std::printf("  of which 64 tile cues           %9.1f us\n", medianMicros(cueTimes));
    // Goes to standard error so that standard output holds just the table.
    std::fprintf(stderr, "(%zu %zu)\n", sink, emitted);
    return 0;
}
