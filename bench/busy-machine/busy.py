#!/usr/bin/python3
"""Times holvarn-transcribe while busy loops share its cores.

The loops are pinned (taskset) to the first 1, 2 or all of the cores this process may run on, and the
tool runs on all of them, as beside a video call and a browser. Each figure is the engine's own time
("run_ms" for Parakeet, "ms" for Whisper), the median of the runs; ratios are to the idle run of the same
tool in this invocation. With --baseline the other tool runs right after this one in every case.
"""
import argparse
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PARAKEET = os.path.join(ROOT, "models", "parakeet-meeting-small.bin")
WORDS = os.path.join(ROOT, "tools", "train", "words.txt")


def speech(tmp):
    """About two minutes of espeak-ng speaking the shipped model's words, as a 16 kHz mono WAV."""
    words = [w.strip() for w in open(WORDS) if w.strip()]
    rng = random.Random(24)
    sentences = [" ".join(rng.choice(words) for _ in range(rng.randint(6, 12))) + "." for _ in range(44)]
    raw = os.path.join(tmp, "speech-raw.wav")
    wav = os.path.join(tmp, "speech.wav")
    subprocess.run(["espeak-ng", "-v", "en-us", "-s", "165", "-w", raw, " ".join(sentences)], check=True,
                   stderr=subprocess.DEVNULL)
    subprocess.run(["sox", raw, "-r", "16000", "-c", "1", "-b", "16", wav, "trim", "0", "124"], check=True)
    seconds = float(subprocess.run(["soxi", "-D", wav], check=True, capture_output=True, text=True).stdout)
    return wav, seconds


def whisper_model(tmp):
    path = os.path.join(tmp, "whisper-random-base.bin")
    subprocess.run(["/usr/bin/python3", os.path.join(ROOT, "tools", "whisper_tiny_model.py"), path,
                    "--state", "512", "--heads", "8", "--layers", "6"], check=True)
    return path


def run_once(tool, engine, model, wav):
    args = [tool, "--json", "--%s" % engine, model, wav]
    out = subprocess.run(args, check=True, capture_output=True).stdout
    d = json.loads(out)
    if engine == "parakeet":
        t = d["timings"]
        return (t["run_ms"] / 1000.0, t["encode_ms"] / 1000.0, t["decode_ms"] / 1000.0), d["text"]
    return (d["whisper"]["ms"] / 1000.0,), d["whisper"]["text"]


class BusyLoops:
    """n shell loops, each pinned to one of the given cores, for the length of a with-block."""

    def __init__(self, cores):
        self.cores = cores
        self.procs = []

    def __enter__(self):
        for c in self.cores:
            self.procs.append(subprocess.Popen(["taskset", "-c", str(c), "/bin/sh", "-c", "while :; do :; done"]))
        return self

    def __exit__(self, *exc):
        for p in self.procs:
            p.kill()
        for p in self.procs:
            p.wait()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--tool", required=True)
    ap.add_argument("--baseline")
    ap.add_argument("--runs", type=int, default=1)
    ap.add_argument("--engines", default="parakeet,whisper")
    a = ap.parse_args()
    engines = [e for e in a.engines.split(",") if e]
    if not engines or any(e not in ("parakeet", "whisper") for e in engines) or a.runs < 1:
        sys.exit("busy.py: --engines takes parakeet and/or whisper, --runs at least 1")
    for prog in ("espeak-ng", "sox", "soxi", "taskset"):
        if not shutil.which(prog):
            sys.exit("busy.py: %s is missing (scripts/setup installs it)" % prog)

    cores = sorted(os.sched_getaffinity(0))
    loads = sorted({0, 1, 2, len(cores)} & set(range(len(cores) + 1)))
    tools = [("new", a.tool)] + ([("baseline", a.baseline)] if a.baseline else [])

    with tempfile.TemporaryDirectory() as tmp:
        wav, seconds = speech(tmp)
        models = {"parakeet": PARAKEET}
        if "whisper" in engines:
            models["whisper"] = whisper_model(tmp)
        print("cores %s (%d); audio %.1f s of espeak-ng speech; %d run(s) per case, medians" % (
            ",".join(map(str, cores)), len(cores), seconds, a.runs))
        times = {}
        texts = {}
        for n_busy in loads:
            print("busy loops on %d core(s)..." % n_busy, file=sys.stderr, flush=True)
            with BusyLoops(cores[:n_busy]):
                for _ in range(a.runs):
                    for engine in engines:
                        for name, tool in tools:
                            t, text = run_once(tool, engine, models[engine], wav)
                            times.setdefault((engine, name, n_busy), []).append(t)
                            texts.setdefault((engine, name), set()).add(text)

    for engine in engines:
        print()
        if engine == "parakeet":
            print("Parakeet, %s (seconds of run_ms)" % os.path.relpath(PARAKEET, ROOT))
        else:
            print("Whisper, a random model of Whisper base's shape (512 wide, 6 layers; its text is meaningless), "
                  "seconds of the request's ms")
        print("%-9s" % "busy" + "".join("%16d" % n for n in loads))
        for name, _ in tools:
            med = {n: statistics.median(t[0] for t in times[(engine, name, n)]) for n in loads}
            print("%-9s" % name + "".join("%8.2f (%4.2fx)" % (med[n], med[n] / med[0]) for n in loads))
        if engine == "parakeet":
            print("of which encoder / decoding, seconds:")
            for name, _ in tools:
                split = {n: [statistics.median(t[i] for t in times[(engine, name, n)]) for i in (1, 2)] for n in loads}
                print("%-9s" % name + "".join("%16s" % ("%.2f / %.2f" % tuple(split[n])) for n in loads))
        if a.baseline:
            new0 = statistics.median(t[0] for t in times[(engine, "new", 0)])
            old0 = statistics.median(t[0] for t in times[(engine, "baseline", 0)])
            same = texts[(engine, "new")] == texts[(engine, "baseline")] and len(texts[(engine, "new")]) == 1
            print("idle: new / baseline = %.3f; texts %s" % (new0 / old0, "equal" if same else "DIFFER"))
        elif len(texts[(engine, "new")]) != 1:
            print("note: the text differed between runs")


if __name__ == "__main__":
    main()
