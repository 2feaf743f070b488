#!/usr/bin/python3
"""The training code on tiny configurations: the TDT loss against brute force and torchaudio's RNN-T
loss, the masked batch statistics, feature parity between training and the engine, and the export
round trip through the engine.

Needs python3-torch (scripts/setup --train); without it the test reports itself skipped (status 77).
Engine programs come from the environment: HOLVARN_TRANSCRIBE, PARAKEET_TRAIN_FEATURES.
"""

import json
import math
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import wave

try:
    import torch
    import torchaudio
except ImportError:
    print("skipped: python3-torch not installed (scripts/setup --train)")
    sys.exit(77)

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
import data as data_mod  # noqa: E402
import evaluate as evaluate_mod  # noqa: E402
import export as export_mod  # noqa: E402
import frontend  # noqa: E402
import model as model_mod  # noqa: E402
import tdt_loss  # noqa: E402
import text as text_mod  # noqa: E402
import train as train_mod  # noqa: E402
import vocab as vocab_mod  # noqa: E402
import voices as voices_mod  # noqa: E402

TRANSCRIBE = os.environ.get("HOLVARN_TRANSCRIBE")
FEATURES = os.environ.get("PARAKEET_TRAIN_FEATURES")


def brute_force_nll(tok_lp, dur_lp, labels, n_frames, n_labels, blank, durations):
    """Minus the log of the sum over every path of the lattice, enumerated one by one."""
    paths = []

    def walk(t, u, lp):
        if t == n_frames:
            if u == n_labels:
                paths.append(lp)
            return
        if t > n_frames:
            return
        for j, d in enumerate(durations):
            if d > 0:
                walk(t + d, u, lp + tok_lp[t, u, blank] + dur_lp[t, u, j])
            if u < n_labels:
                walk(t + d, u + 1, lp + tok_lp[t, u, labels[u]] + dur_lp[t, u, j])
    walk(0, 0, torch.zeros((), dtype=torch.float64))
    return -torch.logsumexp(torch.stack(paths), 0) if paths else torch.tensor(math.inf, dtype=torch.float64)


class Loss(unittest.TestCase):
    def test_against_brute_force(self):
        # (durations, frames per utterance, labels per utterance): shorter utterances than the
        # batch's widest, a single frame, and tables without 0 or with gaps.
        cases = [
            ([0, 1, 2, 3, 4], [5, 3, 1], [3, 1, 2]),
            ([0, 1, 2], [4, 4, 2], [2, 0, 3]),
            ([1, 2], [5, 2, 4], [3, 1, 2]),
            ([0, 2, 3], [6, 3, 5], [2, 2, 1]),
        ]
        gen = torch.Generator().manual_seed(3)
        vocab, blank = 4, 4
        for durations, frames, n_labels in cases:
            with self.subTest(durations=durations):
                b, t, u = len(frames), max(frames), max(n_labels)
                tok = torch.randn(b, t, u + 1, vocab + 1, generator=gen, dtype=torch.float64).log_softmax(-1)
                dur = torch.randn(b, t, u + 1, len(durations), generator=gen, dtype=torch.float64).log_softmax(-1)
                labels = torch.randint(0, vocab, (b, u), generator=gen)
                got = tdt_loss.tdt_loss(tok, dur, labels, torch.tensor(frames), torch.tensor(n_labels), blank,
                                        durations, reduction="none")
                want = torch.stack([brute_force_nll(tok[i], dur[i], labels[i].tolist(), frames[i], n_labels[i],
                                                    blank, durations) for i in range(b)])
                # A lattice with no path (two labels in one frame without duration 0) costs "infinity".
                finite = torch.isfinite(want)
                self.assertTrue(torch.allclose(got[finite], want[finite], atol=1e-9), (got, want))
                self.assertTrue(bool((got[~finite] > 1e3).all()), got)

    def test_gradient(self):
        gen = torch.Generator().manual_seed(5)
        tok = torch.randn(2, 3, 3, 4, generator=gen, dtype=torch.float64, requires_grad=True)
        dur = torch.randn(2, 3, 3, 3, generator=gen, dtype=torch.float64, requires_grad=True)
        labels = torch.tensor([[0, 2], [1, 1]])
        f = lambda a, b: tdt_loss.tdt_loss(a.log_softmax(-1), b.log_softmax(-1), labels, torch.tensor([3, 2]),
                                           torch.tensor([2, 1]), 3, [0, 1, 2])
        self.assertTrue(torch.autograd.gradcheck(f, (tok, dur)))

    def test_rnnt_arcs_match_torchaudio(self):
        # Labels that never move in time and blanks that always move one frame: the RNN-T lattice.
        gen = torch.Generator().manual_seed(7)
        b, t, u, vocab = 3, 7, 4, 5
        logits = torch.randn(b, t, u + 1, vocab + 1, generator=gen)
        labels = torch.randint(0, vocab, (b, u), generator=gen, dtype=torch.int32)
        frames = torch.tensor([7, 4, 1], dtype=torch.int32)
        n_labels = torch.tensor([4, 2, 3], dtype=torch.int32)
        want = torchaudio.functional.rnnt_loss(logits, labels, frames, n_labels, blank=vocab, reduction="none")
        lp = logits.double().log_softmax(-1)
        lab = lp[:, :, :u, :].gather(3, labels[:, None, :, None].expand(-1, t, -1, 1).long())
        never = torch.full_like(lab, tdt_loss.NEG)
        label_arcs = torch.cat([lab, never], -1)
        blank_arcs = torch.cat([torch.full_like(lp[..., vocab:], tdt_loss.NEG), lp[..., vocab:]], -1)
        got = -tdt_loss.lattice_log_likelihood(label_arcs, blank_arcs, [0, 1], frames, n_labels)
        self.assertTrue(torch.allclose(got.float(), want, atol=1e-4), (got, want))


def tiny_model(seed=0, dropout=0.0, merges=200):
    torch.manual_seed(seed)
    voc = vocab_mod.Vocab(vocab_mod.read_words(), merges)
    hp = model_mod.default_hparams(n_vocab=voc.size, n_audio_state=32, n_audio_head=2, n_audio_layer=2,
                                   n_subsampling_channels=8, n_pred_dim=32, n_mels=frontend.N_MELS)
    return model_mod.ParakeetTDT(hp, vocab=voc.pieces, dropout=dropout, filters=frontend.filters(),
                                 window=frontend.window()), voc


class Network(unittest.TestCase):
    def test_checkpoint_average(self):
        a, b = tiny_model(seed=1)[0].state_dict(), tiny_model(seed=2)[0].state_dict()
        counters = [k for k, v in b.items() if not v.is_floating_point()]
        self.assertTrue(counters)
        for k in counters:
            b[k] = b[k] + 7
        avg = export_mod.averaged([a, b])
        for k, v in avg.items():
            if v.is_floating_point():
                torch.testing.assert_close(v, (a[k] + b[k]) / 2)
            else:
                self.assertTrue(torch.equal(v, b[k]), k)
        # Another network's checkpoint is refused, not half-averaged.
        other = tiny_model(seed=1, merges=0)[0].state_dict()
        with self.assertRaises(ValueError):
            export_mod.averaged([a, other])

    def test_a_step_whose_loss_or_gradient_is_not_finite_changes_nothing(self):
        m, _ = tiny_model(seed=5)
        opt = torch.optim.AdamW(m.parameters(), lr=1e-2)
        w = next(m.parameters())
        finite = lambda: (w * w).sum()
        self.assertIsNotNone(train_mod.train_step(m, opt, finite))
        before = {k: v.clone() for k, v in m.state_dict().items()}
        moments = {k: v.clone() for k, v in opt.state[w].items()}
        bad_frame = torch.randn(1, 40, frontend.N_MELS)
        bad_frame[0, 17, 3] = float("inf")  # an f16 feature that overflowed
        cases = {"loss": lambda: (w * float("nan")).sum(),
                 "infinite loss": lambda: (w * float("inf")).sum(),
                 "gradient": lambda: (torch.sqrt(w - w) * 0.0).sum(),  # finite loss, NaN gradient
                 # The forward pass updates the batch norms' running statistics before the loss is known.
                 "features": lambda: m.encode(bad_frame, torch.tensor([40]))[0].sum()}
        for name, loss_of in cases.items():
            with self.subTest(name):
                self.assertIsNone(train_mod.train_step(m, opt, loss_of))
                for k, v in m.state_dict().items():
                    self.assertTrue(torch.equal(v, before[k]), k)
                for k, v in opt.state[w].items():
                    self.assertTrue(torch.equal(v, moments[k]), k)
        # A checkpoint of weights that are not finite does not replace the last good one.
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "last.pt")
            args = type("Args", (), {})()
            rng = np.random.default_rng(1)
            train_mod.save_checkpoint(path, m, opt, 1, 0, 0, 0.0, args, rng)
            good = open(path, "rb").read()
            with torch.no_grad():
                w.fill_(float("nan"))
            train_mod.save_checkpoint(path, m, opt, 2, 0, 0, 0.0, args, rng)
            self.assertEqual(open(path, "rb").read(), good)
            m.load_state_dict(before)
            with torch.no_grad():
                m.layers[0].conv.batch_norm.running_var.fill_(float("nan"))
            train_mod.save_checkpoint(path, m, opt, 3, 0, 0, 0.0, args, rng)
            self.assertEqual(open(path, "rb").read(), good)

    def test_lost_norm_statistics_are_measured_again(self):
        m, _ = tiny_model(seed=6)
        gen = torch.Generator().manual_seed(6)
        batches = [(torch.randn(2, 60, frontend.N_MELS, generator=gen) * 3 + 1, torch.tensor([60, 45]))
                   for _ in range(3)]
        norms = [mod for mod in m.modules() if isinstance(mod, model_mod.MaskedBatchNorm1d)]
        # The reference: each norm's statistics of each batch, averaged, with the weights as they are.
        seen = {id(n): [] for n in norms}
        hooks = [n.register_forward_hook(lambda mod, inp, out: seen[id(mod)].append(inp)) for n in norms]
        with torch.no_grad():
            m.train()
            for x, n in batches:
                m.encode(x, n)
        for h in hooks:
            h.remove()
        with torch.no_grad():
            for n in norms:
                n.running_mean.fill_(float("nan"))
                n.running_var.fill_(float("nan"))
        weights = {k: v.clone() for k, v in m.named_parameters()}
        m.eval()
        self.assertEqual(train_mod.recompute_norm_statistics(m, batches), 3)
        self.assertFalse(m.training)
        self.assertTrue(train_mod.state_is_finite(m))
        for k, v in m.named_parameters():
            self.assertTrue(torch.equal(v, weights[k]), k)
        for n in norms:
            means, vars_ = [], []
            for inp in seen[id(n)]:
                one = model_mod.MaskedBatchNorm1d(inp[0].shape[1], momentum=1.0).train()
                one(*inp)
                means.append(one.running_mean)
                vars_.append(one.running_var)
            torch.testing.assert_close(n.running_mean, torch.stack(means).mean(0))
            torch.testing.assert_close(n.running_var, torch.stack(vars_).mean(0))
        self.assertEqual(norms[0].momentum, 0.1)

    def test_a_run_adds_the_ctc_head_in_a_later_phase_and_keeps_it_on_resume(self):
        voc = vocab_mod.Vocab(vocab_mod.read_words(), 0)
        words = vocab_mod.read_words()
        gen = np.random.default_rng(3)
        items = [({"text": " ".join(words[i:i + 2]), "join": [], "voice": "espeak-ng:en"},
                  gen.standard_normal((40 + 7 * i, frontend.N_MELS)).astype(np.float16), None) for i in range(6)]
        shape = ["--width", "32", "--heads", "2", "--layers", "1", "--sub-channels", "8", "--pred-dim", "32",
                 "--threads", "1", "--log-every", "1", "--val-every", "1000", "--val-items", "2"]
        with tempfile.TemporaryDirectory() as d:
            data_mod.write_shard(os.path.join(d, "train-000.npz"), items)
            data_mod.write_shard(os.path.join(d, "val.npz"), items[:2])
            run = lambda *argv: train_mod.main(["--data", d, *argv])
            self.assertEqual(run("--out", d + "/a", "--steps", "2", *shape), 0)
            self.assertIsNone(torch.load(d + "/a/last.pt")["ctc_head"])
            # A further phase adds the head to an optimizer saved without it.
            self.assertEqual(run("--out", d + "/b", "--init", d + "/a/last.pt", "--steps", "3",
                                 "--ctc-weight", "0.3", "--threads", "1", "--log-every", "1"), 0)
            b = torch.load(d + "/b/last.pt")
            self.assertEqual(b["args"]["ctc_weight"], 0.3)
            self.assertEqual(len(b["opt"]["param_groups"]), 3)
            head = b["ctc_head"]
            self.assertEqual(head["weight"].shape, (voc.size + 1, 32))
            # A resume keeps the head and its optimizer group (and takes a new peak learning rate);
            # the model file has no trace of the head.
            self.assertEqual(run("--out", d + "/b", "--resume", d + "/b/last.pt", "--threads", "1", "--lr", "5e-4"), 0)
            resumed = torch.load(d + "/b/last.pt")
            self.assertTrue(torch.equal(resumed["ctc_head"]["weight"], head["weight"]))
            self.assertEqual((resumed["args"]["lr"], resumed["args"]["ctc_weight"]), (5e-4, 0.3))
            written = model_mod.ParakeetTDT.from_file(d + "/b/model-f32.bin")
            self.assertFalse([k for k in written.state_dict() if "ctc" in k])

    def test_chunked_joint_is_the_whole_one(self):
        # The training loss runs the joint network over stretches of frames, recomputed in the
        # backward pass: loss and gradients must be those of the whole joint output at once.
        m, voc = tiny_model(seed=4)
        gen = torch.Generator().manual_seed(4)
        x = torch.randn(3, 90, frontend.N_MELS, generator=gen)
        lengths = torch.tensor([90, 61, 17])
        labels = [voc.encode("good morning everyone"), voc.encode("send it"), []]  # the last: silence
        u = torch.tensor([len(t) for t in labels])
        y = torch.tensor([t + [0] * (int(u.max()) - len(t)) for t in labels])

        def whole():
            enc, enc_len = m.encode(x, lengths)
            pred, _ = m.predict(torch.cat([torch.full((3, 1), m.blank), y], dim=1))
            tok, dur = m.split_log_probs(m.joint_logits(enc, pred))
            return tdt_loss.tdt_loss(tok, dur, y, enc_len, u, m.blank, m.durations)
        results = []
        for f in (whole, lambda: train_mod.batch_loss(m, x, lengths, y, u, max_cells=20)):
            m.zero_grad()
            loss = f()
            loss.backward()
            results.append((loss.detach(), [p.grad.clone() for p in m.parameters()]))
        torch.testing.assert_close(results[0][0], results[1][0])
        for a, b in zip(results[0][1], results[1][1]):
            torch.testing.assert_close(a, b, atol=1e-5, rtol=1e-4)

    def test_batch_norm_ignores_padded_frames(self):
        bn = model_mod.MaskedBatchNorm1d(3)
        x = torch.randn(2, 3, 6)
        valid = torch.tensor([[True] * 6, [True] * 4 + [False] * 2])
        padded = x.clone()
        padded[1, :, 4:] = 1e3  # garbage where there is no audio
        y = bn(padded, valid)
        ref = torch.cat([x[0], x[1, :, :4]], dim=1)
        mean, var = ref.mean(1), ref.var(1, unbiased=False)
        want = (x - mean[None, :, None]) / torch.sqrt(var[None, :, None] + model_mod.BN_EPS)
        self.assertTrue(torch.allclose(y[0], want[0], atol=1e-5))
        self.assertTrue(torch.allclose(y[1, :, :4], want[1, :, :4], atol=1e-5))
        self.assertTrue(torch.allclose(bn.running_mean, 0.1 * mean, atol=1e-6))

    def test_padded_batch_is_each_utterance_alone(self):
        # In a batch, a shorter utterance sees what the engine's chunk run of it sees: zero frames
        # after it, masked keys.
        m, _ = tiny_model()
        m.eval()
        a, b = torch.randn(50, frontend.N_MELS), torch.randn(83, frontend.N_MELS)
        x = torch.zeros(2, 83, frontend.N_MELS)
        x[0, :50], x[1] = a, b
        with torch.no_grad():
            enc, n = m.encode(x, torch.tensor([50, 83]))
            pad = torch.zeros(1, 83, frontend.N_MELS)
            pad[0, :50] = a
            alone_a, _ = m.encode(pad, torch.tensor([50]))
            alone_b, _ = m.encode(b[None], torch.tensor([83]))
        self.assertEqual(n.tolist(), [7, 11])
        self.assertTrue(torch.allclose(enc[0], alone_a[0], atol=1e-5))
        self.assertTrue(torch.allclose(enc[1], alone_b[0], atol=1e-5))


class Data(unittest.TestCase):
    def test_items_whose_features_are_not_finite_are_left_out(self):
        # An f16 feature that overflowed made every batch holding its utterance NaN.
        voc = vocab_mod.Vocab(vocab_mod.read_words(), 0)
        good = np.ones((12, frontend.N_MELS), np.float16)
        bad = good.copy()
        bad[5, 3] = np.float16(np.inf)
        w = vocab_mod.read_words()[:3]
        items = [({"text": t, "join": []}, f, None) for t, f in zip(w, (good, bad, good))]
        with tempfile.TemporaryDirectory() as d:
            data_mod.write_shard(os.path.join(d, "train-000.npz"), items)
            data_mod.write_shard(os.path.join(d, "val.npz"), items[:1])
            args = type("Args", (), {"data": d, "val_items": 0})()
            feats, tokens, *_ = train_mod.load_data(args, voc)
        self.assertEqual(len(feats), 2)
        self.assertEqual(tokens, [voc.encode(w[0]), voc.encode(w[2])])

    def test_random_accents_are_spoken_with_their_substitutions(self):
        # espeak-ng falls back to its default voice for a name it cannot find, and drops a phoneme
        # it does not know: each accent must load, and its substitutions must change what it says.
        words = " ".join(vocab_mod.read_words())
        phonemes = lambda path, voice: subprocess.run(
            ["espeak-ng", "-q", "-x", "--path=" + path, "-v", voice, words],
            capture_output=True, text=True, check=True).stdout
        with tempfile.TemporaryDirectory() as d:
            root, names = data_mod.make_espeak_data(d, 0, seed=4, n_accents=6)
            gmw = os.path.join(root, "espeak-ng-data", "lang", "gmw")
            for name in names:
                with self.subTest(accent=name):
                    with open(os.path.join(gmw, name)) as f:
                        lines = f.read().splitlines()
                    with open(os.path.join(gmw, "plain"), "w") as f:  # the same accent without substitutions
                        f.write("\n".join(["name plain"] + [l for l in lines[1:] if not l.startswith("replace ")]))
                    self.assertNotEqual(phonemes(root, name), phonemes(root, "plain"))
                    self.assertGreater(len(data_mod.synthesize("good morning", name + "+f3", 150, espeak_path=root)),
                                       8000)

    def test_training_jobs_with_and_without_accents(self):
        words = vocab_mod.read_words()
        voices = ["en-us", "en-gb-x-rp+f3"]
        accents = data_mod.accent_voices(["acc000", "acc001"])
        plain = data_mod.training_jobs(3, words, 400, set(), voices)
        # Without accents the stream is what it was before they existed, so older folders can be made again.
        self.assertEqual(plain, data_mod.training_jobs(3, words, 400, set(), voices, accents=(), accent_share=0.5))
        mixed = data_mod.training_jobs(3, words, 400, set(), voices, accents=accents, accent_share=0.5)
        share = sum(j["voice"].startswith("acc") for j in mixed) / len(mixed)
        self.assertTrue(0.4 < share < 0.6, share)
        self.assertFalse(any(data_mod.is_held_out(j["voice"]) for j in mixed))


def write_float_wav(path, samples):
    """16 kHz mono 32-bit float WAV."""
    import struct
    payload = np.asarray(samples, dtype="<f4").tobytes()
    fmt = struct.pack("<HHIIHH", 3, 1, 16000, 64000, 4, 32)
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(payload)) + payload
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", len(body)) + body)


def run_transcribe(args):
    p = subprocess.run([TRANSCRIBE, *args], capture_output=True, timeout=120)
    if p.returncode != 0:
        raise AssertionError("holvarn-transcribe %s: %s" % (" ".join(args), p.stderr.decode(errors="replace")))
    return json.loads(p.stdout)


@unittest.skipUnless(TRANSCRIBE and FEATURES, "needs HOLVARN_TRANSCRIBE and PARAKEET_TRAIN_FEATURES")
class Engine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        d = cls.tmp.name
        words = ["good morning everyone", "the meeting will start in five minutes", "send the report"]
        cls.texts = words
        cls.clips = [data_mod.synthesize(t, v, w) for t, v, w in
                     zip(words, ["en-us", "en-gb-x-rp+f3", "en"], [150, 175, 210])]
        cls.wavs = []
        for i, c in enumerate(cls.clips):
            path = os.path.join(d, "clip%d.wav" % i)
            write_float_wav(path, c)
            cls.wavs.append(path)
        cls.frontend_model = os.path.join(d, "frontend.bin")
        frontend.write_frontend_model(cls.frontend_model)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_training_features_are_the_engines(self):
        # What training learns from (the feature program over the front-end file) must be what the
        # engine computes with an exported model.
        m, _ = tiny_model()
        path = os.path.join(self.tmp.name, "tiny.bin")
        m.write(path, ftype=0)
        server = data_mod.FeatureServer(FEATURES, self.frontend_model)
        try:
            for wav, clip in zip(self.wavs, self.clips):
                mel_path = os.path.join(self.tmp.name, "mel.npy")
                run_transcribe(["--parakeet", path, "--dump-mel", mel_path, "--json", wav])
                np.testing.assert_array_equal(server(clip), np.load(mel_path))
        finally:
            server.close()

    def test_export_round_trip(self):
        # A tiny model trained a few steps (so that batch statistics and every weight moved) and
        # still undecided enough to emit tokens: the engine and PyTorch decode the same tokens at the
        # same frames, and the engine's encoder output is PyTorch's.
        m, voc = tiny_model(seed=1)
        server = data_mod.FeatureServer(FEATURES, self.frontend_model)
        feats = [server(c) for c in self.clips]
        server.close()
        tokens = [voc.encode(t) for t in self.texts]
        opt = torch.optim.AdamW(m.parameters(), lr=3e-4)
        m.train()
        for _ in range(3):
            x, xl, y, u = train_mod.collate(feats, tokens, [0, 1, 2])
            loss = train_mod.batch_loss(m, x, xl, y, u)
            opt.zero_grad()
            loss.backward()
            opt.step()
        self.assertTrue(math.isfinite(loss.item()))
        m.eval()
        emitted = 0
        for ftype in (0, 1):
            path = os.path.join(self.tmp.name, "round%d.bin" % ftype)
            m.write(path, ftype)
            loaded = model_mod.ParakeetTDT.from_file(path)
            for i, wav in enumerate(self.wavs):
                with self.subTest(ftype=ftype, clip=i):
                    enc_path = os.path.join(self.tmp.name, "enc.npy")
                    out = run_transcribe(["--parakeet", path, "--dump-encoder", enc_path, "--json", wav])
                    engine = [(t["id"], t["frame"], t["duration"]) for s in out["segments"] for t in s["tokens"]]
                    x = torch.tensor(feats[i])[None]
                    with torch.no_grad():
                        enc, _ = loaded.encode(x, torch.tensor([x.shape[1]]))
                    np.testing.assert_allclose(np.load(enc_path), enc[0].numpy(), atol=2e-3 if ftype else 1e-4)
                    steps = []
                    ids = loaded.greedy_decode(enc[0], steps)
                    self.assertEqual(engine, steps)
                    self.assertEqual(out["text"], loaded.text(ids))
                    if ftype == 0:
                        self.assertEqual(ids, m.transcribe_features(feats[i]))
                    emitted += len(ids)
        self.assertGreater(emitted, 0, "the model emitted nothing: the comparison proves little")


    def test_engine_renders_byte_pair_pieces(self):
        # The engine writes a text from the pieces a model emits; a model steered to emit a
        # sentence's pieces must come back as the sentence, word starts and all.
        voc = vocab_mod.PieceVocab.learn(PieceVocabulary.LINES, 90)
        for line in ["who will write the summary", "forty two", "zebra"]:
            with self.subTest(line=line):
                ids = voc.encode(line)
                path = os.path.join(self.tmp.name, "steered.bin")
                steering_model(voc, ids).write(path, ftype=0)
                wav = os.path.join(self.tmp.name, "quiet.wav")
                write_float_wav(wav, np.zeros(16000 * 3, np.float32))
                out = run_transcribe(["--parakeet", path, "--json", wav])
                self.assertEqual([t["piece"] for s in out["segments"] for t in s["tokens"]],
                                 [voc.pieces[i] for i in ids])
                self.assertEqual(out["text"], line)
                self.assertEqual(voc.decode(ids), line)


def steering_model(voc, ids):
    """A model that emits the distinct token ids in order, one an encoder frame, whatever it hears:
    the encoder's part of the joint is zero; the token fed last (blank at the start) lights one unit
    of the prediction network (its embedding, an LSTM that forgets at once), and that unit's row of
    the joint network scores the next token (blank after the last) and duration 1."""
    if len(set(ids)) != len(ids):
        raise ValueError("the steered tokens must be distinct")
    p = 32
    hp = model_mod.default_hparams(n_vocab=voc.size, n_audio_state=32, n_audio_head=2, n_audio_layer=1,
                                   n_subsampling_channels=8, n_pred_dim=p, n_pred_layers=1, n_mels=frontend.N_MELS)
    m = model_mod.ParakeetTDT(hp, vocab=voc.pieces, filters=frontend.filters(), window=frontend.window())
    with torch.no_grad():
        for w in m.parameters():
            w.zero_()
        fed = [m.blank] + list(ids)
        nxt = list(ids) + [m.blank]
        for unit, (token, following) in enumerate(zip(fed, nxt)):
            m.embed.weight[token, unit] = 3.0
            m.joint.net.weight[following, unit] = 10.0
        m.lstm.weight_ih_l0[2 * p:3 * p] = torch.eye(p)  # PyTorch's gate order: input, forget, candidate, output
        m.lstm.bias_ih_l0[:p] = 20.0
        m.lstm.bias_ih_l0[p:2 * p] = -20.0
        m.lstm.bias_ih_l0[3 * p:] = 20.0
        m.joint.pred.weight.copy_(torch.eye(p))
        m.joint.net.bias[m.blank + 1 + 1] = 5.0  # duration index 1: one frame
    m.eval()
    return m


@unittest.skipUnless(FEATURES and shutil.which("flite") and shutil.which("text2wave"),
                     "needs PARAKEET_TRAIN_FEATURES, flite and festival (scripts/setup --train)")
class EnglishData(unittest.TestCase):
    def write_text(self, d, meeting_train=None):
        os.makedirs(d, exist_ok=True)
        files = {"meeting-train": meeting_train or text_mod.meeting_sentences(1, 40, False),
                 "meeting-held": text_mod.meeting_sentences(1, 3, True),
                 "general-train": [t for t in PieceVocabulary.LINES[:6] if not text_mod.is_held_out(t)],
                 "general-held": ["Nothing is so simple that it cannot be done badly."]}
        for name, lines in files.items():
            text_mod.write_lines(os.path.join(d, name + ".txt"), lines)
        return files

    def test_folder_speaks_only_training_sentences_in_training_voices(self):
        with tempfile.TemporaryDirectory() as d:
            files = self.write_text(os.path.join(d, "text"))
            out = os.path.join(d, "e")
            args = ["english", "--out", out, "--text", os.path.join(d, "text"), "--hours", "0.04", "--jobs", "2",
                    "--val-sentences", "1", "--random-variants", "2", "--random-accents", "1", "--silence", "0.25"]
            self.assertEqual(data_mod.main(args), 0)
            feats, meta = data_mod.load_shard(os.path.join(out, "train-000.npz"))
            with open(os.path.join(out, "meta.json")) as f:
                manifest = json.load(f)
            self.assertEqual(manifest["utterances"], len(meta))
            self.assertGreater(len(meta), 15)
            allowed = {text_mod.transcript(t) for k in ("meeting-train", "general-train") for t in files[k]}
            synths = set()
            for m, f in zip(meta, feats):
                self.assertEqual(data_mod.transcript(m), m["text"])
                if m["kind"] == "silence":
                    self.assertEqual((m["text"], m["said"]), ("", []))
                    continue
                self.assertEqual(m["text"], text_mod.transcript(" ".join(m["said"])))
                self.assertTrue(all(text_mod.transcript(t) in allowed for t in m["said"]), m)
                self.assertFalse(data_mod.is_held_out(m["voice"]), m["voice"])
                synths.add(voices_mod.split_voice(m["voice"])[0])
                self.assertEqual(f.shape[1], frontend.N_MELS)
            self.assertIn("silence", {m["kind"] for m in meta})
            self.assertEqual(synths, {"espeak-ng", "flite", "festival"})
            _, val = data_mod.load_shard(os.path.join(out, "val.npz"))
            self.assertEqual(len(val), 2 * (1 + len(data_mod.REPORT_HELD_ENGLISH)))
            self.assertEqual({m["voice"] for m in val if data_mod.is_held_out(m["voice"])},
                             set(data_mod.REPORT_HELD_ENGLISH))
            self.assertEqual({m["text"] for m in val},
                             {text_mod.transcript(files[k][0]) for k in ("meeting-held", "general-held")})
            # The evaluation's test sentences are the held-out ones after those of the validation.
            self.assertEqual(evaluate_mod.english_test_sentences([out], 5),
                             {"meeting": files["meeting-held"][1:], "general": files["general-held"][1:]})
            self.assertEqual(evaluate_mod.english_test_sentences([out], 5, "validation"),
                             {"meeting": files["meeting-held"][:1], "general": files["general-held"][:1]})
            # A text folder whose training file speaks a held-out sentence is refused.
            self.write_text(os.path.join(d, "leaky"), files["meeting-train"] + files["meeting-held"][:1])
            with self.assertRaises(SystemExit):
                data_mod.main(["english", "--out", os.path.join(d, "e2"), "--text", os.path.join(d, "leaky")])

    def test_jobs_are_reproducible_and_keep_held_out_voices_out(self):
        pools = data_mod.english_pools(["en-us", "en-us+f3", "en-029", "en-us+Annie"][:2], ["acc000"], 0.5)
        sentences = {"meeting": ["who will write it"], "general": ["a dream will always win"]}
        jobs = data_mod.english_jobs(9, 600, sentences, pools)
        self.assertEqual(jobs, data_mod.english_jobs(9, 600, sentences, pools))
        by_synth = {}
        for j in jobs:
            by_synth[voices_mod.split_voice(j["voice"])[0]] = by_synth.get(voices_mod.split_voice(j["voice"])[0], 0) + 1
        self.assertTrue(0.4 < by_synth["espeak-ng"] / 600 < 0.6, by_synth)
        self.assertTrue(by_synth["flite"] > 100 and by_synth["festival"] > 100, by_synth)
        self.assertFalse(any(data_mod.is_held_out(j["voice"]) for j in jobs if j["kind"] != "silence"))
        held = ["espeak-ng:en-029+f3", "espeak-ng:en-gb+Annie", "en-029", "flite:slt", "festival:cmu_us_slt_arctic_hts"]
        self.assertTrue(all(data_mod.is_held_out(v) for v in held))
        self.assertFalse(any(data_mod.is_held_out(v) for v in ["en-us+f3", "flite:kal16", "festival:kal_diphone"]))

    def test_augmentation_keeps_the_clip_and_its_level_bounded(self):
        rng = np.random.default_rng(3)
        x = voices_mod.synthesize("flite:kal16", "one two three", 1.0, 50)
        for _ in range(30):
            y = voices_mod.mic_augment(x, rng)
            self.assertEqual(len(y), len(x))
            self.assertTrue(np.all(np.isfinite(y)) and np.max(np.abs(y)) <= 1.0)
            self.assertGreater(np.max(np.abs(y)), 1e-3)
        h = voices_mod.room_impulse(rng, rt60=0.5)
        self.assertAlmostEqual(float(np.sum(h ** 2)), 1.0, places=6)
        late = h[int(0.3 * 16000):]
        self.assertLess(float(np.sum(late ** 2)), 0.05)  # decayed by 0.3 s of a 0.5 s room
        phone = voices_mod.band_limit(np.random.default_rng(1).standard_normal(16000), 300, 3400)
        spec = np.abs(np.fft.rfft(phone)) ** 2
        f = np.fft.rfftfreq(16000, 1 / 16000)
        self.assertLess(spec[f > 3700].sum() + spec[f < 200].sum(), 1e-6 * spec.sum())


class Text(unittest.TestCase):
    def test_vocabulary_and_rendering(self):
        voc = vocab_mod.Vocab(["good", "morning", "ok"])
        letters = ["d", "g", "i", "k", "m", "n", "o", "r"]
        self.assertEqual(voc.pieces, ["<unk>"] + ["\u2581" + c for c in letters] + letters)
        self.assertEqual(voc.blank, len(voc.pieces))
        ids = voc.encode("Good morning, OK?")
        self.assertEqual([voc.pieces[i] for i in ids[:5]], ["\u2581g", "o", "o", "d", "\u2581m"])
        self.assertEqual(voc.decode(ids), "good morning ok")
        with self.assertRaises(KeyError):
            voc.encode("good ring")  # its letters are known, the word is not

    def test_merged_vocabulary(self):
        voc = vocab_mod.Vocab(["good", "morning", "ok"], merges=2)
        self.assertEqual(voc.pieces[-2:], ["\u2581ok", "\u2581mo"])  # ties: the larger pair first
        ids = voc.encode("good morning ok")
        self.assertEqual([voc.pieces[i] for i in ids],
                         ["\u2581g", "o", "o", "d", "\u2581mo", "r", "n", "i", "n", "g", "\u2581ok"])
        words = vocab_mod.read_words()
        voc = vocab_mod.Vocab(words, merges=200)
        self.assertEqual(len(set(voc.pieces)), voc.size)
        self.assertEqual(voc.decode(voc.encode(" ".join(words))), " ".join(words))
        self.assertLess(len(voc.encode(" ".join(words))), 2.5 * len(words))

    def test_word_errors(self):
        canon = vocab_mod.espeak_homophones(["right", "write", "send", "two", "to"])
        self.assertEqual(canon, {"right": "right", "write": "right"})  # "to" is reduced in a sentence
        cases = [("a b c", "a b c", None, 0), ("a b c", "a c", None, 1), ("a b", "a x b y", None, 2),
                 ("", "a", None, 1), ("Hello, world.", "hello world", None, 0),
                 ("write it right", "right it write", None, 2), ("write it right", "right it write", canon, 0)]
        for ref, hyp, c, edits in cases:
            with self.subTest(ref=ref, hyp=hyp, canon=bool(c)):
                self.assertEqual(vocab_mod.word_errors(ref, hyp, c)[0], edits)


class EnglishText(unittest.TestCase):
    def test_transcripts_and_numbers(self):
        cases = [("Who'll write it, Anna?", "who'll write it anna"), ("'Quoted' -- words.", "quoted words"),
                 ("It\u2019s nine o'clock", "it's nine o'clock"), ("well-known  A-team", "well known a team"),
                 ("", "")]
        for said, want in cases:
            with self.subTest(said=said):
                self.assertEqual(text_mod.transcript(said), want)
        numbers = [(0, "zero"), (13, "thirteen"), (42, "forty two"), (120, "one hundred twenty"),
                   (1005, "one thousand five"), (250000, "two hundred fifty thousand")]
        for n, want in numbers:
            self.assertEqual(text_mod.number_words(n), want)
        self.assertEqual(text_mod.number_words(120, and_=True), "one hundred and twenty")
        self.assertEqual([text_mod.ordinal_words(n) for n in (1, 12, 20, 22, 31)],
                         ["first", "twelfth", "twentieth", "twenty second", "thirty first"])
        self.assertEqual([text_mod.year_words(y) for y in (1999, 2000, 2007, 2024, 1905)],
                         ["nineteen ninety nine", "two thousand", "two thousand seven", "twenty twenty four",
                          "nineteen oh five"])

    def test_meeting_sentences_are_reproducible_and_split_by_hash(self):
        train = text_mod.meeting_sentences(4, 300, False)
        self.assertEqual(train, text_mod.meeting_sentences(4, 300, False))
        self.assertNotEqual(train, text_mod.meeting_sentences(5, 300, False))
        held = text_mod.meeting_sentences(4, 30, True)
        self.assertEqual(len(set(map(text_mod.transcript, train))), 300)
        self.assertFalse(any(text_mod.is_held_out(t) for t in train))
        self.assertTrue(all(text_mod.is_held_out(t) for t in held))
        self.assertFalse(set(map(text_mod.transcript, train)) & set(map(text_mod.transcript, held)))
        # The verdict is the transcript's: punctuation and case do not move a sentence across.
        self.assertEqual(text_mod.is_held_out(held[0].upper() + "?!"), True)
        for t in train + held:
            self.assertRegex(text_mod.transcript(t), r"^[a-z']+( [a-z']+)*$")

    def test_general_sentence_filter(self):
        cases = [("A dream will always triumph over reality.", True),
                 ("Closing a device releases any grabs the client has established.", True),
                 ("Too short.", False), ("It costs 5 dollars, they said.", False),  # digits
                 ("The GNU project wrote it in the first place.", False),  # an acronym, read letter by letter
                 ("Ask Mr. Smith about the plan tomorrow.", False),
                 ("Cat, n.: Lapwarmer with a built-in buzzer.", False),
                 ("Use the DataError exception for this case.", False),
                 ("Run it with -v for more output please.", False),
                 ("That is a very good question to ask :-)", False), ("lower case start is not a sentence here", False),
                 ("See http://example.org for the whole story.", False)]
        for s, kept in cases:
            with self.subTest(s=s):
                self.assertEqual(bool(text_mod.keep_general(s)), kept)


class PieceVocabulary(unittest.TestCase):
    LINES = ["who will write the summary", "is there anyone here", "the meeting will start in forty two minutes",
             "there is their office", "write it right", "a dream will always triumph over reality"] * 3

    def test_learning_is_deterministic_and_round_trips(self):
        voc = vocab_mod.PieceVocab.learn(self.LINES, 90)
        self.assertEqual(voc.size, 90)
        self.assertEqual(voc.pieces[1:55], ["\u2581" + c for c in vocab_mod.LETTERS] + list(vocab_mod.LETTERS))
        self.assertEqual(voc.pieces[0], "<unk>")
        self.assertEqual(len(set(voc.pieces)), voc.size)
        self.assertEqual(voc.pieces, vocab_mod.PieceVocab.learn(list(reversed(self.LINES)), 90).pieces)
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "v.json")
            voc.save(path)
            again = vocab_mod.PieceVocab.load(path)
        # Words never seen are written too, in smaller pieces (letters the text lacks included).
        for line in self.LINES + ["whose turn is it", "zebra quiz jumps"]:
            with self.subTest(line=line):
                ids = voc.encode(line)
                self.assertEqual(voc.decode(ids), line)
                self.assertEqual(again.encode(line), ids)
                self.assertTrue(voc.pieces[ids[0]].startswith("\u2581"))
        self.assertLess(len(voc.encode("who will write the summary")), 10)
        self.assertEqual(voc.encode("room 4")[-1], 0)


if __name__ == "__main__":
    unittest.main()
