#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "capture_port.h"
#include "x11_connection.h"

namespace holvarn::x11 {

// Windows are described in the port's own records; a frame is the client area in root coordinates.
struct MonitorInfo {
    Rect frame;
    bool primary = false;
};

// The client windows, topmost first: the window manager's stacking list when one runs, else the
// mapped top-level windows. Windows that vanish while being read are left out.
std::vector<holvarn::Window> listWindows(Connection & c);

// The XRandR monitors (the whole screen when RandR has none), primary first.
std::vector<MonitorInfo> listMonitors(Connection & c);

// One window's record; absent when it does not exist.
std::optional<holvarn::Window> describeWindow(Connection & c, ::Window w);

}  // namespace holvarn::x11
