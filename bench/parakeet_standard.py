"""The standard-shape Parakeet model of the benchmarks (24 layers, 1024 wide, 8 heads, 0.6B weights), made
once by our writer and kept git-ignored under bench/models/. Every weight type is written from the same
seed, so the f16, bf16 and q8_0 files hold the f32 file's weights rounded."""

import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MODELS = os.path.join(ROOT, "bench", "models")
STANDARD = {
    "n_vocab": 1024, "n_audio_ctx": 5000, "n_audio_state": 1024, "n_audio_head": 8, "n_audio_layer": 24,
    "n_mels": 128, "n_fft": 512, "subsampling_factor": 8, "n_subsampling_channels": 256,
    "n_conv_kernel": 9, "n_pred_dim": 640, "n_pred_layers": 2, "n_tdt_durations": 5, "n_max_tokens": 10,
}
FTYPES = {"f32": 0, "f16": 1, "bf16": 24, "q8_0": 7}
SEED = 1


def model_path(wtype):
    return os.path.join(MODELS, "parakeet-standard-%s.bin" % wtype)


def ensure_model(wtype):
    """The path of the standard model with weights of type wtype (f32, f16, bf16 or q8_0), written if missing."""
    path = model_path(wtype)
    if os.path.exists(path):
        return path
    os.makedirs(MODELS, exist_ok=True)
    args = [sys.executable, os.path.join(ROOT, "tools", "parakeet_format.py"), "write", path + ".tmp",
            "--seed", str(SEED), "--set", "ftype=%d" % FTYPES[wtype]]
    for k, v in STANDARD.items():
        args += ["--set", "%s=%d" % (k, v)]
    print("writing the standard-shape %s model to %s" % (wtype, path), file=sys.stderr, flush=True)
    subprocess.run(args, check=True)
    os.replace(path + ".tmp", path)
    return path
