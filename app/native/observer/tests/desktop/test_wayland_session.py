"""The Wayland test session itself: a native GTK window shows in sway's tree and its pixels come
through screencopy (grim), which is what the Wayland capture backends build on.

    test_wayland_session.py [unittest args]
"""

import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from gtk_client import sway, sway_views  # noqa: E402
from test_observer_desktop import GtkApp  # noqa: E402


def grim(x, y, w, h):
    """(width, height, rows of RGB bytes) of the screen area, read back through screencopy."""
    ppm = subprocess.run(["grim", "-t", "ppm", "-g", "%d,%d %dx%d" % (x, y, w, h), "-"],
                         check=True, capture_output=True, timeout=20).stdout
    magic, width, height, maxval, data = ppm.split(maxsplit=4)
    assert (magic, maxval) == (b"P6", b"255"), ppm[:20]
    width, height = int(width), int(height)
    return width, height, [data[3 * width * r:3 * width * (r + 1)] for r in range(height)]


class SessionTest(unittest.TestCase):
    def setUp(self):
        if not os.environ.get("SWAYSOCK") or not os.environ.get("WAYLAND_DISPLAY"):
            self.skipTest("needs the Wayland session (WAYLAND_DISPLAY, SWAYSOCK)")
        self.assertNotIn("DISPLAY", os.environ)

    def test_a_gtk_window_is_in_the_tree_and_its_pixels_in_screencopy(self):
        app = GtkApp("zoom.us", "Zoom")
        self.addCleanup(app.close)
        con = app.open("w", "Zoom Meeting", 500, 300)
        self.assertEqual(app.call("fill", "w", 200, 40, 40), "ok")

        views = {v["id"]: v for v in sway_views(sway("-t", "get_tree"))}
        view = views[con]
        self.assertEqual((view["name"], view["app_id"], view["shell"]), ("Zoom Meeting", "zoom.us", "xdg_shell"))
        r = view["rect"]
        self.assertEqual((r["width"], r["height"]), (500, 300))

        w, h, rows = grim(r["x"], r["y"], r["width"], r["height"])
        self.assertEqual((w, h), (500, 300))
        for x, y in ((0, 0), (250, 150), (499, 299)):
            self.assertEqual(tuple(rows[y][3 * x:3 * x + 3]), (200, 40, 40), (x, y))


if __name__ == "__main__":
    unittest.main()
