#!/usr/bin/python3
"""Plain numpy reference of the Parakeet TDT engine: encoder, prediction and joint networks, greedy
TDT decoding, timestamp refinement, segment text and the two run paths (chunk and one-shot).

Everything is computed in float64 from the stored weights (f16 and q8_0 weights are widened, not
re-rounded). Where the engine's result depends on a single-precision detail by definition (the
positional frequencies and angles, the attention scale, the -1e30 mask swallowing a score, the
features themselves), that detail is reproduced; everything else is plain float64 arithmetic, so
the engine's float32 graph is expected to differ by rounding only.

Arrays use the reversed ggml shape (outermost first), as parakeet_format.read_model returns them:
a weight of ggml shape (D, 4D) is a (4D, D) matrix applied as W @ x.

Usage as a program (features in, JSON and encoder output out):
  parakeet_reference.py MODEL (--mel FILE.f32 | --samples FILE.f32) [--chunk-frames N]
                        [--runs N] [--no-reset] [--path full|chunk] [--json OUT] [--enc-out OUT.npy]
"""

import argparse
import copy
import json
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import parakeet_format  # noqa: E402

MARKER = "\u2581"
MARKER_BYTES = MARKER.encode("utf-8")
SPECIAL_PIECES = ("<s>", "</s>", "<unk>", "[BLANK]")
PUNCTUATION = ".,!?;:'\"-()[]{}"
MASK_OFF = -1e30
# Above this many encoder frames attention is restricted to +-128 frames around each query.
FULL_ATTENTION_MAX_FRAMES = 8192
WINDOW_HALF = 128
WINDOW_POSITIONS = 2 * WINDOW_HALF + 1
F32 = np.float32


class Model:
    """A loaded model: hyper-parameters, float64 weights by file name, front-end constants, vocab."""

    def __init__(self, hp, tensors, filters, window, durations, vocab):
        self.hp = dict(hp)
        self.hp.setdefault("eps", 1e-5)
        self.w = {k: np.asarray(v, dtype=np.float64) for k, v in tensors.items()}
        self.filters = filters
        self.window = window
        self.durations = [int(d) for d in durations]
        self.vocab = list(vocab)
        self.blank = len(self.vocab)

    def piece(self, token_id):
        if 0 <= token_id < len(self.vocab):
            return self.vocab[token_id]
        if token_id == self.blank:
            return "[BLANK]"
        return ""

    def layer(self, l, name):
        return self.w["encoder.layers.%d.%s" % (l, name)]


def load_model(path_or_bytes):
    return Model(*parakeet_format.read_model(path_or_bytes))


def from_model_file(model_file):
    """A Model from a parakeet_format.ModelFile (without writing it)."""
    return load_model(model_file.to_bytes())



def silu(x):
    return x / (1.0 + np.exp(-x))


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def layer_norm(x, w, b, eps):
    mu = x.mean(axis=-1, keepdims=True)
    var = ((x - mu) ** 2).mean(axis=-1, keepdims=True)
    return (x - mu) / np.sqrt(var + eps) * w + b


def stride2_out(n):
    return (n - 1) // 2 + 1


def conv2d_3x3_s2(x, w, b):
    """Cross-correlation, stride 2, padding 1. x (Cin, H, W); w (Cout, Cin, 3, 3); b (Cout,)."""
    cin, h, wd = x.shape
    oh, ow = stride2_out(h), stride2_out(wd)
    xp = np.zeros((cin, h + 2 + 1, wd + 2 + 1))
    xp[:, 1:h + 1, 1:wd + 1] = x
    out = np.zeros((w.shape[0], oh, ow))
    for kh in range(3):
        for kw in range(3):
            patch = xp[:, kh:kh + 2 * oh:2, kw:kw + 2 * ow:2]
            out += np.einsum("oc,chw->ohw", w[:, :, kh, kw], patch)
    return out + b[:, None, None]


def depthwise2d_3x3_s2(x, w, b):
    """Per-channel cross-correlation, stride 2, padding 1. x (C, H, W); w (C, 1, 3, 3)."""
    c, h, wd = x.shape
    oh, ow = stride2_out(h), stride2_out(wd)
    xp = np.zeros((c, h + 2 + 1, wd + 2 + 1))
    xp[:, 1:h + 1, 1:wd + 1] = x
    out = np.zeros((c, oh, ow))
    for kh in range(3):
        for kw in range(3):
            out += w[:, 0, kh, kw][:, None, None] * xp[:, kh:kh + 2 * oh:2, kw:kw + 2 * ow:2]
    return out + b[:, None, None]


def pointwise2d(x, w, b):
    """1x1 convolution. x (Cin, H, W); w (Cout, Cin, 1, 1)."""
    return np.einsum("oc,chw->ohw", w[:, :, 0, 0], x) + b[:, None, None]


def pre_encode(model, image):
    """image (N, M): N mel frames of M bands -> x (T, D)."""
    w = model.w
    bias = lambda n: w["encoder.pre_encode.conv.%d.bias" % n].reshape(-1)
    y = image[None, :, :]
    y = np.maximum(conv2d_3x3_s2(y, w["encoder.pre_encode.conv.0.weight"], bias(0)), 0.0)
    y = depthwise2d_3x3_s2(y, w["encoder.pre_encode.conv.2.weight"], bias(2))
    y = np.maximum(pointwise2d(y, w["encoder.pre_encode.conv.3.weight"], bias(3)), 0.0)
    y = depthwise2d_3x3_s2(y, w["encoder.pre_encode.conv.5.weight"], bias(5))
    y = np.maximum(pointwise2d(y, w["encoder.pre_encode.conv.6.weight"], bias(6)), 0.0)
    c, t, f = y.shape
    # One vector per frame, channel by channel with frequency fastest.
    flat = y.transpose(1, 0, 2).reshape(t, c * f)
    return flat @ w["encoder.pre_encode.out.weight"].T + w["encoder.pre_encode.out.bias"]


def pos_freqs(d_model):
    i = np.arange(d_model // 2, dtype=F32)
    return np.exp(F32(2.0) * i * F32(-9.2103405) / F32(d_model)).astype(F32)


def rel_positions(r):
    return ((r + 1) // 2 - 1 - np.arange(r)).astype(F32)


def pos_emb(d_model, r):
    """(R, D): row p is the embedding of relative distance (R+1)/2 - 1 - p.

    The angle is a single-precision product in the engine; its rounding matters for long inputs
    (angles up to 8191 rad), so it is reproduced; sin and cos are then taken exactly.
    """
    angle = (rel_positions(r)[:, None] * pos_freqs(d_model)[None, :]).astype(F32).astype(np.float64)
    emb = np.zeros((r, d_model))
    emb[:, 0::2] = np.sin(angle)
    emb[:, 1::2] = np.cos(angle)
    return emb


def attn_scale(head_dim):
    return float(F32(1.0 / math.sqrt(head_dim)))


def softmax_masked(scores, masked):
    """Softmax over the last axis; masked entries take exactly -1e30, as a float32 score does when the
    -1e30 mask is added (a fully masked row is therefore uniform, not a softmax of its scores)."""
    s = np.where(masked, MASK_OFF, scores)
    s = s - s.max(axis=-1, keepdims=True)
    e = np.exp(s)
    return e / e.sum(axis=-1, keepdims=True)


def attention_full(q, k, v, p, u, vb, m, block=256):
    """q, k, v (H, T, d); p (H, R=2T-1, d); u, vb (H, d); keys at frames >= m are masked.
    Queries are taken in blocks so that long inputs need memory in T, not T squared."""
    n_head, t, d = q.shape
    scale = attn_scale(d)
    out = np.zeros((n_head, t, d))
    ki = np.arange(t)[None, :]
    masked_keys = ki >= m
    for q0 in range(0, t, block):
        q1 = min(t, q0 + block)
        qq = q[:, q0:q1]
        content = (qq + u[:, None, :]) @ k.transpose(0, 2, 1)
        # Only the T positions q - k of this block's rows are needed out of the 2T - 1.
        p_lo = t - 1 - (q1 - 1)
        b = (qq + vb[:, None, :]) @ p[:, p_lo:p_lo + t + (q1 - q0) - 1].transpose(0, 2, 1)
        qi = np.arange(q0, q1)[:, None]
        position = np.take_along_axis(b, np.broadcast_to(t - 1 - qi + ki - p_lo, (n_head, q1 - q0, t)), axis=2)
        probs = softmax_masked((content + position) * scale, np.broadcast_to(masked_keys, content.shape))
        out[:, q0:q1] = probs @ v
    return out


def attention_windowed(q, k, v, p, u, vb, m, block=1024):
    """Band attention: query q sees keys q-128 ... q+128 (zero vectors outside 0 ... T-1);
    p (H, 257, d) holds the embeddings of distances 128 ... -128; keys at frames >= m are masked."""
    n_head, t, d = q.shape
    scale = attn_scale(d)
    kp = np.zeros((n_head, t + 2 * WINDOW_HALF, d))
    vp = np.zeros_like(kp)
    kp[:, WINDOW_HALF:WINDOW_HALF + t] = k
    vp[:, WINDOW_HALF:WINDOW_HALF + t] = v
    kwin = np.lib.stride_tricks.sliding_window_view(kp, WINDOW_POSITIONS, axis=1)  # (H, T, d, 257)
    vwin = np.lib.stride_tricks.sliding_window_view(vp, WINDOW_POSITIONS, axis=1)
    out = np.zeros((n_head, t, d))
    pos_idx = np.arange(WINDOW_POSITIONS)[None, :]
    for q0 in range(0, t, block):
        q1 = min(t, q0 + block)
        qq = q[:, q0:q1]
        content = np.einsum("hqd,hqdp->hqp", qq + u[:, None, :], kwin[:, q0:q1])
        position = np.einsum("hqd,hpd->hqp", qq + vb[:, None, :], p)
        key = np.arange(q0, q1)[:, None] + pos_idx - WINDOW_HALF
        masked = np.broadcast_to((key < 0) | (key >= m), content.shape)
        probs = softmax_masked((content + position) * scale, masked)
        out[:, q0:q1] = np.einsum("hqp,hqdp->hqd", probs, vwin[:, q0:q1])
    return out


def rel_shift(b):
    """The relative-shift recipe on B (T queries x R = 2T-1 positions, B[q, p] = (Q(q) + v) . P(p)):
    each query row gets a zero prepended, the T*(R+1) values are read as rows of stride R starting at
    element R/2 + 1, T wide, and the first T rows kept. Equals B[q, T-1-q+k] (distance q - k)."""
    t, r = b.shape
    flat = np.concatenate([np.zeros((t, 1)), b], axis=1).reshape(-1)
    start = r // 2 + 1
    idx = start + np.arange(t)[:, None] * r + np.arange(t)[None, :]
    return flat[idx]


WINDOW_BLOCK = 256
WINDOW_SPAN = 2 * WINDOW_BLOCK


def attention_windowed_blocked(q, k, v, p, u, vb, m):
    """Band attention computed the way the engine lays it out: blocks of 256 queries against a
    512-frame key window starting 128 frames before the block, band scores read along the block
    product's diagonals (stride 513), probabilities spread back (stride 512, 256 zeros appended),
    multiplied by the local band mask and by the value window. Equals attention_windowed."""
    n_head, t, d = q.shape
    scale = attn_scale(d)
    nb = -(-t // WINDOW_BLOCK)
    n_keys = max(t + 2 * WINDOW_HALF, WINDOW_SPAN * nb)
    kp = np.zeros((n_head, n_keys, d))
    vp = np.zeros_like(kp)
    kp[:, WINDOW_HALF:WINDOW_HALF + t] = k
    vp[:, WINDOW_HALF:WINDOW_HALF + t] = v
    qp = np.zeros((n_head, nb * WINDOW_BLOCK, d))
    qp[:, :t] = q
    rows = np.arange(WINDOW_BLOCK)[:, None]
    local = ((np.arange(WINDOW_SPAN)[None, :] - rows >= 0)
             & (np.arange(WINDOW_SPAN)[None, :] - rows <= 2 * WINDOW_HALF)).astype(np.float64)
    diag = rows * (WINDOW_SPAN + 1) + np.arange(WINDOW_POSITIONS)[None, :]
    out = np.zeros((n_head, nb * WINDOW_BLOCK, d))
    for h in range(n_head):
        for blk in range(nb):
            q0 = blk * WINDOW_BLOCK
            qq = qp[h, q0:q0 + WINDOW_BLOCK]
            kw = kp[h, q0:q0 + WINDOW_SPAN]
            vw = vp[h, q0:q0 + WINDOW_SPAN]
            content = ((qq + u[h]) @ kw.T).reshape(-1)[diag]
            position = (qq + vb[h]) @ p[h].T
            key = (q0 + rows) + np.arange(WINDOW_POSITIONS)[None, :] - WINDOW_HALF
            probs = softmax_masked((content + position) * scale, (key < 0) | (key >= m))
            spread = np.concatenate([probs, np.zeros((WINDOW_BLOCK, WINDOW_BLOCK))], axis=1).reshape(-1)
            spread = spread[:WINDOW_BLOCK * WINDOW_SPAN].reshape(WINDOW_BLOCK, WINDOW_SPAN) * local
            out[h, q0:q0 + WINDOW_BLOCK] = spread @ vw
    return out[:, :t]


def self_attention(model, l, y, pe, m, windowed):
    hp = model.hp
    n_head = hp["n_audio_head"]
    t, dm = y.shape
    d = dm // n_head
    split = lambda a: a.reshape(a.shape[0], n_head, d).transpose(1, 0, 2)
    q = split(y @ model.layer(l, "self_attn.linear_q.weight").T)
    k = split(y @ model.layer(l, "self_attn.linear_k.weight").T)
    v = split(y @ model.layer(l, "self_attn.linear_v.weight").T)
    p = split(pe @ model.layer(l, "self_attn.linear_pos.weight").T)
    u = model.layer(l, "self_attn.pos_bias_u")
    vb = model.layer(l, "self_attn.pos_bias_v")
    if windowed:
        o = attention_windowed(q, k, v, p, u, vb, m)
    else:
        o = attention_full(q, k, v, p, u, vb, m)
    o = o.transpose(1, 0, 2).reshape(t, dm)
    return o @ model.layer(l, "self_attn.linear_out.weight").T


def feed_forward(model, l, x, which):
    eps = model.hp["eps"]
    y = layer_norm(x, model.layer(l, "norm_feed_forward%d.weight" % which),
                   model.layer(l, "norm_feed_forward%d.bias" % which), eps)
    y = silu(y @ model.layer(l, "feed_forward%d.linear1.weight" % which).T)
    return y @ model.layer(l, "feed_forward%d.linear2.weight" % which).T


def conv_module(model, l, x):
    eps = model.hp["eps"]
    t, dm = x.shape
    y = layer_norm(x, model.layer(l, "norm_conv.weight"), model.layer(l, "norm_conv.bias"), eps)
    y = y @ model.layer(l, "conv.pointwise_conv1.weight").T
    y = y[:, :dm] * sigmoid(y[:, dm:])
    w = model.layer(l, "conv.depthwise_conv.weight")  # (D, K)
    kk = w.shape[1]
    pad = (kk - 1) // 2
    yp = np.zeros((t + 2 * pad, dm))
    yp[pad:pad + t] = y
    z = np.zeros((t, dm))
    for j in range(kk):
        z += yp[j:j + t] * w[:, j]
    z = (z - model.layer(l, "conv.batch_norm.running_mean")) / np.sqrt(model.layer(l, "conv.batch_norm.running_var"))
    z = z * model.layer(l, "conv.batch_norm.weight") + model.layer(l, "conv.batch_norm.bias")
    z = silu(z)
    return z @ model.layer(l, "conv.pointwise_conv2.weight").T


def conformer_layer(model, l, x, pe, m, windowed):
    eps = model.hp["eps"]
    x = x + 0.5 * feed_forward(model, l, x, 1)
    y = layer_norm(x, model.layer(l, "norm_self_att.weight"), model.layer(l, "norm_self_att.bias"), eps)
    x = x + self_attention(model, l, y, pe, m, windowed)
    x = x + conv_module(model, l, x)
    x = x + 0.5 * feed_forward(model, l, x, 2)
    return layer_norm(x, model.layer(l, "norm_out.weight"), model.layer(l, "norm_out.bias"), eps)


def encoder_frames(n_mel_frames):
    return stride2_out(stride2_out(stride2_out(n_mel_frames)))


def encode(model, mel, n_frames, n_len_org=None, attention="auto", trace=None):
    """Encodes n_frames mel frames from frame 0 of mel (n_len, M); frames past n_len are zeros.

    Keys at encoder frames >= ceil(n_len_org / subsampling_factor) are masked. attention is "auto"
    (full up to 8192 encoder frames, windowed above), "full" or "windowed". Returns (T, D).
    """
    hp = model.hp
    mel = np.asarray(mel, dtype=np.float64).reshape(-1, hp["n_mels"])
    if n_len_org is None:
        n_len_org = mel.shape[0]
    image = np.zeros((n_frames, hp["n_mels"]))
    n_copy = min(n_frames, mel.shape[0])
    image[:n_copy] = mel[:n_copy]
    x = pre_encode(model, image)
    t = x.shape[0]
    m = -(-n_len_org // hp["subsampling_factor"])
    windowed = t > FULL_ATTENTION_MAX_FRAMES if attention == "auto" else attention == "windowed"
    pe = pos_emb(hp["n_audio_state"], WINDOW_POSITIONS if windowed else 2 * t - 1)
    if trace is not None:
        trace["pre_enc_out"] = x
        trace["pos_emb"] = pe
    for l in range(hp["n_audio_layer"]):
        x = conformer_layer(model, l, x, pe, m, windowed)
        if trace is not None:
            trace["enc_%d_out" % l] = x
    if trace is not None:
        trace["encoder_out"] = x
    return x



class DecoderState:
    """LSTM h and c per prediction layer and the projected prediction output "pred"."""

    def __init__(self, model):
        n_layers, dim = model.hp["n_pred_layers"], model.hp["n_pred_dim"]
        self.h = np.zeros((n_layers, dim))
        self.c = np.zeros((n_layers, dim))
        self.pred = np.zeros(dim)

    def zero(self):
        self.h[:] = 0.0
        self.c[:] = 0.0


def predict(model, dec, token):
    """Feeds one token id through the LSTM stack; gate rows are input, forget, output, candidate."""
    w = model.w
    dim = model.hp["n_pred_dim"]
    x = w["decoder.prediction.embed.weight"][token]
    for l in range(model.hp["n_pred_layers"]):
        gates = (w["decoder.prediction.dec_rnn.lstm.weight_ih_l%d" % l] @ x
                 + (w["decoder.prediction.dec_rnn.lstm.weight_hh_l%d" % l] @ dec.h[l]
                    + w["decoder.prediction.dec_rnn.lstm.bias_h_l%d" % l]))
        i = sigmoid(gates[0:dim])
        f = sigmoid(gates[dim:2 * dim])
        o = sigmoid(gates[2 * dim:3 * dim])
        g = np.tanh(gates[3 * dim:4 * dim])
        dec.c[l] = f * dec.c[l] + i * g
        dec.h[l] = o * np.tanh(dec.c[l])
        x = dec.h[l]
    dec.pred = w["joint.pred.weight"] @ x + w["joint.pred.bias"]


def joint(model, enc_frame, pred):
    """Log-softmax over all V+1+T outputs: tokens (blank last among them), then durations."""
    w = model.w
    enc = w["joint.enc.weight"] @ enc_frame + w["joint.enc.bias"]
    hidden = np.maximum(enc + pred, 0.0)
    logits = w["joint.joint_net.2.weight"] @ hidden + w["joint.joint_net.2.bias"]
    mx = logits.max()
    return logits - (mx + np.log(np.exp(logits - mx).sum()))



def pick(values):
    """Index of the largest value, the first of equal maxima; 0 when every value is <= -1e10."""
    best = values.max()
    if not best > -1e10:
        return 0
    return int(np.argmax(values))


def margin(values):
    """Gap between the best and the second best value (inf for a single value)."""
    if values.size < 2:
        return math.inf
    top2 = np.partition(values, -2)[-2:]
    return float(top2[1] - top2[0])


def word_start(piece):
    b = piece.encode("utf-8")
    return b.startswith(MARKER_BYTES) or b.startswith(b"_")


def decode(model, enc, dec, history, token_data, steps=None, joint_fn=None):
    """Greedy TDT decoding of the encoder frames enc (T, D); appends to history and token_data.

    steps, when given, receives one record per joint step (frame, token and duration choice, the
    margins between the best and second-best scores, and the two chosen log-probabilities) for
    judging how decisive a model is.
    """
    hp = model.hp
    b = model.blank
    n_dur = hp["n_tdt_durations"]
    sf = hp["subsampling_factor"]
    predict(model, dec, b)
    n = enc.shape[0]
    t = 0
    s = 0
    while t < n:
        lp = joint(model, enc[t], dec.pred) if joint_fn is None else joint_fn(model, t, enc[t], dec.pred)
        tok = lp[:b + 1]
        durs = lp[b + 1:b + 1 + n_dur]
        k = pick(tok)
        j = pick(durs)
        d = model.durations[j]
        if steps is not None:
            steps.append({"frame": t, "id": k, "duration_idx": j,
                          "token_margin": margin(tok), "duration_margin": margin(durs),
                          "lp_token": float(tok[k]), "lp_duration": float(durs[j])})
        if k == b:
            t += d if d >= 2 else 1
            s = 0
            continue
        history.append(k)
        p = float(np.exp(tok[k]) / np.exp(tok).sum())
        token_data.append({
            "id": k, "duration_idx": j, "duration": d, "frame": t, "p": p, "plog": float(lp[k]),
            "t0": sf * t, "t1": sf * (t + d), "word_start": word_start(model.piece(k)),
        })
        predict(model, dec, k)
        if d > 0:
            t += d
            s = 0
        else:
            s += 1
            if s >= hp["n_max_tokens"]:
                t += 1
                s = 0


def refine_timestamps_tdt(model, tokens):
    """Moves lone punctuation onto the end of the preceding spoken token, in place."""
    e = -1
    for tk in tokens:
        piece = model.piece(tk["id"]).encode("utf-8")
        if not piece:
            e = tk["t1"]
            continue
        if piece.startswith(MARKER_BYTES):
            piece = piece[len(MARKER_BYTES):]
        elif piece.startswith(b"_"):
            piece = piece[1:]
        if len(piece) == 1 and piece.decode("latin-1") in PUNCTUATION:
            if e >= 0:
                tk["t0"] = e
                tk["t1"] = e
        else:
            e = tk["t1"]


def piece_to_text(piece, is_first):
    """Renders one piece: each marker becomes a space, except the leading marker of a text's first piece
    (only that one: two leading markers give one space, as SentencePiece's decoder does)."""
    if piece in SPECIAL_PIECES:
        return b""
    b = piece.encode("utf-8")
    out = bytearray()
    i = 0
    drop = is_first
    while i < len(b):
        if b[i:i + 3] == MARKER_BYTES:
            if not (drop and not out):
                out += b" "
            drop = False
            i += 3
        else:
            out.append(b[i])
            i += 1
    return bytes(out)



class State:
    """What one engine state carries between runs: features, history, token data, LSTM, results."""

    def __init__(self, model):
        self.mel = np.zeros((0, model.hp["n_mels"]), dtype=F32)
        self.n_len = 0
        self.n_len_org = 0
        self.history = []
        self.token_data = []
        self.dec = DecoderState(model)
        self.segments = []
        self.n_enc_frames = 0
        self.enc_out = None
        self.steps = []

    def set_mel(self, mel):
        mel = np.asarray(mel, dtype=F32)
        self.mel = mel.reshape(mel.shape[0], -1)
        self.n_len = self.n_len_org = self.mel.shape[0]


def default_params():
    return {"reset_state": True, "n_chunk_frames": 0}


def _reset(st):
    st.history = []
    st.token_data = []
    st.dec.zero()


def _features(model, st, samples, frontend):
    if samples is not None and len(samples) > 0:
        if frontend is None:
            frontend = default_frontend()
        st.set_mel(frontend(model, np.asarray(samples, dtype=F32)))


def _build_segment(model, st, h0, t1):
    if len(st.history) <= h0:
        return
    was_empty = h0 == 0
    text = b""
    for tok in st.history[h0:]:
        text += piece_to_text(model.piece(tok), was_empty and text == b"")
    tokens = [dict(td) for td in st.token_data[h0:]]
    refine_timestamps_tdt(model, tokens)
    if text:
        st.segments.append({"t0": 0, "t1": t1, "text": text.decode("utf-8", errors="replace"),
                            "tokens": tokens})


def _encode_and_decode(model, st, n_frames, attention):
    st.enc_out = encode(model, st.mel[:st.n_len], n_frames, st.n_len_org, attention)
    st.n_enc_frames = st.enc_out.shape[0]
    h0 = len(st.history)
    decode(model, st.enc_out, st.dec, st.history, st.token_data, st.steps)
    return h0


def chunk(model, st, params, samples=None, frontend=None, attention="auto"):
    """One window of n_chunk_frames mel frames (0: min(n_audio_ctx, n_len_org), written back).

    Segments of earlier chunk calls stay: each call appends at most one (the full run clears them).
    """
    if params["reset_state"]:
        _reset(st)
    _features(model, st, samples, frontend)
    f = params["n_chunk_frames"]
    if f == 0:
        f = min(model.hp["n_audio_ctx"], st.n_len_org)
        params["n_chunk_frames"] = f
    if f == 0:
        # No features at all: a window of zeros would only decode noise into text.
        return 0
    h0 = _encode_and_decode(model, st, f, attention)
    _build_segment(model, st, h0, st.n_len_org)
    return 0


def full(model, st, params, samples=None, frontend=None, attention="auto"):
    """The whole input: one-shot encoding when it is longer than n_audio_ctx, else one chunk."""
    st.segments = []
    if params["reset_state"]:
        _reset(st)
    _features(model, st, samples, frontend)
    if st.n_len > model.hp["n_audio_ctx"]:
        h0 = _encode_and_decode(model, st, st.n_len, attention)
        _build_segment(model, st, h0, st.n_enc_frames)
        return 0
    return chunk(model, st, dict(params), None, frontend, attention)


def default_frontend():
    """The numpy log-mel front end as (model, float32 samples) -> (n_len, n_mel) float32 features."""
    import parakeet_frontend_ref

    def frontend(model, samples):
        return parakeet_frontend_ref.features(samples, model.filters, model.window, model.hp["n_fft"])
    return frontend


def min_margins(steps):
    """Smallest token and duration margins over joint steps (inf when there were none)."""
    tm = min((s["token_margin"] for s in steps), default=math.inf)
    dm = min((s["duration_margin"] for s in steps), default=math.inf)
    return tm, dm


def run_summary(st, rc=0):
    return {
        "rc": rc, "n_len": st.n_len, "n_len_org": st.n_len_org, "n_enc_frames": st.n_enc_frames,
        "segments": copy.deepcopy(st.segments),
    }


def _main(argv):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("model")
    src = ap.add_mutually_exclusive_group(required=True)
    src.add_argument("--mel", help="raw float32 features, frames x n_mels")
    src.add_argument("--samples", help="raw float32 16 kHz samples")
    ap.add_argument("--path", choices=("full", "chunk"), default="full")
    ap.add_argument("--chunk-frames", type=int, default=0)
    ap.add_argument("--runs", type=int, default=1, help="repeat the run on the same input")
    ap.add_argument("--no-reset", action="store_true")
    ap.add_argument("--json", help="write the runs' results here (default: standard output)")
    ap.add_argument("--enc-out", help="write the last run's encoder output (T, D) as .npy")
    a = ap.parse_args(argv)
    model = load_model(a.model)
    st = State(model)
    params = default_params()
    params["reset_state"] = not a.no_reset
    params["n_chunk_frames"] = a.chunk_frames
    samples = None
    if a.mel:
        st.set_mel(np.fromfile(a.mel, dtype="<f4").reshape(-1, model.hp["n_mels"]))
    else:
        samples = np.fromfile(a.samples, dtype="<f4")
    runner = full if a.path == "full" else chunk
    out = []
    for _ in range(a.runs):
        st.steps = []
        rc = runner(model, st, params, samples)
        summary = run_summary(st, rc)
        summary["min_margins"] = min_margins(st.steps)
        out.append(summary)
    text = json.dumps({"runs": out}, indent=1)
    if a.json:
        with open(a.json, "w") as f:
            f.write(text)
    else:
        print(text)
    if a.enc_out and st.enc_out is not None:
        np.save(a.enc_out, st.enc_out.astype(F32))
    return 0


if __name__ == "__main__":
    sys.exit(_main(sys.argv[1:]))
