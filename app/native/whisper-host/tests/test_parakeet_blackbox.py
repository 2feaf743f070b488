#!/usr/bin/python3
"""holvarn-whisper's Parakeet requests and holvarn-transcribe, driven over their standard streams."""
import json
import os
import re
import struct
import subprocess
import sys
import tempfile
import threading
import unittest
import wave

import numpy as np

HOST = os.environ["HOLVARN_WHISPER"]
WHISPER_MODEL = os.environ["TINY_WHISPER_MODEL"]
TRANSCRIBE = os.environ["HOLVARN_TRANSCRIBE"]
MODEL = os.environ["PARAKEET_MODEL"]
EMPTY_MODEL = os.environ["PARAKEET_EMPTY_MODEL"]
sys.path.insert(0, os.environ["PARAKEET_TOOLS"])
import parakeet_format as pf  # noqa: E402
SUCCESS = re.compile(rb'^\{"id":(-?\d+),"ok":true,"text":"((?:[^"\\]|\\.)*)","ms":(\d+),"lang":"([a-z]*)"(,"retry":1)?\}$')


def audio(n, seed):
    return (0.1 * np.random.default_rng(seed).standard_normal(n)).astype(np.float32)


def frame(req_id, samples, engine="parakeet", **fields):
    h = json.dumps({"id": req_id, "samples": len(samples), "engine": engine, **fields}, separators=(",", ":")).encode()
    return struct.pack("<I", len(h)) + h + np.asarray(samples, dtype="<f4").tobytes()


def serve(data, extra=()):
    p = subprocess.run([HOST, WHISPER_MODEL, *extra], input=data, capture_output=True, timeout=300)
    return p.returncode, p.stdout.splitlines(), p.stderr


def transcribe(args):
    p = subprocess.run([TRANSCRIBE, *args], capture_output=True, timeout=300)
    return p.returncode, p.stdout, p.stderr


def n_audio_ctx():
    with open(MODEL, "rb") as f:
        return struct.unpack("<15i", f.read(4 + 15 * 4)[4:])[1]


def wav_bytes(fmt_tag, channels, rate, bits, payload, extensible=False, data_size=None):
    block = channels * bits // 8
    if extensible:
        fmt = struct.pack("<HHIIHHHHIH14s", 0xFFFE, channels, rate, rate * block, block, bits, 22, bits, 0,
                          fmt_tag, b"\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71")
    else:
        fmt = struct.pack("<HHIIHH", fmt_tag, channels, rate, rate * block, block, bits)
    chunks = b"fmt " + struct.pack("<I", len(fmt)) + fmt
    chunks += b"LIST" + struct.pack("<I", 3) + b"abc\x00"  # odd-sized chunk with its pad byte
    chunks += b"data" + struct.pack("<I", len(payload) if data_size is None else data_size) + payload
    return b"RIFF" + struct.pack("<I", 4 + len(chunks)) + b"WAVE" + chunks


class Host(unittest.TestCase):
    def test_parakeet_requests(self):
        a, b = audio(16000, 1), audio(24000, 2)
        rc, lines, err = serve(frame(1, a) + frame(2, b) + frame(3, a) + frame(4, a[:400], "whisper"),
                               ["--parakeet", MODEL])
        self.assertEqual(rc, 0)
        self.assertEqual(err, b"holvarn-whisper: ready (flash_attn=on, parakeet=on)\n")
        self.assertEqual(len(lines), 4)
        texts = []
        for i, line in enumerate(lines[:3]):
            m = SUCCESS.match(line)
            self.assertIsNotNone(m, line)
            self.assertEqual(int(m.group(1)), i + 1)
            self.assertEqual(m.group(4), b"en")
            self.assertIsNone(m.group(5))
            texts.append(json.loads(line)["text"])
        self.assertTrue(texts[0])
        # The reused state starts each request afresh.
        self.assertEqual(texts[2], texts[0])
        self.assertIsNotNone(SUCCESS.match(lines[3]))

        # The reply is the joined segment text the engine gives for the same audio.
        with tempfile.TemporaryDirectory() as d:
            for samples, text in ((a, texts[0]), (b, texts[1])):
                path = os.path.join(d, "a.wav")
                with open(path, "wb") as f:
                    f.write(wav_bytes(3, 1, 16000, 32, samples.astype("<f4").tobytes()))
                rc, out, _ = transcribe(["--parakeet", MODEL, "--threads", "4", "--json", path])
                self.assertEqual(rc, 0)
                self.assertEqual(json.loads(out)["text"], text)

    def test_whisper_through_the_tool_matches_the_host(self):
        x = audio(8000, 9)
        rc, lines, _ = serve(frame(5, x, "whisper", language="en"))
        self.assertEqual(rc, 0)
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "w.wav")
            with open(path, "wb") as f:
                f.write(wav_bytes(3, 1, 16000, 32, x.astype("<f4").tobytes()))
            rc, out, _ = transcribe(["--whisper", WHISPER_MODEL, "--json", path])
        self.assertEqual(rc, 0)
        self.assertEqual(json.loads(out)["whisper"]["text"], json.loads(lines[0])["text"])

    def test_model_without_tensor_records_answers_every_request(self):
        # Its weights live in the schedulers' buffers, which are refitted as the lengths change.
        lengths = [16000, 8000, 16000, (n_audio_ctx() + 40) * 160, 400, 24000, 24000]
        data = b"".join(frame(i, audio(n, i)) for i, n in enumerate(lengths)) + frame(50, audio(800, 4), "whisper")
        rc, lines, err = serve(data, ["--parakeet", EMPTY_MODEL])
        self.assertEqual((rc, err), (0, b"holvarn-whisper: ready (flash_attn=on, parakeet=on)\n"))
        self.assertEqual([SUCCESS.match(l).group(1) for l in lines], [str(i).encode() for i in range(len(lengths))] + [b"50"])

    def test_samples_are_clipped_before_the_engine(self):
        n = 8000
        pairs = [(np.full(n, np.inf), np.zeros(n)), (np.full(n, np.nan), np.zeros(n)),
                 (np.full(n, 3e38), np.ones(n)), (np.full(n, -1e20), -np.ones(n))]
        data = b"".join(frame(2 * i, a) + frame(2 * i + 1, b) for i, (a, b) in enumerate(pairs))
        rc, lines, _ = serve(data, ["--parakeet", MODEL])
        self.assertEqual(rc, 0)
        replies = [json.loads(l) for l in lines]
        self.assertTrue(all(r["ok"] for r in replies), lines)
        for i in range(len(pairs)):
            self.assertEqual(replies[2 * i]["text"], replies[2 * i + 1]["text"], i)

    def test_many_long_requests_on_one_state(self):
        # The state keeps its CPU thread pool across requests, and the pool counts every graph it
        # computes: 120 requests of 40 s take it past 32768 graphs (the shipped model gets there in
        # about 44). Written as they are read, so that only one request is in memory at a time.
        n, clip = 120, audio(40 * 16000, 12).astype("<f4").tobytes()
        p = subprocess.Popen([HOST, WHISPER_MODEL, "--parakeet", MODEL], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)

        def feed():
            try:
                for i in range(n):
                    h = json.dumps({"id": i, "samples": 40 * 16000, "engine": "parakeet"}, separators=(",", ":")).encode()
                    p.stdin.write(struct.pack("<I", len(h)) + h + clip)
                p.stdin.close()
            except BrokenPipeError:
                pass

        writer = threading.Thread(target=feed)
        writer.start()
        out = p.stdout.read()
        err = p.stderr.read()
        p.wait(timeout=600)
        writer.join()
        self.assertEqual((p.returncode, err), (0, b"holvarn-whisper: ready (flash_attn=on, parakeet=on)\n"))
        self.assertEqual([SUCCESS.match(l).group(1) for l in out.splitlines()], [str(i).encode() for i in range(n)])

    def test_without_parakeet(self):
        with tempfile.NamedTemporaryFile(suffix=".bin") as broken:
            with open(MODEL, "rb") as f:
                broken.write(f.read()[:2000])
            broken.flush()
            for extra, err in (([], b""), (["--parakeet", broken.name], b"holvarn-whisper: parakeet failed to load\n")):
                with self.subTest(extra=extra):
                    rc, lines, stderr = serve(frame(7, audio(1600, 3)) + frame(8, audio(800, 4), "whisper"), extra)
                    self.assertEqual(rc, 0)
                    self.assertEqual(stderr, err + b"holvarn-whisper: ready (flash_attn=on, parakeet=off)\n")
                    self.assertEqual(lines[0], b'{"id":7,"ok":false,"error":"parakeet not loaded"}')
                    self.assertIsNotNone(SUCCESS.match(lines[1]))


class Transcribe(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def path(self, name, data):
        p = os.path.join(self.dir.name, name)
        with open(p, "wb") as f:
            f.write(data)
        return p

    def run_json(self, *args):
        rc, out, err = transcribe(["--parakeet", MODEL, "--threads", "1", "--json", *args])
        self.assertEqual(rc, 0, err)
        return json.loads(out)

    def test_wav_encodings_give_the_same_samples(self):
        x = audio(8000, 5)
        q = np.clip(np.round(x * 32768), -32768, 32767).astype("<i2")
        as_float = (q.astype(np.float32) / 32768).astype("<f4").tobytes()
        int24 = b"".join(b"\x00" + int(v).to_bytes(2, "little", signed=True) for v in q)
        files = {
            "int16": wav_bytes(1, 1, 16000, 16, q.tobytes()),
            "float32": wav_bytes(3, 1, 16000, 32, as_float),
            "extensible float32": wav_bytes(3, 1, 16000, 32, as_float, extensible=True),
            "open data size": wav_bytes(1, 1, 16000, 16, q.tobytes(), data_size=0xFFFFFFFF),
            # The same values as 24- and 32-bit integers.
            "int24": wav_bytes(1, 1, 16000, 24, int24),
            "extensible int24": wav_bytes(1, 1, 16000, 24, int24, extensible=True),
            "int32": wav_bytes(1, 1, 16000, 32, (q.astype("<i4") << 16).tobytes()),
        }
        results = {k: self.run_json(self.path("x.wav", v)) for k, v in files.items()}
        want = results["int16"]
        self.assertTrue(want["segments"])
        for name, got in results.items():
            self.assertEqual(got["segments"], want["segments"], name)
        with wave.open(self.path("w.wav", b""), "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(16000)
            w.writeframes(q.tobytes())
        self.assertEqual(self.run_json(os.path.join(self.dir.name, "w.wav"))["segments"], want["segments"])

    def test_other_rates_are_resampled_to_16_khz(self):
        # The same sound at each rate: sines below 7 kHz in every band, evaluated at that rate's sample times.
        rng = np.random.default_rng(21)
        freqs, phases = rng.uniform(100, 7000, 400), rng.uniform(0, 2 * np.pi, 400)

        def sound(rate, seconds=1.5):
            t = np.arange(int(rate * seconds)) / rate
            return (0.006 * np.sin(2 * np.pi * freqs[:, None] * t + phases[:, None]).sum(axis=0)).astype("<f4")

        def features(path, *extra):
            mel = os.path.join(self.dir.name, "mel.npy")
            rc, out, err = transcribe(["--parakeet", MODEL, "--threads", "1", "--dump-mel", mel, *extra, path])
            self.assertEqual(rc, 0, err)
            return np.load(mel), err

        want, err = features(self.path("16k.wav", wav_bytes(3, 1, 16000, 32, sound(16000).tobytes())))
        self.assertEqual(err, b"")
        for rate in [22050, 44100, 48000]:
            with self.subTest(rate=rate):
                path = self.path("r.wav", wav_bytes(3, 1, rate, 32, sound(rate).tobytes()))
                got, err = features(path)
                self.assertEqual(err, b"holvarn-transcribe: %s: resampled from %d Hz to 16000 Hz\n" % (path.encode(), rate))
                self.assertEqual(got.shape, want.shape)
                inner = slice(5, -5)  # the resampler's edges
                self.assertLess(np.abs(got[inner] - want[inner]).max(), 0.1)

    def test_standard_input(self):
        data = wav_bytes(3, 1, 16000, 32, audio(8000, 5).tobytes())
        want = self.run_json(self.path("s.wav", data))
        p = subprocess.run([TRANSCRIBE, "--parakeet", MODEL, "--threads", "1", "--json", "-"], input=data,
                           capture_output=True, timeout=300)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(json.loads(p.stdout)["segments"], want["segments"])
        p = subprocess.run([TRANSCRIBE, "--parakeet", MODEL, "-"], input=b"not a wav", capture_output=True, timeout=300)
        self.assertEqual((p.returncode, p.stderr),
                         (3, b"holvarn-transcribe: standard input: not a WAV file (no RIFF/WAVE header)\n"))

    def test_progress_on_a_terminal_for_more_than_a_minute(self):
        import pty
        cases = [(61, True), (59, False)]
        for seconds, shown in cases:
            with self.subTest(seconds=seconds):
                wav = self.path("long.wav", wav_bytes(1, 1, 16000, 16, bytes(32000 * seconds)))
                leader, follower = pty.openpty()
                p = subprocess.Popen([TRANSCRIBE, "--parakeet", MODEL, "--threads", "2", wav], stdout=subprocess.PIPE,
                                     stderr=follower)
                os.close(follower)
                err = b""
                while True:
                    try:
                        chunk = os.read(leader, 4096)
                    except OSError:
                        break
                    if not chunk:
                        break
                    err += chunk
                out, _ = p.communicate(timeout=300)
                os.close(leader)
                self.assertEqual(p.returncode, 0, err)
                self.assertEqual(b"holvarn-transcribe: %d s of audio: " % seconds in err, shown, err)
                if shown:
                    self.assertIn(b"encoding", err)
                    self.assertTrue(err.endswith(b"\r\x1b[K"), err[-40:])

    def test_refused_inputs(self):
        pcm = audio(1600, 6)
        cases = [
            ("4 kHz", wav_bytes(1, 1, 4000, 16, (pcm * 1000).astype("<i2").tobytes()), b"4000 Hz"),
            ("stereo", wav_bytes(1, 2, 16000, 16, (pcm * 1000).astype("<i2").tobytes()), b"2 channel(s)"),
            ("24-bit at 400 kHz", wav_bytes(1, 1, 400000, 24, bytes(300)), b"400000 Hz"),
            ("8-bit", wav_bytes(1, 1, 16000, 8, bytes(100)), b"8-bit integer"),
            ("64-bit float", wav_bytes(3, 1, 16000, 64, bytes(800)), b"64-bit float"),
            ("not a WAV file", b"hello world, not audio" * 4, b"not a WAV file"),
            ("no data chunk", wav_bytes(1, 1, 16000, 16, b"")[:-8], b"no data chunk"),
            ("short fmt chunk", b"RIFF\x10\x00\x00\x00WAVEfmt \x04\x00\x00\x00\x01\x00\x01\x00", b"short fmt chunk"),
        ]
        for name, data, message in cases:
            with self.subTest(name):
                rc, out, err = transcribe(["--parakeet", MODEL, self.path("bad.wav", data)])
                self.assertEqual(rc, 3)
                self.assertEqual(out, b"")
                self.assertIn(message, err)

    def test_arguments(self):
        wav = self.path("a.wav", wav_bytes(1, 1, 16000, 16, bytes(3200)))
        for args in ([], [wav], ["--parakeet", MODEL], ["--parakeet", MODEL, wav, wav], ["--threads", "0", wav],
                     ["--parakeet", MODEL, "--chunk-frames", "x", wav], ["--parakeet", MODEL, "--bogus", wav],
                     ["--whisper", WHISPER_MODEL, "--mel", wav]):
            with self.subTest(args=args):
                rc, out, err = transcribe(args)
                self.assertEqual(rc, 2)
                self.assertTrue(err)
        rc, out, _ = transcribe(["--help"])
        self.assertEqual(rc, 0)
        self.assertIn(b"--dump-encoder", out)
        rc, _, err = transcribe(["--parakeet", "/nonexistent/model.bin", wav])
        self.assertEqual(rc, 3)

    def test_thread_counts_are_clamped_and_said(self):
        wav = self.path("t.wav", wav_bytes(3, 1, 16000, 32, audio(8000, 12).astype("<f4").tobytes()))
        want = self.run_json(wav)
        for n in ["100000", "2147483647"]:
            with self.subTest(threads=n):
                rc, out, err = transcribe(["--parakeet", MODEL, "--threads", n, "--json", wav])
                self.assertEqual(rc, 0, err)
                self.assertRegex(err, rb"holvarn-transcribe: --threads %s is more than the \d+ threads this process "
                                      rb"can run on; using \d+\n" % n.encode())
                self.assertEqual(json.loads(out)["segments"], want["segments"])

    def test_folders_are_unreadable_inputs(self):
        for args in ([self.dir.name], ["--mel", self.dir.name]):
            with self.subTest(args=args):
                rc, out, err = transcribe(["--parakeet", MODEL, *args])
                self.assertEqual((rc, out), (3, b""))
                self.assertEqual(err, b"holvarn-transcribe: cannot read '%s': Is a directory\n" % self.dir.name.encode())

    def test_chunks_larger_than_the_model_context_are_refused(self):
        ctx = n_audio_ctx()
        wav = self.path("c.wav", wav_bytes(3, 1, 16000, 32, audio(16000, 13).astype("<f4").tobytes()))
        for n in [ctx + 1, 13421773, 2147483647]:
            with self.subTest(chunk_frames=n):
                rc, out, err = transcribe(["--parakeet", MODEL, "--chunk-frames", str(n), wav])
                self.assertEqual((rc, out), (2, b""))
                self.assertEqual(err, b"holvarn-transcribe: --chunk-frames %d is more than the model's n_audio_ctx "
                                      b"of %d frames\n" % (n, ctx))
        self.assertEqual(self.run_json(wav, "--chunk-frames", str(ctx))["runs"], 1)

    def test_model_through_a_pipe(self):
        # A source without a size: the weights get memory only once their bytes have arrived.
        hp = dict(pf.HPARAM_LIMITS, ftype=0)
        big = pf.ModelFile([hp[k] for k in pf.HPARAM_NAMES], pf.mel_filter_bank(hp["n_mels"], hp["n_fft"]),
                           pf.hann_window(400), range(hp["n_tdt_durations"]), pf.make_vocab(hp["n_vocab"]), [])
        short = big.to_bytes() + struct.pack("<iii", 1, 4, 0) + b"junk" + bytes(64)
        with open(MODEL, "rb") as f:
            good = f.read()
        wav = self.path("f.wav", wav_bytes(3, 1, 16000, 32, audio(8000, 14).astype("<f4").tobytes()))
        fifo = os.path.join(self.dir.name, "model.fifo")
        os.mkfifo(fifo)
        results = []
        for data in (good, short):
            def feed():
                try:
                    with open(fifo, "wb") as f:
                        f.write(data)
                except BrokenPipeError:
                    pass
            writer = threading.Thread(target=feed, daemon=True)
            writer.start()
            results.append(transcribe(["--parakeet", fifo, "--threads", "1", "--json", wav]))
            writer.join(timeout=60)
        self.assertEqual(results[0][0], 0, results[0][2])
        self.assertEqual(json.loads(results[0][1])["segments"], self.run_json(wav)["segments"])
        rc, out, err = results[1]
        self.assertEqual((rc, out), (3, b""))
        self.assertIn(b"parakeet_model_load: model file too short: 80 bytes left for ", err)

    def test_features_pieces_and_dumps(self):
        n_mels = 16
        mel = np.random.default_rng(7).standard_normal((203, n_mels)).astype("<f4")
        mel_path = self.path("m.f32", mel.tobytes())
        enc_path = os.path.join(self.dir.name, "enc.npy")
        one = self.run_json("--mel", mel_path, "--dump-encoder", enc_path)
        self.assertEqual((one["runs"], one["n_mel_frames"], one["n_enc_frames"]), (1, 203, 26))
        self.assertEqual(np.load(enc_path).shape, (26, parakeet_state_width()))
        tok = one["segments"][0]["tokens"][0]
        self.assertEqual(sorted(tok), sorted(["id", "piece", "duration_idx", "duration", "frame", "p", "plog",
                                              "t0", "t1", "word_start"]))

        pieces = self.run_json("--mel", mel_path, "--chunk-frames", "64", "--no-reset")
        self.assertEqual(pieces["runs"], 4)
        self.assertEqual(pieces["n_mel_frames"], 203 - 3 * 64)
        self.assertTrue(all(s["t1"] == 64 for s in pieces["segments"][:-1]))

        rc, _, err = transcribe(["--parakeet", MODEL, "--mel", self.path("odd.f32", bytes(4 * n_mels + 4))])
        self.assertEqual(rc, 3)
        self.assertIn(b"not whole frames", err)

        x = audio(16000, 8).astype("<f4").tobytes()
        wav = self.path("p.wav", wav_bytes(3, 1, 16000, 32, x))
        mel_dump = os.path.join(self.dir.name, "mel.npy")
        chunked = self.run_json(wav, "--chunk-frames", "40", "--dump-mel", mel_dump)
        self.assertEqual(chunked["runs"], 3)
        self.assertEqual(np.load(mel_dump).shape, ((16000 - 2 * 6400) // 160 + 1, n_mels))


def parakeet_state_width():
    with open(MODEL, "rb") as f:
        head = f.read(4 + 15 * 4)
    return struct.unpack("<15i", head[4:])[2]


if __name__ == "__main__":
    unittest.main()
