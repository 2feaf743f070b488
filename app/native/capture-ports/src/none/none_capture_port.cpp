#include "none_capture_port.h"

namespace holvarn::none {

namespace {

class NoCapturePort final : public CapturePort {
public:
    explicit NoCapturePort(std::string reason) : reason_(std::move(reason)) {}

    ContentResult shareableContent() override { return {std::nullopt, CaptureError{reason_}}; }
    ContentFilter makeFilter(const Window & window) override { return {window, std::nullopt}; }
    std::shared_ptr<Stream> makeStream(const ContentFilter &, const StreamConfiguration &, StreamDelegate &) override {
        return nullptr;
    }
    ImageResult captureImage(const ContentFilter &, const StreamConfiguration &) override {
        return {std::nullopt, CaptureError{reason_}};
    }
    DisplayQuery displaysWithRect(const Rect &, uint32_t) override { return {kDisplayQueryFailure, 0}; }
    uint32_t mainDisplayID() override { return 0; }
    std::vector<Screen> screens() override { return {}; }
    std::optional<Screen> mainScreen() override { return std::nullopt; }

private:
    const std::string reason_;
};

}  // namespace

std::unique_ptr<CapturePort> makeCapturePort(std::string reason) {
    return std::make_unique<NoCapturePort>(std::move(reason));
}

}  // namespace holvarn::none
