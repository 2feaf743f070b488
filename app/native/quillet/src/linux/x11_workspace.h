#pragma once

#include "platform/workspace.h"

namespace quillet::x11 {

// Applications are the processes owning the window manager's client windows (EWMH).
class EwmhWorkspace : public Workspace {
public:
    std::vector<RunningApplication> runningApplications() override;
    std::optional<RunningApplication> frontmostApplication() override;
    std::vector<RunningApplication> runningApplicationsWithBundleIdentifier(std::string_view bundleIdentifier) override;
    bool activate(const RunningApplication & app, uint32_t options) override;
};

// A window handle holds an X window id; its window is the nearest of it and its ancestors that has
// window manager hints (or is managed). Prevents activation is the hints' input field set to false.
class X11ShellWindows : public ShellWindows {
public:
    std::optional<uint64_t> windowOfView(uint64_t viewHandle) override;
    bool preventsActivation(uint64_t window) override;
    void setPreventsActivation(uint64_t window, bool prevents) override;
};

}  // namespace quillet::x11
