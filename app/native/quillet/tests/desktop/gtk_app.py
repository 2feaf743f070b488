"""A GTK 3 application for the plug-in's desktop tests, driven line by line over stdin.

    gtk_app.py --wm-name NAME --wm-class CLASS [--app-id ID]

Its windows have WM_CLASS (NAME, CLASS); with --app-id it is a GtkApplication of that id (its
windows carry _GTK_APPLICATION_ID and it owns the id on the session bus). Commands are words
separated by tabs; text arguments are JSON strings. Every command gets one line on stdout:

    window KEY TITLE [W H]    -> "ok XID": a window with one text entry, mapped and drawn
    form KEY TITLE            -> "ok XID": a window with the widgets entry, password, textview,
                                 button, check and label
    entries KEY TITLE JSON    -> "ok XID": a window with one entry per text of the JSON array
                                 (widgets entry0, entry1, ...)
    tree KEY TITLE COUNT      -> "ok XID": a window of about COUNT accessible elements (nested
                                 boxes of labels, buttons and check buttons)
    web KEY TITLE URL         -> "ok XID" once a web view shows a small page whose address is URL
                                 (WebKitGTK)
    windows COUNT PREFIX      -> "ok": COUNT windows titled PREFIX1 to PREFIXCOUNT ("" for untitled)
    focus KEY [WIDGET]        -> "ok" once the window is active and WIDGET (default entry) has
                                 keyboard focus; WIDGET "-" leaves no widget focused
    select KEY WIDGET FROM TO -> "ok": characters FROM to TO of an entry or text view selected
    text KEY                  -> "text JSON": the entry's text
    settext KEY JSON          -> "ok"
    selectall KEY             -> "ok": the entry's whole text selected
    expect KEY COUNT SECONDS  -> "text JSON" once the entry holds COUNT characters, or when time is up
    clipset JSON              -> "ok" once the CLIPBOARD holds the text
    clipget                   -> "clip JSON" (null when the clipboard has no text)
    stall SECONDS             -> "ok", then the main loop stops answering for SECONDS
    quit                      -> "bye"

On a Wayland session (GDK_BACKEND=wayland, sway named by SWAYSOCK) the windows are native Wayland
windows whose app id is the application id, else NAME: "ok" gives 0 in place of the XID, and "focus"
asks sway to focus the window.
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
gi.require_version("GdkX11", "3.0")
from gi.repository import Gdk, GdkX11, GLib, Gtk  # noqa: E402

WAYLAND = os.environ.get("GDK_BACKEND") == "wayland"


def xid(gdk_window):
    return 0 if WAYLAND else gdk_window.get_xid()


def sway_views(node):
    if node.get("pid") is not None and node.get("type") in ("con", "floating_con"):
        yield node
    for child in node.get("nodes", []) + node.get("floating_nodes", []):
        yield from sway_views(child)


def sway_focus(title):
    """Asks sway to focus this process's window of that title."""
    tree = json.loads(subprocess.run(["swaymsg", "-r", "-t", "get_tree"], check=True, capture_output=True,
                                     text=True).stdout)
    for view in sway_views(tree):
        if view["pid"] == os.getpid() and view.get("name") == title:
            subprocess.run(["swaymsg", "[con_id=%d] focus" % view["id"]], check=True, capture_output=True)
            return


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


class Client:
    def __init__(self, app):
        self.app = app
        self.windows = {}
        self.anonymous = []

    def make_window(self, title):
        win = Gtk.ApplicationWindow(application=self.app) if self.app else Gtk.Window()
        win.set_title(title)
        return win

    def show(self, key, win, child):
        win.add(child)

        def on_map(widget, event):
            widget.disconnect(handler[0])
            Gdk.Display.get_default().sync()
            if not getattr(widget, "loading", False):
                say("ok %d" % xid(widget.get_window()))
            return False

        handler = [win.connect("map-event", on_map)]
        self.windows[key] = win
        win.show_all()

    def window(self, key, title, width=320, height=80):
        win = self.make_window(title)
        win.set_default_size(width, height)
        entry = Gtk.Entry()
        win.entry = entry
        win.widgets = {"entry": entry}
        self.show(key, win, entry)

    def form(self, key, title):
        win = self.make_window(title)
        box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
        password = Gtk.Entry()
        password.set_visibility(False)
        textview = Gtk.TextView()
        textview.get_buffer().set_text("first line\nsecond line")
        check = Gtk.CheckButton(label="Check")
        win.widgets = {
            "entry": Gtk.Entry(),
            "password": password,
            "textview": textview,
            "button": Gtk.Button(label="Push"),
            "check": check,
            "label": Gtk.Label(label="Plain label"),
        }
        for widget in win.widgets.values():
            box.add(widget)
        win.entry = win.widgets["entry"]
        self.show(key, win, box)

    def entries(self, key, title, texts):
        win = self.make_window(title)
        box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
        win.widgets = {}
        for i, text in enumerate(texts):
            entry = Gtk.Entry()
            entry.set_text(text)
            win.widgets["entry%d" % i] = entry
            box.add(entry)
        win.entry = win.widgets.get("entry0")
        self.show(key, win, box)

    def tree(self, key, title, count):
        # Rows of ten widgets in boxes, grouped five rows to a frame: depth and breadth both.
        win = self.make_window(title)
        win.set_default_size(900, 700)
        outer = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
        made = 2
        frame_box = None
        row = None
        i = 0
        while made < count:
            if i % 50 == 0:
                frame = Gtk.Frame(label="Group %d" % (i // 50))
                frame_box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
                frame.add(frame_box)
                outer.add(frame)
                made += 2
            if i % 10 == 0:
                row = Gtk.Box(orientation=Gtk.Orientation.HORIZONTAL)
                frame_box.add(row)
                made += 1
            kind = i % 3
            if kind == 0:
                widget = Gtk.Label(label="Label %d" % i)
            elif kind == 1:
                widget = Gtk.Button(label="Button %d" % i)
            else:
                widget = Gtk.CheckButton(label="Check %d" % i)
                widget.set_active(i % 2 == 0)
            row.add(widget)
            made += 1
            i += 1
        scroller = Gtk.ScrolledWindow()
        scroller.add(outer)
        win.widgets = {}
        win.entry = None
        self.show(key, win, scroller)

    def web(self, key, title, url, body="<p>Page</p>"):
        gi.require_version("WebKit2", "4.1")
        from gi.repository import WebKit2

        win = self.make_window(title)
        win.set_default_size(640, 480)
        view = WebKit2.WebView()
        win.widgets = {"view": view}
        win.entry = None
        win.loading = True

        def on_load(v, event):
            if event == WebKit2.LoadEvent.FINISHED and win.loading:
                win.loading = False
                say("ok %d" % xid(win.get_window()))

        view.connect("load-changed", on_load)
        view.load_html("<html><head><title>%s</title></head><body>%s</body></html>" % (title, body), url)
        self.show(key, win, view)

    def many(self, count, prefix):
        for i in range(1, count + 1):
            win = self.make_window(prefix + str(i) if prefix else "")
            win.set_default_size(120, 40)
            win.show_all()
            self.anonymous.append(win)
        Gdk.Display.get_default().sync()
        # Each window's accessible object exists once GTK has handled the map.
        GLib.timeout_add(200, lambda: say("ok") and False)

    def focus(self, key, name="entry"):
        win = self.windows[key]
        widget = None if name == "-" else win.widgets[name]
        deadline = time.monotonic() + 10

        def check():
            focused = win.get_focus() is None if widget is None else widget.has_focus()
            if win.is_active() and focused:
                say("ok")
                return False
            if time.monotonic() > deadline:
                say("error window %s did not get the focus" % key)
                return False
            if widget is None:
                win.set_focus(None)
            return True

        if WAYLAND:
            sway_focus(win.get_title())
        else:
            win.present_with_time(GdkX11.x11_get_server_time(win.get_window()))
        if widget is None:
            win.set_focus(None)
        elif isinstance(widget, Gtk.Entry):
            widget.grab_focus_without_selecting()
        else:
            widget.grab_focus()
        GLib.timeout_add(20, check)

    def select(self, key, name, start, end):
        widget = self.windows[key].widgets[name]
        if isinstance(widget, Gtk.TextView):
            buf = widget.get_buffer()
            buf.select_range(buf.get_iter_at_offset(start), buf.get_iter_at_offset(end))
        else:
            widget.select_region(start, end)

    def expect(self, key, count, seconds):
        entry = self.windows[key].entry
        deadline = time.monotonic() + seconds

        def check():
            text = entry.get_text()
            if len(text) >= count or time.monotonic() > deadline:
                say("text " + json.dumps(text))
                return False
            return True

        GLib.timeout_add(5, check)

    def clipset(self, text):
        clipboard = Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD)
        clipboard.set_text(text, -1)
        clipboard.store()

        def check():
            if clipboard.wait_is_text_available():
                say("ok")
                return False
            return True

        GLib.timeout_add(10, check)

    def clipget(self):
        clipboard = Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD)
        clipboard.request_text(lambda cb, text: say("clip " + json.dumps(text)))

    def handle(self, line):
        words = line.rstrip("\n").split("\t")
        cmd, rest = words[0], words[1:]
        if cmd == "window":
            size = (int(rest[2]), int(rest[3])) if len(rest) >= 4 else ()
            self.window(rest[0], json.loads(rest[1]), *size)
        elif cmd == "form":
            self.form(rest[0], json.loads(rest[1]))
        elif cmd == "entries":
            self.entries(rest[0], json.loads(rest[1]), json.loads(rest[2]))
        elif cmd == "tree":
            self.tree(rest[0], json.loads(rest[1]), int(rest[2]))
        elif cmd == "web":
            self.web(rest[0], json.loads(rest[1]), json.loads(rest[2]), *[json.loads(b) for b in rest[3:4]])
        elif cmd == "webjs":
            self.windows[rest[0]].widgets["view"].run_javascript(json.loads(rest[1]), None, None, None)
            say("ok")
        elif cmd == "webselectall":
            self.windows[rest[0]].widgets["view"].execute_editing_command("SelectAll")
            say("ok")
        elif cmd == "windows":
            self.many(int(rest[0]), json.loads(rest[1]))
        elif cmd == "focus":
            self.focus(*rest[:2])
        elif cmd == "select":
            self.select(rest[0], rest[1], int(rest[2]), int(rest[3]))
            say("ok")
        elif cmd == "text":
            say("text " + json.dumps(self.windows[rest[0]].entry.get_text()))
        elif cmd == "settext":
            entry = self.windows[rest[0]].entry
            entry.set_text(json.loads(rest[1]))
            entry.set_position(-1)
            say("ok")
        elif cmd == "selectall":
            self.windows[rest[0]].entry.select_region(0, -1)
            say("ok")
        elif cmd == "expect":
            self.expect(rest[0], int(rest[1]), float(rest[2]))
        elif cmd == "clipset":
            self.clipset(json.loads(rest[0]))
        elif cmd == "clipget":
            self.clipget()
        elif cmd == "stall":
            say("ok")
            GLib.idle_add(lambda: time.sleep(float(rest[0])) and False)
        elif cmd == "quit":
            say("bye")
            if self.app:
                self.app.quit()
            else:
                Gtk.main_quit()
        else:
            say("error unknown command %s" % cmd)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--wm-name", dest="name", required=True)
    ap.add_argument("--wm-class", dest="klass", required=True)
    ap.add_argument("--app-id", default=None)
    args = ap.parse_args()

    GLib.set_prgname(args.name)
    Gdk.set_program_class(args.klass)
    app = None
    if args.app_id:
        app = Gtk.Application(application_id=args.app_id)
    client = Client(app)

    def on_stdin(source, condition):
        line = source.readline()
        if not line:
            app.quit() if app else Gtk.main_quit()
            return False
        try:
            client.handle(line)
        except Exception as e:  # a bad command must not leave the test waiting forever
            say("error %s" % e)
        return True

    def start(*_):
        channel = GLib.IOChannel.unix_new(sys.stdin.fileno())
        GLib.io_add_watch(channel, GLib.PRIORITY_DEFAULT, GLib.IOCondition.IN | GLib.IOCondition.HUP, on_stdin)
        say("ready")

    if app:
        app.connect("activate", start)
        app.hold()
        app.run([])
    else:
        Gtk.init([])
        start()
        Gtk.main()


if __name__ == "__main__":
    main()
