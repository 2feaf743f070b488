#include "capture_port.h"

// Stands in for the platform backend in builds without one: every listing fails.

namespace holvarn {

namespace {

class NoPlatformCapture final : public CapturePort {
public:
    ContentResult shareableContent() override { return {std::nullopt, CaptureError{kMessage}}; }
    ContentFilter makeFilter(const Window& window) override { return {window, std::nullopt}; }
    std::shared_ptr<Stream> makeStream(const ContentFilter&, const StreamConfiguration&,
                                       StreamDelegate&) override {
        return nullptr;
    }
    ImageResult captureImage(const ContentFilter&, const StreamConfiguration&) override {
        return {std::nullopt, CaptureError{kMessage}};
    }
    DisplayQuery displaysWithRect(const Rect&, uint32_t) override { return {1, 0}; }
    uint32_t mainDisplayID() override { return 0; }
    std::vector<Screen> screens() override { return {}; }
    std::optional<Screen> mainScreen() override { return std::nullopt; }

private:
    static constexpr const char* kMessage = "no screen capture backend in this build";
};

}  // namespace

std::unique_ptr<CapturePort> makeX11CapturePort() { return std::make_unique<NoPlatformCapture>(); }

}  // namespace holvarn
