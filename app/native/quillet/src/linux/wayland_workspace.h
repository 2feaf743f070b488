#pragma once

#include <memory>

#include "platform/workspace.h"

namespace quillet::wayland {

// Applications are those on the accessibility bus, named as they name themselves there; the front
// one holds the active window. AT-SPI knows no bundle identifiers, and a Wayland client cannot
// activate another one's window.
class AccessibleWorkspace : public Workspace {
public:
    std::vector<RunningApplication> runningApplications() override;
    std::optional<RunningApplication> frontmostApplication() override;
    std::vector<RunningApplication> runningApplicationsWithBundleIdentifier(std::string_view) override { return {}; }
    bool activate(const RunningApplication &, uint32_t) override { return false; }
};

// Applications are those of the compositor's foreign-toplevel windows (wlroots compositors): the
// app id is the bundle identifier, the process (from sway's IPC, where sway runs) gives the pid,
// name and executable. Without the foreign-toplevel list (GNOME, KDE) the fallback answers.
class ToplevelWorkspace : public Workspace {
public:
    explicit ToplevelWorkspace(Workspace & fallback) : fallback_(fallback) {}
    std::vector<RunningApplication> runningApplications() override;
    std::optional<RunningApplication> frontmostApplication() override;
    std::vector<RunningApplication> runningApplicationsWithBundleIdentifier(std::string_view bundleIdentifier) override;
    bool activate(const RunningApplication & app, uint32_t options) override;

private:
    Workspace & fallback_;
};

}  // namespace quillet::wayland
