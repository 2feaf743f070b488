// Owns a name on the session bus and never answers a message sent to it: a server that hangs.
//
//     bus_squatter NAME     prints "ready" once NAME is owned, then holds it until stdin ends
#include <dbus/dbus.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char ** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: bus_squatter NAME\n");
        return 2;
    }
    DBusError error;
    dbus_error_init(&error);
    DBusConnection * bus = dbus_bus_get_private(DBUS_BUS_SESSION, &error);
    if (!bus) {
        std::fprintf(stderr, "bus_squatter: no session bus: %s\n", error.message);
        return 1;
    }
    if (dbus_bus_request_name(bus, argv[1], DBUS_NAME_FLAG_DO_NOT_QUEUE, &error) !=
        DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
        std::fprintf(stderr, "bus_squatter: %s is taken\n", argv[1]);
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    // Messages for the name pile up unread: nothing dispatches them.
    char buffer[64];
    while (read(0, buffer, sizeof buffer) > 0) {
    }
    dbus_connection_close(bus);
    dbus_connection_unref(bus);
    return 0;
}
