#!/usr/bin/python3
"""The Parakeet engine against the numpy reference on small random, decisive models.

Each case writes a model, runs a sequence of engine calls on one state through parakeet_ref_dump
(env PARAKEET_REF_DUMP), runs the same sequence through the reference on the engine's own features,
and compares: result codes, frame counts, segment texts and times, every token's id, duration index,
duration, frame, t0, t1 and word_start exactly, p and plog within a tolerance, and the encoder output
within a relative error (Frobenius norm of the difference over the norm of the reference).

Features made by the engine from samples are also compared with the numpy front end, when that
tool is present. With HOLVARN_TRANSCRIBE set, holvarn-transcribe --json on a WAV file (whole, and in
pieces without reset) is compared with the reference the same way.

  test_engine_vs_reference.py            every case except the long ones
  test_engine_vs_reference.py --long     the cases of 8192 encoder frames and more (minutes)
Set PARAKEET_REF_VERBOSE=1 to print the measured differences.
"""

import json
import os
import subprocess
import sys
import tempfile
import unittest
import wave

import numpy as np

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools"))

import parakeet_decisive as dc  # noqa: E402
import parakeet_format as pf  # noqa: E402
import parakeet_reference as pr  # noqa: E402

DUMP = os.environ.get("PARAKEET_REF_DUMP", "")
TRANSCRIBE = os.environ.get("HOLVARN_TRANSCRIBE", "")
VERBOSE = os.environ.get("PARAKEET_REF_VERBOSE") == "1"

# Tolerances: f32 weights keep the engine within float32 rounding of the float64 reference; f16
# weights (and f16 activations inside ggml's matrix products) are far coarser. With f16 weights the
# prediction and joint networks' products round their inputs to f16, and the decisive model's joint
# gains (3 to 9) scale that: token log-probabilities moved by up to 0.15 over a handful of seeds,
# while the encoder output of a model whose products all take the packed kernels stays within 1e-6.
TOL_F32 = {"enc_rel": 1e-4, "plog": 2e-3, "p": 1e-3, "margin": 0.1}
TOL_F16 = {"enc_rel": 2e-3, "plog": 0.2, "p": 0.05, "margin": 0.5}
# q8_0 weights: ggml also quantises the activations of those products to 8 bits, which moves the
# scores by tenths; only the encoder output is compared.
TOL_Q8 = {"enc_rel": 2e-2, "tokens": False}
# Thousands of frames: a smaller margin, still far above the float32 differences seen (about 1e-5).
TOL_LONG = dict(TOL_F32, margin=0.02)
# Largest difference between the engine's features and the numpy front end's.
MEL_TOL = 1e-3

TINY = {"n_mels": 8, "n_audio_state": 8, "n_audio_head": 2, "n_subsampling_channels": 2,
        "n_audio_layer": 1, "n_pred_dim": 8, "n_vocab": 24, "n_conv_kernel": 3}
WIDER = {"n_mels": 32, "n_audio_state": 32, "n_audio_head": 4, "n_subsampling_channels": 8,
         "n_audio_layer": 3, "n_pred_dim": 16, "n_pred_layers": 2, "n_vocab": 100, "n_conv_kernel": 5,
         "n_audio_ctx": 400}

# Every q8_0 product needs its inner dimension to be a multiple of 32.
Q8 = {"ftype": 7, "n_mels": 32, "n_audio_state": 32, "n_audio_head": 4, "n_subsampling_channels": 8,
      "n_pred_dim": 32, "n_audio_layer": 2}


def audio(seconds, seed):
    """Speech-like test audio: gliding harmonics with a syllable envelope, plus a little noise."""
    rng = np.random.default_rng(seed)
    n = int(seconds * 16000)
    t = np.arange(n) / 16000.0
    f0 = 120.0 + 40.0 * np.sin(2 * np.pi * 0.7 * t + seed)
    phase = 2 * np.pi * np.cumsum(f0) / 16000.0
    x = sum(np.sin(k * phase) / k for k in range(1, 8))
    env = 0.5 + 0.5 * np.sin(2 * np.pi * 3.1 * t + rng.uniform(0, 6)) ** 2
    x = 0.3 * env * x + 0.01 * rng.standard_normal(n)
    return x.astype(np.float32)


def features(n_mels, frames, seed):
    return dc.probe_features(n_mels, frames, seed=seed)


# Each run: call ("full" or "chunk"), input ("samples": (seconds, seed) or "mel": (frames, seed)),
# reset_state (default true) and n_chunk_frames (when given).
CASES = [
    {"name": "chunk_path_window_400", "hp": {}, "window": 400,
     "runs": [{"call": "full", "samples": (3.0, 1)}]},
    {"name": "chunk_path_no_window_two_pred_layers", "hp": {"n_pred_layers": 2}, "window": 0,
     "runs": [{"call": "full", "samples": (2.5, 2)}]},
    {"name": "one_shot_longer_than_n_audio_ctx", "hp": {"n_audio_ctx": 64}, "window": 400,
     "runs": [{"call": "full", "samples": (2.5, 3)}, {"call": "full", "samples": (1.7, 14), "reset_state": False}]},
    {"name": "few_tokens_per_frame", "hp": {"n_max_tokens": 2}, "window": 400, "durations": [0, 0, 1, 2, 0],
     "runs": [{"call": "full", "samples": (2.0, 15)}]},
    {"name": "q8_0_weights", "hp": Q8, "window": 400, "tol": TOL_Q8,
     "runs": [{"call": "full", "samples": (1.0, 16)}]},
    {"name": "masked_keys_chunk_beyond_features", "hp": {}, "window": 400,
     "runs": [{"call": "chunk", "mel": (180, 4), "n_chunk_frames": 250}]},
    {"name": "chunk_shorter_than_features", "hp": {}, "window": 400,
     "runs": [{"call": "chunk", "mel": (400, 5), "n_chunk_frames": 240}]},
    {"name": "two_chunks_without_reset", "hp": {"n_pred_layers": 2}, "window": 400,
     "runs": [{"call": "chunk", "mel": (120, 6), "reset_state": False},
              {"call": "chunk", "mel": (90, 7), "reset_state": False},
              {"call": "chunk", "samples": (0.8, 8), "reset_state": True, "n_chunk_frames": 0}]},
    {"name": "set_mel_then_full_twice", "hp": {}, "window": 400,
     "runs": [{"call": "full", "mel": (180, 9)}, {"call": "full", "mel": (180, 9), "reset_state": False}]},
    {"name": "wider_model", "hp": WIDER, "window": 400,
     "runs": [{"call": "full", "samples": (3.0, 10)}, {"call": "full", "samples": (5.0, 11)}]},
    # Heads of 32 values: the attention's products take the packed kernels too.
    {"name": "heads_of_32", "hp": dict(WIDER, n_audio_state=64, n_audio_head=2), "window": 400,
     "runs": [{"call": "full", "samples": (3.0, 21)}, {"call": "chunk", "mel": (300, 22), "n_chunk_frames": 120}]},
    {"name": "f16_weights", "hp": {"ftype": 1}, "window": 400, "tol": TOL_F16,
     "runs": [{"call": "full", "samples": (2.5, 12)}]},
    # Every encoder product of this width is a multiple of the packed kernels' panels.
    {"name": "f16_weights_wider", "hp": dict(WIDER, ftype=1), "window": 400, "tol": dict(TOL_F16, enc_rel=1e-5),
     "runs": [{"call": "full", "samples": (2.5, 20)}]},
    # Long skips keep the joint steps few enough for every one of them to be decisive.
    {"name": "windowed_attention_above_8192_frames", "hp": TINY, "window": 400, "long": True,
     "durations": [1, 8, 16, 24, 32], "tol": TOL_LONG,
     "runs": [{"call": "full", "mel": (8 * 8200 - 3, 13)}]},
    {"name": "full_attention_at_8192_frames", "hp": TINY, "window": 400, "long": True,
     "durations": [1, 8, 16, 24, 32], "tol": TOL_LONG,
     "runs": [{"call": "full", "mel": (8 * 8192, 17)}]},
]


def numpy_frontend():
    try:
        return pr.default_frontend()
    except ImportError:
        return None


def probe(mels, most=4000):
    """The case's own features (at most `most` frames) to condition the joint network on."""
    return np.concatenate(mels)[:most]


class Case:
    """Files and results of one case, in its own temporary folder."""

    def __init__(self, desc, tmp):
        self.desc = desc
        self.tmp = tmp
        self.hp = dict(pf.SMALL_HPARAMS)
        self.hp.update(desc["hp"])
        self.tol = desc.get("tol", TOL_F32)
        self.inputs = []
        for i, run in enumerate(desc["runs"]):
            if "samples" in run:
                path = os.path.join(tmp, "samples_%d.f32" % i)
                audio(*run["samples"]).astype("<f4").tofile(path)
                self.inputs.append(("samples", path))
            else:
                path = os.path.join(tmp, "input_mel_%d.f32" % i)
                features(self.hp["n_mels"], *run["mel"]).astype("<f4").tofile(path)
                self.inputs.append(("mel", path))

    def job(self, model_path, out_dir, calls):
        runs = []
        for run, (kind, path), call in zip(self.desc["runs"], self.inputs, calls):
            r = {"call": call, kind: path, "reset_state": run.get("reset_state", True)}
            if "n_chunk_frames" in run:
                r["n_chunk_frames"] = run["n_chunk_frames"]
            runs.append(r)
        os.makedirs(out_dir, exist_ok=True)
        job = {"model": model_path, "threads": 2, "out_dir": out_dir, "runs": runs}
        path = os.path.join(out_dir, "job.json")
        with open(path, "w") as f:
            json.dump(job, f)
        return path

    def dump(self, model_path, name, calls=None):
        out_dir = os.path.join(self.tmp, name)
        calls = calls or [r["call"] for r in self.desc["runs"]]
        p = subprocess.run([DUMP, self.job(model_path, out_dir, calls)], capture_output=True, text=True,
                           timeout=1800)
        if p.returncode != 0:
            raise AssertionError("parakeet_ref_dump failed (%d): %s" % (p.returncode, p.stderr))
        with open(os.path.join(out_dir, "result.json")) as f:
            result = json.load(f)
        for r in result["runs"]:
            r["mel_data"] = np.fromfile(os.path.join(out_dir, r["mel"]), dtype="<f4").reshape(-1, self.hp["n_mels"])
            if "enc" in r:
                r["enc_data"] = np.fromfile(os.path.join(out_dir, r["enc"]), dtype="<f4").reshape(
                    -1, self.hp["n_audio_state"])
        return result["runs"], p.stderr

    def reference(self, model, mels):
        """Runs the case's calls through the reference, each on the given features."""
        st = pr.State(model)
        params = pr.default_params()
        out = []
        for run, mel in zip(self.desc["runs"], mels):
            params["reset_state"] = run.get("reset_state", True)
            if "n_chunk_frames" in run:
                params["n_chunk_frames"] = run["n_chunk_frames"]
            st.set_mel(mel)
            st.steps = []
            rc = (pr.chunk if run["call"] == "chunk" else pr.full)(model, st, params)
            r = pr.run_summary(st, rc)
            r["n_chunk_frames"] = params["n_chunk_frames"]
            r["enc_data"] = st.enc_out
            r["margins"] = pr.min_margins(st.steps)
            out.append(r)
        return out


class EngineAgainstReference(unittest.TestCase):
    long_cases = False

    def setUp(self):
        if not DUMP:
            self.skipTest("PARAKEET_REF_DUMP is not set")

    def check_case(self, desc):
        with tempfile.TemporaryDirectory(prefix="parakeet-ref-") as tmp:
            case = Case(desc, tmp)
            hp = case.hp
            # The front end does not depend on the weights the decisive step changes, so the
            # engine's features of a plain model of the same shape serve to make it decisive.
            plain = pf.make_model(desc["hp"], seed=0, window_length=desc["window"], durations=desc.get("durations"))
            plain_path = os.path.join(tmp, "plain.bin")
            plain.write(plain_path)
            mel_runs, _ = case.dump(plain_path, "features", ["mel"] * len(desc["runs"]))
            mels = [r["mel_data"] if kind == "samples" else np.fromfile(path, dtype="<f4").reshape(-1, hp["n_mels"])
                    for r, (kind, path) in zip(mel_runs, case.inputs)]
            self.check_frontend(case, plain, mels)

            if case.tol.get("tokens", True):
                mf, seed, info = dc.decisive_model(desc["hp"], self.scenario(case, mels),
                                                   window_length=desc["window"], want_margin=case.tol["margin"],
                                                   probe_mel=probe(mels), durations=desc.get("durations"))
            else:
                mf, seed, info = plain, 0, {}
            model_path = os.path.join(tmp, "model.bin")
            mf.write(model_path)
            engine, log = case.dump(model_path, "engine")
            model = pr.load_model(model_path)
            ref = case.reference(model, [r["mel_data"] for r in engine])
            self.compare(case, model, engine, ref, seed, info)

    def scenario(self, case, mels):
        def scenario(model):
            st = pr.State(model)
            params = pr.default_params()
            for run, mel in zip(case.desc["runs"], mels):
                params["reset_state"] = run.get("reset_state", True)
                if "n_chunk_frames" in run:
                    params["n_chunk_frames"] = run["n_chunk_frames"]
                st.set_mel(mel)
                (pr.chunk if run["call"] == "chunk" else pr.full)(model, st, params)
            return st.steps
        return scenario

    def check_frontend(self, case, model_file, mels):
        frontend = numpy_frontend()
        if frontend is None:
            return
        model = pr.from_model_file(model_file)
        for (kind, path), mel in zip(case.inputs, mels):
            if kind != "samples":
                continue
            want = frontend(model, np.fromfile(path, dtype="<f4"))
            self.assertEqual(want.shape, mel.shape)
            diff = float(np.abs(want - mel).max())
            if VERBOSE:
                print("  %s: features max diff %.3g" % (case.desc["name"], diff), file=sys.stderr)
            self.assertLess(diff, MEL_TOL)

    def compare(self, case, model, engine, ref, seed, info):
        name = case.desc["name"]
        tol = case.tol
        worst = {"enc_rel": 0.0, "plog": 0.0, "p": 0.0}
        n_tokens = 0
        for i, (e, r) in enumerate(zip(engine, ref)):
            where = "%s run %d" % (name, i)
            self.assertEqual(e["rc"], 0, where)
            for key in ("n_len", "n_len_org", "n_enc_frames", "n_chunk_frames"):
                self.assertEqual(e[key], r[key], "%s: %s" % (where, key))
            enc_e = e["enc_data"][:e["n_enc_frames"]]
            enc_r = r["enc_data"]
            self.assertEqual(enc_e.shape, enc_r.shape, where)
            rel = float(np.linalg.norm(enc_e - enc_r) / np.linalg.norm(enc_r))
            worst["enc_rel"] = max(worst["enc_rel"], rel)
            self.assertLess(rel, tol["enc_rel"], "%s: encoder output relative error" % where)
            if not tol.get("tokens", True):
                continue
            self.assertGreaterEqual(min(r["margins"]), tol["margin"] / 2,
                                    "%s: the model is not decisive on the engine's features" % where)
            self.assertEqual(len(e["segments"]), len(r["segments"]), where)
            for se, sr in zip(e["segments"], r["segments"]):
                self.assertEqual(se["text"], sr["text"], where)
                self.assertEqual((se["t0"], se["t1"]), (sr["t0"], sr["t1"]), where)
                self.assertEqual(len(se["tokens"]), len(sr["tokens"]), where)
                for j, (te, tr) in enumerate(zip(se["tokens"], sr["tokens"])):
                    at = "%s token %d" % (where, j)
                    for key in ("id", "duration_idx", "duration", "frame", "t0", "t1", "word_start"):
                        self.assertEqual(te[key], tr[key], "%s: %s" % (at, key))
                    self.assertEqual(te["piece"], model.piece(tr["id"]), at)
                    for key in ("plog", "p"):
                        d = abs(te[key] - tr[key])
                        worst[key] = max(worst[key], d)
                        self.assertLess(d, tol[key], "%s: %s %r vs %r" % (at, key, te[key], tr[key]))
                    n_tokens += 1
        if VERBOSE:
            print("  %s: seed %d, gains %.3g/%.3g, %d tokens, enc rel %.3g, plog %.3g, p %.3g"
                  % (name, seed, info.get("token_gain", 1), info.get("duration_gain", 1), n_tokens,
                     worst["enc_rel"], worst["plog"], worst["p"]), file=sys.stderr)


def write_wav16(path, samples):
    pcm = np.clip(np.round(samples * 32768.0), -32768, 32767).astype("<i2")
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(16000)
        w.writeframes(pcm.tobytes())
    return pcm.astype(np.float32) / np.float32(32768.0)


class TranscribeAgainstReference(unittest.TestCase):
    """holvarn-transcribe --json on a 16-bit WAV file, whole and piecewise without reset."""

    def setUp(self):
        if EngineAgainstReference.long_cases:
            self.skipTest("short case")
        if not TRANSCRIBE:
            self.skipTest("HOLVARN_TRANSCRIBE is not set")
        self.frontend = numpy_frontend()
        if self.frontend is None:
            self.skipTest("the numpy front end is not available")

    def transcribe(self, model_path, wav, *extra):
        p = subprocess.run([TRANSCRIBE, "--parakeet", model_path, "--json", "--threads", "2", *extra, wav],
                           capture_output=True, text=True, timeout=600)
        self.assertEqual(p.returncode, 0, p.stderr)
        return json.loads(p.stdout)

    def check(self, chunk_frames, no_reset):
        with tempfile.TemporaryDirectory(prefix="parakeet-ref-") as tmp:
            wav = os.path.join(tmp, "a.wav")
            samples = write_wav16(wav, audio(4.0, 21))
            piece = len(samples) if chunk_frames == 0 else chunk_frames * 160
            pieces = [samples[i:i + piece] for i in range(0, len(samples), piece)]
            plain = pf.make_model({}, seed=0)
            mels = [self.frontend(pr.from_model_file(plain), x) for x in pieces]

            def run(model, st):
                params = pr.default_params()
                params["reset_state"] = not no_reset
                params["n_chunk_frames"] = chunk_frames
                for mel in mels:
                    st.set_mel(mel)
                    if chunk_frames == 0:
                        pr.full(model, st, params)
                    else:
                        params["n_chunk_frames"] = chunk_frames
                        st.segments = []
                        pr.chunk(model, st, params)
                    segments.extend(st.segments)

            def scenario(model):
                segments.clear()
                st = pr.State(model)
                run(model, st)
                return st.steps
            segments = []
            mf, _, _ = dc.decisive_model({}, scenario, want_margin=TOL_F32["margin"], probe_mel=probe(mels))
            model_path = os.path.join(tmp, "model.bin")
            mf.write(model_path)
            extra = ["--dump-encoder", os.path.join(tmp, "enc.npy")]
            if chunk_frames:
                extra += ["--chunk-frames", str(chunk_frames)]
            if no_reset:
                extra.append("--no-reset")
            out = self.transcribe(model_path, wav, *extra)
            model = pr.load_model(model_path)
            steps = scenario(model)
            self.assertGreaterEqual(min(pr.min_margins(steps)), TOL_F32["margin"] / 2)
            self.assertEqual(out["runs"], len(pieces))
            self.assertEqual(len(out["segments"]), len(segments))
            self.assertGreater(len(segments), 0)
            for se, sr in zip(out["segments"], segments):
                self.assertEqual((se["text"], se["t0"], se["t1"]), (sr["text"], sr["t0"], sr["t1"]))
                self.assertEqual(len(se["tokens"]), len(sr["tokens"]))
                for te, tr in zip(se["tokens"], sr["tokens"]):
                    for key in ("id", "duration_idx", "duration", "frame", "t0", "t1", "word_start"):
                        self.assertEqual(te[key], tr[key], key)
                    self.assertEqual(te["piece"], model.piece(tr["id"]))
                    self.assertLess(abs(te["plog"] - tr["plog"]), TOL_F32["plog"])
                    self.assertLess(abs(te["p"] - tr["p"]), TOL_F32["p"])
            st = pr.State(model)
            st.set_mel(mels[-1])
            enc = np.load(os.path.join(tmp, "enc.npy"))
            n_frames = mels[-1].shape[0] if chunk_frames == 0 else chunk_frames
            want = pr.encode(model, mels[-1], n_frames)
            self.assertLess(np.linalg.norm(enc - want) / np.linalg.norm(want), TOL_F32["enc_rel"])
            self.assertEqual(out["text"], join_texts([s["text"] for s in segments]))

    def test_whole_file(self):
        self.check(0, False)

    def test_pieces_without_reset(self):
        self.check(120, True)


def join_texts(texts):
    out = ""
    for t in texts:
        if out and not out.endswith(" ") and not t.startswith(" "):
            out += " "
        out += t
    return out


def _add_cases():
    for desc in CASES:
        def test(self, desc=desc):
            if desc.get("long", False) != self.long_cases:
                self.skipTest("long case" if desc.get("long") else "short case")
            self.check_case(desc)
        setattr(EngineAgainstReference, "test_" + desc["name"], test)


_add_cases()


if __name__ == "__main__":
    if "--long" in sys.argv:
        sys.argv.remove("--long")
        EngineAgainstReference.long_cases = True
    unittest.main()
