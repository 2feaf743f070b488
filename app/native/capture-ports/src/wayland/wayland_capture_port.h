#pragma once

#include <memory>
#include <string>

#include "capture_port.h"

namespace holvarn::wayland {

// Whether the environment names a Wayland session: WAYLAND_DISPLAY, or XDG_SESSION_TYPE=wayland.
bool sessionNamed();

// Empty when the environment names a Wayland session (WAYLAND_DISPLAY, or XDG_SESSION_TYPE=wayland)
// whose compositor offers the wlroots window list and screen copy; otherwise why not. Asks the
// compositor, so that GNOME and KDE sessions go on to the next backend.
std::string sessionUnavailable();

// Screen capture on a wlroots compositor: windows from the foreign-toplevel list, their places from
// sway's IPC where there is one, pixels through screencopy.
std::unique_ptr<CapturePort> makeCapturePort();

}  // namespace holvarn::wayland
