"""The portal backend end to end: holvarn-capture and holvarn-observer against a PipeWire server,
WirePlumber and a video source of the test's own, with a stand-in portal (fake_portal.py) on a
session bus of the test's own.

    test_portal.py PATH/TO/pw_video_source PATH/TO/holvarn-capture PATH/TO/holvarn-observer [unittest args]

The real xdg-desktop-portal-wlr cannot cast on the headless sway here (it answers Start with "unable
to receive a valid format from wlr_screencopy": there is no DRM render node), so the portal is a
stand-in; PipeWire, its session manager and the stream are real.
"""

import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest

import gi

gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = CAPTURE = OBSERVER = None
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
    try:
        for c in commands:
            p.stdin.write(frame(c))
        p.stdin.flush()
        end = time.monotonic() + WAIT
        while time.monotonic() < end and not until(lines):
            line = p.stdout.readline()
            if not line:
                break
            lines.append(json.loads(line))
    finally:
        p.stdin.close()
        code = p.wait(WAIT)
    # A sanitizer's report ends the process with another status.
    if code != 0:
        raise AssertionError("holvarn-observer exited with %d after %r" % (code, lines[:3]))
    return lines


def reply(lines, id_):
    return next((m for m in lines if m.get("id") == id_), None)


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

    def run_format(self, fmt):
        servers = Servers(fmt)
        self.addCleanup(servers.close)
        servers.start_portal()
        shot = os.path.join(servers.dir, "shot.jpg")

        # One shot before any choice: a clear error, without asking the portal for a dialog.
        code, err = capture(servers, shot)
        self.assertEqual(code, 1, err)
        self.assertIn("No screen cast has been chosen yet", err)
        self.assertEqual(servers.calls("Start"), [])

        lines = observe(servers, [START, {"cmd": "snapshot", "id": 2, "maxWidth": 1600}],
                        lambda ls: sum(m.get("ev") == "frame" for m in ls) >= 3)
        start = reply(lines, 1)
        self.assertTrue(start and start["ok"], lines[:3])
        self.assertEqual((start["pxW"], start["pxH"], start["title"]), (W, H, ""))
        frames = [m for m in lines if m.get("ev") == "frame"]
        self.assertGreaterEqual(len(frames), 3, lines[:5])
        self.assertTrue(all((f["pxW"], f["pxH"]) == (W, H) for f in frames))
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
        for x, want in ((W // 4, (255, 0, 0)), (3 * W // 4, (0, 0, 255))):
            got = pixel(x, H // 2)
            self.assertTrue(all(abs(a - b) < 24 for a, b in zip(got, want)), (fmt, x, got))

    def test_bgrx(self):
        self.run_format("BGRx")

    def test_rgbx(self):
        self.run_format("RGBx")


class PortalRefusals(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.servers = Servers("BGRx")

    @classmethod
    def tearDownClass(cls):
        cls.servers.close()

    def test_refusal_is_no_window(self):
        s = self.servers
        shot = os.path.join(s.dir, "refused.jpg")
        os.makedirs(os.path.dirname(s.token_file()), exist_ok=True)
        with open(s.token_file(), "w") as f:
            f.write("token-earlier\n")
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


if __name__ == "__main__":
    SOURCE, CAPTURE, OBSERVER = sys.argv[1:4]
    unittest.main(argv=[sys.argv[0]] + sys.argv[4:])
