"""holvarn-screentext over its real standard streams, reading pictures drawn with Pango.

    test_screentext_blackbox.py PATH/TO/holvarn-screentext PATH/TO/draw_text_picture [unittest args]
"""

import json
import os
import subprocess
import sys
import tempfile
import unittest

import hostile_pictures
import text_pictures
from text_pictures import words

SCREENTEXT = None
DRAW = None
WAIT = 60
CANNOT_OPEN = b'{"error":"cannot open picture"}\n'
CANNOT_WRITE = b"holvarn-screentext: cannot write replies\n"


def draw(path, width, height, *lines):
    return text_pictures.draw(DRAW, path, width, height, *lines)


class ScreenTextCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def read(self, *args):
        r = subprocess.run([SCREENTEXT, *args], capture_output=True, timeout=WAIT)
        return r.returncode, r.stdout, r.stderr


class PictureMode(ScreenTextCase):
    def test_a_line_near_the_top_is_read_with_its_box_from_the_top_left(self):
        pic = self.path("top.png")
        [ink] = draw(pic, 800, 400, ("Quarterly planning meeting", 40, 60, 36))
        status, out, _ = self.read(pic)
        self.assertEqual(status, 0)
        self.assertTrue(out.endswith(b"\n") and out.count(b"\n") == 1, out)
        reply = json.loads(out)
        self.assertEqual(set(reply), {"lines", "ms"})
        self.assertIsInstance(reply["ms"], int)
        [line] = reply["lines"]
        self.assertEqual(words(line["t"]), ["quarterly", "planning", "meeting"])
        self.assertGreater(line["c"], 0.5)
        self.assertLessEqual(line["c"], 1)
        self.assertLess(line["y"], 0.25)
        # The box is where the glyphs were drawn, to a few pixels.
        x, y, w, h = ink
        for got, want, size in ((line["x"], x, 800), (line["y"], y, 400), (line["w"], w, 800), (line["h"], h, 400)):
            self.assertAlmostEqual(got * size, want, delta=4)

    def test_three_lines_in_reading_order_from_a_jpeg(self):
        pic = self.path("three.jpg")
        draw(pic, 900, 500, ("Alice Johnson", 30, 80, 40), ("Robert Smith is presenting", 30, 250, 40),
             ("Recording started", 30, 420, 40))
        status, out, _ = self.read(pic)
        self.assertEqual(status, 0)
        lines = json.loads(out)["lines"]
        self.assertEqual([words(l["t"]) for l in lines],
                         [["alice", "johnson"], ["robert", "smith", "is", "presenting"], ["recording", "started"]])
        self.assertEqual(sorted(l["y"] for l in lines), [l["y"] for l in lines])

    def test_a_blank_picture_has_no_lines(self):
        pic = self.path("blank.png")
        draw(pic, 300, 200)
        status, out, _ = self.read(pic)
        self.assertEqual(status, 0)
        self.assertEqual(json.loads(out)["lines"], [])

    def test_what_is_not_a_picture_is_named_on_standard_error(self):
        text = self.path("notes.png")
        with open(text, "w") as f:
            f.write("not a picture\n")
        for path, what in ((text, b"not a picture"), (self.path("missing.png"), b"missing"),
                           (self.path("missing/inside.png"), b"missing"), (self.dir.name, b"a folder")):
            with self.subTest(path=path):
                self.assertEqual(self.read(path), (2, b'{"error":"cannot open picture"}\n',
                                                   b"holvarn-screentext: " + path.encode() + b": " + what + b"\n"))

    def test_a_picture_on_standard_input(self):
        pic = self.path("meeting.png")
        draw(pic, 600, 150, ("Budget review", 20, 80, 40))
        with open(pic, "rb") as f:
            data = f.read()
        cases = [(data, 0, ["budget", "review"], b""),
                 (b"not a picture", 2, None, b"holvarn-screentext: standard input: not a picture\n"),
                 (b"", 2, None, b"holvarn-screentext: standard input: not a picture\n")]
        for given, status, want, err in cases:
            with self.subTest(given=given[:8]):
                r = subprocess.run([SCREENTEXT, "-"], input=given, capture_output=True, timeout=WAIT)
                self.assertEqual((r.returncode, r.stderr), (status, err))
                reply = json.loads(r.stdout)
                if want is None:
                    self.assertEqual(reply, {"error": "cannot open picture"})
                else:
                    self.assertEqual([words(l["t"]) for l in reply["lines"]], [want])

    def test_usage_and_help(self):
        status, out, err = self.read()
        self.assertEqual((status, out), (64, b""))
        self.assertEqual(err, b"usage: holvarn-screentext <picture> | --serve | --selftest\n")
        for flag in ("--help", "-h"):
            with self.subTest(flag=flag):
                status, out, err = self.read(flag)
                self.assertEqual((status, err), (0, b""))
                self.assertTrue(out.startswith(b"usage: holvarn-screentext <picture> | --serve | --selftest\n"), out)
                self.assertIn(b"standard input", out)

    def test_selftest_reads_the_rendered_sentence(self):
        status, out, _ = self.read("--selftest")
        self.assertEqual(status, 0)
        self.assertTrue(out.startswith(b'ok read "') and out.endswith(b'"\n'), out)
        self.assertIn("testers", out.decode().lower())


class HostilePictures(ScreenTextCase):
    def write(self, name, data):
        path = self.path(name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def test_a_huge_file_is_no_picture_and_the_service_goes_on(self):
        huge = self.path("huge.png")
        with open(huge, "wb") as f:
            f.truncate(64 << 30)  # 64 GiB, all of it a hole
        self.assertEqual(self.read(huge), (2, CANNOT_OPEN, b""))
        good = self.path("good.png")
        draw(good, 600, 150, ("Budget review", 20, 80, 40))
        r = subprocess.run([SCREENTEXT, "--serve"], input=f"{huge}\n{good}\n".encode(), capture_output=True,
                           timeout=WAIT)
        self.assertEqual(r.returncode, 0, r.stderr)
        first, second = r.stdout.splitlines()
        self.assertEqual(first + b"\n", CANNOT_OPEN)
        self.assertEqual([words(l["t"]) for l in json.loads(second)["lines"]], [["budget", "review"]])

    def test_a_picture_cut_short_is_not_a_picture_and_nothing_is_said_about_it(self):
        png, jpg = self.path("whole.png"), self.path("whole.jpg")
        for path in (png, jpg):
            draw(path, 600, 300, ("Quarterly planning meeting", 20, 80, 40), ("Action items", 20, 200, 40))
        wholes = {"tif": hostile_pictures.tiff_directory_first(), "gif": hostile_pictures.gif_frame_behind_empty_extension(600, 300)}
        for path in (png, jpg):
            with open(path, "rb") as f:
                wholes[path.rsplit(".", 1)[1]] = f.read()
        for kind, whole in wholes.items():
            status, out, _ = self.read(self.write("whole." + kind, whole))
            self.assertEqual(status, 0, kind)
            for part in (2, 10):
                with self.subTest(kind=kind, part=part):
                    cut = self.write(f"cut-{part}.{kind}", whole[:len(whole) // part])
                    self.assertEqual(self.read(cut), (2, CANNOT_OPEN, b""))

    def test_pictures_that_ask_for_too_much_work_are_answered_promptly(self):
        for name, data in (("frame behind an empty extension.gif", hostile_pictures.gif_frame_behind_empty_extension()),
                           ("1800 empty scans.jpg", hostile_pictures.jpeg_empty_scans())):
            with self.subTest(name=name):
                self.assertEqual(self.read(self.write(name, data)), (2, CANNOT_OPEN, b""))
        # A page of text larger than any screen: read scaled down, and given up at the time limit.
        page = self.path("page.png")
        lines = [(f"Item {i} of the quarterly planning notes: budget review, hiring plan {x}", x, 60 + 40 * i, 30)
                 for i in range(200) for x in (40, 2100, 4150, 6200)]
        draw(page, 8192, 8192, *lines)
        r = subprocess.run([SCREENTEXT, page], capture_output=True, timeout=180)
        status, out = r.returncode, r.stdout
        reply = json.loads(out)
        if "error" in reply:
            self.assertEqual((status, reply), (2, {"error": "vision: the recognition took longer than 20 s"}))
        else:
            self.assertEqual(status, 0)
            self.assertGreater(len(reply["lines"]), 100)


class Output(ScreenTextCase):
    def test_a_reply_that_cannot_be_written_ends_the_program_with_status_5(self):
        pic = self.path("text.png")
        draw(pic, 600, 150, ("Budget review", 20, 80, 40))
        for args, given in (([pic], None), (["--serve"], f"{pic}\n".encode()), (["--selftest"], None)):
            with self.subTest(args=args), open("/dev/full", "wb") as full:
                r = subprocess.run([SCREENTEXT, *args], input=given, stdout=full, stderr=subprocess.PIPE,
                                   timeout=WAIT)
                self.assertEqual((r.returncode, r.stderr), (5, CANNOT_WRITE))
        # The reader has gone: no SIGPIPE, the same ending, and the rest of the input is not read.
        proc = subprocess.Popen([SCREENTEXT, "--serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        proc.stdout.close()
        _, err = proc.communicate(f"{pic}\n{pic}\n".encode(), timeout=WAIT)
        self.assertEqual((proc.returncode, err), (5, CANNOT_WRITE))


class ServiceMode(ScreenTextCase):
    def start(self):
        proc = subprocess.Popen([SCREENTEXT, "--serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (proc.kill(), proc.wait(), proc.stdin.close(), proc.stdout.close()))
        return proc

    def test_lines_that_can_name_no_file_are_refused_and_the_service_goes_on(self):
        pic = self.path("real.png")
        draw(pic, 600, 150, ("Budget review", 20, 80, 40))
        # A 64 MiB line, one of a path's greatest length plus one byte, and a path with a NUL byte
        # before the rest of its name (the part before the NUL names a picture).
        lines = [b"x" * (64 << 20), b"/" * 4096, pic.encode() + b"\0.txt", pic.encode()]
        r = subprocess.run([SCREENTEXT, "--serve"], input=b"\n".join(lines) + b"\n", capture_output=True,
                           timeout=WAIT)
        self.assertEqual(r.returncode, 0)
        replies = r.stdout.splitlines(keepends=True)
        self.assertEqual(replies[:3], [CANNOT_OPEN] * 3)
        self.assertEqual(len(replies), 4)
        self.assertEqual([words(l["t"]) for l in json.loads(replies[3])["lines"]], [["budget", "review"]])

    def test_each_line_is_answered_in_order_while_the_input_stays_open(self):
        # A name with spaces at both ends: paths are taken verbatim.
        first, second = self.path(" one.png "), self.path("two.png")
        draw(first, 600, 150, ("Budget review", 20, 80, 40))
        draw(second, 600, 150, ("Action items", 20, 80, 40))
        proc = self.start()
        for line, want in ((first + "\r\n", ["budget", "review"]), ("\n\n", None),
                           (self.path("missing.png") + "\n", "error"), (second + "\n", ["action", "items"])):
            proc.stdin.write(line.encode())
            proc.stdin.flush()
            if want is None:
                continue  # empty lines get no answer
            reply = json.loads(proc.stdout.readline())
            if want == "error":
                self.assertEqual(reply, {"error": "cannot open picture"})
            else:
                self.assertEqual([words(l["t"]) for l in reply["lines"]], [want])
        # The last line needs no line feed; the end of input ends the service with status 0.
        proc.stdin.write(second.encode())
        proc.stdin.close()
        rest = proc.stdout.read().decode().splitlines()
        self.assertEqual(len(rest), 1)
        self.assertEqual(words(json.loads(rest[0])["lines"][0]["t"]), ["action", "items"])
        self.assertEqual(proc.wait(WAIT), 0)

    def test_only_empty_lines_give_no_output(self):
        proc = self.start()
        out, _ = proc.communicate(b"\n\r\n\n", timeout=WAIT)
        self.assertEqual(out, b"")
        self.assertEqual(proc.returncode, 0)


if __name__ == "__main__":
    SCREENTEXT = sys.argv.pop(1)
    DRAW = sys.argv.pop(1)
    unittest.main()
