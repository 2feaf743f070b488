// The factory picks the X11 backend whenever DISPLAY names a display, even one that does not answer,
// unless a Wayland compositor with the wlroots protocols (or the portal) answers in a Wayland session;
// otherwise a port that says why nothing can be captured. HOLVARN_CAPTURE_BACKEND takes one backend
// by name, or a port that says why it cannot work.

#include <gtest/gtest.h>

#include "capture_port.h"
#include "scoped_env.h"

using namespace holvarn;

namespace {

TEST(PlatformCapture, ChosenFromDisplay) {
    struct Case {
        const char * wayland;
        const char * display;
        const char * backend;
        const char * error;
    } cases[] = {
        {nullptr, nullptr, nullptr, "No X display: DISPLAY is not set"},
        {nullptr, "", nullptr, "No X display: DISPLAY is not set"},
        {nullptr, ":9999", nullptr, "Cannot open X display \":9999\""},
        {nullptr, ":9999", "x11", "Cannot open X display \":9999\""},
        {nullptr, ":9999", "quartz", "HOLVARN_CAPTURE_BACKEND names no backend of this build: quartz"},
#ifdef HOLVARN_CAPTURE_WAYLAND
        // A Wayland session whose compositor is not there: X11 if there is a display, else why not.
        {"holvarn-none-0", ":9999", nullptr, "Cannot open X display \":9999\""},
        {"holvarn-none-0", nullptr, nullptr,
         "Cannot connect to the Wayland compositor holvarn-none-0: No such file or directory"},
#endif
#ifdef HOLVARN_CAPTURE_PORTAL
        {"holvarn-none-0", ":9999", "portal",
         "No D-Bus session bus (DBUS_SESSION_BUS_ADDRESS is not set), so no xdg-desktop-portal"},
#endif
    };
    ScopedEnv noSessionType("XDG_SESSION_TYPE", nullptr);
    // Without a session bus there is no portal to ask.
    ScopedEnv noBus("DBUS_SESSION_BUS_ADDRESS", nullptr);
    for (const auto & c : cases) {
        ScopedEnv env("DISPLAY", c.display);
        ScopedEnv wayland("WAYLAND_DISPLAY", c.wayland);
        ScopedEnv backend("HOLVARN_CAPTURE_BACKEND", c.backend);
        auto port = makePlatformCapturePort();
        const ContentResult listed = port->shareableContent();
        EXPECT_FALSE(listed.content) << c.error;
        ASSERT_TRUE(listed.error) << c.error;
        EXPECT_EQ(listed.error->localizedDescription, c.error);
        Window w;
        w.windowID = 42;
        const ImageResult image = port->captureImage(port->makeFilter(w), StreamConfiguration{10, 10});
        ASSERT_TRUE(image.error) << c.error;
        EXPECT_EQ(image.error->localizedDescription, c.error);
        EXPECT_NE(port->displaysWithRect({0, 0, 10, 10}, 16).error, 0) << c.error;
        EXPECT_TRUE(port->screens().empty()) << c.error;
        EXPECT_FALSE(port->mainScreen()) << c.error;
    }
}

}  // namespace
