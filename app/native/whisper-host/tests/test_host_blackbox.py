#!/usr/bin/python3
"""Drives holvarn-whisper over its standard streams with the tiny random Whisper model."""
import os
import re
import struct
import subprocess
import tempfile
import unittest

import numpy as np

HOST = os.environ["HOLVARN_WHISPER"]
MODEL = os.environ["TINY_WHISPER_MODEL"]
READY_DEFAULT = b"holvarn-whisper: ready (flash_attn=on, parakeet=off)\n"
SUCCESS = re.compile(rb'^\{"id":(-?\d+),"ok":true,"text":"((?:[^"\\]|\\.)*)","ms":(\d+),"lang":"([a-z]*)"(,"retry":1)?\}$')


def frame(header, n_samples=None, samples=None):
    if samples is None:
        samples = np.random.default_rng(len(header)).standard_normal(n_samples or 0) * 0.1
    h = header.encode() if isinstance(header, str) else header
    return struct.pack("<I", len(h)) + h + np.asarray(samples, dtype="<f4").tobytes()


def run(args, data=b"", timeout=120):
    p = subprocess.run([HOST] + args, input=data, capture_output=True, timeout=timeout)
    return p.returncode, p.stdout, p.stderr


def serve(data, extra=()):
    return run([MODEL, *extra], data)


class CommandLine(unittest.TestCase):
    def test_usage(self):
        self.assertEqual(run([]), (2, b"", b"usage: holvarn-whisper <model.bin> [--fa] [--parakeet <parakeet.bin>]\n"))

    def test_help_prints_usage_and_options_without_loading(self):
        for args in (["--help"], ["-h"], [MODEL, "--fa", "-h"]):
            with self.subTest(args=args):
                status, out, err = run(args)
                self.assertEqual((status, err), (0, b""))
                self.assertTrue(out.startswith(b"usage: holvarn-whisper <model.bin> [--fa] [--parakeet <parakeet.bin>]\n"))
                self.assertIn(b"--no-flash-attn", out)
                self.assertIn(b"--parakeet FILE", out)

    def test_load_failures_name_the_file_and_its_fault(self):
        with open(MODEL, "rb") as f:
            tiny = f.read()
        with open(os.environ["PARAKEET_MODEL"], "rb") as f:
            parakeet = f.read()
        header_end = 4 + 11 * 4
        vocab_start = header_end + 8 + 80 * 201 * 4

        def with_int(data, offset, value):
            return data[:offset] + struct.pack("<i", value) + data[offset + 4:]

        # The first tensor record follows the vocabulary: walk it to find its place.
        pos = vocab_start + 4
        for _ in range(struct.unpack_from("<i", tiny, vocab_start)[0]):
            pos += 4 + struct.unpack_from("<I", tiny, pos)[0]
        first_tensor = pos
        cases = [
            ("/nonexistent/model.bin", None, b"No such file or directory"),
            ("folder", None, b"a folder, not a model file"),
            ("junk.bin", b"not a model at all" * 10, b"not a ggml model file"),
            ("parakeet.bin", parakeet, b"a Parakeet model, not a Whisper model (give it with --parakeet)"),
            ("header-cut.bin", tiny[:20], b"the file ends inside the header"),
            ("state.bin", with_int(tiny, 4 + 6 * 4, 48), b"n_text_state is 48, expected n_audio_state"),
            ("heads.bin", with_int(tiny, 4 + 3 * 4, 5), b"n_audio_head is 5, expected a divisor of n_audio_state"),
            ("ftype.bin", with_int(tiny, 4 + 10 * 4, 4), b"ftype is 4, not a weight type whisper.cpp loads"),
            ("vocab-cut.bin", tiny[:vocab_start + 100], b"the file ends inside the vocabulary"),
            ("no-weights.bin", tiny[:first_tensor], b"it holds no weights"),
            ("dims.bin", with_int(tiny, first_tensor, 9), b"tensor record 0 is broken (9 dimensions"),
            ("data-cut.bin", tiny[:-10], b"the file ends inside the data of tensor"),
        ]
        with tempfile.TemporaryDirectory() as d:
            os.mkdir(os.path.join(d, "folder"))
            for name, data, why in cases:
                path = os.path.join(d, name)
                if data is not None:
                    with open(path, "wb") as f:
                        f.write(data)
                with self.subTest(name=name):
                    status, out, err = run([path])
                    self.assertEqual((status, out), (3, b""))
                    self.assertTrue(err.startswith(b"holvarn-whisper: " + path.encode() + b": "), err)
                    self.assertIn(why, err)
                    self.assertTrue(err.endswith(b"\nholvarn-whisper: failed to load model\n"), err)

    def test_ready_line(self):
        cases = [
            ([], READY_DEFAULT),
            (["--no-flash-attn"], b"holvarn-whisper: ready (flash_attn=off, parakeet=off)\n"),
            (["--fa", "--no-flash-attn", "--fa"], READY_DEFAULT),
            (["--no-flash-attn", "--flash-attn"], READY_DEFAULT),
            (["--fa", "--no-flash-attn"], b"holvarn-whisper: ready (flash_attn=off, parakeet=off)\n"),
            (["--parakeet"], READY_DEFAULT),
            (["--unknown", "x"], READY_DEFAULT),
            (["--parakeet", "/nonexistent/parakeet.bin"],
             b"holvarn-whisper: parakeet failed to load\n" + READY_DEFAULT),
        ]
        for extra, want in cases:
            with self.subTest(args=extra):
                self.assertEqual(serve(b"", extra), (0, b"", want))


class Protocol(unittest.TestCase):
    def test_protocol_errors_end_with_4_and_no_reply(self):
        good = frame('{"id":1,"samples":1600}', 1600)
        cases = [
            (struct.pack("<I", 0), b"holvarn-whisper: bad header length\n"),
            (struct.pack("<I", 4097) + b" " * 4097, b"holvarn-whisper: bad header length\n"),
            (frame('{"id":2}', 0), b"holvarn-whisper: bad sample count 0\n"),
            (frame('{"id":2,"samples":0}', 0), b"holvarn-whisper: bad sample count 0\n"),
            (frame('{"id":2,"samples":-5}', 0), b"holvarn-whisper: bad sample count -5\n"),
            (frame('{"id":2,"samples":640001}', 0), b"holvarn-whisper: bad sample count 640001\n"),
            (frame("{"), b"holvarn-whisper: bad sample count 0\n"),  # a 1-byte header is a valid length
        ]
        for bad, msg in cases:
            with self.subTest(bad=bad[:24]):
                # What follows the bad frame is never read.
                rc, out, err = serve(good + bad + good)
                self.assertEqual(rc, 4)
                self.assertEqual(err, READY_DEFAULT + msg)
                lines = out.splitlines()
                self.assertEqual(len(lines), 1)
                self.assertEqual(SUCCESS.match(lines[0]).group(1), b"1")

    def test_limits_accepted(self):
        big_header = '{"id":7,"samples":1600}'
        big_header += " " * (4096 - len(big_header))
        data = frame(big_header, 1600) + frame('{"id":8,"samples":640000,"audioCtx":768}', 640000)
        rc, out, err = serve(data)
        self.assertEqual((rc, err), (0, READY_DEFAULT))
        self.assertEqual([SUCCESS.match(l).group(1) for l in out.splitlines()], [b"7", b"8"])

    def test_end_of_input_anywhere_in_a_frame(self):
        first = frame('{"id":1,"samples":1600}', 1600)
        second = frame('{"id":2,"samples":1600}', 1600)
        header_end = 4 + len('{"id":2,"samples":1600}')
        for cut in [0, 1, 3, 4, 10, header_end, header_end + 1, header_end + 4, len(second) - 1]:
            with self.subTest(cut=cut):
                rc, out, err = serve(first + second[:cut])
                if cut == 0:
                    said = b""
                elif cut < 4:
                    said = b"holvarn-whisper: input ended inside frame 2: %d of its 4 length bytes arrived; it gets no reply\n" % cut
                else:
                    said = b"holvarn-whisper: input ended inside frame 2: %d of its %d bytes arrived; it gets no reply\n" % (
                        cut, header_end if cut < header_end else len(second))
                self.assertEqual((rc, err), (0, READY_DEFAULT + said))
                self.assertEqual([SUCCESS.match(l).group(1) for l in out.splitlines()], [b"1"])

    def test_frames_written_together_are_answered_in_order(self):
        ids = [5, -3, 12, 0]
        data = b"".join(frame('{"id":%d,"samples":800,"audioCtx":768}' % i, 800) for i in ids)
        rc, out, _ = serve(data)
        self.assertEqual(rc, 0)
        self.assertEqual([int(SUCCESS.match(l).group(1)) for l in out.splitlines()], ids)

    def test_id_rules(self):
        cases = [('{"id": 41,"samples":800}', b"41"), ('{"id" :41,"samples":800}', b"-1"),
                 ('{"samples":800}', b"-1"), ('{"id":"41","samples":800}', b"0"),
                 ('{"id":-9223372036854775808,"samples":800}', b"-9223372036854775808")]
        rc, out, _ = serve(b"".join(frame(h, 800) for h, _ in cases))
        self.assertEqual(rc, 0)
        self.assertEqual([SUCCESS.match(l).group(1) for l in out.splitlines()], [w for _, w in cases])


class Engines(unittest.TestCase):
    def test_engine_choice(self):
        data = b"".join([
            frame('{"id":1,"samples":1600,"engine":"parakeet"}', 1600),
            frame('{"id":2,"samples":1600}', 1600),
            frame('{"id":3,"samples":1600,"engine":"Parakeet"}', 1600),
            frame('{"id":4,"samples":1600,"engine":"parakeet "}', 1600),
            frame('{"id":5,"samples":1600,"engine":"parakeet2"}', 1600),
        ])
        rc, out, _ = serve(data)
        self.assertEqual(rc, 0)
        lines = out.splitlines()
        self.assertEqual(lines[0], b'{"id":1,"ok":false,"error":"parakeet not loaded"}')
        self.assertEqual([SUCCESS.match(l).group(1) for l in lines[1:]], [b"2", b"3", b"4", b"5"])

    def test_very_short_audio_gives_empty_text(self):
        # whisper.cpp needs more than 200 samples; shorter input is padded with silence.
        data = b"".join(frame('{"id":%d,"samples":%d,"language":"en"}' % (n, n), n) for n in [1, 2, 200, 201, 399])
        rc, out, _ = serve(data)
        self.assertEqual(rc, 0)
        for line, n in zip(out.splitlines(), [1, 2, 200, 201, 399]):
            m = SUCCESS.match(line)
            self.assertEqual((m.group(1), m.group(2), m.group(4)), (str(n).encode(), b"", b"en"))

    def test_reply_shapes(self):
        data = b"".join([
            frame('{"id":1,"samples":16000,"language":"en"}', 16000),
            frame('{"id":2,"samples":16000,"detect":1}', 16000),
            frame('{"id":3,"samples":16000,"audioCtx":768,"language":"de"}', 16000),
        ])
        rc, out, _ = serve(data, ["--no-flash-attn"])
        self.assertEqual(rc, 0)
        lines = out.splitlines()
        self.assertEqual(len(lines), 3)
        for line in lines:
            self.assertIsNotNone(SUCCESS.match(line), line)
        self.assertEqual(SUCCESS.match(lines[0]).group(4), b"en")
        self.assertNotEqual(SUCCESS.match(lines[0]).group(2), b"")  # the tiny model still speaks
        self.assertIsNone(SUCCESS.match(lines[1]).group(5))         # no retry in detect mode
        self.assertEqual(SUCCESS.match(lines[2]).group(4), b"de")


class HostileInput(unittest.TestCase):
    def test_samples_that_are_not_audio_are_clipped_before_whisper(self):
        # Unclipped, such samples made whisper.cpp decode a garbage spectrum through every temperature
        # for minutes. Clipped, a request is answered as the same audio with silence for the samples
        # that are not finite and full scale for the loud ones.
        n = 16000
        audio = (np.random.default_rng(3).standard_normal(n) * 0.1).astype(np.float32)
        hostile, clipped = audio.copy(), audio.copy()
        for i, (bad, good) in enumerate([(np.nan, 0), (np.inf, 0), (-np.inf, 0), (3e38, 1), (-1e20, -1)]):
            hostile[1000 * i:1000 * i + 400] = bad
            clipped[1000 * i:1000 * i + 400] = good
        data = b""
        for i, extra in enumerate(["", ',"audioCtx":768']):
            data += frame('{"id":%d,"samples":%d%s}' % (2 * i, n, extra), samples=hostile)
            data += frame('{"id":%d,"samples":%d%s}' % (2 * i + 1, n, extra), samples=clipped)
        rc, out, err = run([MODEL], data, timeout=600)
        self.assertEqual((rc, err), (0, READY_DEFAULT))
        replies = [SUCCESS.match(l) for l in out.splitlines()]
        self.assertEqual([m.group(1) for m in replies], [b"0", b"1", b"2", b"3"])
        self.assertEqual(replies[0].group(2), replies[1].group(2))
        self.assertEqual(replies[2].group(2), replies[3].group(2))

    def test_replies_that_cannot_be_written_end_the_service_with_5(self):
        data = frame('{"id":1,"samples":1600}', 1600) * 3
        want = (5, READY_DEFAULT + b"holvarn-whisper: cannot write replies\n")
        with open("/dev/full", "wb") as full:
            p = subprocess.run([HOST, MODEL], input=data, stdout=full, stderr=subprocess.PIPE, timeout=300)
        self.assertEqual((p.returncode, p.stderr), want, "standard output on a full device")
        r, w = os.pipe()
        os.close(r)
        try:
            p = subprocess.run([HOST, MODEL], input=data, stdout=w, stderr=subprocess.PIPE, timeout=300)
        finally:
            os.close(w)
        self.assertEqual((p.returncode, p.stderr), want, "standard output's reader gone")


if __name__ == "__main__":
    unittest.main(verbosity=1)
