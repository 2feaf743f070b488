#!/usr/bin/python3
"""Plain numpy reference of the Parakeet log-mel front end.

features(samples, filters, window, n_fft) gives the normalised (n_len, n_mel) features the engine
computes: pre-emphasis 0.97, n_fft/2 zeros on both sides, 160-sample hop, the window centred in each
n_fft frame (a periodic Hann window of n_fft when the model has none), power spectrum, mel projection,
ln(x + 2^-24), then per-band standardisation over the n_samples // 160 frames the audio fills (sample
deviation + 1e-5). With fewer than two such frames a band is only centred, on frame 0 when there is none.

Usage: parakeet_frontend_ref.py MODEL SAMPLES_F32 OUT_F32
OUT holds int32 n_len, int32 n_mel, then the float32 features frame by frame.
"""

import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import parakeet_format  # noqa: E402

HOP = 160
PREEMPH = np.float32(0.97)
LOG_GUARD = 2.0 ** -24
STD_EPS = 1e-5


def periodic_hann(n):
    k = np.arange(n, dtype=np.float64)
    return 0.5 * (1.0 - np.cos(2.0 * np.pi * k / n))


def log_mel(samples, filters, window, n_fft):
    """Un-normalised log-mel frames (n_len, n_mel), float64."""
    x = np.asarray(samples, dtype=np.float32).astype(np.float64)
    if len(x) > 1:
        y = x.copy()
        y[1:] = x[1:] - np.float64(PREEMPH) * x[:-1]
        x = y.astype(np.float32).astype(np.float64)
    pad = n_fft // 2
    padded = np.concatenate([np.zeros(pad), x, np.zeros(pad)])
    # C integer division: an odd n_fft with no samples still gives one (partly empty) frame.
    n_len = int((len(padded) - n_fft) / HOP) + 1
    padded = np.concatenate([padded, np.zeros(max(0, (n_len - 1) * HOP + n_fft - len(padded)))])

    win = np.asarray(window, dtype=np.float64)
    if win.size == 0:
        win = periodic_hann(n_fft).astype(np.float32).astype(np.float64)
    offset = (n_fft - len(win)) // 2
    full_window = np.zeros(n_fft)
    full_window[offset:offset + len(win)] = win

    idx = np.arange(n_len)[:, None] * HOP + np.arange(n_fft)[None, :]
    frames = padded[idx] * full_window[None, :]
    spec = np.fft.fft(frames, axis=1)
    n_bins = filters.shape[1]
    power = np.abs(spec[:, :n_bins]) ** 2
    return np.log(power @ np.asarray(filters, dtype=np.float64).T + LOG_GUARD)


def normalise(mel, n_samples):
    f = n_samples // HOP
    n_stats = max(f, 1)
    mean = mel[:n_stats].mean(axis=0)
    if f >= 2:
        sd = np.sqrt(((mel[:f] - mean) ** 2).sum(axis=0) / (f - 1)) + STD_EPS
    else:
        sd = np.ones_like(mean)
    return ((mel - mean) / sd).astype(np.float32)


def features(samples, filters, window, n_fft):
    return normalise(log_mel(samples, filters, window, n_fft), len(samples))


def features_from_model(path, samples):
    hp, _tensors, filters, window, _durations, _vocab = parakeet_format.read_model(path)
    return features(samples, filters, window, hp["n_fft"])


def write_features(path, feats):
    with open(path, "wb") as f:
        np.array(feats.shape, dtype="<i4").tofile(f)
        feats.astype("<f4").tofile(f)


def read_features(path):
    raw = np.fromfile(path, dtype="<i4", count=2)
    n_len, n_mel = int(raw[0]), int(raw[1])
    data = np.fromfile(path, dtype="<f4", offset=8)
    return data.reshape(n_len, n_mel)


def main(argv):
    if len(argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    samples = np.fromfile(argv[1], dtype="<f4")
    write_features(argv[2], features_from_model(argv[0], samples))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
