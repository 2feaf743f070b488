#pragma once

// The text recogniser the observer and the screen text reader rely on, in their terms: a request per
// image with its settings, a handler that performs it on one image, and observations in reading order
// with their candidates and boxes. A backend (Tesseract here, a scripted fake in tests) implements
// TextRecognizer; nothing above this header knows which.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "image.h"

namespace holvarn {

enum class RecognitionLevel { accurate = 0, fast = 1 };

// Normalised to the recognised image (0 to 1 on both axes), origin at its lower-left corner, y upwards.
struct NormalizedRect {
    double x = 0, y = 0, width = 0, height = 0;
};

struct RecognizedText {
    std::string string;
    float confidence = 0;  // 0 to 1
};

struct RecognizedTextObservation {
    std::vector<RecognizedText> candidates;  // best first
    NormalizedRect boundingBox;

    // At most n candidates, best first.
    std::vector<RecognizedText> topCandidates(size_t n) const;
};

struct RecognitionError {
    std::string localizedDescription;
};

// One request per image: the caller's settings, and the observations once it has been performed.
struct RecognizeTextRequest {
    RecognitionLevel recognitionLevel = RecognitionLevel::accurate;
    bool usesLanguageCorrection = true;
    std::vector<std::string> recognitionLanguages;  // language tags such as "en-US"; empty: the default
    bool automaticallyDetectsLanguage = false;
    // How long the recognition of one image may take; when it is reached, performing fails. None: as
    // long as it takes.
    std::optional<std::chrono::milliseconds> timeLimit;
    // Set by a successful perform; absent before (and after a failure), which callers read as empty.
    std::optional<std::vector<RecognizedTextObservation>> results;
};

using Recognition = std::variant<std::vector<RecognizedTextObservation>, RecognitionError>;

// The recognition engine: made once per process and shared by every request.
class TextRecognizer {
public:
    virtual ~TextRecognizer() = default;
    // The text of `image` read with the request's settings: observations in reading order, or why
    // not. Blocks. Safe to call from any thread.
    virtual Recognition recognize(const Image & image, const RecognizeTextRequest & request) = 0;
    // Loads what requests with these settings need, so that the first of them does not wait for it.
    virtual void prepare(const RecognizeTextRequest & settings) { (void) settings; }
};

// Performs requests on one image, synchronously.
class ImageRequestHandler {
public:
    ImageRequestHandler(TextRecognizer & recognizer, const Image & image) : recognizer_(recognizer), image_(image) {}
    // Runs the requests in order and fills in their results; stops at the first failure and returns it.
    std::optional<RecognitionError> perform(const std::vector<RecognizeTextRequest *> & requests);

private:
    TextRecognizer & recognizer_;
    const Image & image_;
};

// The Tesseract backend (English data, LSTM engine).
std::unique_ptr<TextRecognizer> makeTesseractRecognizer();

}  // namespace holvarn
