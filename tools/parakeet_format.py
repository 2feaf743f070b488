#!/usr/bin/python3
"""Parakeet TDT model files: a writer of random, well-formed models, a reader, and broken-file makers.

Layout (all little-endian, no padding): magic 0x67676d6c; 15 int32 hyper-parameters (HPARAM_NAMES order);
filter bank (int32 n_mel, int32 n_bins, n_mel*n_bins f32); window (int32 count, count f32);
n_tdt_durations uint32 durations; vocabulary (int32 count, then count x (int32 length, bytes));
tensor records to the end: int32 n_dims, int32 name length, int32 ggml type, n_dims int32 dims
(innermost first), name bytes, data.

Numpy arrays use the reversed ggml shape (outermost first), so a weight of ggml shape (D, 4D)
is a (4D, D) array: row r holds output r, as in PyTorch.

Usage as a program:
  parakeet_format.py write OUT [--seed N] [--window N] [--set key=value ...] [--no-tensors]
  parakeet_format.py dump FILE
"""

import argparse
import struct
import sys

import numpy as np

MAGIC = 0x67676D6C
MARKER = "\u2581"

# Every integer of the header, in file order, as in the engine's table (PARAKEET_HPARAMS in
# app/native/parakeet/src/model.h): name, largest and standard value (None: not checked),
# value of the small test models.
HPARAMS = [
    ("n_vocab", 8192, 40),
    ("n_audio_ctx", 5000, 256),
    ("n_audio_state", 1024, 16),
    ("n_audio_head", 8, 2),
    ("n_audio_layer", 24, 2),
    ("n_mels", 128, 16),
    ("ftype", None, 0),
    ("n_fft", 512, 512),
    ("subsampling_factor", 8, 8),
    ("n_subsampling_channels", 256, 4),
    ("n_conv_kernel", 9, 3),
    ("n_pred_dim", 640, 8),
    ("n_pred_layers", 2, 1),
    ("n_tdt_durations", 5, 5),
    ("n_max_tokens", 10, 10),
]

HPARAM_NAMES = [name for name, _, _ in HPARAMS]
HPARAM_LIMITS = {name: limit for name, limit, _ in HPARAMS if limit is not None}
SMALL_HPARAMS = {name: small for name, _, small in HPARAMS}

GGML_F32, GGML_F16, GGML_Q8_0, GGML_I32, GGML_BF16 = 0, 1, 8, 26, 30
GGML_Q4_0, GGML_Q4_1, GGML_Q5_0, GGML_Q5_1 = 2, 3, 6, 7
GGML_Q2_K, GGML_Q3_K, GGML_Q4_K, GGML_Q5_K, GGML_Q6_K = 10, 11, 12, 13, 14
# ftype (mod 1000) -> ggml weight type. This writer produces f32, f16, bf16 and q8_0 weights; the others are
# read as raw records (holvarn-parakeet-quantize writes them).
FTYPE_TO_TYPE = {0: GGML_F32, 1: GGML_F16, 24: GGML_BF16, 2: GGML_Q4_0, 3: GGML_Q4_1, 7: GGML_Q8_0, 8: GGML_Q5_0,
                 9: GGML_Q5_1,
                 10: GGML_Q2_K, 11: GGML_Q3_K, 12: GGML_Q4_K, 13: GGML_Q5_K, 14: GGML_Q6_K}
TYPE_NAMES = {GGML_F32: "f32", GGML_F16: "f16", GGML_BF16: "bf16", GGML_Q8_0: "q8_0", GGML_I32: "i32",
              GGML_Q4_0: "q4_0", GGML_Q4_1: "q4_1", GGML_Q5_0: "q5_0", GGML_Q5_1: "q5_1", GGML_Q2_K: "q2_K",
              GGML_Q3_K: "q3_K", GGML_Q4_K: "q4_K", GGML_Q5_K: "q5_K", GGML_Q6_K: "q6_K"}
# ggml type -> (values per block, bytes per block).
BLOCKS = {GGML_F32: (1, 4), GGML_F16: (1, 2), GGML_BF16: (1, 2), GGML_I32: (1, 4), GGML_Q8_0: (32, 34),
          GGML_Q4_0: (32, 18), GGML_Q4_1: (32, 20), GGML_Q5_0: (32, 22), GGML_Q5_1: (32, 24), GGML_Q2_K: (256, 84),
          GGML_Q3_K: (256, 110), GGML_Q4_K: (256, 144), GGML_Q5_K: (256, 176), GGML_Q6_K: (256, 210)}
QK8_0 = 32

SPECIAL_PIECES = ("<s>", "</s>", "<unk>", "[BLANK]")


def tensor_table(hp):
    """Every weight in creation order: (file name, ggml shape innermost first, kind).

    kind is "W" (the weight type), "Q" (the weight type unless a block type does not divide
    n_pred_dim), "f32" or "i32".
    """
    D, H = hp["n_audio_state"], hp["n_audio_head"]
    C, M, S = hp["n_subsampling_channels"], hp["n_mels"], hp["subsampling_factor"]
    K, P, V, T = hp["n_conv_kernel"], hp["n_pred_dim"], hp["n_vocab"], hp["n_tdt_durations"]
    t = [
        ("encoder.pre_encode.out.weight", (C * (M // S), D), "W"),
        ("encoder.pre_encode.out.bias", (D,), "f32"),
        ("encoder.pre_encode.conv.0.weight", (3, 3, 1, C), "f32"),
        ("encoder.pre_encode.conv.0.bias", (1, 1, C, 1), "f32"),
        ("encoder.pre_encode.conv.2.weight", (3, 3, 1, C), "f32"),
        ("encoder.pre_encode.conv.2.bias", (1, 1, C, 1), "f32"),
        ("encoder.pre_encode.conv.3.weight", (1, 1, C, C), "f32"),
        ("encoder.pre_encode.conv.3.bias", (1, 1, C, 1), "f32"),
        ("encoder.pre_encode.conv.5.weight", (3, 3, 1, C), "f32"),
        ("encoder.pre_encode.conv.5.bias", (1, 1, C, 1), "f32"),
        ("encoder.pre_encode.conv.6.weight", (1, 1, C, C), "f32"),
        ("encoder.pre_encode.conv.6.bias", (1, 1, C, 1), "f32"),
    ]
    for l in range(hp["n_audio_layer"]):
        p = "encoder.layers.%d." % l
        t += [
            (p + "norm_feed_forward1.weight", (D,), "f32"),
            (p + "norm_feed_forward1.bias", (D,), "f32"),
            (p + "feed_forward1.linear1.weight", (D, 4 * D), "W"),
            (p + "feed_forward1.linear2.weight", (4 * D, D), "W"),
            (p + "norm_conv.weight", (D,), "f32"),
            (p + "norm_conv.bias", (D,), "f32"),
            (p + "conv.pointwise_conv1.weight", (D, 2 * D), "W"),
            (p + "conv.depthwise_conv.weight", (K, D), "f32"),
            (p + "conv.batch_norm.weight", (D,), "f32"),
            (p + "conv.batch_norm.bias", (D,), "f32"),
            (p + "conv.batch_norm.running_mean", (D,), "f32"),
            (p + "conv.batch_norm.running_var", (D,), "f32"),
            (p + "conv.batch_norm.num_batches_tracked", (1,), "i32"),
            (p + "conv.pointwise_conv2.weight", (D, D), "W"),
            (p + "norm_self_att.weight", (D,), "f32"),
            (p + "norm_self_att.bias", (D,), "f32"),
            (p + "self_attn.pos_bias_u", (D // H, H), "f32"),
            (p + "self_attn.pos_bias_v", (D // H, H), "f32"),
            (p + "self_attn.linear_q.weight", (D, D), "W"),
            (p + "self_attn.linear_k.weight", (D, D), "W"),
            (p + "self_attn.linear_v.weight", (D, D), "W"),
            (p + "self_attn.linear_out.weight", (D, D), "W"),
            (p + "self_attn.linear_pos.weight", (D, D), "W"),
            (p + "norm_feed_forward2.weight", (D,), "f32"),
            (p + "norm_feed_forward2.bias", (D,), "f32"),
            (p + "feed_forward2.linear1.weight", (D, 4 * D), "W"),
            (p + "feed_forward2.linear2.weight", (4 * D, D), "W"),
            (p + "norm_out.weight", (D,), "f32"),
            (p + "norm_out.bias", (D,), "f32"),
        ]
    t.append(("decoder.prediction.embed.weight", (P, V + 1), "Q"))
    for l in range(hp["n_pred_layers"]):
        t += [
            ("decoder.prediction.dec_rnn.lstm.weight_ih_l%d" % l, (P, 4 * P), "Q"),
            ("decoder.prediction.dec_rnn.lstm.weight_hh_l%d" % l, (P, 4 * P), "Q"),
            ("decoder.prediction.dec_rnn.lstm.bias_h_l%d" % l, (4 * P,), "f32"),
        ]
    t += [
        ("joint.pred.weight", (P, P), "Q"),
        ("joint.pred.bias", (P,), "f32"),
        ("joint.enc.weight", (D, P), "W"),
        ("joint.enc.bias", (P,), "f32"),
        ("joint.joint_net.2.weight", (P, V + 1 + T), "Q"),
        ("joint.joint_net.2.bias", (V + 1 + T,), "f32"),
    ]
    return t


def tensor_type(kind, hp):
    wtype = FTYPE_TO_TYPE[hp["ftype"] % 1000]
    if kind == "f32":
        return GGML_F32
    if kind == "i32":
        return GGML_I32
    if kind == "Q" and hp["n_pred_dim"] % BLOCKS[wtype][0] != 0:
        return GGML_F32
    return wtype


def hz_to_mel(f):
    return 2595.0 * np.log10(1.0 + np.asarray(f, dtype=np.float64) / 700.0)


def mel_to_hz(m):
    return 700.0 * (10.0 ** (np.asarray(m, dtype=np.float64) / 2595.0) - 1.0)


def mel_filter_bank(n_mels, n_fft, sample_rate=16000, fmin=0.0, fmax=8000.0):
    """Triangular filters on the mel scale over n_fft//2+1 bins, each scaled to unit area (Slaney)."""
    n_bins = n_fft // 2 + 1
    freqs = np.linspace(0.0, sample_rate / 2.0, n_bins)
    edges = mel_to_hz(np.linspace(hz_to_mel(fmin), hz_to_mel(fmax), n_mels + 2))
    fb = np.zeros((n_mels, n_bins), dtype=np.float64)
    for m in range(n_mels):
        lo, mid, hi = edges[m], edges[m + 1], edges[m + 2]
        up = (freqs - lo) / max(mid - lo, 1e-9)
        down = (hi - freqs) / max(hi - mid, 1e-9)
        fb[m] = np.maximum(0.0, np.minimum(up, down)) * (2.0 / (hi - lo))
    return fb.astype(np.float32)


def hann_window(n):
    """Symmetric Hann window of n samples (empty for 0)."""
    if n <= 0:
        return np.zeros(0, dtype=np.float32)
    if n == 1:
        return np.ones(1, dtype=np.float32)
    k = np.arange(n, dtype=np.float64)
    return (0.5 - 0.5 * np.cos(2.0 * np.pi * k / (n - 1))).astype(np.float32)


def make_vocab(n):
    """n distinct pieces: <unk>, the marker, letters with and without the marker, punctuation, words."""
    letters = "abcdefghijklmnopqrstuvwxyz"
    words = ["the", "and", "hello", "world", "to", "of", "is", "it", "on", "in", "we", "you"]
    base = ["<unk>", MARKER] + [MARKER + w for w in words] + [MARKER + c for c in letters]
    base += list(letters) + [",", ".", "?", "!", "'", "-"]
    out, seen = [], set()
    for p in base:
        if p not in seen:
            seen.add(p)
            out.append(p)
    i = 0
    while len(out) < n:
        out.append(MARKER + "w%d" % i)
        i += 1
    return out[:n]


def q8_0_quantize(a):
    rows = a.reshape(-1, QK8_0).astype(np.float32)
    amax = np.abs(rows).max(axis=1)
    d = amax / 127.0
    inv = np.where(d > 0, 1.0 / np.where(d > 0, d, 1.0), 0.0)
    q = np.round(rows * inv[:, None]).astype(np.int8)
    out = np.empty((rows.shape[0], 2 + QK8_0), dtype=np.uint8)
    out[:, :2] = d.astype("<f2").view(np.uint8).reshape(-1, 2)
    out[:, 2:] = q.view(np.uint8)
    return out.tobytes()


def q8_0_dequantize(raw, count):
    n_blocks = count // QK8_0
    buf = np.frombuffer(raw, dtype=np.uint8).reshape(n_blocks, 2 + QK8_0)
    d = buf[:, :2].copy().view(np.float16).astype(np.float32)
    q = buf[:, 2:].copy().view(np.int8).astype(np.float32)
    return (q * d).reshape(-1)


def bf16_round(a):
    """f32 values to bf16 bits as ggml rounds them: to nearest, ties to even; NaN kept quiet."""
    u = np.ascontiguousarray(a, dtype="<f4").view("<u4").astype(np.uint64)
    bits = ((u + 0x7FFF + ((u >> 16) & 1)) >> 16).astype("<u2")
    nan = (u & 0x7FFFFFFF) > 0x7F800000
    bits[nan] = ((u[nan] >> 16) | 64).astype("<u2")
    return bits


def type_nbytes(ttype, count):
    if ttype not in BLOCKS:
        raise ValueError("unsupported ggml type %d" % ttype)
    values, nbytes = BLOCKS[ttype]
    return count // values * nbytes


def encode_array(a, ttype):
    a = np.ascontiguousarray(a)
    if ttype == GGML_F32:
        return a.astype("<f4").tobytes()
    if ttype == GGML_F16:
        return a.astype("<f2").tobytes()
    if ttype == GGML_I32:
        return a.astype("<i4").tobytes()
    if ttype == GGML_BF16:
        return bf16_round(a).tobytes()
    if ttype == GGML_Q8_0:
        return q8_0_quantize(a.astype(np.float32))
    raise ValueError("unsupported ggml type %d" % ttype)


def decode_array(raw, ttype, dims):
    count = int(np.prod(dims))
    shape = tuple(reversed(dims))
    if ttype == GGML_F32:
        return np.frombuffer(raw, dtype="<f4", count=count).astype(np.float32).reshape(shape)
    if ttype == GGML_F16:
        return np.frombuffer(raw, dtype="<f2", count=count).astype(np.float16).reshape(shape)
    if ttype == GGML_I32:
        return np.frombuffer(raw, dtype="<i4", count=count).astype(np.int32).reshape(shape)
    if ttype == GGML_BF16:
        bits = np.frombuffer(raw, dtype="<u2", count=count).astype("<u4") << 16
        return bits.view("<f4").reshape(shape)
    if ttype == GGML_Q8_0:
        return q8_0_dequantize(raw, count).reshape(shape)
    raise ValueError("unsupported ggml type %d" % ttype)


def random_weight(name, shape, rng):
    """A plausible random value for one weight (numpy shape, outermost first)."""
    if name.endswith("num_batches_tracked"):
        return np.array([1000], dtype=np.int32)
    if name.endswith("running_var"):
        return rng.uniform(0.5, 1.5, size=shape).astype(np.float32)
    if "norm" in name and name.endswith(".weight") and "batch_norm" not in name:
        return (1.0 + 0.1 * rng.standard_normal(shape)).astype(np.float32)
    if name.endswith("batch_norm.weight"):
        return (1.0 + 0.1 * rng.standard_normal(shape)).astype(np.float32)
    fan_in = shape[-1] if len(shape) >= 2 else 1
    if name.startswith("encoder.pre_encode.conv"):
        fan_in = int(np.prod(shape[1:]))
    scale = 1.0 / np.sqrt(max(fan_in, 1))
    if name.endswith("bias") or "pos_bias" in name:
        scale = 0.1
    return (scale * rng.standard_normal(shape)).astype(np.float32)


class Record:
    """One tensor record as written: dims innermost first, ggml type, raw data bytes."""

    def __init__(self, name, dims, ttype, data):
        self.name = name
        self.dims = list(dims)
        self.ttype = ttype
        self.data = data


class ModelFile:
    """Everything a model file holds; edit the fields (or records) and call to_bytes()."""

    def __init__(self, header, filters, window, durations, vocab, records, magic=MAGIC):
        self.magic = magic
        self.header = list(header)
        self.filters = filters
        self.window = window
        self.durations = list(durations)
        self.vocab = list(vocab)
        self.records = records

    def record(self, name):
        for r in self.records:
            if r.name == name:
                return r
        raise KeyError(name)

    def header_bytes(self):
        out = bytearray(struct.pack("<I", self.magic))
        out += struct.pack("<%di" % len(self.header), *self.header)
        return bytes(out)

    def section_offsets(self):
        """Byte offset at which each section starts in to_bytes()."""
        offsets = {}
        self.to_bytes(offsets)
        return offsets

    def to_bytes(self, offsets=None):
        out = bytearray()
        for piece in self._pieces(offsets if offsets is not None else {}, lambda: len(out)):
            out += piece
        return bytes(out)

    def _pieces(self, offsets, position):
        """The file's bytes in order, piece by piece; offsets gets each section's start from position()."""
        yield self.header_bytes()
        offsets["filters"] = position()
        n_mel, n_bins = self.filters.shape
        yield struct.pack("<ii", n_mel, n_bins) + self.filters.astype("<f4").tobytes()
        offsets["window"] = position()
        yield struct.pack("<i", len(self.window)) + np.asarray(self.window, dtype="<f4").tobytes()
        offsets["durations"] = position()
        yield b"".join(struct.pack("<I", d & 0xFFFFFFFF) for d in self.durations)
        offsets["vocab"] = position()
        vocab = bytearray(struct.pack("<i", len(self.vocab)))
        for piece in self.vocab:
            b = piece.encode("utf-8") if isinstance(piece, str) else bytes(piece)
            vocab += struct.pack("<i", len(b)) + b
        yield bytes(vocab)
        offsets["tensors"] = position()
        for r in self.records:
            name = r.name.encode("utf-8")
            yield struct.pack("<iii", len(r.dims), len(name), r.ttype) + struct.pack("<%di" % len(r.dims), *r.dims) + name
            yield r.data

    def write(self, path):
        # Piece by piece: a standard-shape f32 model is larger than one more copy of it should cost.
        with open(path, "wb") as f:
            for piece in self._pieces({}, f.tell):
                f.write(piece)


def make_model(hparams=None, seed=0, window_length=400, durations=None, vocab=None, filters=None):
    """A random, well-formed model; hparams overrides SMALL_HPARAMS key by key."""
    hp = dict(SMALL_HPARAMS)
    hp.update(hparams or {})
    rng = np.random.default_rng(seed)
    if filters is None:
        filters = mel_filter_bank(hp["n_mels"], hp["n_fft"])
    window = hann_window(window_length)
    if durations is None:
        durations = list(range(hp["n_tdt_durations"]))
    if vocab is None:
        vocab = make_vocab(hp["n_vocab"])
    records = []
    for name, dims, kind in tensor_table(hp):
        ttype = tensor_type(kind, hp)
        a = random_weight(name, tuple(reversed(dims)), rng)
        records.append(Record(name, dims, ttype, encode_array(a, ttype)))
    header = [hp[k] for k in HPARAM_NAMES]
    return ModelFile(header, np.asarray(filters, dtype=np.float32), window, durations, vocab, records)


def write_model(path, hparams=None, seed=0, window_length=400, durations=None, vocab=None):
    m = make_model(hparams, seed, window_length, durations, vocab)
    m.write(path)
    return m


class _Cursor:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def take(self, n):
        if n < 0 or self.pos + n > len(self.data):
            raise ValueError("file ends early at byte %d (wanted %d more)" % (self.pos, n))
        b = self.data[self.pos:self.pos + n]
        self.pos += n
        return b

    def ints(self, n, fmt="i"):
        return list(struct.unpack("<%d%s" % (n, fmt), self.take(4 * n)))

    def left(self):
        return len(self.data) - self.pos


def read_model_file(path_or_bytes):
    """Reads a model file as it stands: a ModelFile with raw records of any type and the vocabulary's
    pieces as bytes, so that to_bytes() gives the file back."""
    if isinstance(path_or_bytes, (bytes, bytearray)):
        data = bytes(path_or_bytes)
    else:
        with open(path_or_bytes, "rb") as f:
            data = f.read()
    c = _Cursor(data)
    (magic,) = c.ints(1, "I")
    if magic != MAGIC:
        raise ValueError("bad magic 0x%08x" % magic)
    header = c.ints(len(HPARAM_NAMES))
    hp = dict(zip(HPARAM_NAMES, header))
    n_mel, n_bins = c.ints(2)
    filters = np.frombuffer(c.take(4 * n_mel * n_bins), dtype="<f4").astype(np.float32).reshape(n_mel, n_bins)
    (n_window,) = c.ints(1)
    window = np.frombuffer(c.take(4 * n_window), dtype="<f4").astype(np.float32)
    durations = c.ints(hp["n_tdt_durations"], "I")
    (n_pieces,) = c.ints(1)
    vocab = []
    for _ in range(n_pieces):
        (n,) = c.ints(1)
        vocab.append(c.take(n))
    records = []
    while c.left() > 0:
        n_dims, name_len, ttype = c.ints(3)
        dims = c.ints(n_dims)
        name = c.take(name_len).decode("utf-8", errors="replace")
        raw = c.take(type_nbytes(ttype, int(np.prod(dims))))
        records.append(Record(name, dims, ttype, raw))
    return ModelFile(header, filters, window, durations, vocab, records, magic)


def read_model(path_or_bytes):
    """Reads a model file: (hparams dict, tensors dict name -> numpy array, filters (n_mel, n_bins),
    window (maybe empty), durations list, vocab list of str).

    f32 and i32 tensors come back as such, f16 as float16, q8_0 dequantised to float32 (other types
    cannot be decoded); shapes are the reversed ggml dims.
    """
    m = read_model_file(path_or_bytes)
    hp = dict(zip(HPARAM_NAMES, m.header))
    tensors = {r.name: decode_array(r.data, r.ttype, r.dims) for r in m.records}
    vocab = [p.decode("utf-8", errors="replace") for p in m.vocab]
    return hp, tensors, m.filters, m.window, m.durations, vocab


def truncated(data, n_bytes_left_out):
    """The file without its last n bytes."""
    return data[:len(data) - n_bytes_left_out]


def header_only(hparams=None, n_ints=len(HPARAM_NAMES), magic=MAGIC):
    """Magic and the first n_ints header values, nothing else."""
    m = make_model(hparams)
    m.magic = magic
    return m.header_bytes()[:4 + 4 * n_ints]


def _main(argv):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="cmd", required=True)
    w = sub.add_parser("write")
    w.add_argument("out")
    w.add_argument("--seed", type=int, default=0)
    w.add_argument("--window", type=int, default=400)
    w.add_argument("--set", action="append", default=[], metavar="key=value")
    w.add_argument("--no-tensors", action="store_true", help="leave out every tensor record (the empty test model)")
    d = sub.add_parser("dump")
    d.add_argument("file")
    a = ap.parse_args(argv)
    if a.cmd == "write":
        hp = {}
        for kv in a.set:
            k, v = kv.split("=", 1)
            if k not in HPARAM_NAMES:
                ap.error("unknown hyper-parameter %s" % k)
            hp[k] = int(v)
        m = make_model(hp, a.seed, a.window)
        if a.no_tensors:
            m.records = []
        m.write(a.out)
        return 0
    m = read_model_file(a.file)
    for k, v in zip(HPARAM_NAMES, m.header):
        print("%-24s %d" % (k, v))
    types = {}
    for r in m.records:
        name = TYPE_NAMES.get(r.ttype, str(r.ttype))
        types[name] = types.get(name, 0) + 1
    print("filters %s, window %d, durations %s, vocab %d, tensors %d (%s)"
          % (m.filters.shape, len(m.window), m.durations, len(m.vocab), len(m.records),
             ", ".join("%d %s" % (n, t) for t, n in sorted(types.items()))))
    return 0


if __name__ == "__main__":
    sys.exit(_main(sys.argv[1:]))
