#include "capture_port.h"

#include <string>
#include <vector>

#include "none/none_capture_port.h"
#ifdef HOLVARN_CAPTURE_X11
#include "x11/x11_capture_port.h"
#endif

namespace holvarn {

namespace {

struct Backend {
    // Empty when the environment names a session of this backend's kind; otherwise why it does not.
    std::string (*sessionUnavailable)();
    std::unique_ptr<CapturePort> (*make)();
};

// The backends of this build, in order of preference.
const std::vector<Backend>& backends() {
    static const std::vector<Backend> list = {
#ifdef HOLVARN_CAPTURE_X11
        {x11::sessionUnavailable, x11::makeCapturePort},
#endif
    };
    return list;
}

}  // namespace

std::unique_ptr<CapturePort> makePlatformCapturePort() {
    std::string why;
    for (const Backend& backend : backends()) {
        std::string unavailable = backend.sessionUnavailable();
        if (unavailable.empty())
            return backend.make();
        if (why.empty())
            why = std::move(unavailable);
    }
    return none::makeCapturePort(why.empty() ? "no screen capture backend in this build" : why);
}

}  // namespace holvarn
