#!/usr/bin/python3
"""The portable build on older CPUs: holvarn-transcribe under qemu-user's Nehalem (no AVX: ggml's
SSE4.2 back end and no packed kernels) and Haswell (AVX2: ggml's haswell back end and the AVX2 packed
kernels) transcribes a spoken sentence with the shipped model, and loads the back end for that CPU."""
import os
import shutil
import subprocess
import tempfile
import unittest

TRANSCRIBE = os.environ["HOLVARN_TRANSCRIBE"]
MODEL = os.environ["PARAKEET_MODEL"]
SENTENCE = "please send the budget report before friday"


@unittest.skipUnless(shutil.which("qemu-x86_64"), "qemu-user is not installed")
class PortableCpu(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.wav = os.path.join(cls.tmp.name, "sentence.wav")
        speech = subprocess.run(["espeak-ng", "-v", "en-us", "-s", "160", "--stdout", SENTENCE],
                                capture_output=True, check=True).stdout
        subprocess.run(["sox", "-q", "-t", "wav", "-", "-r", "16000", "-b", "16", cls.wav], input=speech, check=True)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_each_cpu_transcribes_on_its_own_back_end(self):
        for cpu, variant in (("Nehalem", "sse42"), ("Haswell", "haswell")):
            with self.subTest(cpu=cpu):
                env = dict(os.environ, HOLVARN_GGML_LOG="1")
                p = subprocess.run(["qemu-x86_64", "-cpu", cpu, TRANSCRIBE, "--threads", "2", "--parakeet", MODEL,
                                    self.wav], capture_output=True, text=True, timeout=600, env=env)
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertIn("libggml-cpu-%s.so" % variant, p.stderr)
                self.assertEqual(p.stdout.strip(), SENTENCE)

    def test_an_unknown_back_end_is_a_clear_error(self):
        env = dict(os.environ, HOLVARN_GGML_CPU="no-such-cpu")
        p = subprocess.run([TRANSCRIBE, "--parakeet", MODEL, self.wav], capture_output=True, text=True,
                           timeout=60, env=env)
        self.assertNotEqual(p.returncode, 0)
        self.assertIn("no CPU back end 'no-such-cpu' that runs on this CPU", p.stderr)


if __name__ == "__main__":
    unittest.main()
