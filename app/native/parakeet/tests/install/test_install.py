#!/usr/bin/python3
"""cmake --install into a fresh folder, then a C program built against the installed engine, once
through pkg-config and once through the exported CMake package, transcribes with a test model.

Environment: HOLVARN_BUILD (the build tree), PARAKEET_MODEL, CC (the C compiler)."""

import os
import shutil
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.environ["HOLVARN_BUILD"]
MODEL = os.environ["PARAKEET_MODEL"]
CC = os.environ.get("CC", "cc")


def run(args, **kw):
    p = subprocess.run(args, capture_output=True, text=True, timeout=600, **kw)
    if p.returncode != 0:
        raise AssertionError("%s failed (%d):\n%s%s" % (" ".join(args), p.returncode, p.stdout, p.stderr))
    return p.stdout


class Installed(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.prefix = os.path.join(cls.tmp.name, "prefix")
        run(["cmake", "--install", BUILD, "--prefix", cls.prefix])

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def check_example(self, binary):
        out = run([binary, MODEL])
        lines = out.splitlines()
        self.assertIn("version 1.9.1", lines)
        self.assertIn("rc 0", lines)
        self.assertIn("mel frames 101", lines)

    def test_layout(self):
        for path in ("bin/holvarn-whisper", "bin/holvarn-transcribe", "bin/holvarn-parakeet-quantize", "bin/holvarn-observer", "bin/holvarn-capture",
                     "bin/holvarn-screentext", "include/parakeet.h",
                     "include/parakeet-debug.h", "include/ggml.h", "lib/libparakeet.so", "lib/pkgconfig/parakeet.pc",
                     "lib/cmake/parakeet/parakeet-config.cmake", "lib/nodejs/quillet/package.json",
                     "lib/nodejs/quillet/quillet.node"):
            self.assertTrue(os.path.exists(os.path.join(self.prefix, path)), path)
        self.assertFalse(os.path.exists(os.path.join(self.prefix, "include", "context.h")))

    def test_library_exports_only_the_engine(self):
        out = run(["nm", "-D", "--defined-only", os.path.join(self.prefix, "lib", "libparakeet.so")])
        names = [line.split()[-1] for line in out.splitlines() if line.split()[1:2] == ["T"]]
        self.assertIn("parakeet_full_with_state", names)
        self.assertEqual([n for n in names if n.startswith("ggml")], [])

    def test_pkg_config(self):
        env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(self.prefix, "lib", "pkgconfig"))
        flags = run(["pkg-config", "--cflags", "--libs", "parakeet"], env=env).split()
        libdir = run(["pkg-config", "--variable=libdir", "parakeet"], env=env).strip()
        binary = os.path.join(self.tmp.name, "example-pkg-config")
        run([CC, "-std=c11", "-Wall", "-Wextra", "-Werror", os.path.join(HERE, "engine_example.c"), "-o", binary,
             *flags, "-lm", "-Wl,-rpath," + libdir])
        self.check_example(binary)

    def test_cmake_package(self):
        src = os.path.join(self.tmp.name, "project")
        os.makedirs(src)
        shutil.copy(os.path.join(HERE, "engine_example.c"), src)
        with open(os.path.join(src, "CMakeLists.txt"), "w") as f:
            f.write("cmake_minimum_required(VERSION 3.20)\nproject(example C)\nfind_package(parakeet 1.9 REQUIRED)\n"
                    "add_executable(engine_example engine_example.c)\n"
                    "target_link_libraries(engine_example PRIVATE holvarn::parakeet m)\n")
        build = os.path.join(self.tmp.name, "project-build")
        run(["cmake", "-S", src, "-B", build, "-DCMAKE_PREFIX_PATH=" + self.prefix, "-DCMAKE_C_COMPILER=" + CC])
        run(["cmake", "--build", build])
        self.check_example(os.path.join(build, "engine_example"))


if __name__ == "__main__":
    unittest.main()
