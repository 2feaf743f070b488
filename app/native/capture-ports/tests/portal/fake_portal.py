"""A stand-in for xdg-desktop-portal's ScreenCast and RemoteDesktop on the session bus, for the portal
tests.

    fake_portal.py --log FILE [--node ID --size W H] [--refuse CODE] [--types MASK] [--no-size]
                   [--devices MASK] [--close-after N]

It answers every Request at once, as a portal whose dialog the user answered: ScreenCast's Start
hands out the PipeWire node ID of the test's own source, and OpenPipeWireRemote a connection to the
PipeWire server of XDG_RUNTIME_DIR. --refuse makes every Start (of either interface) answer with
that response code; --no-size leaves the ScreenCast stream's "size" out, as some portals do. Each
ScreenCast call's options are appended to the log as a JSON line {"method": ..., "options": {...}}.

RemoteDesktop grants the devices selected (--devices: only those of MASK) and, when SelectDevices
asked for persist_mode, a new restore token. Its calls are logged with "interface": "RemoteDesktop",
the keyboard notifications with their "keysym" or "keycode" and "state"; a notification for a
session that was not started with a keyboard is refused, as the real portal refuses it.
--close-after ends the first started session after N notifications, as when the user revokes it.
"""

import argparse
import json
import os
import socket

from gi.repository import Gio, GLib

# The methods both interfaces share: a session, its choice of what to share, and its start.
SESSION_METHODS = """
    <method name="CreateSession">
      <arg type="a{sv}" name="options" direction="in"/><arg type="o" name="handle" direction="out"/>
    </method>
    <method name="%s">
      <arg type="o" name="session_handle" direction="in"/><arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="Start">
      <arg type="o" name="session_handle" direction="in"/><arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/><arg type="o" name="handle" direction="out"/>
    </method>"""
XML = """
<node>
  <interface name="org.freedesktop.portal.ScreenCast">""" + SESSION_METHODS % "SelectSources" + """
    <method name="OpenPipeWireRemote">
      <arg type="o" name="session_handle" direction="in"/><arg type="a{sv}" name="options" direction="in"/>
      <arg type="h" name="fd" direction="out"/>
    </method>
    <property name="AvailableSourceTypes" type="u" access="read"/>
    <property name="AvailableCursorModes" type="u" access="read"/>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.RemoteDesktop">""" + SESSION_METHODS % "SelectDevices" + """
    <method name="NotifyKeyboardKeycode">
      <arg type="o" name="session_handle" direction="in"/><arg type="a{sv}" name="options" direction="in"/>
      <arg type="i" name="keycode" direction="in"/><arg type="u" name="state" direction="in"/>
    </method>
    <method name="NotifyKeyboardKeysym">
      <arg type="o" name="session_handle" direction="in"/><arg type="a{sv}" name="options" direction="in"/>
      <arg type="i" name="keysym" direction="in"/><arg type="u" name="state" direction="in"/>
    </method>
    <property name="AvailableDeviceTypes" type="u" access="read"/>
    <property name="version" type="u" access="read"/>
  </interface>
</node>
"""
PATH = "/org/freedesktop/portal/desktop"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--node", type=int, default=0)
    ap.add_argument("--size", type=int, nargs=2, default=[0, 0])
    ap.add_argument("--log", required=True)
    ap.add_argument("--refuse", type=int, default=0)
    ap.add_argument("--types", type=int, default=1)
    ap.add_argument("--no-size", action="store_true")
    ap.add_argument("--devices", type=int, default=7)
    ap.add_argument("--close-after", type=int, default=0)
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

    def session_path(sender, options):
        return "%s/session/%s/%s" % (PATH, sender.lstrip(":").replace(".", "_"),
                                     options.get("session_handle_token", "s"))

    sessions = {}
    closed = []

    def remote_desktop(sender, method, params, invocation):
        unpacked = params.unpack()
        entry = {"interface": "RemoteDesktop", "method": method, "options": unpacked[1 if method.startswith(
            "Notify") else -1]}
        if method.startswith("Notify"):
            entry["keysym" if method.endswith("Keysym") else "keycode"] = unpacked[2]
            entry["state"] = unpacked[3]
        with open(args.log, "a") as f:
            f.write(json.dumps(entry) + "\n")
        if method.startswith("Notify"):
            session = sessions.get(unpacked[0])
            if session and args.close_after and not closed and session["notified"] >= args.close_after:
                closed.append(unpacked[0])
                session["started"] = False
                bus.emit_signal(sender, unpacked[0], "org.freedesktop.portal.Session", "Closed",
                                GLib.Variant("(a{sv})", ({},)))
            if session:
                session["notified"] += 1
            if not session or not session["started"] or not session["devices"] & 1:
                invocation.return_dbus_error("org.freedesktop.DBus.Error.AccessDenied",
                                             "Session is not allowed to call notify methods")
            else:
                invocation.return_value(None)
            return
        options = unpacked[-1]
        token = options.get("handle_token", "t")
        if method == "CreateSession":
            handle = session_path(sender, options)
            sessions[handle] = {"started": False, "devices": 0, "persist": 0, "notified": 0}
            reply = respond(sender, token, 0, {"session_handle": GLib.Variant("s", handle)})
        elif method == "SelectDevices":
            session = sessions[unpacked[0]]
            session["devices"] = options.get("types", 7) & args.devices
            session["persist"] = options.get("persist_mode", 0)
            reply = respond(sender, token, 0, {})
        elif args.refuse:
            reply = respond(sender, token, args.refuse, {})
        else:
            session = sessions[unpacked[0]]
            session["started"] = True
            counter[0] += 1
            results = {"devices": GLib.Variant("u", session["devices"])}
            if session["persist"]:
                results["restore_token"] = GLib.Variant("s", "rd-token-%d-%d" % (os.getpid(), counter[0]))
            reply = respond(sender, token, 0, results)
        invocation.return_value(GLib.Variant("(o)", (reply,)))

    def call(conn, sender, path, iface, method, params, invocation):
        if iface == "org.freedesktop.portal.RemoteDesktop":
            remote_desktop(sender, method, params, invocation)
            return
        unpacked = params.unpack()
        options = unpacked[-1]
        log(method, options)
        token = options.get("handle_token", "t")
        if method == "CreateSession":
            handle = respond(sender, token, 0, {"session_handle": GLib.Variant("s", session_path(sender, options))})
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
        if iface == "org.freedesktop.portal.RemoteDesktop":
            return GLib.Variant("u", {"AvailableDeviceTypes": 7, "version": 2}[name])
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
