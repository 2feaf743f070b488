#!/usr/bin/python3
"""Quantizes the standard-shape model to every type and prints sizes and times.

The baseline is a plain copy of the input (read, write and fsync, as the tool does), timed in the same
invocation: "x copy" is the tool's wall time over the copy's, so that the disk's speed of the day
divides out. Every time is the median of the runs, which take turns with the copy. Sizes are
against the f32 input; peak memory is the tool's largest resident set.
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "bench"))
import parakeet_standard  # noqa: E402

TYPES = ["f16", "q8_0", "q5_1", "q5_0", "q4_1", "q4_0", "q6_K", "q5_K", "q4_K", "q3_K", "q2_K"]
# f16 input, for the types whose prediction matrices are quantized and for those where they become f32.
F16_TYPES = ["q8_0", "q4_0", "q4_K"]


def copy(src, dst):
    t0 = time.monotonic()
    with open(src, "rb") as fi, open(dst, "wb") as fo:
        shutil.copyfileobj(fi, fo, 1 << 20)
        fo.flush()
        os.fsync(fo.fileno())
    return time.monotonic() - t0


def quantize(tool, src, dst, wtype, threads):
    t0 = time.monotonic()
    p = subprocess.Popen([tool, "--threads", str(threads), src, dst, wtype],
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    err = p.stderr.read()
    _, status, usage = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    seconds = time.monotonic() - t0
    if p.returncode != 0:
        raise SystemExit("quantize %s failed (%d): %s" % (wtype, p.returncode, err.decode(errors="replace")))
    return seconds, os.path.getsize(dst), usage.ru_maxrss / 1024.0


def main(tool, runs, threads):
    models = {w: parakeet_standard.ensure_model(w) for w in ("f32", "f16")}
    f32_size = os.path.getsize(models["f32"])
    out_dir = os.path.join(ROOT, "bench", "out")
    os.makedirs(out_dir, exist_ok=True)
    jobs = [("f32", t) for t in TYPES] + [("f16", t) for t in F16_TYPES]
    rows = []
    with tempfile.TemporaryDirectory(dir=out_dir) as tmp:
        dst = os.path.join(tmp, "out.bin")
        for n_threads in threads:
            for src_type, wtype in jobs:
                times, copies = [], []
                for _ in range(runs):
                    copies.append(copy(models[src_type], dst))
                    os.remove(dst)
                    seconds, size, peak = quantize(tool, models[src_type], dst, wtype, n_threads)
                    times.append(seconds)
                    os.remove(dst)
                t, c = statistics.median(times), statistics.median(copies)
                rows.append((n_threads, src_type, wtype, size, t, c, peak))
                print("  %d thread(s) %s -> %-5s %8.1f MB %7.2f s (copy %.2f s)" % (
                    n_threads, src_type, wtype, size / 1e6, t, c), file=sys.stderr, flush=True)

    print("input: %s (%.1f MB); %d run(s) each, medians" % (models["f32"], f32_size / 1e6, runs))
    print("%7s %5s %6s %10s %8s %10s %8s %8s %8s" % ("threads", "in", "type", "MB", "x f32", "seconds",
                                                      "x copy", "copy s", "peak MB"))
    for n_threads, src_type, wtype, size, t, c, peak in rows:
        print("%7d %5s %6s %10.1f %8.3f %10.2f %8.2f %8.2f %8.0f" % (
            n_threads, src_type, wtype, size / 1e6, size / f32_size, t, t / c, c, peak))


if __name__ == "__main__":
    if len(sys.argv) != 4:
        raise SystemExit("usage: quantize.py TOOL RUNS THREADS[,THREADS...]")
    main(sys.argv[1], int(sys.argv[2]), [int(x) for x in sys.argv[3].split(",")])
