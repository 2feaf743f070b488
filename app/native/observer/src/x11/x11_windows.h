#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "x11_connection.h"

namespace holvarn::x11 {

struct Box {
    double x = 0, y = 0, width = 0, height = 0;
};

struct WindowOwner {
    std::string applicationName;
    std::string bundleIdentifier;
};

struct WindowInfo {
    uint32_t windowID = 0;
    std::optional<std::string> title;
    Box frame;  // the client area in root coordinates
    bool isOnScreen = false;
    std::optional<WindowOwner> owner;
};

struct MonitorInfo {
    Box frame;
    bool primary = false;
};

// The client windows, topmost first: the window manager's stacking list when one runs, else the
// mapped top-level windows. Windows that vanish while being read are left out.
std::vector<WindowInfo> listWindows(Connection& c);

// The XRandR monitors (the whole screen when RandR has none), primary first.
std::vector<MonitorInfo> listMonitors(Connection& c);

// One window's record; absent when it does not exist.
std::optional<WindowInfo> describeWindow(Connection& c, ::Window w);

}  // namespace holvarn::x11
