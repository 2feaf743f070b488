"""holvarn-observer over its real standard streams, with no X server to capture from."""

import json
import os
import struct
import subprocess
import sys
import time
import unittest

BINARY = None


def frame(obj):
    payload = obj if isinstance(obj, bytes) else json.dumps(obj).encode()
    return struct.pack("<I", len(payload)) + payload


def no_display_env():
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    return env


class Session:
    def __init__(self):
        self.proc = subprocess.Popen([BINARY], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=no_display_env())

    def send(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def reply(self):
        line = self.proc.stdout.readline()
        if not line:
            raise AssertionError("no reply line")
        return json.loads(line)

    def finish(self):
        self.proc.stdin.close()
        out = self.proc.stdout.read()
        err = self.proc.stderr.read()
        status = self.proc.wait(timeout=10)
        return status, out, err


class ObserverBlackBox(unittest.TestCase):
    def test_replies_in_order_and_exit_at_end_of_input(self):
        s = Session()
        s.send(frame({"cmd": "ping"}))
        self.assertEqual(s.reply(), {"id": -1, "ok": True})
        # A frame split over two writes, with a pause between them.
        data = frame({"cmd": "ping", "id": 2})
        s.send(data[:3])
        time.sleep(0.1)
        s.send(data[3:])
        self.assertEqual(s.reply(), {"id": 2, "ok": True})
        s.send(frame({"cmd": "PING", "id": 3}) + frame({"cmd": "start", "id": 5, "match": {"apps": []}}) +
               frame({"cmd": "setTiles", "id": 7}))
        self.assertEqual(s.reply(), {"id": 3, "ok": False, "error": "unknown-cmd: PING"})
        self.assertEqual(s.reply(), {"id": 5, "ok": False, "error": "no-apps"})
        self.assertEqual(s.reply(), {"id": 7, "ok": True})
        # Too long a header throws away what is buffered; the next frame is served.
        s.send(struct.pack("<I", 1000000) + frame({"cmd": "ping", "id": 8}))
        time.sleep(0.1)
        s.send(frame(b"[1,2]") + frame({"cmd": "stop", "id": 9}))
        self.assertEqual(s.reply(), {"id": 9, "ok": True})
        status, out, err = s.finish()
        self.assertEqual(status, 0)
        self.assertEqual(out, b"")
        self.assertEqual(err, b"[observer] bad JSON frame (5 bytes)\n")

    def test_deeply_nested_frame_on_the_reader_thread(self):
        depth = (999999 - len('{"id":1,"x":}')) // 2
        payload = b'{"id":1,"x":' + b"[" * depth + b"]" * depth + b"}"
        s = Session()
        s.send(frame(payload) + frame(b"[" * 499999 + b"]" * 499999) + frame({"cmd": "ping", "id": 2}))
        self.assertEqual(s.reply(), {"id": 1, "ok": False, "error": "unknown-cmd: "})
        self.assertEqual(s.reply(), {"id": 2, "ok": True})
        status, _, err = s.finish()
        self.assertEqual(status, 0)
        self.assertEqual(err, b"[observer] bad JSON frame (999998 bytes)\n")

    def test_capture_failures_without_a_display(self):
        s = Session()
        s.send(frame({"cmd": "start", "id": 1, "match": {"apps": ["zoom"]}}))
        r = s.reply()
        self.assertEqual((r["id"], r["ok"]), (1, False))
        self.assertTrue(r["error"].startswith("stream-failed: "), r)
        self.assertGreater(len(r["error"]), len("stream-failed: "))
        s.send(frame({"cmd": "selftest", "id": 2}))
        r = s.reply()
        self.assertEqual((r["id"], r["ok"]), (2, False))
        self.assertTrue(r["error"].startswith("selftest-failed: "), r)
        status, _, _ = s.finish()
        self.assertEqual(status, 0)

    def test_help_prints_usage_and_exits_without_reading_commands(self):
        for args in (["--help"], ["-h"], ["x", "--selftest", "-h"]):
            with self.subTest(args=args):
                # Standard input stays open: the help must not wait for it.
                with subprocess.Popen([BINARY] + args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, env=no_display_env()) as p:
                    try:
                        status = p.wait(timeout=10)  # the text is far smaller than a pipe's buffer
                    finally:
                        p.kill()
                    out, err = p.stdout.read(), p.stderr.read()
                self.assertEqual(status, 0)
                self.assertEqual(err, b"")
                self.assertTrue(out.startswith(b"Usage: holvarn-observer"), out)
                self.assertIn(b"--selftest", out)
                self.assertIn(b"-h, --help", out)

    def test_ocr_and_snapshot_before_any_frame(self):
        s = Session()
        s.send(frame({"cmd": "ocr", "id": 1, "rects": [{"id": "a", "rect": {"x": 0, "y": 0, "w": 9, "h": 9}}]}) +
               frame({"cmd": "snapshot", "id": 2, "maxWidth": 800}))
        r = s.reply()
        self.assertEqual((r["id"], r["ok"], r["results"], r["tMono"]), (1, True, [], 0))
        self.assertIsInstance(r["tEpoch"], (int, float))
        self.assertEqual(s.reply(), {"id": 2, "ok": False, "error": "no-frame"})
        status, out, err = s.finish()
        self.assertEqual((status, out, err), (0, b"", b""))

    def test_command_line_selftest_without_a_display(self):
        p = subprocess.run([BINARY, "x", "--selftest"], stdin=subprocess.DEVNULL, capture_output=True,
                           env=no_display_env(), timeout=10)
        self.assertEqual(p.returncode, 0)
        self.assertEqual(p.stdout, b"ok denied\n")
        self.assertTrue(p.stderr.startswith(b"selftest: "), p.stderr)
        self.assertGreater(len(p.stderr.strip()), len(b"selftest:"))


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main()
