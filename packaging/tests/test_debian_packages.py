#!/usr/bin/python3
"""The Debian packages made from the build (cpack), installed with apt into a clean Debian 12 (the
minimal system that scripts/setup made with debootstrap, overlaid so that it stays clean), without
downloading anything: every library they load is found, each program prints its version, and the
spoken sentence is transcribed there by holvarn-transcribe (with its default model) and by
holvarn-whisper's Parakeet engine.

Needs root (mounts and chroot). Environment: HOLVARN_BUILD, HOLVARN_PROGRAMS, HOLVARN_DEB_PACKAGES,
HOLVARN_VERSION, TINY_WHISPER,
HOLVARN_MAN_DIR, HOLVARN_DEBIAN_BASE (default /var/cache/holvarn/debian12)."""
import glob
import json
import os
import shlex
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import wave

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sentence import SENTENCE, write_sentence_wav  # noqa: E402

BUILD = os.environ["HOLVARN_BUILD"]
PROGRAMS = [entry.split("=", 1)[0] for entry in os.environ["HOLVARN_PROGRAMS"].split(",") if entry]
VERSION = os.environ["HOLVARN_VERSION"]
PACKAGES = [p for p in os.environ["HOLVARN_DEB_PACKAGES"].split(",") if p]
TINY_WHISPER = os.environ["TINY_WHISPER"]
MAN_PAGES = bool(os.environ.get("HOLVARN_MAN_DIR"))
BASE = os.environ.get("HOLVARN_DEBIAN_BASE", "/var/cache/holvarn/debian12")
INSIDE = "/tmp/holvarn"  # where the test's files are in the chroot
MODEL = "/usr/share/holvarn/models/parakeet-meeting-small.bin"


def check(args, what, **kw):
    p = subprocess.run(args, capture_output=True, text=True, timeout=600, **kw)
    if p.returncode != 0:
        raise AssertionError("%s failed (%d):\n%s%s" % (what, p.returncode, p.stdout, p.stderr))
    return p


def deb_field(deb, field):
    return subprocess.run(["dpkg-deb", "-f", deb, field], capture_output=True, text=True, check=True).stdout.strip()


def parakeet_frame(wav_path):
    with wave.open(wav_path) as w:
        assert (w.getnchannels(), w.getsampwidth(), w.getframerate()) == (1, 2, 16000)
        pcm = w.readframes(w.getnframes())
    samples = [s / 32768.0 for (s,) in struct.iter_unpack("<h", pcm)]
    header = json.dumps({"id": 7, "samples": len(samples), "engine": "parakeet"}, separators=(",", ":")).encode()
    return struct.pack("<I", len(header)) + header + struct.pack("<%df" % len(samples), *samples)


@unittest.skipUnless(os.geteuid() == 0, "needs root for the chroot")
class DebianPackages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.isfile(os.path.join(BASE, "var/lib/dpkg/status")):
            raise AssertionError("no clean Debian 12 at %s: scripts/setup makes it" % BASE)
        cls.tmp = tempfile.TemporaryDirectory()
        t = cls.tmp.name
        check(["cpack", "--config", os.path.join(BUILD, "CPackConfig.cmake"), "-B", os.path.join(t, "out")], "cpack")
        cls.debs = sorted(glob.glob(os.path.join(t, "out", "*.deb")))
        cls.names = [deb_field(deb, "Package") for deb in cls.debs]
        files = os.path.join(t, "files")
        os.makedirs(os.path.join(files, "debs"))
        for deb in cls.debs:
            shutil.copy(deb, os.path.join(files, "debs"))
        write_sentence_wav(os.path.join(files, "sentence.wav"))
        with open(os.path.join(files, "frame.bin"), "wb") as f:
            f.write(parakeet_frame(os.path.join(files, "sentence.wav")))
        if os.path.exists(TINY_WHISPER):
            shutil.copy(TINY_WHISPER, os.path.join(files, "tiny-whisper.bin"))
        for d in ("upper", "work", "root"):
            os.makedirs(os.path.join(t, d))
        cls.root = os.path.join(t, "root")
        cls.mount = "mount -t overlay overlay -o lowerdir=%s,upperdir=%s,workdir=%s %s" % (
            shlex.quote(BASE), shlex.quote(os.path.join(t, "upper")), shlex.quote(os.path.join(t, "work")),
            shlex.quote(cls.root))
        # The overlay's upper folder keeps what each step changed; the files go in once.
        cls.chroot("true", setup="mkdir -p %s%s && cp -r %s/. %s%s" % (
            cls.root, INSIDE, shlex.quote(files), cls.root, INSIDE))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    @classmethod
    def chroot(cls, command, setup="true", stdin=None):
        """Runs `command` with sh in the overlaid system, in a mount namespace of its own, so that the
        mounts go away with it whatever happens."""
        script = "set -e; %s; mount -t proc proc %s/proc; %s; exec chroot %s /bin/sh -c %s" % (
            cls.mount, cls.root, setup, cls.root, shlex.quote(command))
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C.UTF-8", "DEBIAN_FRONTEND": "noninteractive"}
        return subprocess.run(["unshare", "--mount", "--net", "--propagation", "private", "sh", "-c", script],
                              capture_output=True, timeout=600, env=env, input=stdin)

    def install(self):
        if getattr(type(self), "installed", False):
            return
        # What the packages need from Debian must be in the base already: name it when it is not.
        ours = set(self.names)
        missing = set()
        for deb in self.debs:
            for alternatives in filter(None, (d.strip() for d in deb_field(deb, "Depends").split(","))):
                names = [a.split()[0].split(":")[0] for a in alternatives.split("|")]
                if any(n in ours for n in names):
                    continue
                q = subprocess.run(["dpkg-query", "--admindir=" + os.path.join(BASE, "var/lib/dpkg"), "-W",
                                    "-f=${Status}", *names], capture_output=True, text=True)
                if "install ok installed" not in q.stdout:
                    missing.add(alternatives)
        self.assertEqual(sorted(missing), [], "not in the clean Debian 12 of scripts/setup: add them to its list")
        p = self.chroot("apt-get install -y -q --no-install-recommends %s/debs/*.deb" % INSIDE)
        self.assertEqual(p.returncode, 0, (p.stdout + p.stderr).decode(errors="replace"))
        type(self).installed = True

    def test_1_packages_and_their_dependencies(self):
        self.assertEqual(sorted(self.names), sorted(PACKAGES))
        for deb, name in zip(self.debs, self.names):
            with self.subTest(package=name):
                self.assertEqual(deb_field(deb, "Version"), VERSION + "-1")
        # Each program with its manual page, in one package.
        listing = "".join(subprocess.run(["dpkg-deb", "-c", deb], capture_output=True, text=True, check=True).stdout
                          for deb in self.debs)
        for name in PROGRAMS:
            with self.subTest(program=name):
                self.assertEqual(listing.count("./usr/bin/%s\n" % name), 1)
                if MAN_PAGES:
                    self.assertEqual(listing.count("./usr/share/man/man1/%s.1\n" % name), 1)
        # Read off the binaries: the C++ runtime for every program, and what each one links.
        depends = {name: deb_field(deb, "Depends") for deb, name in zip(self.debs, self.names)}
        for name, lib in (("holvarn-whisper", "libsndfile1"), ("holvarn-observer", "libtesseract5"),
                          ("holvarn-capture", "libjpeg62-turbo"), ("holvarn-screentext", "liblept5"),
                          ("node-quillet", "libatspi2.0-0"), ("libparakeet1", "libstdc++6")):
            if name in depends:
                with self.subTest(package=name):
                    self.assertIn(lib, depends[name])

    def test_2_installed_libraries_all_resolve(self):
        self.install()
        # Every installed file that is a dynamic object, with whatever it does not find.
        p = self.chroot("for f in $(dpkg -L %s); do [ -f \"$f\" ] || continue; "
                        "ldd \"$f\" 2>/dev/null | sed -n \"s|^|$f: |; /not found/p\"; done" % " ".join(self.names))
        self.assertEqual((p.returncode, p.stdout.decode()), (0, ""), p.stderr.decode(errors="replace"))
        if "node-quillet" in self.names:
            p = self.chroot("dpkg -L node-quillet | grep -c 'quillet\\.node$'")
            self.assertEqual(p.stdout.decode().strip(), "1")

    def test_3_versions(self):
        self.install()
        for name in PROGRAMS:
            with self.subTest(program=name):
                p = self.chroot(name + " --version")
                self.assertEqual((p.returncode, p.stdout.decode()), (0, "%s %s\n" % (name, VERSION)),
                                 p.stderr.decode(errors="replace"))

    @unittest.skipUnless("holvarn-transcribe" in PROGRAMS, "built without the engines")
    def test_4_transcribes_the_sentence(self):
        self.install()
        p = self.chroot("holvarn-transcribe --threads 2 %s/sentence.wav" % INSIDE)
        self.assertEqual((p.returncode, p.stdout.decode().strip()), (0, SENTENCE), p.stderr.decode(errors="replace"))
        p = self.chroot("holvarn-whisper %s/tiny-whisper.bin --parakeet %s < %s/frame.bin" % (INSIDE, MODEL, INSIDE))
        self.assertEqual(p.returncode, 0, p.stderr.decode(errors="replace"))
        reply = json.loads(p.stdout.decode())
        self.assertEqual((reply["id"], reply["ok"], reply["text"].strip()), (7, True, SENTENCE))


if __name__ == "__main__":
    unittest.main()
