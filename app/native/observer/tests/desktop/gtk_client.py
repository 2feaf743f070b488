"""A real GTK application for the desktop tests, driven line by line over stdin.

    gtk_client.py --res-name NAME --res-class CLASS [--app-id ID]

Every window of the process has WM_CLASS (NAME, CLASS). Commands, one per line, words separated by
tabs (so titles may hold spaces); every command is answered with one line on stdout:

    open KEY TITLE W H [X Y]       -> "opened KEY XID" once the window is mapped and drawn
    fill KEY R G B                 -> "ok": plain background of that colour
    gradient KEY                   -> "ok": a left-to-right black-to-white gradient
    picture KEY PATH               -> "ok": shows the picture file (PNG, JPEG, ...), of the window's size
    tile KEY X Y W H R G B RING    -> "ok": adds a tile: grey inside, a RING-pixel border of R G B
    clear KEY                      -> "ok": removes the tiles
    raise KEY                      -> "ok" once the window manager has been asked to raise it
    iconify KEY                    -> "ok" once the window is iconified (minimised)
    move KEY X Y                   -> "ok" once the window's frame is at X Y (root coordinates)
    title KEY TITLE                -> "ok"
    close KEY                      -> "closed KEY" once the window is destroyed
    quit                           -> "bye"

"ok" is written after the window has redrawn and the X server has the new picture.

On a Wayland session (GDK_BACKEND=wayland, sway named by SWAYSOCK) the same commands work on native
Wayland windows whose app id is NAME: "opened" gives sway's container id in place of the XID, "raise"
and "move" are sway commands, and "iconify" moves the window to sway's scratchpad, sway's way of
hiding a window (it has no minimised state). --app-id is for X11 only.
"""

import argparse
import json
import os
import subprocess
import sys
import time

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GLib, Gdk, GdkPixbuf, Gtk  # noqa: E402

GdkX11 = None  # imported once the display turns out to be an X display


def sway(*words):
    """Runs one swaymsg call; its JSON reply."""
    out = subprocess.run(["swaymsg", "-r", *words], check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def sway_views(node):
    if node.get("pid") is not None and node.get("type") in ("con", "floating_con"):
        yield node
    for child in node.get("nodes", []) + node.get("floating_nodes", []):
        yield from sway_views(child)


def sway_con_of(title, taken, timeout=10.0):
    """The id of this process's newest sway container with that title that no key has yet."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        ids = [v["id"] for v in sway_views(sway("-t", "get_tree"))
               if v["pid"] == os.getpid() and v.get("name") == title and v["id"] not in taken]
        if ids:
            return max(ids)
        time.sleep(0.05)
    raise RuntimeError("sway does not list the window %r" % title)


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def render(width, height, background, tiles):
    """The window's picture as packed RGB rows."""
    if background[0] == "rgb":
        row = bytes(background[1:4]) * width
    else:
        row = b"".join(bytes((v, v, v)) for v in (x * 255 // max(1, width - 1) for x in range(width)))
    rows = [bytearray(row) for _ in range(height)]
    for (x, y, tw, th, r, g, b, ring) in tiles:
        x0, y0 = max(0, x), max(0, y)
        x1, y1 = min(width, x + tw), min(height, y + th)
        for yy in range(y0, y1):
            inner = y0 + ring <= yy < y1 - ring
            line = rows[yy]
            line[3 * x0:3 * x1] = bytes((r, g, b)) * (x1 - x0)
            if inner and x1 - ring > x0 + ring:
                line[3 * (x0 + ring):3 * (x1 - ring)] = bytes((128, 128, 128)) * (x1 - x0 - 2 * ring)
    return b"".join(bytes(r) for r in rows)


class TestWindow:
    def __init__(self, key, title, width, height, pos):
        self.key = key
        self.width, self.height = width, height
        self.background = ("rgb", 51, 102, 153)
        self.tiles = []
        self.pending = []  # replies to send once the new picture is on the server
        self.con_id = None
        self.window = Gtk.Window(title=title)
        self.window.set_resizable(False)
        self.image = Gtk.Image()
        self.window.add(self.image)
        self.redraw()
        self.window.connect("map-event", self.on_map)
        self.mapped = False
        if pos is not None:
            self.window.move(*pos)
        self.window.show_all()
        # Without python3-gi-cairo no "draw" handler can be connected; the frame clock says the same.
        self.window.get_frame_clock().connect("after-paint", self.on_painted)

    def xid(self):
        if GdkX11 is None:
            if self.con_id is None:
                self.con_id = sway_con_of(self.window.get_title(), TAKEN)
                TAKEN.add(self.con_id)
            return self.con_id
        return self.window.get_window().get_xid()

    def redraw(self):
        if self.background[0] == "picture":
            self.image.set_from_pixbuf(GdkPixbuf.Pixbuf.new_from_file(self.background[1]))
            return
        data = GLib.Bytes.new(render(self.width, self.height, self.background, self.tiles))
        pix = GdkPixbuf.Pixbuf.new_from_bytes(data, GdkPixbuf.Colorspace.RGB, False, 8,
                                              self.width, self.height, self.width * 3)
        self.image.set_from_pixbuf(pix)

    def on_map(self, *_):
        self.mapped = True
        # The id is looked up once the window is drawn: sway lists a window from its first picture on.
        self.after_draw(lambda: "opened %s %d" % (self.key, self.xid()))
        return False

    def after_draw(self, reply):
        self.pending.append(reply)
        self.redraw()
        self.image.queue_draw()

    def on_painted(self, *_):
        if self.pending and self.mapped:
            replies, self.pending = self.pending, []
            # Let GTK hand the frame to the server first, then make sure the server has it.
            GLib.timeout_add(50, self.flush_and_reply, replies)
        return False

    def flush_and_reply(self, replies):
        Gdk.Display.get_default().sync()
        for r in replies:
            say(r() if callable(r) else r)
        return False


TAKEN = set()  # sway container ids already given to a key


def main():
    global GdkX11
    ap = argparse.ArgumentParser()
    ap.add_argument("--res-name", required=True)
    ap.add_argument("--res-class", dest="klass", required=True)
    ap.add_argument("--app-id", default=None)
    args = ap.parse_args()

    GLib.set_prgname(args.res_name)
    Gdk.set_program_class(args.klass)
    Gtk.init([])
    if Gdk.Display.get_default().__gtype__.name.startswith("GdkX11"):
        gi.require_version("GdkX11", "3.0")
        from gi.repository import GdkX11
    windows = {}

    def handle(line):
        words = line.rstrip("\n").split("\t")
        cmd, rest = words[0], words[1:]
        if cmd == "open":
            key, title, w, h = rest[0], rest[1], int(rest[2]), int(rest[3])
            pos = (int(rest[4]), int(rest[5])) if len(rest) >= 6 else None
            win = TestWindow(key, title, w, h, pos)
            if args.app_id and GdkX11 is not None:
                gdkwin = win.window.get_window()
                gdkwin.set_utf8_property("_GTK_APPLICATION_ID", args.app_id)
            windows[key] = win
        elif cmd == "fill":
            win = windows[rest[0]]
            win.background = ("rgb",) + tuple(int(v) for v in rest[1:4])
            win.after_draw("ok")
        elif cmd == "gradient":
            win = windows[rest[0]]
            win.background = ("gradient",)
            win.after_draw("ok")
        elif cmd == "picture":
            win = windows[rest[0]]
            win.background = ("picture", rest[1])
            win.after_draw("ok")
        elif cmd == "tile":
            win = windows[rest[0]]
            win.tiles.append(tuple(int(v) for v in rest[1:9]))
            win.after_draw("ok")
        elif cmd == "clear":
            win = windows[rest[0]]
            win.tiles = []
            win.after_draw("ok")
        elif cmd == "raise":
            win = windows[rest[0]]
            if GdkX11 is None:
                sway("[con_id=%d] focus" % win.xid())
            else:
                win.window.present_with_time(GdkX11.x11_get_server_time(win.window.get_window()))
            win.after_draw("ok")
        elif cmd == "iconify" and GdkX11 is None:
            sway("[con_id=%d] move scratchpad" % windows[rest[0]].xid())
            say("ok")
        elif cmd == "iconify":
            win = windows[rest[0]]

            def on_state(widget, event):
                if event.new_window_state & Gdk.WindowState.ICONIFIED:
                    widget.disconnect(handler[0])
                    Gdk.Display.get_default().sync()
                    say("ok")
                return False

            handler = [win.window.connect("window-state-event", on_state)]
            win.window.iconify()
        elif cmd == "move" and GdkX11 is None:
            win = windows[rest[0]]
            sway("[con_id=%d] move position %d %d" % (win.xid(), int(rest[1]), int(rest[2])))
            win.after_draw("ok")
        elif cmd == "move":
            win = windows[rest[0]]
            x, y = int(rest[1]), int(rest[2])

            def on_configure(widget, event):
                if widget.get_window().get_root_origin() == (x, y):
                    widget.disconnect(handler[0])
                    GLib.timeout_add(50, win.flush_and_reply, ["ok"])
                return False

            handler = [win.window.connect("configure-event", on_configure)]
            # The window manager gets the request; the client area ends up below its title bar.
            win.window.get_window().move(x, y)
        elif cmd == "title":
            win = windows[rest[0]]
            win.window.set_title(rest[1])
            Gdk.Display.get_default().sync()
            say("ok")
        elif cmd == "close":
            win = windows.pop(rest[0])
            win.window.destroy()
            Gdk.Display.get_default().sync()
            say("closed %s" % rest[0])
        elif cmd == "quit":
            say("bye")
            Gtk.main_quit()
        else:
            say("error unknown command %s" % cmd)

    def on_stdin(source, condition):
        line = source.readline()
        if not line:
            Gtk.main_quit()
            return False
        try:
            handle(line)
        except Exception as e:  # a bad command must not leave the test waiting forever
            say("error %s" % e)
        return True

    channel = GLib.IOChannel.unix_new(sys.stdin.fileno())
    GLib.io_add_watch(channel, GLib.PRIORITY_DEFAULT, GLib.IOCondition.IN | GLib.IOCondition.HUP, on_stdin)
    Gtk.main()


if __name__ == "__main__":
    main()
