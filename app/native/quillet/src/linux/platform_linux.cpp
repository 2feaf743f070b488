#include "atspi_accessibility.h"
#include "dbus_automation.h"
#include "platform/platform.h"
#include "x11_event_source.h"
#include "x11_key_poster.h"
#include "x11_workspace.h"

namespace quillet {

Platform& systemPlatform() {
    // Never destroyed: the input monitor's tap thread may still use its source while the process
    // ends.
    static Platform* platform = new Platform{
        *new x11::RecordEventSource(), *new x11::XTestKeyPoster(),       *new x11::EwmhWorkspace(),
        *new x11::X11ShellWindows(),   *new atspi::AtspiAccessibility(), *new dbus::BusNameAutomation(),
    };
    return *platform;
}

}  // namespace quillet
