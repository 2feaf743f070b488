#pragma once

#include <dbus/dbus.h>

#include <optional>
#include <string>

namespace quillet::dbus {

// The session bus's address from DBUS_SESSION_BUS_ADDRESS, else the user's bus socket in
// XDG_RUNTIME_DIR. Never starts a bus (libdbus's own lookup may launch one on an X display).
std::optional<std::string> sessionBusAddress();

// A private connection to the session bus, registered; null when there is none. The caller closes
// and unrefs it.
DBusConnection * openSessionBus();

}  // namespace quillet::dbus
