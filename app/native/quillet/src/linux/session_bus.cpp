#include "session_bus.h"

#include <sys/stat.h>

#include <cstdlib>

namespace quillet::dbus {

std::optional<std::string> sessionBusAddress() {
    const char * address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address) {
        return std::string(address);
    }
    const char * runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) {
        return std::nullopt;
    }
    const std::string path = std::string(runtime) + "/bus";
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
        return std::nullopt;
    }
    return "unix:path=" + path;
}

DBusConnection * openSessionBus() {
    std::optional<std::string> address = sessionBusAddress();
    if (!address) {
        return nullptr;
    }
    dbus_threads_init_default();
    DBusError error;
    dbus_error_init(&error);
    DBusConnection * c = dbus_connection_open_private(address->c_str(), &error);
    if (c && !dbus_bus_register(c, &error)) {
        closeSessionBus(c);
    }
    dbus_error_free(&error);
    if (c) {
        dbus_connection_set_exit_on_disconnect(c, FALSE);
    }
    return c;
}

void closeSessionBus(DBusConnection *& c) {
    if (!c) {
        return;
    }
    dbus_connection_close(c);
    dbus_connection_unref(c);
    c = nullptr;
}

DBusConnection * reconnectedSessionBus(DBusConnection *& bus) {
    if (bus && !dbus_connection_get_is_connected(bus)) {
        closeSessionBus(bus);
    }
    if (!bus) {
        bus = openSessionBus();
    }
    return bus;
}

}  // namespace quillet::dbus
