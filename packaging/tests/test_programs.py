#!/usr/bin/python3
"""Every installed program: --version and --help on standard output with status 0, the usage errors
as they were, the manual pages made from them, and the installed tree, which works from wherever it
is moved (the shipped model is found from the executable).

Environment: HOLVARN_BUILD, HOLVARN_PROGRAMS (NAME=PATH,...), HOLVARN_DEB_PACKAGES,
HOLVARN_PACKAGE_COMPONENTS (the install components of the packages), HOLVARN_VERSION, HOLVARN_MAN_DIR (empty without help2man)."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sentence import SENTENCE, write_sentence_wav  # noqa: E402

BUILD = os.environ["HOLVARN_BUILD"]
PROGRAMS = dict(entry.split("=", 1) for entry in os.environ["HOLVARN_PROGRAMS"].split(",") if entry)
VERSION = os.environ["HOLVARN_VERSION"]
PACKAGES = [p for p in os.environ["HOLVARN_DEB_PACKAGES"].split(",") if p]
COMPONENTS = [c for c in os.environ["HOLVARN_PACKAGE_COMPONENTS"].split(",") if c]
MAN_DIR = os.environ.get("HOLVARN_MAN_DIR", "")

CAPTURE_USAGE = ("usage: holvarn-capture --app <name[,name…]> [--title <substring>] [--max <px>] [--quality 0..1] "
                 "--out <file.jpg>\n")
# --version where each program reads options: the first argument of holvarn-whisper is its model's.
LATER_VERSION = {
    "holvarn-whisper": ["model.bin", "--fa", "--version"],
    "holvarn-transcribe": ["--json", "--version"],
    "holvarn-parakeet-quantize": ["--verbose", "--version"],
    "holvarn-observer": ["--selftest", "--version"],
    "holvarn-capture": ["--app", "x", "--version"],
}
# Usage errors: the arguments, the status and the whole of standard error.
USAGE_ERRORS = [
    ("holvarn-whisper", [], 2, "usage: holvarn-whisper <model.bin> [--fa] [--parakeet <parakeet.bin>]\n"),
    ("holvarn-transcribe", [], 2,
     "holvarn-transcribe: give --parakeet MODEL or --whisper MODEL\nrun holvarn-transcribe --help for the options\n"),
    ("holvarn-parakeet-quantize", [], 2, "usage: holvarn-parakeet-quantize [options] IN OUT TYPE (--help for more)\n"),
    ("holvarn-capture", [], 64, CAPTURE_USAGE),
    # A value option takes the next argument whatever it is: here a title.
    ("holvarn-capture", ["--title", "--help"], 64, CAPTURE_USAGE),
    ("holvarn-screentext", [], 64, "usage: holvarn-screentext <picture> | --serve | --selftest\n"),
]


def run(args, **kw):
    return subprocess.run(args, capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL, **kw)


class CommandLines(unittest.TestCase):
    def test_version_and_help(self):
        self.assertEqual(sorted(PROGRAMS), sorted(p for p in (
            "holvarn-whisper", "holvarn-transcribe", "holvarn-parakeet-quantize", "holvarn-observer",
            "holvarn-capture", "holvarn-screentext") if p in PROGRAMS))
        for name, path in PROGRAMS.items():
            for args in (["--version"], LATER_VERSION.get(name, ["--version"])):
                with self.subTest(program=name, args=args):
                    p = run([path, *args])
                    self.assertEqual((p.returncode, p.stdout, p.stderr), (0, "%s %s\n" % (name, VERSION), ""))
            for flag in ("--help", "-h"):
                with self.subTest(program=name, args=flag):
                    p = run([path, flag])
                    self.assertEqual((p.returncode, p.stderr), (0, ""))
                    self.assertTrue(p.stdout.lower().startswith("usage: " + name), p.stdout[:200])
                    self.assertIn("--version", p.stdout)

    def test_usage_errors_keep_their_statuses(self):
        for name, args, status, err in USAGE_ERRORS:
            if name not in PROGRAMS:
                continue
            with self.subTest(program=name, args=args):
                p = run([PROGRAMS[name], *args])
                self.assertEqual((p.returncode, p.stdout, p.stderr), (status, "", err))

    @unittest.skipUnless(MAN_DIR, "built without help2man")
    def test_manual_pages(self):
        for name in PROGRAMS:
            with self.subTest(program=name):
                with open(os.path.join(MAN_DIR, name + ".1"), encoding="utf-8") as f:
                    page = f.read()
                self.assertRegex(page, r'\.TH %s "1" "[^"]*" "%s %s"' % (re.escape(name.upper()), re.escape(name),
                                                                          re.escape(VERSION)))
                self.assertIn("\\-\\-version", page)


class InstalledTree(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        installed = os.path.join(cls.tmp.name, "installed")
        p = run(["cmake", "--install", BUILD, "--prefix", installed])
        if p.returncode != 0:
            raise AssertionError("cmake --install failed:\n" + p.stdout + p.stderr)
        # Moved after installing: nothing may depend on the prefix it was installed to.
        cls.prefix = os.path.join(cls.tmp.name, "moved")
        os.rename(installed, cls.prefix)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_layout(self):
        want = ["bin/" + name for name in PROGRAMS]
        want += ["share/doc/%s/copyright" % p for p in PACKAGES]
        if MAN_DIR:
            want += ["share/man/man1/%s.1" % name for name in PROGRAMS]
        if "holvarn-whisper" in PROGRAMS:
            want += ["share/holvarn/models/parakeet-meeting-small.bin", "share/holvarn/models/README.md"]
        missing = [path for path in want if not os.path.exists(os.path.join(self.prefix, path))]
        self.assertEqual(missing, [])
        for name in PROGRAMS:
            p = run([os.path.join(self.prefix, "bin", name), "--version"])
            self.assertEqual((p.returncode, p.stdout), (0, "%s %s\n" % (name, VERSION)), p.stderr)

    def test_every_installed_file_is_in_a_package(self):
        def files(root):
            return {os.path.relpath(os.path.join(d, f), root) for d, _, names in os.walk(root) for f in names}
        packaged = os.path.join(self.tmp.name, "packaged")
        for component in COMPONENTS:
            p = run(["cmake", "--install", BUILD, "--prefix", packaged, "--component", component])
            self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        self.assertEqual(sorted(files(self.prefix) - files(packaged)), [])

    @unittest.skipUnless("holvarn-transcribe" in PROGRAMS, "built without the engines")
    def test_transcribe_finds_the_shipped_model(self):
        wav = os.path.join(self.tmp.name, "sentence.wav")
        write_sentence_wav(wav)
        p = run([os.path.join(self.prefix, "bin", "holvarn-transcribe"), "--threads", "2", wav])
        self.assertEqual((p.returncode, p.stdout.strip()), (0, SENTENCE), p.stderr)


if __name__ == "__main__":
    unittest.main()
