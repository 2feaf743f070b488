#pragma once

#include "platform/accessibility.h"
#include "platform/audio.h"
#include "platform/automation.h"
#include "platform/event_source.h"
#include "platform/key_poster.h"
#include "platform/notifications.h"
#include "platform/workspace.h"

namespace quillet {

struct Platform {
    EventSource & events;
    KeyPoster & keys;
    Workspace & workspace;
    ShellWindows & shellWindows;
    AccessibilityPort & accessibility;
    AutomationCheck & automation;
    AudioProcesses & audio;
    NotificationCenter & notifications;
};

// This system's backends, made on first use and kept for the life of the process.
Platform & systemPlatform();

}  // namespace quillet
