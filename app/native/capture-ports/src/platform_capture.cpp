#include "capture_port.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "none/none_capture_port.h"
#ifdef HOLVARN_CAPTURE_WAYLAND
#include "wayland/wayland_capture_port.h"
#endif
#ifdef HOLVARN_CAPTURE_PORTAL
#include "portal/portal_capture_port.h"
#endif
#ifdef HOLVARN_CAPTURE_X11
#include "x11/x11_capture_port.h"
#endif

namespace holvarn {

namespace {

struct Backend {
    const char * name;
    // Whether the environment names a session of this backend's kind at all.
    bool (*sessionNamed)();
    // Empty when the environment names a session of this backend's kind; otherwise why it does not.
    std::string (*sessionUnavailable)();
    // What an environment override asks instead: whether the backend can work at all.
    std::string (*unavailableByName)();
    std::unique_ptr<CapturePort> (*make)(UserPrompts);
};

// Only the portal asks it here (the wlroots backend has its own test).
[[maybe_unused]] bool waylandNamed() {
    const char * display = std::getenv("WAYLAND_DISPLAY");
    const char * type = std::getenv("XDG_SESSION_TYPE");
    return (display && *display) || (type && std::strcmp(type, "wayland") == 0);
}

bool displayNamed() {
    const char * display = std::getenv("DISPLAY");
    return display && *display;
}

// The backends of this build, in order of preference: a Wayland session's own windows before the
// XWayland ones an X11 connection sees there, and the compositor's window list before the portal,
// which has none.
const std::vector<Backend> & backends() {
    static const std::vector<Backend> list = {
#ifdef HOLVARN_CAPTURE_WAYLAND
        {"wayland", wayland::sessionNamed, wayland::sessionUnavailable, wayland::sessionUnavailable,
         [](UserPrompts) { return wayland::makeCapturePort(); }},
#endif
#ifdef HOLVARN_CAPTURE_PORTAL
        {"portal", waylandNamed,
         [] { return waylandNamed() ? portal::sessionUnavailable() : std::string("No Wayland session"); },
         portal::sessionUnavailable, portal::makeCapturePort},
#endif
#ifdef HOLVARN_CAPTURE_X11
        {"x11", displayNamed, x11::sessionUnavailable, x11::sessionUnavailable,
         [](UserPrompts) { return x11::makeCapturePort(); }},
#endif
    };
    return list;
}

}  // namespace

std::unique_ptr<CapturePort> makePlatformCapturePort(UserPrompts prompts) {
    if (const char * wanted = std::getenv("HOLVARN_CAPTURE_BACKEND"); wanted && *wanted) {
        for (const Backend & backend : backends()) {
            if (std::strcmp(backend.name, wanted) != 0) {
                continue;
            }
            std::string unavailable = backend.unavailableByName();
            if (unavailable.empty()) {
                return backend.make(prompts);
            }
            return none::makeCapturePort(unavailable);
        }
        return none::makeCapturePort(std::string("HOLVARN_CAPTURE_BACKEND names no backend of this build: ") + wanted);
    }
    // Why nothing can be captured: what went wrong with the first session the environment names,
    // else why the last backend (the longest-standing one) has none.
    std::string why, whyNamed;
    for (const Backend & backend : backends()) {
        std::string unavailable = backend.sessionUnavailable();
        if (unavailable.empty()) {
            return backend.make(prompts);
        }
        if (whyNamed.empty() && backend.sessionNamed()) {
            whyNamed = unavailable;
        }
        why = std::move(unavailable);
    }
    if (!whyNamed.empty()) {
        why = std::move(whyNamed);
    }
    return none::makeCapturePort(why.empty() ? "no screen capture backend in this build" : why);
}

}  // namespace holvarn
