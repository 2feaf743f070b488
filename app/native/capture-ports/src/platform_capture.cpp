#include "capture_port.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "none/none_capture_port.h"
#ifdef HOLVARN_CAPTURE_WAYLAND
#include "wayland/wayland_capture_port.h"
#endif
#ifdef HOLVARN_CAPTURE_X11
#include "x11/x11_capture_port.h"
#endif

namespace holvarn {

namespace {

struct Backend {
    // Whether the environment names a session of this backend's kind at all.
    bool (*sessionNamed)();
    // Empty when the environment names a session of this backend's kind; otherwise why it does not.
    std::string (*sessionUnavailable)();
    std::unique_ptr<CapturePort> (*make)();
};

bool displayNamed() {
    const char* display = std::getenv("DISPLAY");
    return display && *display;
}

// The backends of this build, in order of preference: a Wayland session's own windows before the
// XWayland ones an X11 connection sees there.
const std::vector<Backend>& backends() {
    static const std::vector<Backend> list = {
#ifdef HOLVARN_CAPTURE_WAYLAND
        {wayland::sessionNamed, wayland::sessionUnavailable, wayland::makeCapturePort},
#endif
#ifdef HOLVARN_CAPTURE_X11
        {displayNamed, x11::sessionUnavailable, x11::makeCapturePort},
#endif
    };
    return list;
}

}  // namespace

std::unique_ptr<CapturePort> makePlatformCapturePort() {
    // Why nothing can be captured: what went wrong with the first session the environment names,
    // else why the last backend (the longest-standing one) has none.
    std::string why, whyNamed;
    for (const Backend& backend : backends()) {
        std::string unavailable = backend.sessionUnavailable();
        if (unavailable.empty())
            return backend.make();
        if (whyNamed.empty() && backend.sessionNamed()) whyNamed = unavailable;
        why = std::move(unavailable);
    }
    if (!whyNamed.empty()) why = std::move(whyNamed);
    return none::makeCapturePort(why.empty() ? "no screen capture backend in this build" : why);
}

}  // namespace holvarn
