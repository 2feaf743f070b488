#!/usr/bin/python3
"""The engine's front end against the numpy reference on the same 40 s of audio, in one run.

compare.py BUILD_DIR RUNS
Prints the best and median time of each and the ratio numpy / engine for 1 and 4 threads.
"""

import os
import subprocess
import sys
import tempfile
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools"))
import parakeet_format as pf  # noqa: E402
import parakeet_frontend_ref as ref  # noqa: E402


def main():
    build, runs = sys.argv[1], int(sys.argv[2])
    binary = os.path.join(build, "app", "native", "parakeet", "tests", "parakeet_features")
    with tempfile.TemporaryDirectory() as tmp:
        model = os.path.join(tmp, "m.bin")
        # The standard front end (128 bands, n_fft 512, 400-sample window) on a tiny network.
        pf.write_model(model, {"n_mels": 128, "n_audio_layer": 1}, window_length=400)
        hp, _t, filters, window, _d, _v = pf.read_model(model)

        rng = np.random.default_rng(0)
        t = np.arange(40 * 16000) / 16000.0
        x = (0.3 * np.sin(2 * np.pi * 220.0 * t) * np.sin(2 * np.pi * 0.5 * t)
             + 0.05 * rng.standard_normal(t.size)).astype(np.float32)
        wav = os.path.join(tmp, "x.f32")
        x.astype("<f4").tofile(wav)

        numpy_times = []
        for _ in range(runs):
            t0 = time.perf_counter()
            want = ref.features(x, filters, window, hp["n_fft"])
            numpy_times.append((time.perf_counter() - t0) * 1e6)
        numpy_times.sort()
        n_best, n_med = numpy_times[0], numpy_times[len(numpy_times) // 2]
        print("audio 40 s, %d frames x %d bands, %d runs each" % (want.shape[0], want.shape[1], runs))
        print("numpy reference      best %9.1f us  median %9.1f us" % (n_best, n_med))

        for n_threads in (1, 4):
            out = os.path.join(tmp, "mel%d.f32" % n_threads)
            res = subprocess.run([binary, model, wav, out, str(n_threads), str(runs)],
                                 check=True, capture_output=True, text=True)
            e_best, e_med = (float(v) for v in res.stdout.split())
            diff = float(np.abs(ref.read_features(out) - want).max())
            print("engine, %d thread%s    best %9.1f us  median %9.1f us  ratio numpy/engine %.2f (median %.2f)  max diff %.2g"
                  % (n_threads, " " if n_threads == 1 else "s", e_best, e_med, n_best / e_best, n_med / e_med, diff))


if __name__ == "__main__":
    main()
