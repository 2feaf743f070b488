#!/usr/bin/python3
"""Runs holvarn-transcribe on the standard-shape model and prints real-time factors.

RTF is processing time over audio time (below 1 is faster than real time); every figure is the median
of the runs. The 4-thread speed-up is the 1-thread time over the 4-thread time, both from this run.
"""
import json
import os
import statistics
import struct
import subprocess
import sys
import tempfile

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "bench"))
import parakeet_standard  # noqa: E402

MODEL = parakeet_standard.model_path("f16")


def write_wav(path, seconds):
    rng = np.random.default_rng(seconds)
    t = np.arange(16000 * seconds) / 16000.0
    x = 0.1 * rng.standard_normal(t.size) + 0.2 * np.sin(2 * np.pi * 220 * t)
    data = (np.clip(x, -1, 1) * 32767).astype("<i2").tobytes()
    fmt = struct.pack("<HHIIHH", 1, 1, 16000, 32000, 2, 16)
    body = b"fmt " + struct.pack("<I", 16) + fmt + b"data" + struct.pack("<I", len(data)) + data
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 4 + len(body)) + b"WAVE" + body)


def measure(tool, wav, threads):
    out = subprocess.run([tool, "--parakeet", MODEL, "--json", "--threads", str(threads), wav],
                         check=True, capture_output=True).stdout
    d = json.loads(out)
    t = d["timings"]
    t["tokens"] = sum(len(s["tokens"]) for s in d["segments"])
    return t


def main(tool, runs):
    parakeet_standard.ensure_model("f16")
    rows = {}
    with tempfile.TemporaryDirectory() as tmp:
        for seconds in (10, 40):
            wav = os.path.join(tmp, "a%d.wav" % seconds)
            write_wav(wav, seconds)
            for threads in (1, 4):
                res = [measure(tool, wav, threads) for _ in range(runs)]
                med = {k: statistics.median(r[k] for r in res) for k in res[0]}
                rows[(seconds, threads)] = med
    print("model: %s (24 layers, n_audio_state 1024, 8 heads, f16), %d run(s) each, medians" % (MODEL, runs))
    print("%6s %7s %8s %10s %10s %10s %10s %8s %10s" % ("audio", "threads", "RTF", "front end", "encoder",
                                                         "decoding", "total ms", "tokens", "peak MB"))
    for (seconds, threads), m in sorted(rows.items()):
        audio_ms = 1000.0 * seconds
        print("%5ds %7d %8.3f %9.3f%% %9.3f%% %9.3f%% %10.0f %8d %10.0f" % (
            seconds, threads, m["run_ms"] / audio_ms, 100 * m["mel_ms"] / m["run_ms"],
            100 * m["encode_ms"] / m["run_ms"], 100 * m["decode_ms"] / m["run_ms"], m["run_ms"], m["tokens"],
            m["max_rss_kb"] / 1024.0))
    for seconds in (10, 40):
        one, four = rows[(seconds, 1)], rows[(seconds, 4)]
        print("%ds: 4 threads are %.2fx as fast as 1 (encoder %.2fx, decoding %.2fx)" % (
            seconds, one["run_ms"] / four["run_ms"], one["encode_ms"] / four["encode_ms"],
            one["decode_ms"] / four["decode_ms"]))
    print("RTF split per stage (ms of stage / ms of audio):")
    for (seconds, threads), m in sorted(rows.items()):
        audio_ms = 1000.0 * seconds
        print("  %2ds %d thread(s): front end %.4f, encoder %.4f, decoding %.4f" % (
            seconds, threads, m["mel_ms"] / audio_ms, m["encode_ms"] / audio_ms, m["decode_ms"] / audio_ms))


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]))
