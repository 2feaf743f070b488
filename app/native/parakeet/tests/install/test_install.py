#!/usr/bin/python3
"""cmake --install into a fresh folder, then C programs built against the installed engine, through
pkg-config and through the exported CMake package, and a C++ program on parakeet-cpp.h that
transcribes and quantizes: under lib/ from the build tree itself, and under
Debian's multiarch lib/x86_64-linux-gnu from a second build of the engine alone.

Environment: HOLVARN_BUILD (the build tree), HOLVARN_SOURCE (the source tree), PARAKEET_MODEL, CC and CXX."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.environ["HOLVARN_BUILD"]
SOURCE = os.environ["HOLVARN_SOURCE"]
MODEL = os.environ["PARAKEET_MODEL"]
CC = os.environ.get("CC", "cc")
CXX = os.environ.get("CXX", "c++")
MULTIARCH = "lib/x86_64-linux-gnu"


def run(args, **kw):
    p = subprocess.run(args, capture_output=True, text=True, timeout=1200, **kw)
    if p.returncode != 0:
        raise AssertionError("%s failed (%d):\n%s%s" % (" ".join(args), p.returncode, p.stdout, p.stderr))
    return p.stdout


def header_functions(path):
    """The functions a header declares, and those of them without PARAKEET_API."""
    with open(path) as f:
        text = f.read()
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    text = re.sub(r"//[^\n]*", "", text)
    text = "\n".join(line for line in text.splitlines() if not line.lstrip().startswith("#"))
    names, unmarked = set(), set()
    for decl in text.split(";"):
        # What follows the last brace: a declaration, not a record's body.
        decl = " ".join(decl.split("}")[-1].split("{")[-1].split())
        m = re.match(r"^(.*?)\b(parakeet_\w+)\s*\(", decl)
        if m and not decl.startswith("typedef"):
            names.add(m.group(2))
            if not m.group(1).startswith("PARAKEET_API "):
                unmarked.add(m.group(2))
    return names, unmarked


def build_c(prefix, libdir, out, source="engine_example.c", packages=("parakeet",)):
    env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(prefix, libdir, "pkgconfig"))
    flags = run(["pkg-config", "--cflags", "--libs", *packages], env=env).split()
    rpaths = ["-Wl,-rpath," + run(["pkg-config", "--variable=libdir", p], env=env).strip() for p in packages]
    compiler, std = (CXX, "c++17") if source.endswith(".cpp") else (CC, "c11")
    run([compiler, "-std=" + std, "-Wall", "-Wextra", "-Werror", os.path.join(HERE, source), "-o", out, *flags, "-lm", *rpaths])
    return out


def build_cmake(prefix, work):
    src = os.path.join(work, "project")
    os.makedirs(src)
    shutil.copy(os.path.join(HERE, "engine_example.c"), src)
    shutil.copy(os.path.join(HERE, "ggml_example.c"), src)
    with open(os.path.join(src, "CMakeLists.txt"), "w") as f:
        f.write("cmake_minimum_required(VERSION 3.20)\nproject(example C)\nfind_package(parakeet 1.9 REQUIRED)\n"
                "add_executable(engine_example engine_example.c)\n"
                "target_link_libraries(engine_example PRIVATE holvarn::parakeet m)\n"
                "add_executable(ggml_example ggml_example.c)\n"
                "target_link_libraries(ggml_example PRIVATE holvarn::ggml)\n")
    build = os.path.join(work, "project-build")
    run(["cmake", "-S", src, "-B", build, "-DCMAKE_PREFIX_PATH=" + prefix, "-DCMAKE_C_COMPILER=" + CC])
    run(["cmake", "--build", build])
    printed = run([os.path.join(build, "ggml_example")]).splitlines()
    if "tensor bytes 16" not in printed:
        raise AssertionError("ggml_example printed %r" % printed)
    return os.path.join(build, "engine_example")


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
                     "bin/holvarn-screentext", "include/parakeet.h", "include/parakeet-cpp.h", "include/parakeet-debug.h",
                     "include/holvarn-ggml/ggml.h", "include/holvarn-ggml/ggml-backend.h", "lib/libparakeet.so",
                     "lib/holvarn/libggml.so", "lib/holvarn/libggml-base.so", "lib/pkgconfig/parakeet.pc",
                     "lib/pkgconfig/holvarn-ggml.pc", "lib/cmake/parakeet/parakeet-config.cmake",
                     "lib/nodejs/quillet/package.json", "lib/nodejs/quillet/quillet.node"):
            self.assertTrue(os.path.exists(os.path.join(self.prefix, path)), path)
        for path in ("include/context.h", "include/ggml.h", "include/holvarn-ggml/ggml-cpu.h"):
            self.assertFalse(os.path.exists(os.path.join(self.prefix, path)), path)

    def test_library_exports_exactly_the_headers_functions(self):
        declared, unmarked = set(), set()
        for header in ("parakeet.h", "parakeet-debug.h"):
            names, missing = header_functions(os.path.join(self.prefix, "include", header))
            declared |= names
            unmarked |= missing
        self.assertEqual(unmarked, set(), "declared without PARAKEET_API")
        self.assertIn("parakeet_full_with_state", declared)
        out = run(["nm", "-D", "--defined-only", os.path.join(self.prefix, "lib", "libparakeet.so")])
        exported = {line.split()[-1] for line in out.splitlines()}
        self.assertEqual(exported, declared)

    def test_every_installed_header_compiles_and_links(self):
        binary = build_c(self.prefix, "lib", os.path.join(self.tmp.name, "ggml-example"), "ggml_example.c",
                         ("parakeet", "holvarn-ggml"))
        self.assertIn("tensor bytes 16", run([binary]).splitlines())
        # The C++ one.
        source = os.path.join(self.tmp.name, "cpp.cpp")
        with open(source, "w") as f:
            f.write("#include <ggml-cpp.h>\n#include <parakeet.h>\n#include <parakeet-debug.h>\n"
                    "int main() { ggml_context_ptr ctx; return parakeet_version()[0] == '1' ? 0 : 1; }\n")
        env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(self.prefix, "lib", "pkgconfig"))
        flags = run(["pkg-config", "--cflags", "--libs", "parakeet", "holvarn-ggml"], env=env).split()
        run([CXX, "-std=c++17", "-Wall", "-Werror", source, "-o", source + ".bin", *flags,
             "-Wl,-rpath," + os.path.join(self.prefix, "lib"), "-Wl,-rpath," + os.path.join(self.prefix, "lib", "holvarn")])
        run([source + ".bin"])

    def test_pkg_config(self):
        self.check_example(build_c(self.prefix, "lib", os.path.join(self.tmp.name, "example-pkg-config")))

    def test_cpp_handles_and_quantize(self):
        binary = build_c(self.prefix, "lib", os.path.join(self.tmp.name, "example-cpp"), "engine_example.cpp")
        out = run([binary, MODEL, os.path.join(self.tmp.name, "f16.bin")]).splitlines()
        self.assertEqual(out, ["rc 0", "quantize 0", "ftype 1"])

    def test_cmake_package(self):
        self.check_example(build_cmake(self.prefix, os.path.join(self.tmp.name, "cmake")))

    def test_failures_come_back_through_the_c_interface(self):
        binary = build_c(self.prefix, "lib", os.path.join(self.tmp.name, "example-failures"))
        cases = [
            ("no CPU back end", {"HOLVARN_GGML_CPU": "none-such"}, MODEL, "failed to initialize CPU backend"),
            ("no model file", {}, os.path.join(self.tmp.name, "missing.bin"), "failed to open"),
            ("not a model", {}, os.path.join(HERE, "engine_example.c"), "failed to load model"),
        ]
        for name, env, model, message in cases:
            with self.subTest(name):
                p = subprocess.run([binary, model], capture_output=True, text=True, timeout=120, env=dict(os.environ, **env))
                self.assertEqual(p.returncode, 1, p.stderr)
                self.assertIn("engine_example: cannot load", p.stderr)
                self.assertIn(message, p.stderr)


class Multiarch(unittest.TestCase):
    """Debian's layout, from a build of the engine alone (no CPU modules: nothing computes)."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.prefix = os.path.join(cls.tmp.name, "prefix")
        build = os.path.join(cls.tmp.name, "build")
        run(["cmake", "-S", SOURCE, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release", "-DCMAKE_INSTALL_LIBDIR=" + MULTIARCH,
             "-DHOLVARN_GGML_CPU_VARIANTS=OFF", "-DHOLVARN_TESTS=OFF", "-DHOLVARN_BENCH=OFF",
             "-DCMAKE_C_COMPILER=" + CC, "-DCMAKE_CXX_COMPILER=" + CXX])
        run(["cmake", "--build", build, "--target", "parakeet_shared", "-j", os.environ.get("HOLVARN_JOBS", "2")])
        for component in ("libparakeet1", "libparakeet-dev"):
            run(["cmake", "--install", build, "--prefix", cls.prefix, "--component", component])

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def check_info(self, binary):
        lines = run([binary, "--info"]).splitlines()
        self.assertIn("version 1.9.1", lines)
        self.assertTrue(any(line.startswith("system PARAKEET") for line in lines), lines)

    def test_pkg_config(self):
        env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(self.prefix, MULTIARCH, "pkgconfig"))
        for package, var, want in (("parakeet", "libdir", MULTIARCH), ("parakeet", "includedir", "include"),
                                   ("holvarn-ggml", "libdir", MULTIARCH + "/holvarn"),
                                   ("holvarn-ggml", "includedir", "include/holvarn-ggml")):
            got = os.path.realpath(run(["pkg-config", "--variable=" + var, package], env=env).strip())
            self.assertEqual(got, os.path.realpath(os.path.join(self.prefix, want)), (package, var))
        self.check_info(build_c(self.prefix, MULTIARCH, os.path.join(self.tmp.name, "example-pkg-config")))

    def test_cmake_package(self):
        self.check_info(build_cmake(self.prefix, os.path.join(self.tmp.name, "cmake")))


if __name__ == "__main__":
    unittest.main()
