#pragma once

#include <deque>
#include <mutex>
#include <vector>

#include "text_recognizer.h"

namespace holvarn {

// Scripted text recognition: each call takes the next scripted outcome (no text once they run out)
// and records what it was asked.
class FakeTextRecognizer final : public TextRecognizer {
public:
    struct Call {
        int width = 0, height = 0;
        std::vector<uint8_t> firstPixel;  // B, G, R, A of the image's top-left pixel
        RecognizeTextRequest request;
    };

    Recognition recognize(const Image & image, const RecognizeTextRequest & request) override;

    void script(Recognition outcome);
    std::vector<Call> calls();

private:
    std::mutex mutex_;
    std::deque<Recognition> script_;
    std::vector<Call> calls_;
};

RecognizedTextObservation observation(std::vector<RecognizedText> candidates, NormalizedRect box);

}  // namespace holvarn
