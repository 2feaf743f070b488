#include "atspi_accessibility.h"
#include "dbus_automation.h"
#include "dbus_notifications.h"
#include "platform/platform.h"
#include "pulse_audio.h"
#include "x11_event_source.h"
#include "x11_key_poster.h"
#include "x11_workspace.h"

namespace quillet {

Platform& systemPlatform() {
    // Never destroyed: the input monitor's tap thread and a meeting scan's worker may still use
    // their backends while the process ends.
    static Platform* platform = new Platform{
        *new x11::RecordEventSource(),        *new x11::XTestKeyPoster(),       *new x11::EwmhWorkspace(),
        *new x11::X11ShellWindows(),          *new atspi::AtspiAccessibility(), *new dbus::BusNameAutomation(),
        *new pulse::PulseAudioProcesses(),    *new dbus::BusNotificationCenter(),
    };
    return *platform;
}

}  // namespace quillet
