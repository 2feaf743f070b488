#include "text_recognizer.h"

#include <algorithm>

namespace holvarn {

std::vector<RecognizedText> RecognizedTextObservation::topCandidates(size_t n) const {
    return {candidates.begin(), candidates.begin() + std::ptrdiff_t(std::min(n, candidates.size()))};
}

std::optional<RecognitionError> ImageRequestHandler::perform(const std::vector<RecognizeTextRequest *> & requests) {
    for (RecognizeTextRequest * request : requests) {
        Recognition outcome = recognizer_.recognize(image_, *request);
        if (auto * error = std::get_if<RecognitionError>(&outcome)) {
            request->results.reset();
            return *error;
        }
        request->results = std::move(std::get<std::vector<RecognizedTextObservation>>(outcome));
    }
    return std::nullopt;
}

}  // namespace holvarn
