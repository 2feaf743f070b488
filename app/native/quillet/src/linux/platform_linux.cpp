#include <cstdlib>
#include <cstring>

#include "atspi_accessibility.h"
#include "dbus_automation.h"
#include "dbus_notifications.h"
#include "platform/platform.h"
#include "pulse_audio.h"
#include "x11_event_source.h"
#include "x11_key_poster.h"
#include "x11_workspace.h"
#ifdef QUILLET_WAYLAND
#include "evdev_event_source.h"
#include "portal_key_poster.h"
#include "wayland_key_poster.h"
#include "wayland_workspace.h"
#endif

namespace quillet {

namespace {

bool waylandSession() {
    const char * display = std::getenv("WAYLAND_DISPLAY");
    const char * type = std::getenv("XDG_SESSION_TYPE");
    return (display && *display) || (type && !std::strcmp(type, "wayland"));
}

}  // namespace

Platform & systemPlatform() {
    // Never destroyed: the input monitor's tap thread and a meeting scan's worker may still use
    // their backends while the process ends.
    static Platform * platform = [] {
        EventSource * events = nullptr;
        KeyPoster * keys = nullptr;
        Workspace * workspace = nullptr;
#ifdef QUILLET_WAYLAND
        if (waylandSession()) {
            events = new evdev::EvdevEventSource();
            // GNOME and KDE offer no virtual keyboard but the portal's; with neither, the virtual
            // keyboard finds nothing to post to and the functions give their neutral results.
            if (!wayland::virtualKeyboardOffered() && portal::remoteKeyboardOffered()) {
                keys = new portal::PortalKeyPoster();
            } else {
                keys = new wayland::VirtualKeyPoster();
            }
            workspace = new wayland::ToplevelWorkspace(*new wayland::AccessibleWorkspace());
        }
#else
        (void) waylandSession;
#endif
        if (!events) {
            events = new x11::RecordEventSource();
            keys = new x11::XTestKeyPoster();
            workspace = new x11::EwmhWorkspace();
        }
        return new Platform{
            *events,
            *keys,
            *workspace,
            *new x11::X11ShellWindows(),
            *new atspi::AtspiAccessibility(),
            *new dbus::BusNameAutomation(),
            *new pulse::PulseAudioProcesses(),
            *new dbus::BusNotificationCenter(),
        };
    }();
    return *platform;
}

}  // namespace quillet
