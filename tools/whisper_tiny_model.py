#!/usr/bin/python3
"""Writes a tiny Whisper model with random weights in whisper.cpp's binary format.

The model loads and answers like a real one, but its text is meaningless. Usage:
    whisper_tiny_model.py OUT.bin [--state N] [--heads N] [--layers N] [--seed N]
"""
import argparse
import struct
import sys

import numpy as np

N_VOCAB = 51865          # multilingual vocabulary size, so language detection works
N_VOCAB_WRITTEN = 50257  # text tokens plus end-of-text; whisper.cpp names the rest itself
N_AUDIO_CTX = 1500       # 30 s of audio after the stride-2 convolution
N_TEXT_CTX = 448
N_MELS = 80
N_FFT_BINS = 201
SOT_LEN = 4              # start of transcript, language, task, no timestamps
TEXT_TOKENS = 6          # text tokens a pass produces before it ends
EOT = 50257              # multilingual end of text: one past the written vocabulary


def mel_filters(rng):
    """Triangular filters over the 201 FFT bins, like a real bank in shape."""
    edges = np.linspace(0, N_FFT_BINS - 1, N_MELS + 2)
    bins = np.arange(N_FFT_BINS)
    f = np.zeros((N_MELS, N_FFT_BINS), dtype=np.float32)
    for m in range(N_MELS):
        lo, mid, hi = edges[m], edges[m + 1], edges[m + 2]
        up = (bins - lo) / max(mid - lo, 1e-6)
        down = (hi - bins) / max(hi - mid, 1e-6)
        f[m] = np.clip(np.minimum(up, down), 0, None)
    return f


def vocab_words():
    """Pronounceable ASCII pieces, so that replies stay readable text."""
    cons = "bdfghklmnprstvz"
    vows = "aeiou"
    words = [bytes([i]) if 32 <= i < 127 else b"?" for i in range(256)]
    i = 0
    while len(words) < N_VOCAB_WRITTEN - 1:
        a = cons[i % len(cons)]
        b = vows[(i // len(cons)) % len(vows)]
        c = cons[(i // (len(cons) * len(vows))) % len(cons)]
        n = i // (len(cons) * len(vows) * len(cons))
        w = (" " if i % 3 == 0 else "") + a + b + (c if n % 2 else "") + ("" if n < 2 else str(n))
        words.append(w.encode())
        i += 1
    words.append(b"<|endoftext|>")
    return words


def tensors(rng, d, n_audio_layer, n_text_layer):
    # Layers keep their activations' size whatever the width.
    layer_scale = 0.3 / np.sqrt(d)
    # Token and positional terms grow with the width like the embeddings do.
    grow = np.sqrt(d / 32.0)

    def w(*ne, scale=layer_scale):
        # ne is ggml's order (innermost first); numpy wants the reverse.
        return (rng.standard_normal(tuple(reversed(ne))) * scale).astype(np.float32)

    def ones(n):
        return np.ones(n, dtype=np.float32)

    def zeros(*ne):
        return np.zeros(tuple(reversed(ne)), dtype=np.float32)

    def block(prefix, cross):
        t = [
            (prefix + "mlp_ln.weight", ones(d)), (prefix + "mlp_ln.bias", zeros(d)),
            (prefix + "mlp.0.weight", w(d, 4 * d)), (prefix + "mlp.0.bias", zeros(4 * d)),
            (prefix + "mlp.2.weight", w(4 * d, d)), (prefix + "mlp.2.bias", zeros(d)),
        ]
        kinds = ["attn"] + (["cross_attn"] if cross else [])
        for k in kinds:
            t += [
                (prefix + k + "_ln.weight", ones(d)), (prefix + k + "_ln.bias", zeros(d)),
                (prefix + k + ".query.weight", w(d, d)), (prefix + k + ".query.bias", zeros(d)),
                (prefix + k + ".key.weight", w(d, d)),
                (prefix + k + ".value.weight", w(d, d)), (prefix + k + ".value.bias", zeros(d)),
                (prefix + k + ".out.weight", w(d, d)), (prefix + k + ".out.bias", zeros(d)),
            ]
        return t

    t = [
        ("encoder.positional_embedding", w(d, N_AUDIO_CTX, scale=0.05)),
        ("encoder.conv1.weight", w(3, N_MELS, d)), ("encoder.conv1.bias", zeros(1, d)),
        ("encoder.conv2.weight", w(3, d, d)), ("encoder.conv2.bias", zeros(1, d)),
        ("encoder.ln_post.weight", ones(d)), ("encoder.ln_post.bias", zeros(d)),
    ]
    for i in range(n_audio_layer):
        t += block("encoder.blocks.%d." % i, False)
    # Random decoders ramble until the context is full, and whisper.cpp then retries at five
    # temperatures: slow. Past a few text positions the positional embedding points along one
    # direction that only the end-of-text embedding shares, so every pass ends after a few tokens.
    u = rng.standard_normal(d)
    u -= u.mean()
    u /= np.linalg.norm(u)
    pos = w(d, N_TEXT_CTX, scale=0.05)
    pos[SOT_LEN + TEXT_TOKENS:] += 8.0 * grow * u
    emb = w(d, N_VOCAB, scale=0.5)
    emb[EOT] = 5.0 * grow * u
    t += [
        ("decoder.positional_embedding", pos),
        ("decoder.token_embedding.weight", emb),
        ("decoder.ln.weight", ones(d)), ("decoder.ln.bias", zeros(d)),
    ]
    for i in range(n_text_layer):
        t += block("decoder.blocks.%d." % i, True)
    return t


def is_half(name):
    """With ftype 1 whisper.cpp keeps matrices and convolution kernels in 16-bit floats."""
    if not name.endswith(".weight"):
        return False
    return not (name.endswith("ln.weight") or "_ln." in name or name.endswith("ln_post.weight"))


def write(path, d=32, heads=2, layers=1, seed=1):
    rng = np.random.default_rng(seed)
    with open(path, "wb") as f:
        f.write(struct.pack("<I", 0x67676D6C))
        f.write(struct.pack("<11i", N_VOCAB, N_AUDIO_CTX, d, heads, layers, N_TEXT_CTX, d, heads, layers,
                            N_MELS, 1))
        f.write(struct.pack("<2i", N_MELS, N_FFT_BINS))
        f.write(mel_filters(rng).tobytes())
        words = vocab_words()
        f.write(struct.pack("<i", len(words)))
        for wd in words:
            f.write(struct.pack("<I", len(wd)))
            f.write(wd)
        for name, a in tensors(rng, d, layers, layers):
            ne = list(reversed(a.shape))
            nb = name.encode()
            half = is_half(name)
            f.write(struct.pack("<3i", len(ne), len(nb), 1 if half else 0))
            f.write(struct.pack("<%di" % len(ne), *ne))
            f.write(nb)
            f.write(np.ascontiguousarray(a, dtype="<f2" if half else "<f4").tobytes())


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("out")
    ap.add_argument("--state", type=int, default=32, help="width of encoder and decoder (default 32)")
    ap.add_argument("--heads", type=int, default=2, help="attention heads (default 2)")
    ap.add_argument("--layers", type=int, default=1, help="encoder and decoder layers (default 1)")
    ap.add_argument("--seed", type=int, default=1)
    a = ap.parse_args()
    if a.state < 2 or a.state % 2:
        sys.exit("whisper_tiny_model: --state must be an even number of at least 2")
    if a.heads < 1 or a.state % a.heads:
        sys.exit("whisper_tiny_model: --heads must divide --state")
    if a.layers < 1:
        sys.exit("whisper_tiny_model: --layers must be at least 1")
    write(a.out, d=a.state, heads=a.heads, layers=a.layers, seed=a.seed)


if __name__ == "__main__":
    main()
