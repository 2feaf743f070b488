#!/usr/bin/python3
"""Our Parakeet engine against ONNX Runtime and PyTorch on the same standard-shape weights.

Every runner is a fresh process per round that loads its model, transcribes each length once untimed
and once timed, and reports front end, encoder, decoding and whole-run seconds, the tokens and the peak
resident memory of the timed run. Rounds are interleaved (the order of the runners rotates), and every
figure is the median over the rounds, so that a change in the machine's load falls on all of them.
"""

import argparse
import datetime
import json
import os
import statistics
import subprocess
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "bench"))
import parakeet_standard  # noqa: E402

ONNX_DIR = os.path.join(parakeet_standard.MODELS, "parakeet-standard-f32.onnx")
ENGINE_TYPES = ("f32", "f16", "bf16", "q8_0")
RUNTIMES = ("ort", "torch")


def log(msg):
    print(msg, file=sys.stderr, flush=True)


def cpu_model():
    """The model name and the vector extensions the kernels choose by."""
    name, flags = "?", set()
    with open("/proc/cpuinfo") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key.strip() == "model name":
                name = value.strip()
            elif key.strip() == "flags":
                flags = set(value.split())
                break
    wanted = ("avx2", "fma", "f16c", "avx_vnni", "avx512f", "avx512bw", "avx512_vnni", "avx512_bf16")
    return "%s (%s)" % (name, " ".join(f for f in wanted if f in flags))


def uptime():
    with open("/proc/loadavg") as f:
        return "load average %s (%d cores)" % (" ".join(f.read().split()[:3]), os.cpu_count())


def write_audio(tmp, seconds):
    """One clip of the longest length (noise under a slowly swelling tone); shorter ones are its start."""
    longest = max(seconds)
    rng = np.random.default_rng(longest)
    n = 16000 * longest
    t = np.arange(n) / 16000.0
    x = 0.1 * rng.standard_normal(n) + 0.2 * np.sin(2 * np.pi * 220 * t) * (0.6 + 0.4 * np.sin(2 * np.pi * 0.7 * t))
    x = np.clip(x, -1, 1).astype("<f4")
    paths = {}
    for s in seconds:
        paths[s] = os.path.join(tmp, "audio-%ds.f32" % s)
        x[:16000 * s].tofile(paths[s])
    return paths


def encoder_gflop(hp, seconds):
    """Multiply-adds (x2) of the encoder on `seconds` of audio: (all, weight products)."""
    D, C, M, K, L = (hp[k] for k in ("n_audio_state", "n_subsampling_channels", "n_mels", "n_conv_kernel",
                                       "n_audio_layer"))
    s2 = lambda n: (n - 1) // 2 + 1
    n = 16000 * seconds // 160 + 1
    h1, w1 = s2(n), s2(M)
    h2, w2 = s2(h1), s2(w1)
    T, w3 = s2(h2), s2(w2)
    R = 2 * T - 1
    pre = 2 * (9 * C * h1 * w1 + 9 * C * h2 * w2 + C * C * h2 * w2 + 9 * C * T * w3 + C * C * T * w3)
    pre_out = 2 * C * w3 * D * T
    weights = 2 * D * D * (16 * T + 4 * T + R + 2 * T + T)  # feed-forwards, q/k/v/out, pos, pw1, pw2
    attention = 2 * D * (T * T + R * T + T * T)
    dw = 2 * K * T * D
    return (pre + pre_out + L * (weights + attention + dw)) / 1e9, (pre_out + L * weights) / 1e9


class Runner:
    def __init__(self, key, label, argv, flag_at=1, env=None):
        # flag_at: where the runner's own options go in argv
        self.key, self.label, self.argv, self.flag_at, self.env = key, label, argv, flag_at, env
        self.kernels = None  # the engine's line on its CPU features and kernels

    def run(self, threads, audio, dump=None):
        env = dict(os.environ)
        env.update({"OMP_NUM_THREADS": str(threads), "OPENBLAS_NUM_THREADS": str(threads)})
        env.update(self.env or {})
        argv = [a.replace("{threads}", str(threads)) for a in self.argv] + list(audio)
        if dump:
            os.makedirs(dump, exist_ok=True)
            argv[self.flag_at:self.flag_at] = ["--dump", dump]
        p = subprocess.run(argv, capture_output=True, text=True, env=env)
        if p.returncode != 0:
            raise SystemExit("compare: %s failed (status %d):\n%s" % (self.label, p.returncode, p.stderr[-3000:]))
        lines = [json.loads(line) for line in p.stdout.splitlines() if line.startswith("{")]
        self.kernels = next((x for x in lines if "kernels" in x), self.kernels)
        return [x for x in lines if "audio" in x]


def ort_version():
    try:
        with open(os.path.join(HERE, "node_modules", "onnxruntime-node", "package.json")) as f:
            return json.load(f)["version"]
    except OSError:
        return "?"


def make_runners(args, names):
    runners = []
    for name in names:
        wtype, _, variant = name.partition("@")
        if wtype in ENGINE_TYPES:
            build = args.build if not variant else args.variants[variant]
            exe = os.path.join(build, "bench", "parakeet-vs-runtimes", "bench_parakeet_engine")
            runners.append(Runner(name, "engine %s" % name,
                                  [exe, parakeet_standard.model_path(wtype), "{threads}", str(args.warmup)]))
        elif name == "ort":
            runners.append(Runner(name, "ONNX Runtime %s f32" % ort_version(),
                                  ["node", os.path.join(HERE, "ort_runner.js"), ONNX_DIR, "{threads}",
                                   str(args.warmup)], flag_at=2))
        elif name == "torch":
            runners.append(Runner(name, "PyTorch %s f32 (oneDNN, %s)" % (args.torch_version, args.torch_blas),
                                  [sys.executable, os.path.join(HERE, "torch_runner.py"), "--train-tools",
                                   args.train_tools, "run", parakeet_standard.model_path("f32"), "{threads}",
                                   str(args.warmup)], flag_at=5))
        else:
            raise SystemExit("compare: unknown runner %s" % name)
    return runners


def ensure_models(args, names):
    for name in names:
        wtype = name.partition("@")[0]
        if wtype in ENGINE_TYPES:
            parakeet_standard.ensure_model(wtype)
    if "torch" in names or "ort" in names:
        parakeet_standard.ensure_model("f32")
    if "ort" in names and not os.path.exists(os.path.join(ONNX_DIR, "meta.json")):
        log("exporting the f32 model to ONNX in %s" % ONNX_DIR)
        tmp = ONNX_DIR + ".tmp"
        subprocess.run(["rm", "-rf", tmp], check=True)
        subprocess.run([sys.executable, os.path.join(HERE, "torch_runner.py"), "--train-tools", args.train_tools,
                        "export", parakeet_standard.model_path("f32"), tmp], check=True,
                       stderr=subprocess.DEVNULL)
        subprocess.run(["rm", "-rf", ONNX_DIR], check=True)
        os.replace(tmp, ONNX_DIR)


def blas_name(libs):
    """A short name of the BLAS PyTorch's process mapped: Debian's alternatives put OpenBLAS, BLIS or
    the reference BLAS (netlib, in .../blas/) behind libblas.so.3."""
    for lib in libs:
        folder = os.path.basename(os.path.dirname(lib))
        if "openblas" in lib or "blis" in lib or "mkl" in lib:
            return folder if folder.startswith(("openblas", "blis")) else os.path.basename(lib)
        if folder == "blas":
            return "reference BLAS"
    return "BLAS %s" % (", ".join(libs) if libs else "not mapped")


def median(records, key):
    return statistics.median(r[key] for r in records)


def table(title, rows, cols, cell, note=None):
    print("\n" + title + (" " + note if note else ""))
    print("| audio, threads | " + " | ".join(c.label for c in cols) + " |")
    print("|---|" + "---|" * len(cols))
    for (seconds, threads) in rows:
        print("| %d s, %d | " % (seconds, threads) + " | ".join(cell(c, seconds, threads) for c in cols) + " |")


def report(args, runners, res, peaks, hp, load_before, load_after):
    rows = [(s, t) for t in args.threads for s in args.seconds]
    have = lambda c, s, t: res.get((c.key, s, t))

    def fmt(key, scale=1.0, digits=2):
        def cell(c, s, t):
            r = have(c, s, t)
            return ("%.*f" % (digits, scale * median(r, key))) if r else "-"
        return cell

    print("\n%d interleaved rounds per cell, medians; machine: %s before, %s after" % (
        args.runs, load_before, load_after))
    print("CPU: %s" % cpu_model())
    for c in runners:
        if c.kernels:
            print("  %-32s kernels chosen by %s: %s; ggml's CPU module: %s" % (c.label, c.kernels["cpu"], ", ".join(
                "%s %d" % kv for kv in sorted(c.kernels["kernels"].items())), c.kernels.get("ggml_cpu", "?")))
    if any(c.key == "torch" for c in runners):
        print("  PyTorch's BLAS (attention, decoding; oneDNN runs its linear layers): %s" % (
            ", ".join(args.torch_blas_libs) or "none mapped"))
        if args.torch_blas == "reference BLAS":
            print("  NOTE: with the reference BLAS PyTorch's attention and decoding run about 5x slower: "
                  "its column says little about PyTorch")
    table("Encoder seconds", rows, runners, fmt("encoder_s"))
    engines = [c for c in runners if c.key.partition("@")[0] in ENGINE_TYPES]
    if engines and args.warmup > 0:
        def first(c, s, t):
            r = have(c, s, t)
            return "%.2f (%+.0f%%)" % (median(r, "first_encoder_s"), 100 * (
                median(r, "first_encoder_s") / median(r, "encoder_s") - 1)) if r else "-"
        table("Encoder seconds of the first run", rows, engines, first,
              "(of %d s: the first in a fresh process, longer ones the first of their length; "
              "against the warm run)" % min(args.seconds))
    table("End-to-end seconds (front end + encoder + decoding)", rows, runners, fmt("total_s"))
    if any(c.key == "ort" for c in runners):
        def ratio(key):
            def cell(c, s, t):
                r, o = have(c, s, t), res.get(("ort", s, t))
                return "%.2f" % (median(o, key) / median(r, key)) if r and o else "-"
            return cell
        table("Encoder speed against ONNX Runtime", rows, runners, ratio("encoder_s"),
              "(ONNX Runtime's seconds / these; above 1 is faster)")
        table("End-to-end speed against ONNX Runtime", rows, runners, ratio("total_s"),
              "(ONNX Runtime's seconds / these)")

    def gflops(c, s, t):
        r = have(c, s, t)
        if not r:
            return "-"
        g = encoder_gflop(hp, s)[0] / median(r, "encoder_s")
        return "%.0f (%.0f%%)" % (g, 100 * g / peaks[t]["peak"]) if t in peaks else "%.0f" % g
    table("Encoder GFLOP/s achieved", rows, runners, gflops, "(share of the measured f32 GEMM peak)")
    for t in args.threads:
        if t in peaks:
            p = peaks[t]
            print("  f32 GEMM peak at %d threads: %.0f GFLOP/s (best of oneDNN %.0f and the BLAS %.0f, %s)" % (
                t, p["peak"], p["onednn_gflops"], p["blas_gflops"], " x ".join(map(str, p["shape"]))))
    for s in args.seconds:
        total, weights = encoder_gflop(hp, s)
        print("  encoder work at %d s: %.0f GFLOP, %.0f of them in weight products" % (s, total, weights))
    table("Peak resident memory of a warm run, MB", rows, runners, fmt("peak_kb", 1 / 1024.0, 0))

    def per_token(c, s, t):
        r = have(c, s, t)
        n = len(r[0]["tokens"]) if r else 0
        return "%.2f" % (1000 * median(r, "decode_s") / n) if r and n else "-"
    table("Decoding, ms per emitted token (decoding seconds / tokens)", rows, runners, per_token)

    def frontend_share(c, s, t):
        r = have(c, s, t)
        return "%.2f%%" % (100 * statistics.median(x["frontend_s"] / x["total_s"] for x in r)) if r else "-"
    table("Front end, share of the run", rows, runners, frontend_share)

    print("\nTokens (every round of every cell):")
    ref = "torch" if any(c.key == "torch" for c in runners) else None
    for c in runners:
        for s in args.seconds:
            seqs = [tuple(x["tokens"]) for t in args.threads for x in res.get((c.key, s, t), [])]
            if not seqs:
                continue
            same = len(set(seqs)) == 1
            line = "  %-32s %2d s: %d tokens%s" % (c.label, s, len(seqs[0]), "" if same else ", NOT the same in every round")
            if ref and c.key != ref:
                want = {tuple(x["tokens"]) for t in args.threads for x in res.get((ref, s, t), [])}
                line += ", equal to PyTorch's: %s" % ("yes" if set(seqs) == want and len(want) == 1 else "NO")
            print(line)


def compare_outputs(runners, seconds, enc_dir, width):
    """Each runner's encoder output against PyTorch's, from the first round."""
    if not any(c.key == "torch" for c in runners):
        return
    print("\nEncoder output against PyTorch's (first round): largest difference, and its norm over PyTorch's norm")
    for s in sorted(seconds):
        name = "audio-%ds.f32.enc" % s
        ref = np.fromfile(os.path.join(enc_dir, "torch", name), dtype="<f4").reshape(-1, width)
        for c in runners:
            if c.key == "torch":
                continue
            out = np.fromfile(os.path.join(enc_dir, c.key, name), dtype="<f4").reshape(-1, width)
            if out.shape != ref.shape:
                print("  %-32s %2d s: %d frames, PyTorch %d" % (c.label, s, out.shape[0], ref.shape[0]))
                continue
            diff = out.astype(np.float64) - ref
            print("  %-32s %2d s: max %.2e, relative %.2e" % (
                c.label, s, np.abs(diff).max(), np.linalg.norm(diff) / np.linalg.norm(ref)))


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", required=True, help="release build folder of the engine")
    ap.add_argument("--runs", type=int, default=5, help="interleaved rounds (default 5)")
    ap.add_argument("--warmup", type=int, default=1, help="untimed runs before the timed one (default 1)")
    ap.add_argument("--threads", type=int, nargs="+", default=[2, 4])
    ap.add_argument("--seconds", type=int, nargs="+", default=[10, 40])
    ap.add_argument("--runners", nargs="+", default=["f32", "f16", "bf16", "q8_0", "ort", "torch"],
                    help="f32, f16, bf16, q8_0 (our engine; TYPE@NAME for the build of --variant NAME), ort, torch")
    ap.add_argument("--variant", action="append", default=[], metavar="NAME=BUILD",
                    help="another build of the engine, run as TYPE@NAME")
    ap.add_argument("--train-tools", default=os.path.join(ROOT, "tools", "train"),
                    help="folder of the PyTorch model (model.py)")
    ap.add_argument("--json", help="also write every record here (default bench/out/parakeet-vs-runtimes-*.json)")
    args = ap.parse_args(argv)
    args.variants = dict(v.split("=", 1) for v in args.variant)
    for name in args.runners:
        v = name.partition("@")[2]
        if v and v not in args.variants:
            ap.error("%s names no --variant %s" % (name, v))
    if ("ort" in args.runners or "torch" in args.runners) and not os.path.exists(
            os.path.join(args.train_tools, "model.py")):
        ap.error("no model.py in %s (give --train-tools DIR)" % args.train_tools)

    ensure_models(args, args.runners)
    hp = dict(parakeet_standard.STANDARD)
    peaks = {}
    args.torch_version = "?"
    args.torch_blas = "BLAS ?"
    args.torch_blas_libs = []
    if "torch" in args.runners or "ort" in args.runners:
        for t in args.threads:
            out = subprocess.run([sys.executable, os.path.join(HERE, "torch_runner.py"), "peak", str(t)],
                                 check=True, capture_output=True, text=True,
                                 env=dict(os.environ, OMP_NUM_THREADS=str(t), OPENBLAS_NUM_THREADS=str(t))).stdout
            peaks[t] = json.loads(out)
            peaks[t]["peak"] = max(peaks[t]["onednn_gflops"], peaks[t]["blas_gflops"])
            args.torch_version = peaks[t]["torch"]
            args.torch_blas_libs = peaks[t].get("blas_libs", [])
            args.torch_blas = blas_name(args.torch_blas_libs)
    runners = make_runners(args, args.runners)
    load_before = uptime()
    res = {}
    with tempfile.TemporaryDirectory() as tmp:
        audio = write_audio(tmp, sorted(args.seconds))
        files = [audio[s] for s in sorted(args.seconds)]
        for t in args.threads:
            for r in range(args.runs):
                order = runners[r % len(runners):] + runners[:r % len(runners)]
                for c in order:
                    # The first round also keeps every encoder output, to compare them with PyTorch's.
                    first = t == args.threads[0] and r == 0 and "torch" in args.runners
                    dump = os.path.join(tmp, "enc", c.key) if first else None
                    recs = c.run(t, files, dump)
                    for s, rec in zip(sorted(args.seconds), recs):
                        res.setdefault((c.key, s, t), []).append(rec)
                    log("[%d threads, round %d/%d] %-30s encoder %s" % (
                        t, r + 1, args.runs, c.label,
                        ", ".join("%d s %.2f s" % (s, rec["encoder_s"]) for s, rec in zip(sorted(args.seconds), recs))))
        load_after = uptime()
        report(args, runners, res, peaks, hp, load_before, load_after)
        compare_outputs(runners, args.seconds, os.path.join(tmp, "enc"), hp["n_audio_state"])

    out = args.json or os.path.join(ROOT, "bench", "out", "parakeet-vs-runtimes-%s.json" %
                                    datetime.datetime.now().strftime("%Y%m%d-%H%M%S"))
    os.makedirs(os.path.dirname(out), exist_ok=True)
    with open(out, "w") as f:
        json.dump({"args": {k: v for k, v in vars(args).items()}, "load_before": load_before,
                   "load_after": load_after, "peaks": peaks,
                   "records": [{"runner": k[0], "seconds": k[1], "threads": k[2], "runs": v}
                               for k, v in sorted(res.items())]}, f)
    print("\nrecords: %s" % out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
