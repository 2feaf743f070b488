#!/usr/bin/python3
"""The shipped Parakeet model through holvarn-whisper and holvarn-transcribe: espeak-ng speech of
sentences made here over the words it was trained on (tools/train/words.txt), in two voices at two
speeds."""
import json
import os
import struct
import subprocess
import sys
import tempfile
import unittest

import numpy as np

sys.path.insert(0, os.path.join(os.environ["HOLVARN_TOOLS"], "train"))
from vocab import normalise, read_words, word_errors  # noqa: E402  (plain Python, no torch)

HOST = os.environ["HOLVARN_WHISPER"]
TRANSCRIBE = os.environ["HOLVARN_TRANSCRIBE"]
WHISPER_MODEL = os.environ["TINY_WHISPER_MODEL"]
MODEL = os.environ["PARAKEET_MODEL"]
# A voice of the training data and the variant that training never heard.
VOICES = ("en-us", "en-us+Annie")
SPEEDS = (150, 175)
# The shipped model makes 2.2 % word errors on these sentences (6 in 268 words; models/README.md
# has its error rates per voice and speed).
MAX_WER = 0.05


def speak(text, voice, wpm):
    wav = subprocess.run(["espeak-ng", "-v", voice, "-s", str(wpm), "--stdout", text], capture_output=True,
                         check=True).stdout
    raw = subprocess.run(["sox", "-q", "-t", "wav", "-", "-t", "raw", "-r", "16000", "-e", "floating-point",
                          "-b", "32", "-c", "1", "-"], input=wav, capture_output=True, check=True).stdout
    return np.frombuffer(raw, dtype="<f4")


def frame(req_id, samples):
    h = json.dumps({"id": req_id, "samples": len(samples), "engine": "parakeet"}, separators=(",", ":")).encode()
    return struct.pack("<I", len(h)) + h + np.asarray(samples, dtype="<f4").tobytes()


def host(clips):
    """(exit status, standard error, replies) of holvarn-whisper for the clips as Parakeet requests."""
    data = b"".join(frame(i + 1, clip) for i, clip in enumerate(clips))
    p = subprocess.run([HOST, WHISPER_MODEL, "--parakeet", MODEL], input=data, capture_output=True, timeout=600)
    return p.returncode, p.stderr, [json.loads(line) for line in p.stdout.splitlines()]


def float_wav(samples):
    payload = np.asarray(samples, dtype="<f4").tobytes()
    fmt = struct.pack("<HHIIHH", 3, 1, 16000, 64000, 4, 32)
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(payload)) + payload
    return b"RIFF" + struct.pack("<I", len(body)) + body


class ShippedModel(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        words = read_words()
        rng = np.random.default_rng(2024)
        cls.sentences = [" ".join(words[i] for i in rng.integers(0, len(words), int(rng.integers(4, 12))))
                         for _ in range(10)]
        cls.clips = {(v, s): [speak(t, v, s) for t in cls.sentences] for v in VOICES for s in SPEEDS}
        keys = [key for key, clips in cls.clips.items() for _ in clips]
        cls.rc, cls.stderr, replies = host([clip for clips in cls.clips.values() for clip in clips])
        cls.replies = {}
        for key, reply in zip(keys, replies):
            cls.replies.setdefault(key, []).append(reply)

    def test_transcribes_the_sentences(self):
        self.assertEqual(self.rc, 0, self.stderr)
        self.assertIn(b"parakeet=on", self.stderr)
        errors = words = 0
        for key, replies in self.replies.items():
            self.assertEqual(len(replies), len(self.sentences))
            for sentence, reply in zip(self.sentences, replies):
                self.assertTrue(reply["ok"], reply)
                self.assertEqual(reply["lang"], "en")
                e, n = word_errors(sentence, reply["text"])
                errors, words = errors + e, words + n
        self.assertLessEqual(errors / words, MAX_WER, "%d word errors in %d words" % (errors, words))

    def test_pieces_give_the_whole_text(self):
        # Each sentence in a window of its own, run piece by piece with the decoder carried from one
        # to the next, gives the text of the same windows sent one by one.
        for key in ((VOICES[0], SPEEDS[0]), (VOICES[1], SPEEDS[1])):
            with self.subTest(voice=key[0], wpm=key[1]):
                n_frames = max(len(c) for c in self.clips[key][:4]) // 160 + 20
                windows = [np.pad(c, (0, n_frames * 160 - len(c))) for c in self.clips[key][:4]]
                audio = np.concatenate(windows)
                with tempfile.TemporaryDirectory() as d:
                    path = os.path.join(d, "pieces.wav")
                    with open(path, "wb") as f:
                        f.write(float_wav(audio))
                    p = subprocess.run([TRANSCRIBE, "--parakeet", MODEL, "--chunk-frames", str(n_frames),
                                        "--no-reset", "--json", path], capture_output=True, timeout=300)
                self.assertEqual(p.returncode, 0, p.stderr)
                out = json.loads(p.stdout)
                self.assertEqual(out["runs"], len(windows))
                rc, stderr, replies = host(windows)
                self.assertEqual(rc, 0, stderr)
                self.assertEqual(normalise(out["text"]), normalise(" ".join(r["text"] for r in replies)))


if __name__ == "__main__":
    unittest.main()
