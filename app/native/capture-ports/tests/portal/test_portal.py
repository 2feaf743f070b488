"""The portal backend end to end: holvarn-capture and holvarn-observer against a PipeWire server,
WirePlumber and a video source of the test's own, with a stand-in portal (fake_portal.py) on a
session bus of the test's own.

    test_portal.py PATH/TO/pw_video_source PATH/TO/holvarn-capture PATH/TO/holvarn-observer
                   PATH/TO/pw_frames_probe [unittest args]

The real xdg-desktop-portal-wlr (0.7) cannot cast on the headless sway here: sway's pixman renderer
offers screencopy frames in shared memory only (buffer XRGB8888 1920x1200 stride 7680, then
buffer_done, no linux_dmabuf event, no zwp_linux_dmabuf_v1 global, no DRM render node), and the
portal answers Start with "unable to receive a valid format from wlr_screencopy" whatever its
configuration (chooser none, output named, force_mod_linear). So the portal is a stand-in;
PipeWire, its session manager and the stream are real.
"""

import json
import os
import queue
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import gi

gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = CAPTURE = OBSERVER = PROBE = None
WAIT = 30
W, H = 640, 400


def wait_for(pred, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(0.05)
    return False


def frame(obj):
    d = json.dumps(obj).encode()
    return struct.pack("<I", len(d)) + d


class Servers:
    """A session bus, PipeWire with WirePlumber and the video source, in a folder of their own."""

    def __init__(self, fmt):
        self.dir = tempfile.mkdtemp(prefix="holvarn-portal-test.")
        self.runtime = os.path.join(self.dir, "runtime")
        os.mkdir(self.runtime, 0o700)
        self.procs, self.files = [], []
        # No service folders: nothing on this bus is started on demand, the real portal included.
        conf = os.path.join(self.dir, "bus.conf")
        with open(conf, "w") as f:
            f.write(BUS_CONF % self.dir)
        out = subprocess.run(["dbus-daemon", "--config-file", conf, "--fork", "--print-address=1",
                              "--print-pid=1"], capture_output=True, text=True, check=True).stdout.split("\n")
        self.bus, self.bus_pid = out[0], int(out[1])
        self.env = dict(os.environ, XDG_RUNTIME_DIR=self.runtime, DBUS_SESSION_BUS_ADDRESS=self.bus,
                        XDG_STATE_HOME=os.path.join(self.dir, "state"), HOME=self.dir)
        self.spawn(["pipewire"], "pipewire.log")
        if not wait_for(lambda: os.path.exists(os.path.join(self.runtime, "pipewire-0")), 10):
            raise RuntimeError("PipeWire did not come up")
        self.spawn(["wireplumber"], "wireplumber.log")
        src = self.spawn([SOURCE, str(W), str(H), fmt], None, stdout=subprocess.PIPE)
        line = src.stdout.readline().split()
        if len(line) != 2 or line[0] != "node":
            raise RuntimeError("the video source gave no node")
        self.node = int(line[1])
        self.portal = None
        # The formats the source agreed on with each consumer, as it reports them.
        self.formats = []
        threading.Thread(target=lambda: self.formats.extend(iter(src.stdout.readline, "")), daemon=True).start()

    def spawn(self, cmd, log, **kw):
        out = open(os.path.join(self.dir, log), "w") if log else subprocess.DEVNULL
        if log:
            self.files.append(out)
        p = subprocess.Popen(cmd, env=self.env, stderr=subprocess.STDOUT if log else subprocess.DEVNULL,
                             stdout=kw.pop("stdout", out), text=True, **kw)
        self.procs.append(p)
        return p

    def start_portal(self, *extra):
        self.stop_portal()
        self.log = os.path.join(self.dir, "portal-calls.jsonl")
        open(self.log, "w").close()
        self.portal = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "fake_portal.py"), "--node", str(self.node), "--size", str(W),
             str(H), "--log", self.log, *extra], env=self.env, stdout=subprocess.PIPE, text=True)
        if self.portal.stdout.readline().strip() != "ready":
            raise RuntimeError("the stand-in portal did not start")

    def stop_portal(self):
        if self.portal:
            self.portal.terminate()
            self.portal.wait(10)
            self.portal.stdout.close()
            self.portal = None

    def calls(self, method):
        with open(self.log) as f:
            return [c["options"] for c in map(json.loads, f) if c["method"] == method]

    def token_file(self):
        return os.path.join(self.env["XDG_STATE_HOME"], "holvarn", "portal-restore-token")

    def store_token(self, token):
        os.makedirs(os.path.dirname(self.token_file()), exist_ok=True)
        with open(self.token_file(), "w") as f:
            f.write(token + "\n")

    def stored_token(self):
        try:
            with open(self.token_file()) as f:
                return f.read().strip()
        except FileNotFoundError:
            return None

    def close(self):
        self.stop_portal()
        for p in reversed(self.procs):
            p.terminate()
        for p in self.procs:
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
        for f in self.files:
            f.close()
        for p in self.procs:
            if p.stdout:
                p.stdout.close()
        os.kill(self.bus_pid, 15)
        shutil.rmtree(self.dir, ignore_errors=True)


def capture(servers, out, **env):
    e = dict(servers.env, HOLVARN_CAPTURE_BACKEND="portal", **env)
    r = subprocess.run([CAPTURE, "--app", "zoom", "--out", out], env=e, capture_output=True, text=True,
                       timeout=WAIT)
    return r.returncode, r.stderr


def observe(servers, commands, until, env=None):
    """The observer's lines until `until(lines)` holds or WAIT seconds pass."""
    e = env or dict(servers.env, HOLVARN_CAPTURE_BACKEND="portal")
    p = subprocess.Popen([OBSERVER], env=e, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=False)
    lines = []
    # Read on a thread of its own, so that an observer that says nothing more cannot stall the test.
    out = queue.Queue()
    reader = threading.Thread(target=lambda: [out.put(line) for line in iter(p.stdout.readline, b"")] + [out.put(b"")],
                              daemon=True)
    reader.start()
    try:
        for c in commands:
            p.stdin.write(frame(c))
        p.stdin.flush()
        end = time.monotonic() + WAIT
        while not until(lines):
            try:
                line = out.get(timeout=max(end - time.monotonic(), 0.01))
            except queue.Empty:
                break
            if not line:
                break
            lines.append(json.loads(line))
    finally:
        p.stdin.close()
        code = p.wait(WAIT)
        reader.join(WAIT)
        p.stdout.close()
    # A sanitizer's report ends the process with another status.
    if code != 0:
        raise AssertionError("holvarn-observer exited with %d after %r" % (code, lines[:3]))
    return lines


def reply(lines, id_):
    return next((m for m in lines if m.get("id") == id_), None)


# The source's picture: its four quadrants' colours, left to right and top to bottom.
QUADRANTS = ((255, 0, 0), (0, 0, 255), (0, 255, 0), (128, 128, 128))
CENTRES = ((W // 4, H // 4), (3 * W // 4, H // 4), (W // 4, 3 * H // 4), (3 * W // 4, 3 * H // 4))


def expected_picture():
    import numpy as np
    rgb = np.zeros((H, W, 3), np.int16)
    for i, colour in enumerate(QUADRANTS):
        top, left = (i // 2) * (H // 2), (i % 2) * (W // 2)
        rgb[top:top + H // 2, left:left + W // 2] = colour
    return rgb


def decode(path):
    pix = GdkPixbuf.Pixbuf.new_from_file(path)
    data, stride, n = pix.get_pixels(), pix.get_rowstride(), pix.get_n_channels()
    return pix.get_width(), pix.get_height(), lambda x, y: tuple(data[y * stride + x * n:y * stride + x * n + 3])


BUS_CONF = """<busconfig>
  <type>session</type>
  <listen>unix:dir=%s</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""

START = {"cmd": "start", "id": 1, "match": {"apps": ["zoom"]}, "fps": 10}


class PortalStream(unittest.TestCase):
    """Frames, restore tokens and refusals, for each layout the source can send."""

    # Format, and how far a converted pixel may be from the picture: the YUV ones go through
    # integer BT.601 arithmetic.
    FORMATS = (("BGRx", 0), ("RGBx", 0), ("I420", 2), ("NV12", 2))

    def test_formats(self):
        for fmt, tolerance in self.FORMATS:
            with self.subTest(format=fmt):
                self.run_format(fmt, tolerance)

    def run_format(self, fmt, tolerance):
        import numpy as np
        servers = Servers(fmt)
        self.addCleanup(servers.close)
        servers.start_portal()
        shot = os.path.join(servers.dir, "shot.jpg")

        # One shot before any choice: a clear error, without asking the portal for a dialog.
        code, err = capture(servers, shot)
        self.assertEqual(code, 1, err)
        self.assertIn("No screen cast has been chosen yet", err)
        self.assertEqual(servers.calls("Start"), [])

        agreed = len(servers.formats)
        lines = observe(servers, [dict(START, fps=7), {"cmd": "snapshot", "id": 2, "maxWidth": 1600}],
                        lambda ls: sum(m.get("ev") == "frame" for m in ls) >= 3)
        start = reply(lines, 1)
        self.assertTrue(start and start["ok"], lines[:3])
        self.assertEqual((start["pxW"], start["pxH"], start["title"]), (W, H, ""))
        frames = [m for m in lines if m.get("ev") == "frame"]
        self.assertGreaterEqual(len(frames), 3, lines[:5])
        self.assertTrue(all((f["pxW"], f["pxH"]) == (W, H) for f in frames))
        # The rate asked for is the highest the source is asked to send.
        self.assertIn("format %s %dx%d max 7/1\n" % (fmt, W, H), servers.formats[agreed:])
        select = servers.calls("SelectSources")[0]
        self.assertEqual((select["persist_mode"], select["types"]), (2, 1))
        self.assertNotIn("restore_token", select)
        first_token = servers.stored_token()
        self.assertTrue(first_token and first_token.startswith("token-"))

        # The stored choice brings the source back for the one-shot tool, and is replaced.
        code, err = capture(servers, shot)
        self.assertEqual(code, 0, err)
        self.assertEqual(servers.calls("SelectSources")[-1]["restore_token"], first_token)
        self.assertNotEqual(servers.stored_token(), first_token)
        w, h, pixel = decode(shot)
        self.assertEqual((w, h), (W, H))
        for (x, y), want in zip(CENTRES, QUADRANTS):
            got = pixel(x, y)
            self.assertTrue(all(abs(a - b) < 24 for a, b in zip(got, want)), (fmt, x, y, got))

        # Every pixel as the source drew it, before any encoding.
        raw = os.path.join(servers.dir, "probe.bgra")
        r = subprocess.run([PROBE, raw], env=servers.env, capture_output=True, text=True, timeout=WAIT)
        self.assertEqual((r.returncode, r.stdout), (0, "%dx%d\n" % (W, H)), r.stderr)
        bgra = np.fromfile(raw, np.uint8).reshape(H, W, 4).astype(np.int16)
        self.assertTrue((bgra[:, :, 3] == 255).all())
        diff = np.abs(bgra[:, :, 2::-1] - expected_picture())
        worst = np.unravel_index(diff.argmax(), diff.shape)
        self.assertLessEqual(diff.max(), tolerance, (fmt, worst, bgra[worst[0], worst[1]]))


class SharedServers(unittest.TestCase):
    """One set of servers for all cases of a class."""

    @classmethod
    def setUpClass(cls):
        cls.servers = Servers("BGRx")

    @classmethod
    def tearDownClass(cls):
        cls.servers.close()


class PortalRefusals(SharedServers):
    def test_refusal_is_no_window(self):
        s = self.servers
        shot = os.path.join(s.dir, "refused.jpg")
        s.store_token("token-earlier")
        for code in (1, 2):
            with self.subTest(response=code):
                s.start_portal("--refuse", str(code))
                lines = observe(s, [START], lambda ls: reply(ls, 1) is not None)
                self.assertEqual(reply(lines, 1)["error"], "no-window")
                status, err = capture(s, shot)
                self.assertEqual((status, err.strip()), (3, "no-window"))
                self.assertFalse(os.path.exists(shot))

    def test_title_hint_is_no_window(self):
        # The portal names no titles, so a title it cannot match finds no window.
        s = self.servers
        s.start_portal()
        cmd = dict(START, match={"apps": ["zoom"], "titleHint": "meeting"})
        lines = observe(s, [cmd], lambda ls: reply(ls, 1) is not None)
        self.assertEqual(reply(lines, 1)["error"], "no-window")

    def test_chosen_after_wlroots_on_wayland(self):
        # No wlroots compositor answers on this WAYLAND_DISPLAY: the portal is taken.
        s = self.servers
        s.start_portal()
        e = dict(s.env, WAYLAND_DISPLAY="holvarn-no-compositor", XDG_SESSION_TYPE="wayland")
        e.pop("DISPLAY", None)
        e.pop("HOLVARN_CAPTURE_BACKEND", None)
        lines = observe(s, [START], lambda ls: reply(ls, 1) is not None, env=e)
        self.assertTrue(reply(lines, 1)["ok"], lines)

    def test_no_portal_fails_fast(self):
        s = self.servers
        s.stop_portal()
        code, err = capture(s, os.path.join(s.dir, "none.jpg"))
        self.assertEqual(code, 1)
        self.assertIn("No xdg-desktop-portal on the D-Bus session bus", err)
        r = subprocess.run([OBSERVER, "--selftest"], env=dict(s.env, HOLVARN_CAPTURE_BACKEND="portal"),
                           capture_output=True, text=True, timeout=WAIT)
        self.assertEqual(r.stdout, "ok denied\n")
        self.assertIn("No xdg-desktop-portal", r.stderr)


class PortalChecks(SharedServers):
    """The observer's access check, and a portal that leaves the size out."""

    def test_selftest_never_opens_the_dialog(self):
        s = self.servers
        for stored in (False, True):
            with self.subTest(token_stored=stored):
                if os.path.exists(s.token_file()):
                    os.unlink(s.token_file())
                if stored:
                    s.store_token("token-earlier")
                s.start_portal()
                lines = observe(s, [{"cmd": "selftest", "id": 3}], lambda ls: reply(ls, 3) is not None)
                got = reply(lines, 3)
                if stored:
                    # With a stored choice the check restores it, as a start would.
                    self.assertEqual(got, {"id": 3, "ok": True})
                    self.assertEqual(s.calls("SelectSources")[-1]["restore_token"], "token-earlier")
                else:
                    self.assertFalse(got["ok"])
                    self.assertTrue(got["error"].startswith("selftest-failed: No screen cast has been chosen yet"),
                                    got)
                    self.assertEqual(s.calls("Start"), [])

    def test_size_from_the_stream(self):
        s = self.servers
        s.start_portal("--no-size")
        lines = observe(s, [START], lambda ls: any(m.get("ev") == "frame" for m in ls))
        start = reply(lines, 1)
        self.assertTrue(start and start["ok"], lines[:3])
        self.assertEqual((start["pxW"], start["pxH"]), (W, H))
        shot = os.path.join(s.dir, "unsized.jpg")
        code, err = capture(s, shot)
        self.assertEqual(code, 0, err)
        self.assertEqual(decode(shot)[:2], (W, H))


if __name__ == "__main__":
    SOURCE, CAPTURE, OBSERVER, PROBE = sys.argv[1:5]
    unittest.main(argv=[sys.argv[0]] + sys.argv[5:])
