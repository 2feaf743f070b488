"""holvarn-capture against real GTK windows on the desktop session, and without an X server.

    test_capture_desktop.py PATH/TO/holvarn-capture PATH/TO/observer/tests/desktop [unittest args]

The session is the one HOLVARN_TEST_SESSION names, as for test_observer_desktop.py.
"""

import os
import subprocess
import sys
import tempfile
import unittest

CAPTURE = None
WAIT = 20

import gi  # noqa: E402

gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf  # noqa: E402


def decode(path):
    """(width, height, pixel(x, y) -> (r, g, b)) of a picture file."""
    pix = GdkPixbuf.Pixbuf.new_from_file(path)
    data, stride, n = pix.get_pixels(), pix.get_rowstride(), pix.get_n_channels()

    def pixel(x, y):
        at = y * stride + x * n
        return tuple(data[at:at + 3])

    return pix.get_width(), pix.get_height(), pixel


def run(*args, env=None):
    r = subprocess.run([CAPTURE, *args], capture_output=True, text=True, timeout=WAIT, env=env)
    return r.returncode, r.stdout, r.stderr


def without_x():
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE")}
    return env


class NoDesktop(unittest.TestCase):
    def test_usage(self):
        for args in ((), ("--app", "zoom"), ("--out", "x.jpg"), ("--app", "--out", "x.jpg")):
            with self.subTest(args=args):
                self.assertEqual(run(*args, env=without_x()),
                                 (64, "", "usage: holvarn-capture --app <name[,name…]> [--title <substring>] "
                                          "[--max <px>] [--quality 0..1] --out <file.jpg>\n"))

    def test_selftest_and_capture_without_an_x_server(self):
        status, out, err = run("--selftest", env=without_x())
        self.assertEqual((status, out), (0, "ok denied\n"))
        self.assertTrue(err.startswith("selftest: ") and len(err.strip()) > len("selftest:"), err)
        status, out, err = run("--app", "zoom", "--out", "/tmp/never.jpg", env=without_x())
        self.assertEqual((status, out), (1, ""))
        self.assertTrue(err.startswith("error: "), err)

    def test_an_answer_that_cannot_be_written_is_an_error(self):
        with open("/dev/full", "w") as full:
            r = subprocess.run([CAPTURE, "--selftest"], stdout=full, stderr=subprocess.PIPE, text=True,
                               timeout=WAIT, env=without_x())
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stderr.endswith("error: cannot write to standard output\n"), r.stderr)


class Desktop(unittest.TestCase):
    def setUp(self):
        skip_without_session(self)
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.apps = []

    def tearDown(self):
        for a in self.apps:
            a.close()

    def app(self, res_name, res_class):
        a = GtkApp(res_name, res_class)
        self.apps.append(a)
        return a

    def out(self, name="shot.jpg"):
        return os.path.join(self.dir.name, name)

    def capture(self, *args):
        return run(*args, "--out", self.out())

    def assert_picture(self, size, rgb):
        w, h, pixel = decode(self.out())
        self.assertEqual((w, h), size)
        for x, y in ((w // 2, h // 2), (2, 2), (w - 3, h - 3)):
            for got, want in zip(pixel(x, y), rgb):
                self.assertAlmostEqual(got, want, delta=8, msg="pixel %d, %d" % (x, y))

    def test_the_largest_qualifying_window_is_written_at_the_size_rule(self):
        # Opened in this order so that the window to be captured is on top: an X server without a
        # compositor has no pixels for the covered parts of a window.
        other = self.app("firefox", "Firefox")
        other.open("web", "Zoom Meeting - Firefox", 1000, 700)
        zoom = self.app("zoom.us", "Zoom")
        zoom.open("small", "Zoom Meeting 2", 400, 300)
        zoom.open("big", "Zoom Meeting", 900, 600)
        self.assertEqual(zoom.call("fill", "big", 200, 40, 40), "ok")

        # Scale 1: the window's own size.
        self.assertEqual(self.capture("--app", "zoom", "--title", "MEETING", "--quality", "1"), (0, "", ""))
        self.assert_picture((900, 600), (200, 40, 40))

        # The longer side capped by --max; --max 1 gives one pixel, --max 0 is no size and writes nothing.
        self.assertEqual(self.capture("--app", "zoom", "--max", "450")[0], 0)
        self.assert_picture((450, 300), (200, 40, 40))
        self.assertEqual(self.capture("--app", "zoom", "--max", "1")[0], 0)
        self.assertEqual(decode(self.out())[:2], (1, 1))
        os.remove(self.out())
        self.assertEqual(self.capture("--app", "zoom", "--max", "0")[0], 64)
        self.assertFalse(os.path.exists(self.out()))

    def test_a_window_larger_than_max_is_scaled_down(self):
        zoom = self.app("zoom.us", "Zoom")
        zoom.open("w", "Meeting", 1600, 1000)
        self.assertEqual(zoom.call("fill", "w", 30, 60, 220), "ok")
        self.assertEqual(self.capture("--app", "Zoom")[0], 0)
        self.assert_picture((1536, 960), (30, 60, 220))

    def test_a_minimised_largest_window_fails_and_the_next_is_written(self):
        zoom = self.app("zoom.us", "Zoom")
        zoom.open("big", "Meeting", 900, 600)
        zoom.open("small", "Meeting 2", 400, 300)
        self.assertEqual(zoom.call("fill", "small", 40, 200, 40), "ok")
        self.assertEqual(zoom.call("iconify", "big"), "ok")
        self.assertEqual(self.capture("--app", "zoom"), (0, "", ""))
        self.assert_picture((400, 300), (40, 200, 40))

    def test_no_window_and_an_unwritable_out(self):
        zoom = self.app("zoom.us", "Zoom")
        zoom.open("w", "Meeting", 500, 400)
        self.assertEqual(self.capture("--app", "teams"), (3, "", "no-window\n"))
        self.assertEqual(self.capture("--app", " , "), (3, "", "no-window\n"))
        missing = os.path.join(self.dir.name, "missing", "shot.jpg")
        self.assertEqual(run("--app", "zoom", "--out", missing), (4, "", "jpeg-dest\n"))
        self.assertEqual(os.listdir(self.dir.name), [])

    def test_selftest_with_a_window(self):
        zoom = self.app("zoom.us", "Zoom")
        zoom.open("w", "Meeting", 300, 200)
        self.assertEqual(run("--selftest"), (0, "ok\n", ""))


if __name__ == "__main__":
    CAPTURE = sys.argv.pop(1)
    sys.path.insert(0, sys.argv.pop(1))
    from test_observer_desktop import GtkApp, skip_without_session  # noqa: E402
    unittest.main()
