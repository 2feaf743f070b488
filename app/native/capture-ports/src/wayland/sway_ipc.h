#pragma once

// sway's IPC (the socket named by SWAYSOCK): the one place a wlroots session tells where each window
// is. Other wlroots compositors have no such interface we use.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "capture_port.h"
#include "wayland_client.h"

namespace holvarn::wayland {

struct SwayView {
    uint32_t id = 0;  // sway's container id, stable for the window's life
    int pid = 0;
    std::string appId;  // empty for XWayland windows, which carry a class instead
    std::string title;
    Rect content;  // the client's area without decorations, global layout coordinates
    bool visible = false;
    bool focused = false;
};

// The views of sway's tree in stacking order, bottom first (tiled views under floating ones, later
// floating views above earlier ones); absent with `error` set when SWAYSOCK is unset or sway does
// not answer.
std::optional<std::vector<SwayView>> swayViews(std::string & error);

// For each foreign-toplevel window, the index in views of sway's view of the same app id and title,
// paired in creation order (sway's container ids grow with age); -1 for a closed window or one
// without a view.
std::vector<long> pairViews(const std::vector<std::unique_ptr<Toplevel>> & toplevels,
                            const std::vector<SwayView> & views);

// The views of a get_tree reply; absent when it is not sway's tree.
std::optional<std::vector<SwayView>> parseSwayTree(const std::string & json);

}  // namespace holvarn::wayland
