#pragma once

#include <dbus/dbus.h>

#include <optional>
#include <string>

namespace quillet::dbus {

// The session bus's address from DBUS_SESSION_BUS_ADDRESS, else the user's bus socket in
// XDG_RUNTIME_DIR. Never starts a bus (libdbus's own lookup may launch one on an X display).
std::optional<std::string> sessionBusAddress();

// A private connection to the session bus, registered; null when there is none. The caller ends it
// with closeSessionBus().
DBusConnection * openSessionBus();

// Closes and unrefs c (when there is one) and sets it to null.
void closeSessionBus(DBusConnection *& c);

// bus, once a connection that was lost is replaced by a new one; null when there is no session bus.
DBusConnection * reconnectedSessionBus(DBusConnection *& bus);

}  // namespace quillet::dbus
