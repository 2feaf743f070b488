#!/usr/bin/python3
"""Trains the Parakeet TDT model on the data of data.py and writes it in the engine's format.

  train.py --data DIR --out RUN [--steps N] [--seed S] [--resume RUN/last.pt] [model options]
  train.py --data DIR --out RUN2 --init RUN/last.pt --minutes M --lr LR   (a further phase)
  train.py --data DIR1,DIR2 --out RUN --merges 200 [--init-encoder RUN0/last.pt]
  train.py --data DIR --out RUN --merges 200 --init-model models/parakeet-meeting-small.bin
  train.py --data E1,E2 --out RUN --vocab vocab-1024.json --width 256 --layers 10 ...   (open vocabulary)

--data takes one or more data folders (comma-separated): all their training shards are used, the
validation set is the first folder's. --merges sets the vocabulary (0: letters; N: N byte-pair
merges over the word list, see vocab.py); --vocab FILE an open one instead (byte-pair pieces of
vocab.py learn, for natural English folders of data.py english). --init-encoder starts from another run's subsampling and
Conformer layers only (its vocabulary may differ), with a fresh prediction network, joint and
optimizer; its compute is carried in the totals like --init's. --init-model starts from the weights
of an engine model file (the shipped one, say, when its checkpoint is gone), with its shape and a
fresh optimizer; --merges must give the file's vocabulary. A file carries no training totals.

The learning-rate schedule (warm-up, then cosine) runs over --steps, or, when that is 0, over
--minutes of training time: CPU time over the thread count, validation excluded, so that a run
gets the same compute on a busy machine (where its wall time grows); or, with --wall-minutes, over
the wall clock, for a phase that must end by a given time. --init starts a further phase from
another run's checkpoint: its weights, optimizer moments and model shape, its place in the data
order; the phase's own schedule (--minutes, --wall-minutes or --steps, --lr, --final-lr, --warmup)
starts afresh, and the compute of the earlier phases is carried in the totals.
Prints a progress line every --log-every steps (loss, learning rate, time left) and a validation
line every --val-every steps (word error rate of greedy decoding in training voices and in the
held-out voices). Checkpoints go to RUN/last.pt every --ckpt-minutes and at the end; at the end the
model is also written as RUN/model-f32.bin and RUN/model-f16.bin. Pin it to 4 cores:

  taskset -c 0-3 train.py ...   (OMP_NUM_THREADS, OPENBLAS_NUM_THREADS, GOMP_SPINCOUNT and
                                 OPENBLAS_THREAD_TIMEOUT default to 4, 4, 0 and 4)
"""

import argparse
import ctypes
import glob
import json
import math
import os
import random
import shutil
import sys
import time

# Large tensors come from fresh mappings every step; faulted in 4 KiB at a time by many threads they
# kept the kernel's locks busy for most of a step (measured here: 1.5x slower at 12 threads). Where
# transparent huge pages are "madvise" (Debian's default), glibc asks for them when this tunable is
# set, and tunables are read at start: so a run starts itself once more with it.
if __name__ == "__main__" and "glibc.malloc.hugetlb" not in os.environ.get("GLIBC_TUNABLES", ""):
    os.environ["GLIBC_TUNABLES"] = ":".join(t for t in (os.environ.get("GLIBC_TUNABLES"), "glibc.malloc.hugetlb=1") if t)
    os.execv(sys.executable, sys.orig_argv)

# Before torch loads its thread pools: 4 threads each for OpenMP and OpenBLAS, and idle threads of
# both that sleep almost at once instead of spinning against each other (measured here: the spinning
# took more CPU time than the work).
for _k, _v in (("OMP_NUM_THREADS", "4"), ("OPENBLAS_NUM_THREADS", "4"), ("GOMP_SPINCOUNT", "0"),
               ("OPENBLAS_THREAD_TIMEOUT", "4")):
    os.environ.setdefault(_k, _v)
# Keep some freed memory in the heap: every step allocates the same large tensors, and returning
# them to the system costs a page fault per 4 KiB on the next step (much of the step's time here).
# Bounded, and with two arenas only, so that the heap does not grow without end.
try:
    _libc = ctypes.CDLL("libc.so.6")
    _libc.mallopt(-8, 2)  # M_ARENA_MAX
    _libc.mallopt(-3, 32 << 20)  # M_MMAP_THRESHOLD: the largest value glibc accepts
    _libc.mallopt(-1, 1 << 30)  # M_TRIM_THRESHOLD
    _libc.mallopt(-2, 64 << 20)  # M_TOP_PAD
except (OSError, AttributeError):
    pass

import numpy as np  # noqa: E402
import torch  # noqa: E402
import torch.nn.functional as F  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import data as data_mod  # noqa: E402
import frontend  # noqa: E402
import model as model_mod  # noqa: E402
import tdt_loss  # noqa: E402
import vocab as vocab_mod  # noqa: E402


def seed_everything(seed):
    random.seed(seed)
    np.random.seed(seed)
    torch.manual_seed(seed)


def make_batches(lengths, max_frames, max_items, rng):
    """Utterance indices grouped by similar length so that a batch's padded size stays under
    max_frames mel frames; batch order shuffled."""
    order = np.argsort(np.asarray(lengths) + rng.random(len(lengths)) * 20.0, kind="stable")
    batches, cur, longest = [], [], 0
    for i in order:
        n = int(lengths[i])
        if cur and (max(longest, n) * (len(cur) + 1) > max_frames or len(cur) >= max_items):
            batches.append(cur)
            cur, longest = [], 0
        cur.append(int(i))
        longest = max(longest, n)
    if cur:
        batches.append(cur)
    rng.shuffle(batches)
    return batches


def spec_augment(x, lengths, rng, freq_masks=2, freq_width=12, time_masks=2, time_frac=0.04):
    """Zeroes (the features' mean) random bands and stretches of frames, in place."""
    b, _, m = x.shape
    for i in range(b):
        n = int(lengths[i])
        for _ in range(freq_masks):
            w = int(rng.integers(0, freq_width + 1))
            f0 = int(rng.integers(0, m - w + 1))
            x[i, :n, f0:f0 + w] = 0.0
        for _ in range(time_masks):
            w = int(rng.integers(0, max(1, int(time_frac * n)) + 1))
            t0 = int(rng.integers(0, max(1, n - w + 1)))
            x[i, t0:t0 + w, :] = 0.0
    return x


def collate(feats, tokens, idx, extra_pad=0):
    lengths = torch.tensor([len(feats[i]) for i in idx])
    n_max = int(lengths.max()) + extra_pad
    x = torch.zeros(len(idx), n_max, feats[idx[0]].shape[1])
    for j, i in enumerate(idx):
        x[j, :len(feats[i])] = torch.from_numpy(feats[i].astype(np.float32))
    u = torch.tensor([len(tokens[i]) for i in idx])
    y = torch.zeros(len(idx), max(1, int(u.max())), dtype=torch.long)
    for j, i in enumerate(idx):
        y[j, :len(tokens[i])] = torch.tensor(tokens[i])
    return x, lengths, y, u


def batch_loss(m, x, lengths, y, u, max_cells=40000, ctc_head=None, ctc_weight=0.0, parts=None):
    """The TDT loss per label of a batch; with ctc_head, plus ctc_weight times a CTC loss per label
    of that head over the encoder output. parts, a dict, receives the two apart ("tdt", "ctc")."""
    enc, enc_len = m.encode(x, lengths)
    blank = torch.full((y.shape[0], 1), m.blank, dtype=torch.long)
    pred, _ = m.predict(torch.cat([blank, y], dim=1))
    label_arcs, blank_arcs = tdt_loss.chunked_arcs(m.joint_logits, enc, pred, y, m.blank, m.durations, max_cells)
    nll = -tdt_loss.lattice_log_likelihood(label_arcs, blank_arcs, m.durations, enc_len, u)
    loss = tdt_loss.reduce(nll, u, "mean_label")
    if parts is not None:
        parts["tdt"] = loss.item()
    if ctc_head is None:
        return loss
    ctc = ctc_loss(ctc_head, enc, enc_len, y, u, m.blank)
    if parts is not None:
        parts["ctc"] = ctc.item()
    return loss + ctc_weight * ctc


def ctc_loss(head, enc, enc_len, y, u, blank):
    """CTC over a linear head's pieces of every encoder frame (blank the TDT blank), per label. The
    head is not part of the model file: it only makes the encoder learn the sounds of the pieces
    early, which the TDT loss alone leaves to the prediction network's guesses for a long while."""
    log_probs = F.log_softmax(head(enc), dim=-1).transpose(0, 1)
    # An utterance too fast for its frames has no CTC path: it adds nothing rather than infinity.
    nll = F.ctc_loss(log_probs, y, enc_len, u, blank=blank, reduction="sum", zero_infinity=True)
    return nll / u.clamp(min=1).sum()


def make_ctc_head(m):
    return torch.nn.Linear(m.hp["n_audio_state"], m.hp["n_vocab"] + 1)


def make_optimizer(a, m, ctc_head, state=None):
    """AdamW over the model (no decay for vectors) and the CTC head, if any. state, a saved
    optimizer's, may lack the head's group (a run that adds the head on resume): it is added after."""
    decay = [p for p in m.parameters() if p.dim() >= 2]
    no_decay = [p for p in m.parameters() if p.dim() < 2]
    groups = [{"params": decay, "weight_decay": a.weight_decay}, {"params": no_decay, "weight_decay": 0.0}]
    head = [{"params": list(ctc_head.parameters()), "weight_decay": a.weight_decay}] if ctc_head else []
    adds_head = bool(head) and state is not None and len(state["param_groups"]) == len(groups)
    opt = torch.optim.AdamW(groups if adds_head else groups + head, lr=a.lr, betas=(0.9, 0.98), eps=1e-9)
    if state:
        if len(state["param_groups"]) != len(opt.param_groups):
            raise SystemExit("train: the checkpoint's optimizer has %d parameter groups, this run %d" %
                             (len(state["param_groups"]), len(groups) + len(head)))
        opt.load_state_dict(state)
    if adds_head:
        opt.add_param_group(head[0])
    return opt


@torch.no_grad()
def evaluate(m, feats, tokens, meta, voc, batch_frames=60000):
    """Word error rate of greedy decoding, per group of voices: {"train": .., "held": .., voice: ..}."""
    m.eval()
    errors, words = {}, {}
    order = np.argsort([len(f) for f in feats])
    for s in range(0, len(order), 32):
        idx = [int(i) for i in order[s:s + 32]]
        x, lengths, _, _ = collate(feats, tokens, idx)
        enc, enc_len = m.encode(x, lengths)
        for j, i in enumerate(idx):
            hyp = voc.decode(m.greedy_decode(enc[j, :int(enc_len[j])]))
            e, n = vocab_mod.word_errors(voc.decode(tokens[i]), hyp)
            voice = meta[i]["voice"]
            held = data_mod.is_held_out(voice)
            keys = [voice, "held" if held else "train"]
            if "kind" in meta[i]:  # natural English folders: also per kind of sentence and per synthesizer
                keys += ["%s %s" % (meta[i]["kind"], "held" if held else "train"),
                         "%s %s" % (voice.partition(":")[0], "held" if held else "train")]
            for key in keys:
                errors[key] = errors.get(key, 0) + e
                words[key] = words.get(key, 0) + n
    m.train()
    return {k: errors[k] / max(words[k], 1) for k in errors}


def lr_at(progress, a):
    """Linear warm-up over the first --warmup of the run, then a cosine down to --final-lr."""
    if progress < a.warmup:
        return a.lr * max(progress, 1e-3) / a.warmup
    frac = min(1.0, (progress - a.warmup) / max(1e-9, 1.0 - a.warmup))
    return a.final_lr + 0.5 * (a.lr - a.final_lr) * (1.0 + math.cos(math.pi * frac))


# The model's shape: each option and the hyperparameter it sets; the first five are the encoder's.
SHAPE = (("width", "n_audio_state"), ("heads", "n_audio_head"), ("layers", "n_audio_layer"),
         ("sub_channels", "n_subsampling_channels"), ("kernel", "n_conv_kernel"),
         ("pred_dim", "n_pred_dim"), ("pred_layers", "n_pred_layers"))
ENCODER_SHAPE = SHAPE[:5]


def build_model(a, voc):
    hp = model_mod.default_hparams(n_vocab=voc.size, n_mels=frontend.N_MELS, n_fft=frontend.N_FFT,
                                   **{name: getattr(a, k) for k, name in SHAPE})
    return model_mod.ParakeetTDT(hp, durations=list(range(5)), vocab=voc.pieces, dropout=a.dropout,
                                 filters=frontend.filters(), window=frontend.window())


def train_step(m, opt, loss_of, max_norm=5.0):
    """One optimiser step on the loss loss_of() returns; its value, or None when the loss or the
    gradient is not finite, and then the weights, the batch norms' running statistics and the
    optimiser's moments are left as they were (one such step would make every weight NaN, and every
    checkpoint after it; the forward pass alone updates the running statistics, which only the
    evaluation mode uses: a NaN there hides from the training loss and makes every decode empty)."""
    opt.zero_grad(set_to_none=True)
    buffers = {k: b.clone() for k, b in m.named_buffers()}

    def refused():
        opt.zero_grad(set_to_none=True)
        with torch.no_grad():
            for k, b in m.named_buffers():
                b.copy_(buffers[k])
        return None
    loss = loss_of()
    value = loss.item()
    if not math.isfinite(value):
        return refused()
    loss.backward()
    norm = torch.nn.utils.clip_grad_norm_([p for g in opt.param_groups for p in g["params"]], max_norm)
    if not math.isfinite(norm.item()):
        return refused()
    opt.step()
    return value


def state_is_finite(m, buffers=True):
    """Whether every weight (and, with buffers, every running statistic) of m is finite."""
    return all(torch.isfinite(v).all() for k, v in m.state_dict().items()
               if v.is_floating_point() and (buffers or not is_norm_statistic(k)))


def is_norm_statistic(key):
    return key.endswith(("running_mean", "running_var"))


def recompute_norm_statistics(m, batches):
    """The batch norms' running statistics anew, as the average over batches (an iterable of
    (x, lengths)) of each batch's own statistics: for a checkpoint whose statistics were lost (not
    finite) but whose weights are sound. The weights are not changed."""
    norms = [mod for mod in m.modules() if isinstance(mod, model_mod.MaskedBatchNorm1d)]
    momenta = [n.momentum for n in norms]
    was_training = m.training
    m.train()
    with torch.no_grad():
        for n in norms:
            n.running_mean.zero_()
            n.running_var.fill_(1.0)
        k = 0
        for x, lengths in batches:
            k += 1
            for n in norms:
                n.momentum = 1.0 / k  # the k-th batch's share of a plain average
            m.encode(x, lengths)
    for n, mom in zip(norms, momenta):
        n.momentum = mom
    m.train(was_training)
    return k


def save_checkpoint(path, m, opt, step, epoch, batch_pos, seconds, a, rng, wall=0.0, ctc_head=None):
    # Weights that are not finite would replace the last good checkpoint with one nothing can resume.
    if not state_is_finite(m):
        print("train: weights are not finite at step %d; %s is kept as it was" % (step, path), flush=True)
        return
    tmp = path + ".tmp"
    torch.save({"model": m.state_dict(), "opt": opt.state_dict(), "step": step, "epoch": epoch,
                "batch_pos": batch_pos, "seconds": seconds, "wall_seconds": wall, "args": vars(a),
                "rng": rng.bit_generator.state,
                "torch_rng": torch.get_rng_state(),
                "ctc_head": ctc_head.state_dict() if ctc_head else None}, tmp)
    os.replace(tmp, path)


def carry_totals(a, src):
    """The steps and training minutes of the run a new one starts from (and of the runs before it)."""
    a.init_steps = src["step"] + src["args"].get("init_steps", 0)
    a.init_minutes = round(src["seconds"] / 60 + src["args"].get("init_minutes", 0.0), 2)


def make_vocab(a):
    """The vocabulary a run's arguments describe: byte-pair pieces of a --vocab file, else the word
    list's letters and --merges merges (runs from before --merges used letters)."""
    if getattr(a, "vocab", None):
        return vocab_mod.PieceVocab.load(a.vocab)
    return vocab_mod.Vocab(vocab_mod.read_words(), getattr(a, "merges", 0))


def load_data(a, voc):
    folders = [d for d in a.data.split(",") if d]
    shards = []
    for d in folders:
        found = sorted(glob.glob(os.path.join(d, "train-*.npz")))
        if not found:
            raise SystemExit("train: no train-*.npz in %s (make them with data.py make)" % d)
        shards += found
    feats, tokens = [], []
    for s in shards:
        f, meta = data_mod.load_shard(s)
        for i, (x, m) in enumerate(zip(f, meta)):
            # Features are kept in f16: a near-silent band the front end normalises by a tiny
            # deviation can overflow it, and one such frame makes its every batch's loss NaN.
            if not np.isfinite(x).all():
                print("train: %s item %d (%r) left out: its features are not finite" %
                      (s, i, data_mod.transcript(m)), flush=True)
                continue
            feats.append(x)
            tokens.append(voc.encode(data_mod.transcript(m)))
    vf, vm = data_mod.load_shard(os.path.join(folders[0], "val.npz"))
    if a.val_items and len(vf) > a.val_items:
        keep = np.linspace(0, len(vf) - 1, a.val_items).astype(int)
        vf, vm = [vf[i] for i in keep], [vm[i] for i in keep]
    return feats, tokens, vf, [voc.encode(data_mod.transcript(m)) for m in vm], vm


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--data", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--resume")
    ap.add_argument("--init", help="a further phase from this checkpoint of another run (see above)")
    ap.add_argument("--init-encoder", help="start from this checkpoint's subsampling and Conformer layers")
    ap.add_argument("--init-model", help="start from this engine model file's weights (see above)")
    ap.add_argument("--merges", type=int, default=0, help="byte-pair merges of the vocabulary (0: letters)")
    ap.add_argument("--vocab", help="a byte-pair vocabulary file (vocab.py learn): an open vocabulary in place of "
                                    "the word list's; copied into the run's folder")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--steps", type=int, default=0,
                    help="optimizer steps (the schedule follows them); 0: the schedule follows the time, --minutes")
    ap.add_argument("--minutes", type=float, default=85.0,
                    help="training time when --steps is 0 (CPU minutes over --threads)")
    ap.add_argument("--wall-minutes", type=float, default=0.0,
                    help="when above 0 (and --steps is 0): the schedule follows the wall clock over this many "
                         "minutes instead, for a phase that must end by a given time; compute is still counted")
    ap.add_argument("--lr", type=float,
                    help="peak learning rate (default 1.5e-3; a resumed run keeps its own unless given: given, "
                         "the rest of its schedule follows the new peak)")
    ap.add_argument("--final-lr", type=float, default=1e-5)
    ap.add_argument("--warmup", type=float, default=0.06, help="fraction of the run spent warming up")
    ap.add_argument("--weight-decay", type=float, default=1e-3)
    ap.add_argument("--batch-frames", type=int,
                    help="padded mel frames per batch (default 20000; a resumed run keeps its own unless given: "
                         "fewer take less memory)")
    ap.add_argument("--batch-items", type=int, default=96)
    ap.add_argument("--width", type=int, default=192)
    ap.add_argument("--heads", type=int, default=4)
    ap.add_argument("--layers", type=int, default=6)
    ap.add_argument("--sub-channels", type=int, default=64)
    ap.add_argument("--kernel", type=int, default=9)
    ap.add_argument("--pred-dim", type=int, default=256)
    ap.add_argument("--pred-layers", type=int, default=1)
    ap.add_argument("--dropout", type=float, default=0.0)
    ap.add_argument("--ctc-weight", type=float,
                    help="weight of an auxiliary CTC loss on the encoder (default 0: none; a resumed run "
                         "keeps its own unless given: given on a resume, it adds the CTC head to the run)")
    ap.add_argument("--no-specaugment", action="store_true")
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--log-every", type=int, default=50)
    ap.add_argument("--val-every", type=int, default=250)
    ap.add_argument("--val-items", type=int, default=240, help="validation utterances used during training")
    ap.add_argument("--ckpt-minutes", type=float, default=10.0)
    a = ap.parse_args(argv)
    if sum(1 for x in (a.init, a.init_encoder, a.init_model) if x) > 1:
        ap.error("--init, --init-encoder and --init-model exclude each other")

    torch.set_num_threads(a.threads)
    os.makedirs(a.out, exist_ok=True)
    ck = torch.load(a.resume) if a.resume else None
    if ck:
        keep = {k: getattr(a, k) for k in ("resume", "out", "data", "threads")}
        for k in ("batch_frames", "ctc_weight", "lr"):
            if getattr(a, k) is not None:
                keep[k] = getattr(a, k)
        a = argparse.Namespace(**{**ck["args"], **keep})
    a.batch_frames = a.batch_frames or 20000
    a.ctc_weight = getattr(a, "ctc_weight", None) or 0.0
    a.lr = a.lr or 1.5e-3
    init = torch.load(a.init) if a.init and not ck else None
    if init:
        for k in [k for k, _ in SHAPE] + ["merges", "vocab"]:
            setattr(a, k, init["args"].get(k, 0))
        carry_totals(a, init)
    enc_init = torch.load(a.init_encoder) if a.init_encoder and not ck and not init else None
    if enc_init:
        for k, _ in ENCODER_SHAPE:
            setattr(a, k, enc_init["args"][k])
        carry_totals(a, enc_init)
    file_init = model_mod.ParakeetTDT.from_file(a.init_model) if a.init_model and not ck else None
    if file_init:
        for k, name in SHAPE:
            setattr(a, k, file_init.hp[name])
    seed_everything(a.seed)
    if getattr(a, "vocab", None) and not ck and os.path.abspath(a.vocab) != os.path.abspath(os.path.join(a.out, "vocab.json")):
        shutil.copyfile(a.vocab, os.path.join(a.out, "vocab.json"))
        a.vocab = os.path.abspath(os.path.join(a.out, "vocab.json"))
    voc = make_vocab(a)
    if file_init and list(file_init.vocab) != list(voc.pieces):
        raise SystemExit("train: %s has another vocabulary than --merges %d gives" % (a.init_model, a.merges))
    feats, tokens, vf, vt, vm = load_data(a, voc)
    hours = sum(len(f) for f in feats) / 100.0 / 3600.0
    m = build_model(a, voc)
    ctc_head = make_ctc_head(m) if a.ctc_weight > 0 else None
    rng = np.random.default_rng([a.seed, 7])
    step, epoch, batch_pos, seconds, wall = 0, 0, 0, 0.0, 0.0
    src = ck or init
    opt = make_optimizer(a, m, ctc_head, src["opt"] if src else None)
    if src:
        m.load_state_dict(src["model"])
        if ctc_head and src.get("ctc_head"):
            ctc_head.load_state_dict(src["ctc_head"])
        epoch, batch_pos = src["epoch"], src["batch_pos"]
        rng.bit_generator.state = src["rng"]
        torch.set_rng_state(src["torch_rng"])
    if ck:
        step, seconds, wall = ck["step"], ck["seconds"], ck.get("wall_seconds", 0.0)
    lengths = [len(f) for f in feats]
    # The batch order of an epoch depends only on the seed and the epoch, so a resumed run goes on
    # with the same batches.
    epoch_batches = lambda e: make_batches(lengths, a.batch_frames, a.batch_items, np.random.default_rng([a.seed, 11, e]))
    if src and not state_is_finite(m) and state_is_finite(m, buffers=False):
        # Runs from before train_step guarded them: a batch with a non-finite frame left the running
        # statistics NaN while the weights trained on. Measured again on this epoch's first batches.
        n = recompute_norm_statistics(m, (collate(feats, tokens, idx)[:2] for idx in epoch_batches(epoch)[:64]))
        print("train: the checkpoint's batch norm statistics were not finite: measured again on %d batches" % n,
              flush=True)
    if file_init:
        m.load_state_dict(file_init.state_dict())
    if enc_init:
        keep = {k: v for k, v in enc_init["model"].items() if k.startswith(("pre_encode.", "layers."))}
        m.load_state_dict(keep, strict=False)
    n_params = sum(p.numel() for p in m.parameters())
    print("train: %d utterances (%.1f h), %d validation, %.2f M parameters, %d pieces, %s, threads %d%s" %
          (len(feats), hours, len(vf), n_params / 1e6, voc.size, "%d steps" % a.steps if a.steps else
           "%g wall minutes" % a.wall_minutes if a.wall_minutes else "%g minutes" % a.minutes,
           torch.get_num_threads(), ", CTC weight %g" % a.ctc_weight if ctc_head else ""), flush=True)
    with open(os.path.join(a.out, "args.json"), "w") as f:
        json.dump(vars(a), f, indent=1)

    batches = epoch_batches(epoch)
    m.train()
    # Training time is compute: CPU time of all threads over the thread count, so that a run gets
    # its minutes on 4 cores however busy the machine is (the wall time is reported beside it).
    clock = lambda: time.process_time() / a.threads
    t_start, wall_start = clock(), time.time()
    t_ckpt = wall_start
    seconds0, step0, wall0 = seconds, step, wall
    loss_sum, loss_n, part_sums = 0.0, 0, {}
    ckpt = os.path.join(a.out, "last.pt")
    progress = lambda: (step / a.steps if a.steps else wall / (60.0 * a.wall_minutes) if a.wall_minutes
                        else seconds / (60.0 * a.minutes))
    while progress() < 1.0:
        if batch_pos >= len(batches):
            epoch, batch_pos = epoch + 1, 0
            batches = epoch_batches(epoch)
        idx = batches[batch_pos]
        batch_pos += 1
        # Now and then extra zero frames past the longest input, as a window larger than the audio has.
        extra = int(rng.integers(8, 200)) if rng.random() < 0.15 else 0
        x, xl, y, u = collate(feats, tokens, idx, extra)
        if not a.no_specaugment:
            spec_augment(x, xl, rng)
        lr = lr_at(progress(), a)
        for g in opt.param_groups:
            g["lr"] = lr
        parts = {}
        value = train_step(m, opt, lambda: batch_loss(m, x, xl, y, u, ctc_head=ctc_head,
                                                      ctc_weight=a.ctc_weight, parts=parts))
        step += 1
        if value is None:
            print("step %d: batch %d of epoch %d skipped: its loss or gradient is not finite" %
                  (step, batch_pos - 1, epoch), flush=True)
        else:
            loss_sum += value
            loss_n += 1
            for k, v in parts.items():
                part_sums[k] = part_sums.get(k, 0.0) + v
        now, c_now = time.time(), clock()
        seconds = seconds0 + c_now - t_start
        wall = wall0 + now - wall_start
        done = progress() >= 1.0
        if step % a.log_every == 0 or done:
            rate = (seconds - seconds0) / max(1, step - step0)
            left = (1.0 - min(progress(), 1.0)) * (a.steps * rate if a.steps else
                                                   60.0 * (a.wall_minutes or a.minutes))
            apart = " (tdt %.4f ctc %.4f)" % (part_sums.get("tdt", 0.0) / max(loss_n, 1),
                                               part_sums.get("ctc", 0.0) / max(loss_n, 1)) if ctc_head else ""
            print("step %d epoch %d loss %.4f%s lr %.2e  %.2f s/step, %.1f min in, %.1f min left (%.1f min wall)" %
                  (step, epoch, loss_sum / max(loss_n, 1), apart, lr, rate, seconds / 60, left / 60,
                   (now - wall_start) / 60), flush=True)
            loss_sum, loss_n, part_sums = 0.0, 0, {}
        if step % a.val_every == 0 or done:
            w = evaluate(m, vf, vt, vm, voc)
            print("val step %d: WER train voices %.2f %%, held-out voices %.2f %%  (%s)" %
                  (step, 100 * w.get("train", math.nan), 100 * w.get("held", math.nan),
                   ", ".join("%s %.1f" % (k, 100 * v) for k, v in sorted(w.items()) if k not in ("train", "held"))),
                  flush=True)
            # Validation is not training time: the schedule and the budget count only steps.
            t_start += clock() - c_now
        if now - t_ckpt > a.ckpt_minutes * 60:
            save_checkpoint(ckpt, m, opt, step, epoch, batch_pos, seconds, a, rng, wall, ctc_head)
            t_ckpt = now
    save_checkpoint(ckpt, m, opt, step, epoch, batch_pos, seconds, a, rng, wall, ctc_head)
    a.steps_done = step
    a.train_minutes = round(seconds / 60, 1)
    a.train_wall_minutes = round(wall / 60, 1)
    a.total_steps = step + getattr(a, "init_steps", 0)
    a.total_train_minutes = round(seconds / 60 + getattr(a, "init_minutes", 0.0), 1)
    a.wall_minutes_last_session = round((time.time() - wall_start) / 60, 1)
    m.eval()
    with open(os.path.join(a.out, "args.json"), "w") as f:
        json.dump(vars(a), f, indent=1)
    for ftype, name in ((0, "model-f32.bin"), (1, "model-f16.bin")):
        m.write(os.path.join(a.out, name), ftype)
    print("train: done, %d steps in %.1f min of training (with earlier phases %d steps, %.1f min); wrote %s" %
          (step, seconds / 60, a.total_steps, a.total_train_minutes, os.path.join(a.out, "model-f16.bin")),
          flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
