#pragma once

#include <optional>
#include <vector>

#include "capture_port.h"
#include "sway_ipc.h"
#include "wayland_client.h"

namespace holvarn::wayland {

struct ListedWindow {
    Window window;
    const Toplevel * toplevel = nullptr;
    // The output the window is captured from (the one it covers most) and the part of the frame on
    // it; null when the window is on no output or its place is unknown.
    const Output * output = nullptr;
    Rect onOutput;  // global layout coordinates, inside both the frame and the output
};

// The open windows of the foreign-toplevel list, topmost first. With sway's views each window takes
// its container id, geometry and visibility from the view of the same app id and title (paired in
// creation order); without them a window's place is known only when it is maximised or fullscreen
// (its output's area), else its frame is empty, which no window rule lets through.
std::vector<ListedWindow> listWindows(const std::vector<std::unique_ptr<Toplevel>> & toplevels,
                                      const std::vector<std::unique_ptr<Output>> & outputs,
                                      const std::optional<std::vector<SwayView>> & views);

}  // namespace holvarn::wayland
