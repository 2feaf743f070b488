/*
 * Plays back scripted recognition outcomes, first in, first out, and records each request; one
 * mutex covers both the script and the record, so recognition may run on another thread than the
 * test.
 */
#include "fake_text_recognizer.h"

namespace holvarn {

Recognition FakeTextRecognizer::recognize(const Image & image, const RecognizeTextRequest & request) {
    std::lock_guard<std::mutex> lock(mutex_);
    Call call{image.width, image.height, {}, request};
    // An image that is not well formed leaves firstPixel empty, since it may not hold four bytes
    // to copy.
    if (image.wellFormed()) {
        call.firstPixel.assign(image.pixels.begin(), image.pixels.begin() + 4);
    }
    calls_.push_back(std::move(call));
    if (script_.empty()) {
        return std::vector<RecognizedTextObservation>{};
    }
    Recognition next = std::move(script_.front());
    script_.pop_front();
    return next;
}

void FakeTextRecognizer::script(Recognition outcome) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_.push_back(std::move(outcome));
}

std::vector<FakeTextRecognizer::Call> FakeTextRecognizer::calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

RecognizedTextObservation observation(std::vector<RecognizedText> candidates, NormalizedRect box) {
    RecognizedTextObservation o;
    o.candidates = std::move(candidates);
    o.boundingBox = box;
    return o;
}

}  // namespace holvarn
