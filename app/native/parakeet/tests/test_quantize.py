#!/usr/bin/python3
"""holvarn-parakeet-quantize: every type it writes loads in the engine, keeps what is not a matrix as it
was, and gives an encoder output close to the numpy reference of the input model; whatever it refuses
leaves OUT as it was and nothing beside it."""
import os
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools"))
sys.path.insert(0, os.path.join(HERE, "reference"))

import parakeet_decisive as dc  # noqa: E402
import parakeet_format as pf  # noqa: E402
import parakeet_reference as pr  # noqa: E402
from test_engine_vs_reference import TOL_F16, TOL_Q8  # noqa: E402

QUANTIZE = os.environ["HOLVARN_QUANTIZE"]
TRANSCRIBE = os.environ["HOLVARN_TRANSCRIBE"]

# Rows of 64 values: every 32-value block type fits, and n_pred_dim 32 has the prediction and joint
# networks' matrices quantized too.
LEGACY = {"n_mels": 32, "n_audio_state": 64, "n_audio_head": 4, "n_subsampling_channels": 8,
          "n_pred_dim": 32, "n_audio_layer": 2}
# Rows of 256 values for the k-quants; n_pred_dim 8 keeps the prediction and joint networks' matrices f32.
KQUANT = {"n_mels": 64, "n_audio_state": 256, "n_audio_head": 4, "n_subsampling_channels": 32,
          "n_audio_layer": 1}

FTYPES = {"f16": 1, "bf16": 24, "q8_0": 7, "q5_1": 9, "q5_0": 8, "q4_1": 3, "q4_0": 2,
          "q6_K": 14, "q5_K": 13, "q4_K": 12, "q3_K": 11, "q2_K": 10}

# Largest relative error (Frobenius norm) of the engine's encoder output on the quantized file against
# the reference on the input's weights. f16 and q8_0 keep the engine-vs-reference tolerances for those
# types, although these also cover the rounding of the weights (measured: 5.6e-4 and 1.3e-2). The
# others are 1.4 to 2.5 times the worst of seeds 1 to 3 measured on these models (bf16 4.8e-3, where
# the engine rounds the activations to bf16 too; q6_K 3.5e-2; q5_1, q5_0 9.3e-2, q5_K 6.9e-2; q4_1
# 1.9e-1, q4_0 2.1e-1, q4_K 1.2e-1; q3_K 2.5e-1; q2_K 5.1e-1). Random
# Gaussian weights are the hardest case for block scales and the error grows layer by layer, so these
# bounds say that the file holds the model's weights at that precision, not how well a trained model
# keeps its accuracy.
ENC_TOL = {"f16": TOL_F16["enc_rel"], "bf16": 0.01, "q8_0": TOL_Q8["enc_rel"], "q6_K": 0.06,
           "q5_1": 0.15, "q5_0": 0.15, "q5_K": 0.15, "q4_1": 0.3, "q4_0": 0.3, "q4_K": 0.3,
           "q3_K": 0.4, "q2_K": 0.8}

# (TYPE, shape, input ftype): f32 input for every type, and f16 input both quantized and, for the
# prediction matrices a k-quant cannot hold, widened to f32.
CASES = ([(t, LEGACY, 0) for t in ("f16", "bf16", "q8_0", "q5_1", "q5_0", "q4_1", "q4_0")] +
         [(t, KQUANT, 0) for t in ("q6_K", "q5_K", "q4_K", "q3_K", "q2_K")] +
         [("q4_0", LEGACY, 1), ("q4_K", KQUANT, 1)])


def quantize(*args, preexec_fn=None):
    p = subprocess.run([QUANTIZE, *args], capture_output=True, text=True, timeout=300, preexec_fn=preexec_fn)
    return p.returncode, p.stderr


def encoder_output(model_path, mel, tmp):
    mel_path = os.path.join(tmp, "mel.f32")
    enc_path = os.path.join(tmp, "enc.npy")
    mel.astype("<f4").tofile(mel_path)
    p = subprocess.run([TRANSCRIBE, "--parakeet", model_path, "--mel", mel_path, "--dump-encoder", enc_path,
                        "--threads", "2"], capture_output=True, text=True, timeout=300)
    if p.returncode != 0:
        raise AssertionError("holvarn-transcribe failed (%d): %s" % (p.returncode, p.stderr))
    return np.load(enc_path)


def f16_as_f32(raw):
    return np.frombuffer(raw, dtype="<f2").astype("<f4").tobytes()


class Quantize(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="parakeet-quantize-")
        self.addCleanup(shutil.rmtree, self.tmp)

    def path(self, name):
        return os.path.join(self.tmp, name)

    def write_input(self, shape, ftype=0, seed=1):
        path = self.path("in.bin")
        pf.make_model(dict(shape, ftype=ftype), seed=seed).write(path)
        return path

    def check_records(self, wtype, src, out):
        """out is src with each matrix in the engine's type for wtype, everything else unchanged."""
        ftype = FTYPES[wtype] + (2000 if wtype not in ("f16", "bf16") else 0)
        self.assertEqual(out.header, src.header[:6] + [ftype] + src.header[7:])
        np.testing.assert_array_equal(out.filters, src.filters)
        np.testing.assert_array_equal(out.window, src.window)
        self.assertEqual((out.durations, out.vocab), (src.durations, src.vocab))
        hp = dict(zip(pf.HPARAM_NAMES, out.header))
        kinds = {name: kind for name, _, kind in pf.tensor_table(hp)}
        self.assertEqual([r.name for r in out.records], [r.name for r in src.records])
        for r, s in zip(out.records, src.records):
            self.assertEqual(r.dims, s.dims, r.name)
            self.assertEqual(pf.TYPE_NAMES[r.ttype], pf.TYPE_NAMES[pf.tensor_type(kinds[r.name], hp)], r.name)
            if r.ttype == s.ttype:
                self.assertEqual(r.data, s.data, r.name)
            elif r.ttype == pf.GGML_F32:
                self.assertEqual(r.data, f16_as_f32(s.data), r.name)

    def test_every_type_loads_close_to_the_reference(self):
        for wtype, shape, in_ftype in CASES:
            with self.subTest(type=wtype, n_audio_state=shape["n_audio_state"], input_ftype=in_ftype):
                src_path = self.write_input(shape, in_ftype)
                out_path = self.path("out.bin")
                rc, err = quantize(src_path, out_path, wtype)
                self.assertEqual(rc, 0, err)
                self.assertIn("converted to %s" % wtype, err)
                self.check_records(wtype, pf.read_model_file(src_path), pf.read_model_file(out_path))

                mel = dc.probe_features(shape["n_mels"], 200, seed=3)
                want = pr.encode(pr.load_model(src_path), mel, mel.shape[0])
                got = encoder_output(out_path, mel, self.tmp)
                self.assertEqual(got.shape, want.shape)
                rel = float(np.linalg.norm(got - want) / np.linalg.norm(want))
                self.assertLess(rel, ENC_TOL[wtype], "%s: encoder output relative error" % wtype)

    def test_f16_bf16_and_q8_0_equal_the_writers_own(self):
        # The model writer rounds to f16, bf16 and q8_0 as ggml does, so the files agree byte for byte.
        for wtype, ftype in (("f16", 1), ("bf16", 24), ("q8_0", 2007)):
            with self.subTest(type=wtype):
                src = self.write_input(LEGACY, seed=5)
                rc, err = quantize(src, self.path("out.bin"), wtype)
                self.assertEqual(rc, 0, err)
                with open(self.path("out.bin"), "rb") as f:
                    self.assertEqual(f.read(), pf.make_model(dict(LEGACY, ftype=ftype), seed=5).to_bytes())

    def test_in_place(self):
        src = self.write_input(LEGACY, seed=5)
        rc, err = quantize(src, src, "f16")
        self.assertEqual(rc, 0, err)
        with open(src, "rb") as f:
            self.assertEqual(f.read(), pf.make_model(dict(LEGACY, ftype=1), seed=5).to_bytes())
        self.assertEqual(os.listdir(self.tmp), ["in.bin"])

    def test_refusals_leave_out_as_it_was(self):
        def file_size_limit():
            resource.setrlimit(resource.RLIMIT_FSIZE, (100000, 100000))
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)

        # (case, how the input is made, TYPE, OUT, what OUT holds before (None: nothing), exit status,
        # message, run with a file size limit)
        cases = [
            ("truncated input", "truncated", "q4_0", "out.bin", None, 3,
             ["parakeet_model_load: model file ends inside the data of tensor 'joint.joint_net.2.bias'",
              "cannot read the model in "], False),
            ("missing input", "missing", "q4_0", "out.bin", b"old", 3, ["cannot open "], False),
            ("q8_0 input", "q8_0", "q4_0", "out.bin", b"old", 4,
             ["has q8_0 weights; only f32 and f16 models can be quantized"], False),
            ("unknown TYPE", "f32", "q7_0", "out.bin", None, 2,
             ["unknown TYPE 'q7_0' (one of: f16 bf16 q8_0 q5_1 q5_0 q4_1 q4_0 q6_K q5_K q4_K q3_K q2_K)"], False),
            ("rows not whole k-quant blocks", "f32", "q4_K", "out.bin", b"old", 4,
             ["the rows of this model's matrices are not whole q4_K blocks (256 values), so the engine could "
              "not load it; types that fit: f16 bf16 q8_0 q5_1 q5_0 q4_1 q4_0"], False),
            ("OUT in a missing folder", "f32", "q4_0", "nowhere/out.bin", None, 1,
             ["cannot write ", "nowhere/out.bin: No such file or directory"], False),
            ("OUT is a folder", "f32", "q4_0", "folder", None, 1,
             ["folder: it exists and is not a regular file"], False),
            ("a write fails", "f32", "f16", "out.bin", b"old", 1, ["out.bin: File too large"], True),
        ]
        for name, source, wtype, out_name, before, status, messages, limited in cases:
            with self.subTest(name):
                for entry in os.listdir(self.tmp):
                    p = self.path(entry)
                    os.rmdir(p) if os.path.isdir(p) else os.remove(p)
                src = self.path("in.bin")
                if source == "truncated":
                    data = pf.make_model(LEGACY).to_bytes()
                    with open(src, "wb") as f:
                        f.write(data[:-100])
                elif source == "q8_0":
                    self.write_input(LEGACY, ftype=7)
                elif source == "f32":
                    self.write_input(LEGACY)
                out = self.path(out_name)
                if out_name == "folder":
                    os.mkdir(out)
                if before is not None:
                    with open(out, "wb") as f:
                        f.write(before)
                listing = sorted(os.listdir(self.tmp))

                rc, err = quantize(src, out, wtype, preexec_fn=file_size_limit if limited else None)
                self.assertEqual(rc, status, err)
                for m in messages:
                    self.assertIn(m, err)
                self.assertEqual(sorted(os.listdir(self.tmp)), listing)
                if before is not None:
                    with open(out, "rb") as f:
                        self.assertEqual(f.read(), before)

    def test_arguments(self):
        p = subprocess.run([QUANTIZE, "--help"], capture_output=True, text=True)
        self.assertEqual(p.returncode, 0)
        self.assertIn("usage: holvarn-parakeet-quantize [options] IN OUT TYPE", p.stdout)
        self.assertIn("exit status:", p.stdout)
        for args in ([], ["a", "b"], ["--threads", "0", "a", "b", "q4_0"], ["--bogus", "a", "b", "q4_0"]):
            with self.subTest(args=args):
                rc, err = quantize(*args)
                self.assertEqual(rc, 2, err)
                self.assertTrue(err.startswith("holvarn-parakeet-quantize: ") or err.startswith("usage: "), err)


if __name__ == "__main__":
    unittest.main()
