#!/usr/bin/python3
"""The engine's log-mel features against the numpy reference, on several model shapes and input lengths.

test_frontend.py PARAKEET_FEATURES TOOLS_DIR
"""

import os
import subprocess
import sys
import tempfile
import unittest

import numpy as np

FEATURES_BIN = sys.argv[1]
sys.path.insert(0, sys.argv[2])
import parakeet_format as pf  # noqa: E402
import parakeet_frontend_ref as ref  # noqa: E402

# Relative to max(1, |value|): with only two or three frames of audio the per-band deviation can be tiny
# and the normalised values large.
TOLERANCE = 1e-3

SHAPES = [
    ("n_fft 512, 16 bands, 400-sample window", {"n_fft": 512, "n_mels": 16}, 400, None),
    ("n_fft 512, 128 bands, model without window", {"n_fft": 512, "n_mels": 128}, 0, None),
    ("n_fft 400, 80 bands, full-length window", {"n_fft": 400, "n_mels": 80}, 400, None),
    ("n_fft 256, 64 bands, 200-sample window", {"n_fft": 256, "n_mels": 64}, 200, None),
    ("n_fft 301 (odd), 24 bands, 300-sample window", {"n_fft": 301, "n_mels": 24}, 300, None),
    ("n_fft 512, 32 bands over 100 bins", {"n_fft": 512, "n_mels": 32}, 400, 100),
]

LENGTHS = [16000, 4321, 320, 319, 161, 100, 0]


def signal(n, seed):
    rng = np.random.default_rng(seed)
    t = np.arange(n) / 16000.0
    x = 0.3 * np.sin(2 * np.pi * 440.0 * t) + 0.1 * np.sin(2 * np.pi * 3100.0 * t) + 0.05 * rng.standard_normal(n)
    return x.astype(np.float32)


class FrontEndMatchesReference(unittest.TestCase):
    largest = 0.0
    largest_rel = 0.0
    largest_long = 0.0

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()

    @classmethod
    def tearDownClass(cls):
        print("largest difference between engine and numpy features: %.3g absolute, %.3g relative; %.3g on 1 s inputs"
              % (cls.largest, cls.largest_rel, cls.largest_long))
        cls.tmp.cleanup()

    def engine(self, model_path, samples, n_threads):
        wav = os.path.join(self.tmp.name, "x.f32")
        out = os.path.join(self.tmp.name, "mel.f32")
        samples.astype("<f4").tofile(wav)
        subprocess.run([FEATURES_BIN, model_path, wav, out, str(n_threads)], check=True)
        return ref.read_features(out)

    def test_shapes_and_lengths(self):
        for i, (label, hp, window, n_bins) in enumerate(SHAPES):
            m = pf.make_model(dict(hp, n_audio_layer=1), seed=i, window_length=window)
            if n_bins is not None:
                m.filters = np.ascontiguousarray(m.filters[:, :n_bins])
            path = os.path.join(self.tmp.name, "m%d.bin" % i)
            m.write(path)
            for n in LENGTHS:
                with self.subTest(shape=label, n_samples=n):
                    x = signal(n, seed=n + i)
                    got = self.engine(path, x, 3)
                    want = ref.features_from_model(path, x)
                    self.assertEqual(got.shape, want.shape)
                    self.assertEqual(got.shape[0], int((n + 2 * (hp["n_fft"] // 2) - hp["n_fft"]) / 160) + 1)
                    self.assertTrue(np.isfinite(got).all())
                    diff = float(np.abs(got - want).max())
                    rel = float((np.abs(got - want) / np.maximum(1.0, np.abs(want))).max())
                    cls = FrontEndMatchesReference
                    cls.largest = max(cls.largest, diff)
                    cls.largest_rel = max(cls.largest_rel, rel)
                    if n >= 16000:
                        cls.largest_long = max(cls.largest_long, diff)
                    self.assertLess(rel, TOLERANCE)

    def test_random_shapes(self):
        rng = np.random.default_rng(2024)
        for seed in range(10):
            heads = int(rng.choice([1, 2, 4, 8]))
            n_fft = int(rng.integers(64, 513))
            hp = {
                "n_vocab": int(rng.integers(2, 60)), "n_audio_ctx": int(rng.integers(8, 300)),
                "n_audio_head": heads, "n_audio_state": heads * 2 * int(rng.integers(1, 5)),
                "n_audio_layer": int(rng.integers(1, 4)), "n_mels": 8 * int(rng.integers(1, 9)),
                "ftype": int(rng.choice([0, 1, 1001])), "n_fft": n_fft,
                "n_subsampling_channels": int(rng.integers(1, 9)), "n_conv_kernel": int(rng.choice([1, 3, 5, 7, 9])),
                "n_pred_dim": int(rng.integers(1, 17)), "n_pred_layers": int(rng.integers(1, 3)),
                "n_tdt_durations": int(rng.integers(1, 6)), "n_max_tokens": int(rng.integers(1, 11)),
            }
            window = int(rng.choice([0, int(rng.integers(1, n_fft + 1))]))
            with self.subTest(seed=seed, hparams=hp, window=window):
                path = os.path.join(self.tmp.name, "r%d.bin" % seed)
                pf.write_model(path, hp, seed=seed, window_length=window)
                x = signal(int(rng.integers(0, 20000)), seed)
                got = self.engine(path, x, 2)
                want = ref.features_from_model(path, x)
                self.assertEqual(got.shape, want.shape)
                rel = float((np.abs(got - want) / np.maximum(1.0, np.abs(want))).max())
                FrontEndMatchesReference.largest_rel = max(FrontEndMatchesReference.largest_rel, rel)
                self.assertLess(rel, TOLERANCE)

    def test_silence_is_all_zero(self):
        path = os.path.join(self.tmp.name, "silence.bin")
        pf.write_model(path, {"n_audio_layer": 1})
        got = self.engine(path, np.zeros(8000, dtype=np.float32), 2)
        self.assertTrue((got == 0).all())


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
