// Command bytes in, through the frame reader, the dispatcher and a capture on the fake port; then
// one frame through the stream output so that fuzzed tiles and cues are measured, and "ocr" and
// "snapshot" of later inputs read it.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fake_capture_port.h"
#include "observer.h"

using namespace holvarn;

namespace {

// Text for every region, or a failure for an odd width, so that both kinds of region result are made.
class SizeRecognizer final : public TextRecognizer {
public:
    Recognition recognize(const Image & image, const RecognizeTextRequest &) override {
        if (image.width % 2) {
            return RecognitionError{"odd width"};
        }
        RecognizedTextObservation o;
        o.candidates = {{std::to_string(image.width), 0.5f}, {"b", 0.25f}, {"c", 0.125f}, {"d", 0}};
        o.boundingBox = {0.25, 0.25, 0.5, 0.5};
        return std::vector<RecognizedTextObservation>{o, o};
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    static FakeCapturePort * port = [] {
        auto * p = new FakeCapturePort;
        p->content = {ShareableContent{{makeWindow(7, "Zoom", "Meeting", {0, 0, 800, 600}),
                                        makeWindow(8, "Zoom", "Chat", {10, 10, 400, 300})},
                                       {Display{1, {0, 0, 1920, 1080}}}},
                      std::nullopt};
        p->startCompletesOnItsOwnThread = false;
        return p;
    }();
    static const SampleBuffer sample = makeFrame(160, 120, [](int x, int y) {
        return std::array<uint8_t, 3>{uint8_t(x), uint8_t(y), 200};
    });

    // One observer for the whole run (its queues' threads are costly to make per input), a frame
    // reader per input; between inputs the stream is stopped and a bare "setTiles" clears the tiles.
    static SizeRecognizer * recognizer = new SizeRecognizer;
    static OutputChannel * out = new OutputChannel([](std::string_view) {});
    static Observer * observer = new Observer(
        *port, *recognizer, [](const Json & m) { out->emit(m); }, [](const std::string &) {});

    // The first byte picks the read size, so frames arrive split and merged in varying ways.
    const size_t chunk = size ? size_t(data[0]) % 64 + 1 : 1;
    FrameReader reader;
    for (size_t at = size ? 1 : 0; at < size; at += chunk) {
        reader.feed(reinterpret_cast<const char *>(data) + at, std::min(chunk, size - at),
                    [](std::string_view payload) { observer->handlePayload(payload); });
    }
    observer->waitIdle();
    if (auto stream = port->runningStream()) {
        stream->deliver(sample);
        observer->waitIdle();
    }
    observer->endOfInput();
    port->forgetStreams();
    observer->handlePayload(R"({"cmd":"setTiles"})");
    return 0;
}
