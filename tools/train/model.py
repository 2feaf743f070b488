"""The Parakeet TDT network in PyTorch, exactly as the engine runs it: convolutional subsampling by 8,
Conformer layers with relative-position self-attention, an LSTM prediction network and the joint
network over tokens (blank last) and durations.

    m = ParakeetTDT.from_file("models/parakeet-meeting-small.bin")   # any model file of our writer
    enc, enc_len = m.encode(features, lengths)      # features (B, N, n_mels), lengths (B,) mel frames
    tokens = m.greedy_decode(enc[0, :enc_len[0]])   # the engine's greedy TDT decoding
    m.write("out.bin", ftype=1)                     # back into the engine's file (0 f32, 1 f16)

Tensor names and layouts are the file's: a weight of file shape (D, 4D) (innermost first) is a
Linear(D, 4D) here. What the engine does differently from common Conformer code, and so this does:
no biases in the attention, feed-forward and pointwise projections; batch norm with the epsilon
folded into the stored variance; the LSTM's gate rows stored as input, forget, output, candidate with
one summed bias; one log-softmax over tokens and durations together (argmax-equivalent to two).
In training, batch norm takes its statistics over valid frames only (padded frames excluded).
"""

import math
import os
import sys

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import parakeet_format  # noqa: E402

NEG = -1e30  # the engine's additive mask value
BN_EPS = 1e-5
LN_EPS = 1e-5


def default_hparams(**over):
    hp = {
        "n_vocab": 293, "n_audio_ctx": 5000, "n_audio_state": 192, "n_audio_head": 4, "n_audio_layer": 6,
        "n_mels": 80, "ftype": 1, "n_fft": 512, "subsampling_factor": 8, "n_subsampling_channels": 128,
        "n_conv_kernel": 9, "n_pred_dim": 256, "n_pred_layers": 1, "n_tdt_durations": 5, "n_max_tokens": 10,
    }
    hp.update(over)
    return hp


def subsampled_length(n):
    """Encoder frames for n mel frames: three stride-2 steps, ceil(n / 8)."""
    for _ in range(3):
        n = (n - 1) // 2 + 1
    return n


def pos_embedding(t, d_model, device=None):
    """(2T-1, D): row p embeds the relative distance T-1-p; element 2i sin, 2i+1 cos, computed in
    single precision as the engine does."""
    i = torch.arange(d_model // 2, dtype=torch.float32, device=device)
    freqs = torch.exp(2.0 * i * (-9.2103405) / d_model)
    dist = torch.arange(t - 1, -t, -1, dtype=torch.float32, device=device)
    angle = dist[:, None] * freqs[None, :]
    return torch.stack([torch.sin(angle), torch.cos(angle)], dim=-1).reshape(2 * t - 1, d_model)


def rel_shift(x):
    """(B, H, T, 2T-1) scores by relative position -> (B, H, T, T) with [q, k] = x[q, T-1-q+k]."""
    b, h, t, r = x.shape
    flat = F.pad(x, (1, 0)).reshape(b, h, t * (r + 1))
    return flat[:, :, t:t + t * r].reshape(b, h, t, r)[:, :, :, :t]


class MaskedBatchNorm1d(nn.Module):
    """Batch norm over channels of (B, C, T) whose statistics in training come from valid frames only.
    running_var excludes the epsilon; the file's variance includes it."""

    def __init__(self, channels, momentum=0.1):
        super().__init__()
        self.weight = nn.Parameter(torch.ones(channels))
        self.bias = nn.Parameter(torch.zeros(channels))
        self.register_buffer("running_mean", torch.zeros(channels))
        self.register_buffer("running_var", torch.ones(channels))
        self.register_buffer("num_batches_tracked", torch.zeros((), dtype=torch.long))
        self.momentum = momentum

    def forward(self, x, valid=None):
        if self.training:
            if valid is None:
                valid = torch.ones(x.shape[0], x.shape[2], dtype=torch.bool, device=x.device)
            w = valid[:, None, :].to(x.dtype)
            n = w.sum().clamp(min=1.0)
            mean = (x * w).sum(dim=(0, 2)) / n
            var = (((x - mean[None, :, None]) ** 2) * w).sum(dim=(0, 2)) / n
            with torch.no_grad():
                unbiased = var * n / (n - 1.0).clamp(min=1.0)
                self.running_mean.mul_(1 - self.momentum).add_(self.momentum * mean)
                self.running_var.mul_(1 - self.momentum).add_(self.momentum * unbiased)
                self.num_batches_tracked += 1
        else:
            mean, var = self.running_mean, self.running_var
        y = (x - mean[None, :, None]) * torch.rsqrt(var[None, :, None] + BN_EPS)
        return y * self.weight[None, :, None] + self.bias[None, :, None]


class PreEncode(nn.Module):
    """conv 3x3/2 + ReLU, depthwise 3x3/2, pointwise + ReLU, depthwise 3x3/2, pointwise + ReLU, then a
    linear map of each frame's channels x frequencies (channel-major) to the model width."""

    def __init__(self, n_mels, channels, d_model):
        super().__init__()
        c = channels
        self.conv = nn.ModuleDict({
            "0": nn.Conv2d(1, c, 3, stride=2, padding=1),
            "2": nn.Conv2d(c, c, 3, stride=2, padding=1, groups=c),
            "3": nn.Conv2d(c, c, 1),
            "5": nn.Conv2d(c, c, 3, stride=2, padding=1, groups=c),
            "6": nn.Conv2d(c, c, 1),
        })
        self.out = nn.Linear(c * (n_mels // 8), d_model)

    def forward(self, x):
        """x (B, N, M) -> (B, ceil(N/8), D)."""
        y = F.relu(self.conv["0"](x[:, None]))
        y = F.relu(self.conv["3"](self.conv["2"](y)))
        y = F.relu(self.conv["6"](self.conv["5"](y)))
        b, c, t, f = y.shape
        return self.out(y.permute(0, 2, 1, 3).reshape(b, t, c * f))


class FeedForward(nn.Module):
    def __init__(self, d, dropout):
        super().__init__()
        self.linear1 = nn.Linear(d, 4 * d, bias=False)
        self.linear2 = nn.Linear(4 * d, d, bias=False)
        self.dropout = nn.Dropout(dropout)

    def forward(self, x):
        return self.linear2(self.dropout(F.silu(self.linear1(x))))


class RelPositionAttention(nn.Module):
    def __init__(self, d, n_head, dropout):
        super().__init__()
        self.h = n_head
        self.dk = d // n_head
        self.linear_q = nn.Linear(d, d, bias=False)
        self.linear_k = nn.Linear(d, d, bias=False)
        self.linear_v = nn.Linear(d, d, bias=False)
        self.linear_out = nn.Linear(d, d, bias=False)
        self.linear_pos = nn.Linear(d, d, bias=False)
        self.pos_bias_u = nn.Parameter(torch.zeros(n_head, self.dk))
        self.pos_bias_v = nn.Parameter(torch.zeros(n_head, self.dk))
        self.dropout = nn.Dropout(dropout)
        self.scale = float(np.float32(1.0 / math.sqrt(self.dk)))

    def forward(self, x, pe, key_mask):
        """x (B, T, D); pe (2T-1, D); key_mask (B, T) true for keys to ignore."""
        b, t, d = x.shape
        split = lambda y: y.reshape(b, -1, self.h, self.dk).transpose(1, 2)  # (B, H, T, dk)
        q, k, v = split(self.linear_q(x)), split(self.linear_k(x)), split(self.linear_v(x))
        p = self.linear_pos(pe).reshape(-1, self.h, self.dk).transpose(0, 1)  # (H, 2T-1, dk)
        content = torch.matmul(q + self.pos_bias_u[None, :, None, :], k.transpose(-1, -2))
        position = rel_shift(torch.matmul(q + self.pos_bias_v[None, :, None, :], p.transpose(-1, -2)[None]))
        scores = (content + position) * self.scale
        scores = scores.masked_fill(key_mask[:, None, None, :], NEG)
        probs = self.dropout(torch.softmax(scores, dim=-1))
        out = torch.matmul(probs, v).transpose(1, 2).reshape(b, t, d)
        return self.linear_out(out)


class ConvModule(nn.Module):
    def __init__(self, d, kernel, dropout):
        super().__init__()
        self.pointwise_conv1 = nn.Linear(d, 2 * d, bias=False)
        self.depthwise_conv = nn.Conv1d(d, d, kernel, padding=(kernel - 1) // 2, groups=d, bias=False)
        self.batch_norm = MaskedBatchNorm1d(d)
        self.pointwise_conv2 = nn.Linear(d, d, bias=False)
        self.dropout = nn.Dropout(dropout)

    def forward(self, x, valid):
        y = F.glu(self.pointwise_conv1(x), dim=-1)  # first half * sigmoid(second half)
        y = self.depthwise_conv(y.transpose(1, 2))
        y = F.silu(self.batch_norm(y, valid)).transpose(1, 2)
        return self.dropout(self.pointwise_conv2(y))


class ConformerLayer(nn.Module):
    def __init__(self, d, n_head, kernel, dropout):
        super().__init__()
        self.norm_feed_forward1 = nn.LayerNorm(d, eps=LN_EPS)
        self.feed_forward1 = FeedForward(d, dropout)
        self.norm_self_att = nn.LayerNorm(d, eps=LN_EPS)
        self.self_attn = RelPositionAttention(d, n_head, dropout)
        self.norm_conv = nn.LayerNorm(d, eps=LN_EPS)
        self.conv = ConvModule(d, kernel, dropout)
        self.norm_feed_forward2 = nn.LayerNorm(d, eps=LN_EPS)
        self.feed_forward2 = FeedForward(d, dropout)
        self.norm_out = nn.LayerNorm(d, eps=LN_EPS)
        self.dropout = nn.Dropout(dropout)

    def forward(self, x, pe, key_mask, valid):
        x = x + 0.5 * self.dropout(self.feed_forward1(self.norm_feed_forward1(x)))
        x = x + self.dropout(self.self_attn(self.norm_self_att(x), pe, key_mask))
        x = x + self.conv(self.norm_conv(x), valid)
        x = x + 0.5 * self.dropout(self.feed_forward2(self.norm_feed_forward2(x)))
        return self.norm_out(x)


class Joint(nn.Module):
    def __init__(self, d, p, n_out):
        super().__init__()
        self.pred = nn.Linear(p, p)
        self.enc = nn.Linear(d, p)
        self.net = nn.Linear(p, n_out)  # the file's joint.joint_net.2

    def forward(self, enc_proj, pred_proj):
        """Projected encoder (.., D->P) and prediction (.., P) outputs, broadcast together -> logits."""
        return self.net(F.relu(enc_proj + pred_proj))


class ParakeetTDT(nn.Module):
    def __init__(self, hp, durations=None, vocab=None, dropout=0.0, filters=None, window=None):
        super().__init__()
        self.hp = dict(hp)
        d, h, c = hp["n_audio_state"], hp["n_audio_head"], hp["n_subsampling_channels"]
        p, v, nd = hp["n_pred_dim"], hp["n_vocab"], hp["n_tdt_durations"]
        self.durations = list(durations) if durations is not None else list(range(nd))
        self.vocab = list(vocab) if vocab is not None else parakeet_format.make_vocab(v)
        self.filters = filters
        self.window = window
        self.blank = v
        self.pre_encode = PreEncode(hp["n_mels"], c, d)
        self.layers = nn.ModuleList(ConformerLayer(d, h, hp["n_conv_kernel"], dropout)
                                    for _ in range(hp["n_audio_layer"]))
        self.embed = nn.Embedding(v + 1, p)
        self.lstm = nn.LSTM(p, p, num_layers=hp["n_pred_layers"], batch_first=True)
        self.joint = Joint(d, p, v + 1 + nd)

    def encode(self, feats, lengths):
        """feats (B, N, M) normalised features (zeros past each length); lengths (B,) mel frames ->
        (encoder output (B, T, D), valid encoder frames (B,))."""
        x = self.pre_encode(feats)
        t = x.shape[1]
        enc_len = (lengths + self.hp["subsampling_factor"] - 1) // self.hp["subsampling_factor"]
        frames = torch.arange(t, device=x.device)[None, :]
        key_mask = frames >= enc_len[:, None]
        pe = pos_embedding(t, self.hp["n_audio_state"], x.device).to(x.dtype)
        for layer in self.layers:
            x = layer(x, pe, key_mask, ~key_mask)
        return x, enc_len

    def predict(self, tokens, state=None):
        """tokens (B, U) -> (projected prediction outputs (B, U, P), LSTM state)."""
        out, state = self.lstm(self.embed(tokens), state)
        return self.joint.pred(out), state

    def joint_logits(self, enc, pred):
        """enc (B, T, D), pred (B, U, P) projected -> (B, T, U, V+1+n_durations)."""
        return self.joint(self.joint.enc(enc)[:, :, None, :], pred[:, None, :, :])

    def split_log_probs(self, logits):
        """(token log-probs over V+1 with blank last, duration log-probs)."""
        v1 = self.hp["n_vocab"] + 1
        return F.log_softmax(logits[..., :v1], dim=-1), F.log_softmax(logits[..., v1:], dim=-1)

    @torch.no_grad()
    def greedy_decode(self, enc, steps=None):
        """The engine's greedy TDT decoding of one utterance's encoder frames (T, D) -> token ids.
        steps, when given, receives (id, frame, duration) of every emitted token."""
        blank, nmax = self.blank, self.hp["n_max_tokens"]
        enc_proj = self.joint.enc(enc)
        pred, state = self.predict(torch.tensor([[blank]], device=enc.device))
        out, t, s = [], 0, 0
        n = enc.shape[0]
        while t < n:
            logits = self.joint(enc_proj[t], pred[0, 0])
            k = int(torch.argmax(logits[:blank + 1]))
            d = self.durations[int(torch.argmax(logits[blank + 1:]))]
            if k == blank:
                t += d if d >= 2 else 1
                s = 0
                continue
            out.append(k)
            if steps is not None:
                steps.append((k, t, d))
            pred, state = self.predict(torch.tensor([[k]], device=enc.device), state)
            if d > 0:
                t, s = t + d, 0
            else:
                s += 1
                if s >= nmax:
                    t, s = t + 1, 0
        return out

    def transcribe_features(self, feats):
        """Token ids of one utterance's features (N, M) (a float array or tensor)."""
        x = torch.tensor(np.array(feats, dtype=np.float32))[None]
        enc, n = self.encode(x, torch.tensor([x.shape[1]]))
        return self.greedy_decode(enc[0, :int(n[0])])

    def text(self, ids):
        """The engine's rendering of emitted pieces (first piece's leading marker dropped)."""
        out = "".join("" if self.vocab[i] in parakeet_format.SPECIAL_PIECES else self.vocab[i] for i in ids)
        out = out.replace(parakeet_format.MARKER, " ")
        return out[1:] if ids and self.vocab[ids[0]].startswith(parakeet_format.MARKER) else out

    def state_for_file(self):
        """name -> float32 numpy array in the file's layout (reversed ggml shape), for every tensor."""
        hp = self.hp
        sd = {k: v.detach().cpu().double().numpy() for k, v in self.state_dict().items()}
        out = {}
        pre = "encoder.pre_encode."
        for n in ("0", "2", "3", "5", "6"):
            out[pre + "conv.%s.weight" % n] = sd["pre_encode.conv.%s.weight" % n]
            out[pre + "conv.%s.bias" % n] = sd["pre_encode.conv.%s.bias" % n].reshape(1, -1, 1, 1)
        out[pre + "out.weight"] = sd["pre_encode.out.weight"]
        out[pre + "out.bias"] = sd["pre_encode.out.bias"]
        for l in range(hp["n_audio_layer"]):
            src, dst = "layers.%d." % l, "encoder.layers.%d." % l
            for name in ("norm_feed_forward1", "norm_conv", "norm_self_att", "norm_feed_forward2", "norm_out"):
                out[dst + name + ".weight"] = sd[src + name + ".weight"]
                out[dst + name + ".bias"] = sd[src + name + ".bias"]
            for ff in ("feed_forward1", "feed_forward2"):
                for lin in ("linear1", "linear2"):
                    out[dst + "%s.%s.weight" % (ff, lin)] = sd[src + "%s.%s.weight" % (ff, lin)]
            out[dst + "conv.pointwise_conv1.weight"] = sd[src + "conv.pointwise_conv1.weight"]
            out[dst + "conv.depthwise_conv.weight"] = sd[src + "conv.depthwise_conv.weight"][:, 0, :]
            out[dst + "conv.pointwise_conv2.weight"] = sd[src + "conv.pointwise_conv2.weight"]
            bn = src + "conv.batch_norm."
            out[dst + "conv.batch_norm.weight"] = sd[bn + "weight"]
            out[dst + "conv.batch_norm.bias"] = sd[bn + "bias"]
            out[dst + "conv.batch_norm.running_mean"] = sd[bn + "running_mean"]
            out[dst + "conv.batch_norm.running_var"] = sd[bn + "running_var"] + BN_EPS  # the engine adds none
            out[dst + "conv.batch_norm.num_batches_tracked"] = np.array([sd[bn + "num_batches_tracked"]])
            for name in ("linear_q", "linear_k", "linear_v", "linear_out", "linear_pos"):
                out[dst + "self_attn.%s.weight" % name] = sd[src + "self_attn.%s.weight" % name]
            out[dst + "self_attn.pos_bias_u"] = sd[src + "self_attn.pos_bias_u"]
            out[dst + "self_attn.pos_bias_v"] = sd[src + "self_attn.pos_bias_v"]
        out["decoder.prediction.embed.weight"] = sd["embed.weight"]
        p = hp["n_pred_dim"]
        # PyTorch orders the gate rows input, forget, candidate, output; the file input, forget,
        # output, candidate.
        order = np.concatenate([np.arange(0, 2 * p), np.arange(3 * p, 4 * p), np.arange(2 * p, 3 * p)])
        for l in range(hp["n_pred_layers"]):
            name = "decoder.prediction.dec_rnn.lstm."
            out[name + "weight_ih_l%d" % l] = sd["lstm.weight_ih_l%d" % l][order]
            out[name + "weight_hh_l%d" % l] = sd["lstm.weight_hh_l%d" % l][order]
            out[name + "bias_h_l%d" % l] = (sd["lstm.bias_ih_l%d" % l] + sd["lstm.bias_hh_l%d" % l])[order]
        for src, dst in (("pred", "pred"), ("enc", "enc"), ("net", "joint_net.2")):
            out["joint.%s.weight" % dst] = sd["joint.%s.weight" % src]
            out["joint.%s.bias" % dst] = sd["joint.%s.bias" % src]
        return out

    def load_file_state(self, tensors):
        """The inverse of state_for_file: loads tensors by file name (numpy, reversed ggml shape)."""
        hp = self.hp
        g = lambda name: torch.as_tensor(np.asarray(tensors[name], dtype=np.float32))
        sd = {}
        pre = "encoder.pre_encode."
        for n in ("0", "2", "3", "5", "6"):
            sd["pre_encode.conv.%s.weight" % n] = g(pre + "conv.%s.weight" % n)
            sd["pre_encode.conv.%s.bias" % n] = g(pre + "conv.%s.bias" % n).reshape(-1)
        sd["pre_encode.out.weight"] = g(pre + "out.weight")
        sd["pre_encode.out.bias"] = g(pre + "out.bias")
        for l in range(hp["n_audio_layer"]):
            dst, src = "layers.%d." % l, "encoder.layers.%d." % l
            for name in ("norm_feed_forward1", "norm_conv", "norm_self_att", "norm_feed_forward2", "norm_out"):
                sd[dst + name + ".weight"] = g(src + name + ".weight")
                sd[dst + name + ".bias"] = g(src + name + ".bias")
            for ff in ("feed_forward1", "feed_forward2"):
                for lin in ("linear1", "linear2"):
                    sd[dst + "%s.%s.weight" % (ff, lin)] = g(src + "%s.%s.weight" % (ff, lin))
            sd[dst + "conv.pointwise_conv1.weight"] = g(src + "conv.pointwise_conv1.weight")
            sd[dst + "conv.depthwise_conv.weight"] = g(src + "conv.depthwise_conv.weight")[:, None, :]
            sd[dst + "conv.pointwise_conv2.weight"] = g(src + "conv.pointwise_conv2.weight")
            bn = dst + "conv.batch_norm."
            sd[bn + "weight"] = g(src + "conv.batch_norm.weight")
            sd[bn + "bias"] = g(src + "conv.batch_norm.bias")
            sd[bn + "running_mean"] = g(src + "conv.batch_norm.running_mean")
            sd[bn + "running_var"] = g(src + "conv.batch_norm.running_var") - BN_EPS
            sd[bn + "num_batches_tracked"] = torch.as_tensor(
                int(np.asarray(tensors[src + "conv.batch_norm.num_batches_tracked"]).reshape(-1)[0]))
            for name in ("linear_q", "linear_k", "linear_v", "linear_out", "linear_pos"):
                sd[dst + "self_attn.%s.weight" % name] = g(src + "self_attn.%s.weight" % name)
            sd[dst + "self_attn.pos_bias_u"] = g(src + "self_attn.pos_bias_u")
            sd[dst + "self_attn.pos_bias_v"] = g(src + "self_attn.pos_bias_v")
        sd["embed.weight"] = g("decoder.prediction.embed.weight")
        p = hp["n_pred_dim"]
        # File order input, forget, output, candidate back to PyTorch's input, forget, candidate, output.
        order = np.concatenate([np.arange(0, 2 * p), np.arange(3 * p, 4 * p), np.arange(2 * p, 3 * p)])
        for l in range(hp["n_pred_layers"]):
            name = "decoder.prediction.dec_rnn.lstm."
            sd["lstm.weight_ih_l%d" % l] = g(name + "weight_ih_l%d" % l)[order]
            sd["lstm.weight_hh_l%d" % l] = g(name + "weight_hh_l%d" % l)[order]
            sd["lstm.bias_ih_l%d" % l] = g(name + "bias_h_l%d" % l)[order]
            sd["lstm.bias_hh_l%d" % l] = torch.zeros(4 * p)
        for dst, src in (("pred", "pred"), ("enc", "enc"), ("net", "joint_net.2")):
            sd["joint.%s.weight" % dst] = g("joint.%s.weight" % src)
            sd["joint.%s.bias" % dst] = g("joint.%s.bias" % src)
        self.load_state_dict(sd)

    @classmethod
    def from_file(cls, path_or_bytes):
        hp, tensors, filters, window, durations, vocab = parakeet_format.read_model(path_or_bytes)
        m = cls(hp, durations=durations, vocab=vocab, filters=filters, window=window)
        m.load_file_state(tensors)
        m.eval()
        return m

    def to_model_file(self, ftype=1):
        """A parakeet_format.ModelFile of this network with weights of type ftype (0 f32, 1 f16)."""
        hp = dict(self.hp)
        hp["ftype"] = ftype
        state = self.state_for_file()
        records = []
        for name, dims, kind in parakeet_format.tensor_table(hp):
            ttype = parakeet_format.tensor_type(kind, hp)
            a = state[name]
            if tuple(a.shape) != tuple(reversed(dims)):
                raise ValueError("%s has shape %s, the file wants %s" % (name, a.shape, tuple(reversed(dims))))
            records.append(parakeet_format.Record(name, dims, ttype, parakeet_format.encode_array(a, ttype)))
        header = [hp[k] for k in parakeet_format.HPARAM_NAMES]
        filters = self.filters if self.filters is not None else parakeet_format.mel_filter_bank(hp["n_mels"], hp["n_fft"])
        window = self.window if self.window is not None else parakeet_format.hann_window(400)
        return parakeet_format.ModelFile(header, np.asarray(filters, dtype=np.float32), window, self.durations,
                                         self.vocab, records)

    def write(self, path, ftype=1):
        self.to_model_file(ftype).write(path)
