#!/usr/bin/python3
"""PyTorch's side of bench/parakeet-vs-runtimes, on the network of tools/train/model.py.

  torch_runner.py run [--dump DIR] MODEL THREADS WARMUP AUDIO.f32...   one JSON line per audio file
  torch_runner.py export MODEL DIR                        the ONNX graphs that ort_runner.js runs
  torch_runner.py peak THREADS                            f32 GEMM GFLOP/s of oneDNN and of the BLAS

The encoder's products run through oneDNN (torch.utils.mkldnn), as Debian's torch links whatever
libblas.so.3 the system has chosen; the attention's batched products and the decoding stay dense.
The front end is the engine's log-mel from its definition, with the DFT as a strided convolution, so
that the same module exports to ONNX. --train-tools DIR says where model.py is (default tools/train).
"""

import argparse
import ctypes
import json
import os
import sys
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools"))
import parakeet_format  # noqa: E402

HOP = 160
PREEMPH = 0.97
LOG_GUARD = 2.0 ** -24


def import_model(train_tools):
    sys.path.insert(0, train_tools)
    import model  # noqa: E402  (tools/train/model.py)
    return model


def torch_threads(n):
    import torch
    torch.set_num_threads(n)
    torch.set_num_interop_threads(1)
    return torch


def make_frontend(torch, filters, window, n_fft):
    """The engine's front end: pre-emphasis, N/2 zeros on both sides, the window in the middle of each
    N-point frame every 160 samples, power of the first n_bins DFT bins, mel projection, log with the
    guard, and per-band normalisation over the frames of the input (sample deviation plus 1e-5)."""
    nn = torch.nn
    F = torch.nn.functional

    class FrontEnd(nn.Module):
        def __init__(self):
            super().__init__()
            n = n_fft
            w = np.asarray(window, dtype=np.float64)
            if w.size == 0:
                w = 0.5 * (1.0 - np.cos(2.0 * np.pi * np.arange(n) / n))
            full = np.zeros(n)
            o = (n - w.size) // 2
            full[o:o + w.size] = w
            n_bins = filters.shape[1]
            ang = 2.0 * np.pi * np.outer(np.arange(n), np.arange(n_bins)) / n
            basis = np.concatenate([np.cos(ang), -np.sin(ang)], axis=1) * full[:, None]  # (N, 2 bins)
            self.n_fft = n
            self.n_bins = n_bins
            self.register_buffer("basis", torch.tensor(basis.T[:, None, :], dtype=torch.float32))
            self.register_buffer("filters", torch.tensor(np.asarray(filters).T, dtype=torch.float32))

        def forward(self, samples):
            """samples (n,) -> features (1, n // 160 + 1, n_mels)."""
            x = torch.cat([samples[:1], samples[1:] - PREEMPH * samples[:-1]])
            x = F.pad(x[None, None], (self.n_fft // 2, self.n_fft // 2))
            spec = F.conv1d(x, self.basis, stride=HOP)[0].transpose(0, 1)  # (frames, 2 bins)
            re, im = spec[:, :self.n_bins], spec[:, self.n_bins:]
            mel = torch.log(torch.matmul(re * re + im * im, self.filters) + LOG_GUARD)
            stats = mel[:samples.shape[0] // HOP]
            mean = stats.mean(dim=0)
            sd = torch.sqrt(((stats - mean) ** 2).sum(dim=0) / (stats.shape[0] - 1)) + 1e-5
            return ((mel - mean) / sd)[None]

    return FrontEnd().eval()


def load(args, threads):
    torch = torch_threads(threads)
    model = import_model(args.train_tools)
    m = model.ParakeetTDT.from_file(args.model)
    fe = make_frontend(torch, m.filters, m.window, m.hp["n_fft"])
    return torch, m, fe


def reset_peak():
    """The peak resident memory of a warm run: Linux restarts the high-water mark on "5" in clear_refs.
    The heap first gives back what loading the file left free, which a long-lived process would not keep."""
    ctypes.CDLL("libc.so.6").malloc_trim(0)
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def peak_kb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return None


def cmd_run(args):
    torch, m, fe = load(args, args.threads)
    import torch.utils.mkldnn as mkldnn
    m.pre_encode = mkldnn.to_mkldnn(m.pre_encode)
    m.layers = mkldnn.to_mkldnn(m.layers)
    with torch.inference_mode():
        for path in args.audio:
            samples = torch.from_numpy(np.fromfile(path, dtype="<f4"))
            for i in range(args.warmup + 1):
                if i == args.warmup:
                    reset_peak()
                t0 = time.perf_counter()
                feats = fe(samples)
                t1 = time.perf_counter()
                enc, n = m.encode(feats, torch.tensor([feats.shape[1]]))
                t2 = time.perf_counter()
                tokens = m.greedy_decode(enc[0, :int(n[0])])
                t3 = time.perf_counter()
            if args.dump:
                enc[0, :int(n[0])].numpy().astype("<f4").tofile(os.path.join(args.dump, os.path.basename(path) + ".enc"))
            print(json.dumps({"audio": path, "frontend_s": t1 - t0, "encoder_s": t2 - t1, "decode_s": t3 - t2,
                              "total_s": t3 - t0, "enc_frames": int(n[0]), "tokens": tokens,
                              "peak_kb": peak_kb()}), flush=True)


def cmd_export(args):
    torch, m, fe = load(args, 4)
    nn = torch.nn
    hp = m.hp
    P, L = hp["n_pred_dim"], hp["n_pred_layers"]
    os.makedirs(args.dir, exist_ok=True)

    class Encoder(nn.Module):
        def __init__(self):
            super().__init__()
            self.m = m

        def forward(self, feats):
            n = torch.full((1,), feats.shape[1], dtype=torch.long)
            return self.m.encode(feats, n)[0][0]

    class Predict(nn.Module):
        """One token through the prediction network -> the projected output and the LSTM state."""

        def __init__(self):
            super().__init__()
            self.m = m

        def forward(self, token, h, c):
            pred, (h2, c2) = self.m.predict(token, (h, c))
            return pred[0, 0], h2, c2

    class JointEnc(nn.Module):
        def __init__(self):
            super().__init__()
            self.lin = m.joint.enc

        def forward(self, enc):
            return self.lin(enc)

    class Joint(nn.Module):
        def __init__(self):
            super().__init__()
            self.j = m.joint

        def forward(self, enc_proj, pred):
            return self.j(enc_proj, pred)

    n = 16000 * 4
    samples = torch.zeros(n)
    feats = torch.zeros(1, n // HOP + 1, hp["n_mels"])
    enc = torch.zeros(n // HOP // 8 + 1, hp["n_audio_state"])
    graphs = [
        ("frontend", fe, (samples,), ["samples"], ["feats"], {"samples": {0: "n"}, "feats": {1: "frames"}}),
        ("encoder", Encoder(), (feats,), ["feats"], ["enc"], {"feats": {1: "frames"}, "enc": {0: "t"}}),
        ("joint_enc", JointEnc(), (enc,), ["enc"], ["enc_proj"], {"enc": {0: "t"}, "enc_proj": {0: "t"}}),
        ("joint", Joint(), (torch.zeros(P), torch.zeros(P)), ["enc_proj", "pred"], ["logits"], None),
        ("predict", Predict(), (torch.zeros(1, 1, dtype=torch.long), torch.zeros(L, 1, P), torch.zeros(L, 1, P)),
         ["token", "h", "c"], ["pred", "h_out", "c_out"], None),
    ]
    for name, module, inputs, in_names, out_names, dyn in graphs:
        path = os.path.join(args.dir, name + ".onnx")
        print("exporting %s" % path, file=sys.stderr, flush=True)
        with torch.no_grad():
            torch.onnx.export(module, inputs, path, input_names=in_names, output_names=out_names,
                              dynamic_axes=dyn, opset_version=17, do_constant_folding=True)
    meta = {"blank": m.blank, "durations": m.durations, "n_max_tokens": hp["n_max_tokens"],
            "n_pred_layers": L, "n_pred_dim": P, "n_mels": hp["n_mels"]}
    with open(os.path.join(args.dir, "meta.json"), "w") as f:
        json.dump(meta, f)


def best_gflops(fn, flop, seconds=1.0):
    fn()
    best, t_end = 0.0, time.perf_counter() + seconds
    while time.perf_counter() < t_end:
        t0 = time.perf_counter()
        fn()
        best = max(best, flop / (time.perf_counter() - t0) / 1e9)
    return best


def blas_library():
    """The BLAS this process has mapped (torch's BLAS_INFO=generic means whatever libblas.so.3 Debian's
    alternatives point at: the reference BLAS, OpenBLAS or BLIS)."""
    libs = set()
    with open("/proc/self/maps") as f:
        for line in f:
            path = line.split()[-1] if len(line.split()) >= 6 else ""
            name = os.path.basename(path)
            if any(k in name for k in ("blas", "mkl", "blis")):
                libs.add(os.path.realpath(path))
    return sorted(libs)


def cmd_peak(args):
    torch = torch_threads(args.threads)
    # The encoder's largest product: 4096 outputs from 1024 inputs, here for 2048 frames.
    m_, k, n = 2048, 1024, 4096
    x = torch.randn(m_, k)
    w = torch.randn(n, k)
    flop = 2.0 * m_ * k * n
    with torch.inference_mode():
        wm = w.to_mkldnn()
        xm = x.to_mkldnn()
        bias = torch.zeros(n).to_mkldnn()
        onednn = best_gflops(lambda: torch._C._nn.mkldnn_linear(xm, wm, bias), flop)
        blas = best_gflops(lambda: torch.matmul(x, w.t()), flop)
    print(json.dumps({"torch": torch.__version__.split("+")[0], "threads": args.threads, "shape": [m_, k, n],
                      "onednn_gflops": onednn, "blas_gflops": blas, "blas_libs": blas_library()}))


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--train-tools", default=os.path.join(ROOT, "tools", "train"))
    sub = ap.add_subparsers(dest="cmd", required=True)
    r = sub.add_parser("run")
    r.add_argument("--dump", help="also write each encoder output to DIR/NAME.enc (float32)")
    r.add_argument("model")
    r.add_argument("threads", type=int)
    r.add_argument("warmup", type=int)
    r.add_argument("audio", nargs="+")
    e = sub.add_parser("export")
    e.add_argument("model")
    e.add_argument("dir")
    p = sub.add_parser("peak")
    p.add_argument("threads", type=int)
    args = ap.parse_args(argv)
    if args.cmd in ("run", "export") and not os.path.exists(os.path.join(args.train_tools, "model.py")):
        ap.error("no model.py in %s (give --train-tools DIR)" % args.train_tools)
    {"run": cmd_run, "export": cmd_export, "peak": cmd_peak}[args.cmd](args)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
