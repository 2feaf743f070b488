#include "dbus_automation.h"

#include <string>

#include "session_bus.h"

namespace quillet::dbus {

namespace {

constexpr int kReplyTimeoutMs = 1000;

}  // namespace

BusNameAutomation::~BusNameAutomation() {
    closeSessionBus(bus_);
}

AutomationStatus BusNameAutomation::determinePermission(std::string_view bundleIdentifier, bool) {
    const std::string name(bundleIdentifier);
    // A NUL inside would cut the name short; dbus_validate_bus_name rejects the rest that is no name.
    if (name.find('\0') != std::string::npos) {
        return AutomationStatus::Failed;
    }
    DBusError error;
    dbus_error_init(&error);
    if (!dbus_validate_bus_name(name.c_str(), &error)) {
        dbus_error_free(&error);
        return AutomationStatus::Failed;
    }
    std::lock_guard<std::mutex> hold(lock_);
    if (!reconnectedSessionBus(bus_)) {
        return AutomationStatus::Failed;
    }
    DBusMessage * call = dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "NameHasOwner");
    if (!call) {
        return AutomationStatus::Failed;
    }
    const char * arg = name.c_str();
    dbus_message_append_args(call, DBUS_TYPE_STRING, &arg, DBUS_TYPE_INVALID);
    DBusMessage * reply = dbus_connection_send_with_reply_and_block(bus_, call, kReplyTimeoutMs, &error);
    dbus_message_unref(call);
    dbus_bool_t owned = FALSE;
    const bool answered = reply && dbus_message_get_args(reply, &error, DBUS_TYPE_BOOLEAN, &owned, DBUS_TYPE_INVALID);
    if (reply) {
        dbus_message_unref(reply);
    }
    dbus_error_free(&error);
    if (!answered) {
        return AutomationStatus::Failed;
    }
    return owned ? AutomationStatus::Granted : AutomationStatus::NotPermitted;
}

}  // namespace quillet::dbus
