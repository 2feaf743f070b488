"""holvarn-observer's "ocr" and "snapshot" against real GTK windows, with real Tesseract.

    test_observer_text_desktop.py PATH/TO/holvarn-observer PATH/TO/draw_text_picture [unittest args]
"""

import base64
import os
import sys
import tempfile
import time
import unittest

import gi

gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf  # noqa: E402

import test_observer_desktop as desktop  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "screentext", "tests"))
import text_pictures  # noqa: E402
from text_pictures import words  # noqa: E402

DRAW = None


def draw(path, width, height, *lines):
    return text_pictures.draw(DRAW, path, width, height, *lines)


def decode_jpeg(data):
    loader = GdkPixbuf.PixbufLoader.new_with_type("jpeg")
    loader.write(data)
    loader.close()
    pix = loader.get_pixbuf()
    pixels, stride, n = pix.get_pixels(), pix.get_rowstride(), pix.get_n_channels()
    return pix.get_width(), pix.get_height(), lambda x, y: tuple(pixels[y * stride + x * n:y * stride + x * n + 3])


class TextCase(desktop.DesktopCase):
    def setUp(self):
        super().setUp()
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def show(self, app, key, command):
        """Changes the window and waits until a frame with the new picture has been stored."""
        self.assertEqual(app.call(*command), "ok")
        # Frame times are on this clock (CLOCK_MONOTONIC): a frame grabbed after the server had it.
        shown = time.monotonic() * 1000
        self.obs.event("frame", lambda m: m["tMono"] > shown)


class OcrTest(TextCase):
    def test_regions_are_read_with_boxes_where_the_text_was_drawn(self):
        pic = os.path.join(self.dir.name, "text.png")
        top, bottom = draw(pic, 800, 500, ("Alice Johnson", 40, 80, 36), ("Recording in progress", 300, 400, 32))
        zoom = self.app("zoom.us", "Zoom")
        zoom.open("w", "Meeting", 800, 500)
        self.assertTrue(self.start(1, ["zoom"])["ok"])
        self.show(zoom, "w", ("picture", "w", pic))

        regions = [("names", (20, 20, 400, 100)), ("status", (250, 330, 500, 120)), ("all", (0, 0, 800, 500)),
                   ("outside", (900, 900, 50, 50))]
        self.obs.send({"cmd": "ocr", "id": 2,
                       "rects": [{"id": i, "rect": dict(zip("xywh", r))} for i, r in regions]})
        reply = self.obs.reply(2)
        self.assertTrue(reply["ok"])
        self.assertGreater(reply["tMono"], 0)
        self.assertEqual([r["id"] for r in reply["results"]], ["names", "status", "all", "outside"])
        by_id = {r["id"]: r["boxes"] for r in reply["results"]}

        for rid, ink, want in (("names", top, ["alice", "johnson"]), ("status", bottom, ["recording", "in", "progress"])):
            with self.subTest(region=rid):
                [box] = by_id[rid]
                self.assertEqual(words(box["text"]), want)
                self.assertGreater(box["conf"], 0.5)
                # Normalised to the region, origin at its bottom-left corner.
                rx, ry, rw, rh = dict(regions)[rid]
                x, y, w, h = ink
                want_rect = {"x": (x - rx) / rw, "y": (ry + rh - (y + h)) / rh, "w": w / rw, "h": h / rh}
                for k in "xywh":
                    self.assertAlmostEqual(box["rect"][k], want_rect[k], delta=0.05, msg=k)
        # The whole window, and a region outside it, read both lines top first.
        for rid in ("all", "outside"):
            self.assertEqual([words(b["text"]) for b in by_id[rid]],
                             [["alice", "johnson"], ["recording", "in", "progress"]], rid)
            self.assertGreater(by_id[rid][0]["rect"]["y"], by_id[rid][1]["rect"]["y"])


class SnapshotTest(TextCase):
    def test_snapshot_is_a_jpeg_of_the_window(self):
        zoom = self.app("zoom.us", "Zoom")
        zoom.open("w", "Meeting", 800, 500)
        self.assertEqual(zoom.call("fill", "w", 30, 30, 30), "ok")
        self.assertTrue(self.start(1, ["zoom"])["ok"])
        # A tile with a thick green ring: the picture must show it at its place.
        self.show(zoom, "w", ("tile", "w", 100, 100, 300, 200, 40, 200, 90, 20))

        for ident, max_width, size in ((2, 400, (400, 250)), (3, 1600, (800, 500))):
            self.obs.send({"cmd": "snapshot", "id": ident, "maxWidth": max_width, "quality": 0.9})
            reply = self.obs.reply(ident)
            self.assertTrue(reply["ok"], reply)
            self.assertEqual((reply["w"], reply["h"]), size)
            w, h, pixel = decode_jpeg(base64.b64decode(reply["jpegBase64"], validate=True))
            self.assertEqual((w, h), size)
            s = w / 800
            for (x, y), rgb in (((50, 50), (30, 30, 30)), ((110, 110), (40, 200, 90)), ((250, 200), (128, 128, 128)),
                                ((700, 450), (30, 30, 30))):
                for got, want in zip(pixel(int(x * s), int(y * s)), rgb):
                    self.assertAlmostEqual(got, want, delta=12, msg="pixel %d, %d of %d" % (x, y, w))


if __name__ == "__main__":
    desktop.OBSERVER = sys.argv.pop(1)
    DRAW = sys.argv.pop(1)
    unittest.main()
