// Text recognition with Tesseract's C++ API: the LSTM engine on Debian's English data.
//
// How the request's settings map onto Tesseract:
// - recognitionLevel: Tesseract has one LSTM recogniser for this data, so accurate and fast both run
//   it (OEM_LSTM_ONLY) with automatic page segmentation (PSM_AUTO), which finds the text lines and
//   gives them in reading order;
// - usesLanguageCorrection: on, the LSTM decoder is steered by the language's word lists; off, the
//   engine is initialised without them (load_system_dawg and load_freq_dawg false);
// - recognitionLanguages: a tag whose language is English ("en", "en-US", "en-GB", …) reads with
//   "eng"; an empty list means English; other languages have no data here and fail the request;
// - automaticallyDetectsLanguage: no effect, the listed language is always used;
// - timeLimit: Tesseract's deadline, which it checks between words; the page layout found before the
//   words are read is not covered by it.
// Word lists can only be chosen when an engine is initialised, so one engine is made (once per
// process, on first use or by prepare) for each combination of languages and correction, and reused.
//
// An observation is one text line: its one candidate is the line's text with Tesseract's line
// confidence / 100, its box the line's bounding box.

#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>
#include <tesseract/resultiterator.h>

#include <libyuv/convert_from_argb.h>

#include <omp.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "text_recognizer.h"

namespace holvarn {
namespace {

// Screen pixels; Tesseract only uses this to judge sizes, and asks for a value.
constexpr int kScreenPpi = 96;

struct EngineSettings {
    std::string languages;  // Tesseract's "eng+…"
    bool correction = true;
    bool operator==(const EngineSettings &) const = default;
};

std::optional<std::string> tesseractLanguage(const std::string & tag) {
    std::string primary = tag.substr(0, tag.find_first_of("-_"));
    std::transform(primary.begin(), primary.end(), primary.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    if (primary == "en" || primary == "eng") {
        return "eng";
    }
    return std::nullopt;
}

std::string limitText(std::chrono::milliseconds limit) {
    const auto ms = limit.count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

class TesseractRecognizer final : public TextRecognizer {
public:
    Recognition recognize(const Image & image, const RecognizeTextRequest & request) override {
        std::string why;
        auto settings = settingsOf(request, why);
        if (!settings) {
            return RecognitionError{why};
        }
        if (!image.wellFormed() || image.bytesPerRow > size_t(INT_MAX)) {
            return RecognitionError{"the picture's pixels do not match its size"};
        }
        // Too small to hold a glyph; Tesseract would only complain.
        if (image.width < 3 || image.height < 3) {
            return std::vector<RecognizedTextObservation>{};
        }

        std::vector<uint8_t> grey(size_t(image.width) * size_t(image.height));
        libyuv::ARGBToJ400(image.pixels.data(), int(image.bytesPerRow), grey.data(), image.width, image.width,
                           image.height);

        std::lock_guard<std::mutex> lock(mutex_);
        Engine & engine = engineFor(*settings);
        if (!engine.api) {
            return RecognitionError{engine.failure};
        }
        tesseract::TessBaseAPI & api = *engine.api;
        // Tesseract asks OpenMP for a fixed team in every small parallel step of its LSTM. On a busy
        // machine those teams wait on descheduled threads at each step: one picture took a minute
        // instead of half a second. Dynamic teams shrink to the CPUs the load leaves free. The
        // setting belongs to the calling thread, so it is made on each call.
        omp_set_dynamic(1);
        api.SetImage(grey.data(), image.width, image.height, 1, image.width);
        api.SetSourceResolution(kScreenPpi);
        tesseract::ETEXT_DESC monitor;
        if (request.timeLimit) {
            monitor.set_deadline_msecs(int32_t(std::clamp<int64_t>(request.timeLimit->count(), 1, INT32_MAX)));
        }
        if (api.Recognize(&monitor) != 0 || (request.timeLimit && monitor.deadline_exceeded())) {
            api.Clear();
            if (request.timeLimit && monitor.deadline_exceeded()) {
                return RecognitionError{"the recognition took longer than " + limitText(*request.timeLimit)};
            }
            return RecognitionError{"Tesseract could not read the picture"};
        }
        std::vector<RecognizedTextObservation> lines;
        std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
        const double W = image.width, H = image.height;
        if (it && !it->Empty(tesseract::RIL_TEXTLINE)) {
            do {
                std::unique_ptr<char[]> text(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
                std::string line = text ? text.get() : "";
                while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) {
                    line.pop_back();
                }
                int left = 0, top = 0, right = 0, bottom = 0;
                if (line.empty() || !it->BoundingBox(tesseract::RIL_TEXTLINE, &left, &top, &right, &bottom)) {
                    continue;
                }
                RecognizedTextObservation o;
                o.candidates.push_back(
                    {line, std::clamp(it->Confidence(tesseract::RIL_TEXTLINE) / 100.0f, 0.0f, 1.0f)});
                o.boundingBox = {left / W, (H - bottom) / H, (right - left) / W, (bottom - top) / H};
                lines.push_back(std::move(o));
            } while (it->Next(tesseract::RIL_TEXTLINE));
        }
        it.reset();
        api.Clear();
        return lines;
    }

    void prepare(const RecognizeTextRequest & request) override {
        std::string why;
        if (auto settings = settingsOf(request, why)) {
            std::lock_guard<std::mutex> lock(mutex_);
            engineFor(*settings);
        }
    }

private:
    struct Engine {
        EngineSettings settings;
        std::unique_ptr<tesseract::TessBaseAPI> api;  // null when it could not be initialised
        std::string failure;
    };

    static std::optional<EngineSettings> settingsOf(const RecognizeTextRequest & request, std::string & why) {
        EngineSettings s;
        s.correction = request.usesLanguageCorrection;
        std::vector<std::string> codes;
        for (const auto & tag : request.recognitionLanguages) {
            auto code = tesseractLanguage(tag);
            if (!code) {
                why = "unsupported recognition language: " + tag;
                return std::nullopt;
            }
            if (std::find(codes.begin(), codes.end(), *code) == codes.end()) {
                codes.push_back(*code);
            }
        }
        if (codes.empty()) {
            codes.push_back("eng");
        }
        for (const auto & c : codes) {
            s.languages += (s.languages.empty() ? "" : "+") + c;
        }
        return s;
    }

    // Called with mutex_ held. An engine that failed to initialise stays failed: the data will not
    // appear while the process runs, and trying again would cost every request.
    Engine & engineFor(const EngineSettings & settings) {
        for (auto & e : engines_) {
            if (e.settings == settings) {
                return e;
            }
        }
        Engine & e = engines_.emplace_back();
        e.settings = settings;
        auto api = std::make_unique<tesseract::TessBaseAPI>();
        // Tesseract's own messages would land on our standard error.
        api->SetVariable("debug_file", "/dev/null");
        std::vector<std::string> names, values;
        if (!settings.correction) {
            names = {"load_system_dawg", "load_freq_dawg"};
            values = {"0", "0"};
        }
        if (api->Init(nullptr, settings.languages.c_str(), tesseract::OEM_LSTM_ONLY, nullptr, 0, &names, &values,
                      false) != 0) {
            e.failure = "cannot load the text recognition data for \"" + settings.languages + "\"";
            return e;
        }
        api->SetPageSegMode(tesseract::PSM_AUTO);
        api->SetVariable("debug_file", "/dev/null");
        e.api = std::move(api);
        return e;
    }

    std::mutex mutex_;
    std::vector<Engine> engines_;
};

}  // namespace

std::unique_ptr<TextRecognizer> makeTesseractRecognizer() {
    return std::make_unique<TesseractRecognizer>();
}

}  // namespace holvarn
