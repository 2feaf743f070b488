"""A stand-in for xdg-desktop-portal's ScreenCast on the session bus, for the portal tests.

    fake_portal.py --node ID --size W H --log FILE [--refuse CODE] [--types MASK] [--no-size]

It answers every Request at once, as a portal whose dialog the user answered: Start hands out the
PipeWire node ID of the test's own source, and OpenPipeWireRemote a connection to the PipeWire
server of XDG_RUNTIME_DIR. --refuse makes every Start answer with that response code; --no-size
leaves the stream's "size" out, as some portals do. Each call's options are appended to the log as
a JSON line {"method": ..., "options": {...}}.
"""

import argparse
import json
import os
import socket

from gi.repository import Gio, GLib

XML = """
<node>
  <interface name="org.freedesktop.portal.ScreenCast">
    <method name="CreateSession">
      <arg type="a{sv}" name="options" direction="in"/><arg type="o" name="handle" direction="out"/>
    </method>
    <method name="SelectSources">
      <arg type="o" name="session_handle" direction="in"/><arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="Start">
      <arg type="o" name="session_handle" direction="in"/><arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/><arg type="o" name="handle" direction="out"/>
    </method>
    <method name="OpenPipeWireRemote">
      <arg type="o" name="session_handle" direction="in"/><arg type="a{sv}" name="options" direction="in"/>
      <arg type="h" name="fd" direction="out"/>
    </method>
    <property name="AvailableSourceTypes" type="u" access="read"/>
    <property name="AvailableCursorModes" type="u" access="read"/>
    <property name="version" type="u" access="read"/>
  </interface>
</node>
"""
PATH = "/org/freedesktop/portal/desktop"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--node", type=int, required=True)
    ap.add_argument("--size", type=int, nargs=2, required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--refuse", type=int, default=0)
    ap.add_argument("--types", type=int, default=1)
    ap.add_argument("--no-size", action="store_true")
    args = ap.parse_args()
    info = Gio.DBusNodeInfo.new_for_xml(XML)
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    counter = [0]

    def log(method, options):
        with open(args.log, "a") as f:
            f.write(json.dumps({"method": method, "options": options}) + "\n")

    def respond(sender, token, code, results):
        path = "%s/request/%s/%s" % (PATH, sender.lstrip(":").replace(".", "_"), token)
        # After the method's reply, as a real portal's dialog answers later.
        GLib.idle_add(lambda: bus.emit_signal(sender, path, "org.freedesktop.portal.Request", "Response",
                                              GLib.Variant("(ua{sv})", (code, results))) and False)
        return path

    def call(conn, sender, path, iface, method, params, invocation):
        unpacked = params.unpack()
        options = unpacked[-1]
        log(method, options)
        token = options.get("handle_token", "t")
        if method == "CreateSession":
            session = "%s/session/%s/%s" % (PATH, sender.lstrip(":").replace(".", "_"),
                                            options.get("session_handle_token", "s"))
            handle = respond(sender, token, 0, {"session_handle": GLib.Variant("s", session)})
        elif method == "SelectSources":
            handle = respond(sender, token, 0, {})
        elif method == "Start":
            if args.refuse:
                handle = respond(sender, token, args.refuse, {})
            else:
                counter[0] += 1
                props = {"position": GLib.Variant("(ii)", (0, 0)),
                         "source_type": GLib.Variant("u", args.types & 3 or 1)}
                if not args.no_size:
                    props["size"] = GLib.Variant("(ii)", tuple(args.size))
                stream = (args.node, props)
                handle = respond(sender, token, 0, {
                    "streams": GLib.Variant("a(ua{sv})", [stream]),
                    "restore_token": GLib.Variant("s", "token-%d-%d" % (os.getpid(), counter[0]))})
        else:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.connect(os.path.join(os.environ["XDG_RUNTIME_DIR"], "pipewire-0"))
            fds = Gio.UnixFDList.new_from_array([os.dup(s.fileno())])
            s.close()
            invocation.return_value_with_unix_fd_list(GLib.Variant("(h)", (0,)), fds)
            return
        invocation.return_value(GLib.Variant("(o)", (handle,)))

    def prop(conn, sender, path, iface, name):
        return GLib.Variant("u", {"AvailableSourceTypes": args.types, "AvailableCursorModes": 1,
                                  "version": 4}[name])

    for iface in info.interfaces:
        bus.register_object(PATH, iface, call, prop, None)
    loop = GLib.MainLoop()
    Gio.bus_own_name_on_connection(bus, "org.freedesktop.portal.Desktop", Gio.BusNameOwnerFlags.NONE,
                                   lambda *a: print("ready", flush=True), lambda *a: loop.quit())
    loop.run()


if __name__ == "__main__":
    main()
