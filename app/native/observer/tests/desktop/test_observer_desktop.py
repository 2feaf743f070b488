"""holvarn-observer over its standard streams, against real GTK windows on the desktop session.

    test_observer_desktop.py PATH/TO/holvarn-observer [unittest args]

HOLVARN_TEST_SESSION says which session the tests are for: "x11" (the default: Xvfb, named by
DISPLAY) or "wayland" (sway, named by WAYLAND_DISPLAY); the replies expected are the same.
"""

import json
import os
import queue
import struct
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
OBSERVER = None
WAIT = 20.0  # seconds for anything the desktop should do; generous, never a measurement

SESSION = os.environ.get("HOLVARN_TEST_SESSION", "x11")
# The variable naming the session's server, and a value naming none.
SESSION_VARIABLE, NO_SERVER = {"x11": ("DISPLAY", ":9999"), "wayland": ("WAYLAND_DISPLAY", "holvarn-none-0")}[SESSION]


def skip_without_session(case):
    if not os.environ.get(SESSION_VARIABLE):
        case.skipTest("needs the %s session (%s)" % (SESSION, SESSION_VARIABLE))


class GtkApp:
    """One real GTK application (gtk_client.py) whose windows a test opens and draws."""

    def __init__(self, res_name, res_class, env=None):
        self.proc = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "gtk_client.py"), "--res-name", res_name, "--res-class", res_class],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)

    def call(self, *words):
        self.proc.stdin.write("\t".join(str(w) for w in words) + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().strip()

    def open(self, key, title, w, h):
        reply = self.call("open", key, title, w, h).split()
        assert reply[:2] == ["opened", key], reply
        return int(reply[2])

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()


class Observer:
    """holvarn-observer with framed commands in and JSON lines out."""

    def __init__(self, env=None):
        self.proc = subprocess.Popen([OBSERVER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env)
        self.lines = queue.Queue()
        self.seen = []
        self.stderr = []
        self.readers = [threading.Thread(target=self._read, daemon=True),
                        threading.Thread(target=self._read_err, daemon=True)]
        for t in self.readers:
            t.start()

    def _read(self):
        for raw in self.proc.stdout:
            self.lines.put(json.loads(raw))
        self.lines.put(None)

    def _read_err(self):
        for raw in self.proc.stderr:
            self.stderr.append(raw.decode("utf-8", "replace"))

    def send(self, message):
        payload = json.dumps(message).encode()
        self.proc.stdin.write(struct.pack("<I", len(payload)) + payload)
        self.proc.stdin.flush()

    def next_matching(self, pred, timeout=WAIT):
        """The next message satisfying pred; messages passed over stay in self.seen."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no matching message within %.0f s; stderr: %s" % (timeout, "".join(self.stderr)))
            try:
                msg = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            if msg is None:
                raise AssertionError("observer ended; stderr: %s" % "".join(self.stderr))
            self.seen.append(msg)
            if pred(msg):
                return msg

    def reply(self, ident, timeout=WAIT):
        return self.next_matching(lambda m: m.get("id") == ident and "ev" not in m, timeout)

    def event(self, name, pred=lambda m: True, timeout=WAIT):
        return self.next_matching(lambda m: m.get("ev") == name and pred(m), timeout)

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except BrokenPipeError:
                pass
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for t in self.readers:
            t.join(5)
        for f in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            f.close()


class DesktopCase(unittest.TestCase):
    def setUp(self):
        skip_without_session(self)
        self.apps = []
        self.obs = Observer()
        self.addCleanup(self.obs.close)

    def tearDown(self):
        for app in self.apps:
            app.close()

    def app(self, res_name, res_class):
        a = GtkApp(res_name, res_class)
        self.apps.append(a)
        return a

    def start(self, ident, apps, hint="", prefer=None, fps=10, max_width=1600):
        match = {"apps": apps, "titleHint": hint}
        if prefer is not None:
            match["preferWindowID"] = prefer
        self.obs.send({"cmd": "start", "id": ident, "match": match, "fps": fps, "maxWidth": max_width})
        return self.obs.reply(ident)


class StartTest(DesktopCase):
    def test_start_picks_the_largest_qualifying_window_and_replies_with_its_geometry(self):
        zoom = self.app("zoom.us", "Zoom")
        other = self.app("firefox", "Firefox")
        want = zoom.open("big", "Zoom Meeting", 900, 600)
        zoom.open("small", "Zoom Meeting (2)", 400, 300)
        zoom.open("chat", "Zoom Chat", 1000, 700)  # larger, but the title does not match
        zoom.open("tiny", "Zoom Meeting tiny", 200, 100)  # matches, below 240 x 120
        other.open("web", "Zoom Meeting - Firefox", 1200, 800)  # larger, another application

        r = self.start(1, ["ZOOM"], hint="meeting")
        self.assertTrue(r["ok"], r)
        self.assertEqual(r["windowID"], want)
        self.assertEqual((r["winW"], r["winH"]), (900, 600))
        self.assertEqual((r["pxW"], r["pxH"]), (900, 600))
        self.assertEqual(r["scale"], 1)
        self.assertEqual(r["title"], "Zoom Meeting")
        f = self.obs.event("frame")
        self.assertEqual((f["pxW"], f["pxH"], f["winW"], f["winH"]), (900, 600, 900, 600))

        # maxWidth caps the longer side.
        r = self.start(2, ["zoom"], hint="meeting", max_width=450)
        self.assertEqual((r["pxW"], r["pxH"]), (450, 300))
        self.obs.event("frame", lambda m: m["pxW"] == 450 and m["pxH"] == 300)

    def test_prefer_window_id_moves_that_window_to_the_front(self):
        zoom = self.app("zoom.us", "Zoom")
        zoom.open("big", "Meeting A", 900, 600)
        small = zoom.open("small", "Meeting B", 400, 300)
        r = self.start(1, ["zoom"], prefer=small)
        self.assertTrue(r["ok"], r)
        self.assertEqual(r["windowID"], small)
        self.assertEqual(r["title"], "Meeting B")

    def test_no_qualifying_window_keeps_the_running_stream(self):
        zoom = self.app("zoom.us", "Zoom")
        zoom.open("w", "Meeting", 500, 400)
        self.assertTrue(self.start(1, ["zoom"])["ok"])
        self.obs.event("frame")
        r = self.start(2, ["teams"], hint="call")
        self.assertFalse(r["ok"])
        self.assertEqual(r["error"], "no-window")
        self.assertGreaterEqual(r["diag"]["wins"], 1)
        self.assertEqual(r["diag"]["appWins"], 0)
        self.assertEqual(r["diag"]["hinted"], [])
        last = self.obs.event("frame")["seq"]
        self.assertGreater(self.obs.event("frame")["seq"], last)


class StreamTest(DesktopCase):
    def test_seq_goes_on_across_stop_and_a_new_start(self):
        zoom = self.app("zoom.us", "Zoom")
        zoom.open("w", "Meeting", 500, 400)
        self.assertTrue(self.start(1, ["zoom"])["ok"])
        first = self.obs.event("frame")
        self.assertEqual(first["seq"], 1)
        second = self.obs.event("frame")
        self.assertEqual(second["seq"], 2)
        self.assertGreater(second["tMono"], first["tMono"])
        # tEpoch is the wall clock of the same moment.
        self.assertLess(abs(second["tEpoch"] - time.time() * 1000), 60000)

        self.obs.send({"cmd": "stop", "id": 2})
        self.assertEqual(self.obs.reply(2), {"id": 2, "ok": True})
        seqs = [m["seq"] for m in self.obs.seen if m.get("ev") == "frame"]
        self.assertTrue(self.start(3, ["zoom"])["ok"])
        after = self.obs.event("frame")
        self.assertEqual(after["seq"], max(seqs) + 1)

    def test_stop_right_after_start_stops_what_the_start_started(self):
        zoom = self.app("zoom.us", "Zoom")
        zoom.open("w", "Meeting", 500, 400)
        for pairs in (1, 100):
            with self.subTest(pairs=pairs):
                base = 1000 * pairs
                for i in range(pairs):
                    self.obs.send({"cmd": "start", "id": base + 2 * i, "match": {"apps": ["zoom"]}, "fps": 30})
                    self.obs.send({"cmd": "stop", "id": base + 2 * i + 1})
                last_stop = base + 2 * pairs - 1
                self.obs.reply(last_stop)
                # Each stop's reply follows its start's, and every start found the window.
                replies = [(m["id"], m["ok"]) for m in self.obs.seen if "ev" not in m and base <= m["id"] <= last_stop]
                self.assertEqual(replies, [(i, True) for i in range(base, last_stop + 1)])
                # The stream is gone: nothing more arrives before a later ping's reply.
                time.sleep(1)
                self.obs.send({"cmd": "ping", "id": base - 1})
                after = len(self.obs.seen)
                self.obs.reply(base - 1)
                self.assertEqual([m for m in self.obs.seen[after:] if "ev" in m], [])

    def test_content_hash_follows_the_window_content(self):
        zoom = self.app("zoom.us", "Zoom")
        zoom.open("w", "Meeting", 640, 400)
        self.assertEqual(zoom.call("fill", "w", 200, 40, 40), "ok")
        self.assertTrue(self.start(1, ["zoom"])["ok"])
        # A uniform window hashes to "0", and keeps doing so while nothing changes.
        self.obs.event("frame", lambda m: m["contentHash"] == "0")
        self.assertEqual(self.obs.event("frame")["contentHash"], "0")

        # A left-to-right brightening gradient sets every bit.
        self.assertEqual(zoom.call("gradient", "w"), "ok")
        changed = self.obs.event("frame", lambda m: m["contentHash"] != "0")
        self.assertEqual(changed["contentHash"], "ffffffffffffffff")
        self.assertEqual(self.obs.event("frame")["contentHash"], changed["contentHash"])

        self.assertEqual(zoom.call("fill", "w", 10, 10, 10), "ok")
        self.obs.event("frame", lambda m: m["contentHash"] == "0")

    def test_a_ringed_tile_measures_frac_near_1_and_a_plain_one_near_0(self):
        zoom = self.app("zoom.us", "Zoom")
        zoom.open("w", "Meeting", 800, 500)
        self.assertEqual(zoom.call("fill", "w", 30, 30, 30), "ok")
        # The measured band includes the pixel at x + w and y + h, so the drawn rings cover them too.
        self.assertEqual(zoom.call("tile", "w", 40, 40, 301, 201, 40, 200, 90, 6), "ok")
        self.assertEqual(zoom.call("tile", "w", 420, 40, 301, 201, 128, 128, 128, 6), "ok")
        self.assertTrue(self.start(1, ["zoom"])["ok"])
        self.obs.send({"cmd": "setTiles", "id": 2,
                       "cue": {"colors": [{"r": 40, "g": 200, "b": 90, "tol": 30}], "ringPx": 4},
                       "tiles": [{"id": "ringed", "rect": {"x": 40, "y": 40, "w": 300, "h": 200}},
                                 {"id": "plain", "rect": {"x": 420, "y": 40, "w": 300, "h": 200}}]})
        self.assertEqual(self.obs.reply(2), {"id": 2, "ok": True})
        cue = self.obs.event("cue")
        tiles = {t["id"]: t for t in cue["tiles"]}
        self.assertEqual(set(tiles), {"ringed", "plain"})
        self.assertGreater(tiles["ringed"]["frac"], 0.9)
        self.assertLess(tiles["plain"]["frac"], 0.1)
        # The first measurement after setTiles has no history to compare with.
        self.assertEqual(tiles["ringed"]["edgeDelta"], 0)
        self.assertEqual(tiles["plain"]["innerDelta"], 0)

    def test_closing_the_window_gives_gone(self):
        zoom = self.app("zoom.us", "Zoom")
        zoom.open("w", "Meeting", 500, 400)
        self.assertTrue(self.start(1, ["zoom"])["ok"])
        self.obs.event("frame")
        self.assertEqual(zoom.call("close", "w"), "closed w")
        gone = self.obs.event("gone")
        self.assertEqual(gone["reason"], "stream-stopped")
        self.assertIsInstance(gone["detail"], str)
        self.assertNotEqual(gone["detail"], "")
        # The process serves on.
        self.obs.send({"cmd": "ping", "id": 9})
        self.assertEqual(self.obs.reply(9), {"id": 9, "ok": True})

    def test_closing_stdin_while_streaming_ends_the_process_with_status_0(self):
        zoom = self.app("zoom.us", "Zoom")
        zoom.open("w", "Meeting", 500, 400)
        self.assertTrue(self.start(1, ["zoom"])["ok"])
        self.obs.event("frame")
        self.obs.proc.stdin.close()
        self.assertEqual(self.obs.proc.wait(WAIT), 0)


class SelftestTest(unittest.TestCase):
    def run_selftest(self, env):
        return subprocess.run([OBSERVER, "--selftest"], env=env, capture_output=True, text=True, timeout=WAIT)

    def test_selftest_with_a_window_prints_ok(self):
        skip_without_session(self)
        app = GtkApp("zoom.us", "Zoom")
        self.addCleanup(app.close)
        app.open("w", "Meeting", 300, 200)
        r = self.run_selftest(os.environ)
        self.assertEqual((r.returncode, r.stdout), (0, "ok\n"))

        obs = Observer()
        self.addCleanup(obs.close)
        obs.send({"cmd": "selftest", "id": 4})
        self.assertEqual(obs.reply(4), {"id": 4, "ok": True})

    def test_selftest_without_a_server_prints_ok_denied(self):
        for display in (None, NO_SERVER):
            env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE")}
            if display:
                env[SESSION_VARIABLE] = display
            with self.subTest(display=display):
                r = self.run_selftest(env)
                self.assertEqual((r.returncode, r.stdout), (0, "ok denied\n"))
                self.assertTrue(r.stderr.startswith("selftest: "), r.stderr)
                self.assertGreater(len(r.stderr.strip()), len("selftest:"))

                obs = Observer(env)
                obs.send({"cmd": "selftest", "id": 5})
                r = obs.reply(5)
                obs.close()
                self.assertFalse(r["ok"])
                self.assertTrue(r["error"].startswith("selftest-failed: "), r)


if __name__ == "__main__":
    OBSERVER = sys.argv.pop(1)
    unittest.main()
