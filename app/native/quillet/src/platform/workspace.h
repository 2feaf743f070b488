#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillet {

struct RunningApplication {
    int32_t processIdentifier = -1;
    std::optional<std::string> localizedName;
    std::optional<std::string> bundleIdentifier;
    std::optional<std::string> executablePath;
    bool terminated = false;
    // The other names the application goes by (WM_CLASS instance, process name), for the name rule.
    std::vector<std::string> otherNames;
    // The window manager's titles of its windows, topmost first, for applications that accessibility
    // does not describe.
    std::vector<std::string> windowTitles;
};

// Bring the application forward even when another application is active.
inline constexpr uint32_t kActivateIgnoringOtherApps = 2;

class Workspace {
public:
    virtual ~Workspace() = default;
    // In the platform's order; an application that has ended may still be listed as terminated.
    virtual std::vector<RunningApplication> runningApplications() = 0;
    virtual std::optional<RunningApplication> frontmostApplication() = 0;
    // The running applications whose bundle identifier is exactly bundleIdentifier.
    virtual std::vector<RunningApplication>
    runningApplicationsWithBundleIdentifier(std::string_view bundleIdentifier) = 0;
    // Whether the platform accepted the request.
    virtual bool activate(const RunningApplication & app, uint32_t options) = 0;
};

// The shell's own windows, named by the native handle the shell has for one of its views.
class ShellWindows {
public:
    virtual ~ShellWindows() = default;
    // The window holding the view, when there is one and it has a prevents-activation property.
    virtual std::optional<uint64_t> windowOfView(uint64_t viewHandle) = 0;
    virtual bool preventsActivation(uint64_t window) = 0;
    virtual void setPreventsActivation(uint64_t window, bool prevents) = 0;
};

}  // namespace quillet
