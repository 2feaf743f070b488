#!/usr/bin/python3
"""Word error rate of a Parakeet model file in the engine, on clean espeak-ng speech of held-out
sentences that training never saw, per voice and speed:

  evaluate.py MODEL --data DIR[,DIR] [--sentences N] [--voices V,V] [--wpm 150,175] [--json OUT]
              [--markdown OUT]

Beside the plain word error rate, one with homophones counted equal: words that espeak-ng says
exactly alike ("right" and "write", vocab.espeak_homophones) cannot be told apart by ear in random
sentences.

Three ways through the engine:
  whole   every sentence is one request to holvarn-whisper --parakeet MODEL (the reply must carry
          "lang" "en"), and, apart, one run of holvarn-transcribe --parakeet MODEL (its text should be
          the host's);
  pieces  groups of three sentences, each in a window of its own of N mel frames (the sentence, then
          silence), run by holvarn-transcribe --chunk-frames N --no-reset: the pieces continue one
          decoding, and their joined text should equal the three whole texts joined, and the texts
          of the same three windows sent alone (where only the carried decoder differs).
"""

import argparse
import concurrent.futures
import glob
import json
import os
import struct
import subprocess
import sys
import tempfile
import wave

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import data as data_mod  # noqa: E402
import vocab as vocab_mod  # noqa: E402

BUILD = os.path.join(HERE, "../../build")
HOST = os.path.join(BUILD, "app/native/whisper-host/holvarn-whisper")
TRANSCRIBE = os.path.join(BUILD, "app/native/whisper-host/tools/holvarn-transcribe")
TINY_WHISPER = os.path.join(BUILD, "app/native/whisper-host/tests/tiny-whisper.bin")


def frame(req_id, samples):
    h = json.dumps({"id": req_id, "samples": len(samples), "engine": "parakeet"}, separators=(",", ":")).encode()
    return struct.pack("<I", len(h)) + h + np.asarray(samples, dtype="<f4").tobytes()


def host_transcribe(model, clips, host=HOST, whisper_model=TINY_WHISPER):
    """Replies of holvarn-whisper for each clip (float32 samples), in order."""
    data = b"".join(frame(i + 1, c) for i, c in enumerate(clips))
    p = subprocess.run([host, whisper_model, "--parakeet", model], input=data, capture_output=True, timeout=3600)
    if p.returncode != 0:
        raise RuntimeError("holvarn-whisper failed: %s" % p.stderr.decode(errors="replace"))
    replies = [json.loads(line) for line in p.stdout.splitlines()]
    if len(replies) != len(clips) or not all(r.get("ok") for r in replies):
        raise RuntimeError("holvarn-whisper: %d replies for %d requests, or a failure" % (len(replies), len(clips)))
    return replies


def to_pcm16(samples):
    """16-bit samples as a WAV file holds them; readers (libsndfile) divide them by 32768."""
    return np.clip(np.round(np.asarray(samples, np.float64) * 32768.0), -32768, 32767).astype("<i2")


def write_wav(path, samples):
    pcm = to_pcm16(samples)
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(data_mod.SAMPLE_RATE)
        w.writeframes(pcm.tobytes())


def windows(clips):
    """The clips in equal windows of mel frames: (frames per window, the padded clips)."""
    n_frames = -(-max(len(c) for c in clips) // 160) + 20  # at least 0.2 s of silence after the longest
    return n_frames, [np.concatenate([c, np.zeros(n_frames * 160 - len(c), np.float32)]) for c in clips]


def pieces_transcribe(model, clips, transcribe=TRANSCRIBE):
    """Text of the clips laid out in equal windows and run piece by piece with the decoder carried."""
    n_frames, padded = windows(clips)
    audio = np.concatenate(padded)
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "pieces.wav")
        write_wav(path, audio)
        p = subprocess.run([transcribe, "--parakeet", model, "--chunk-frames", str(n_frames), "--no-reset",
                            "--threads", "2", "--json", path], capture_output=True, timeout=600)
    if p.returncode != 0:
        raise RuntimeError("holvarn-transcribe failed: %s" % p.stderr.decode(errors="replace"))
    return json.loads(p.stdout)["text"]


def transcribe_whole(model, clips, transcribe=TRANSCRIBE, jobs=2):
    """Text of holvarn-transcribe for each clip alone, in order."""
    with tempfile.TemporaryDirectory() as d:
        def one(i):
            path = os.path.join(d, "clip%d.wav" % i)
            write_wav(path, clips[i])
            p = subprocess.run([transcribe, "--parakeet", model, "--threads", "1", "--json", path],
                               capture_output=True, timeout=600)
            if p.returncode != 0:
                raise RuntimeError("holvarn-transcribe failed: %s" % p.stderr.decode(errors="replace"))
            return json.loads(p.stdout)["text"]
        with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
            return list(pool.map(one, range(len(clips))))


def quantise16(x):
    """The clip as holvarn-transcribe reads it back from a 16-bit WAV, so that both ways hear the same
    samples."""
    return (to_pcm16(x).astype(np.float32) / np.float32(32768.0)).astype(np.float32)


def evaluate_one(model, sentences, voice, wpm, canon):
    """The row of one voice and speed."""
    clips = [quantise16(data_mod.synthesize(s, voice, wpm)) for s in sentences]
    replies = host_transcribe(model, clips)
    if any(r.get("lang") != "en" for r in replies):
        raise RuntimeError("a Parakeet reply without \"lang\":\"en\"")
    texts = [r["text"] for r in replies]
    errs = [vocab_mod.word_errors(s, t) for s, t in zip(sentences, texts)]
    e, n = sum(x for x, _ in errs), sum(y for _, y in errs)
    eh = sum(vocab_mod.word_errors(s, t, canon)[0] for s, t in zip(sentences, texts))
    tool_texts = transcribe_whole(model, clips)
    te = sum(vocab_mod.word_errors(s, t)[0] for s, t in zip(sentences, tool_texts))
    tool_same = sum(vocab_mod.normalise(a) == vocab_mod.normalise(b) for a, b in zip(texts, tool_texts))
    pe, peh, pn, same, same_windows, groups = 0, 0, 0, 0, 0, 0
    for g in range(0, len(clips) - 2, 3):
        text = pieces_transcribe(model, clips[g:g + 3])
        ref = " ".join(sentences[g:g + 3])
        x, y = vocab_mod.word_errors(ref, text)
        pe, pn = pe + x, pn + y
        peh += vocab_mod.word_errors(ref, text, canon)[0]
        same += vocab_mod.normalise(text) == vocab_mod.normalise(" ".join(texts[g:g + 3]))
        # The same windows, each one request: only the carried decoder differs.
        alone = " ".join(r["text"] for r in host_transcribe(model, windows(clips[g:g + 3])[1]))
        same_windows += vocab_mod.normalise(text) == vocab_mod.normalise(alone)
        groups += 1
    return {"voice": voice, "wpm": wpm, "held_out": data_mod.is_held_out(voice), "words": n,
            "wer_whole": e / n, "wer_whole_homophones_equal": eh / n, "wer_transcribe": te / n,
            "transcribe_same_as_host": tool_same, "sentences": len(sentences), "wer_pieces": pe / max(pn, 1),
            "wer_pieces_homophones_equal": peh / max(pn, 1),
            "pieces_same_as_whole": same, "pieces_same_as_windows": same_windows, "piece_groups": groups,
            "errors": [(s, t) for s, t, (x, _) in zip(sentences, texts, errs) if x]}


def voice_groups(rows):
    """For the training voices, then the held-out ones (those that rows have): whether held out, their
    rows, their words and the word-weighted mean of a key in %."""
    for held in (False, True):
        sel = [r for r in rows if r["held_out"] == held]
        if sel:
            n = sum(r["words"] for r in sel)
            yield held, sel, n, (lambda k, sel=sel, n=n: 100 * sum(r[k] * r["words"] for r in sel) / n)


def evaluate(model, sentences, voices, speeds, log=print, jobs=1):
    """Rows per voice and speed, in that order; jobs of them at a time."""
    words = vocab_mod.read_words()
    keys = [(v, w) for v in voices for w in speeds]
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        futures = [pool.submit(evaluate_one, model, sentences, v, w,
                               vocab_mod.espeak_homophones(words, v.partition("+")[0])) for v, w in keys]
        rows = []
        for f in futures:
            row = f.result()
            rows.append(row)
            log("%-24s %3d wpm  whole %5.2f %% (homophones equal %5.2f %%; holvarn-transcribe %5.2f %%, same "
                "text %d/%d)  pieces %5.2f %% (homophones equal %5.2f %%)  (%d words; pieces = whole in %d/%d, "
                "= windows alone in %d)" % (
                    row["voice"], row["wpm"], 100 * row["wer_whole"], 100 * row["wer_whole_homophones_equal"],
                    100 * row["wer_transcribe"], row["transcribe_same_as_host"], row["sentences"],
                    100 * row["wer_pieces"], 100 * row["wer_pieces_homophones_equal"], row["words"],
                    row["pieces_same_as_whole"], row["piece_groups"], row["pieces_same_as_windows"]))
    for held, sel, n, avg in voice_groups(rows):
        log("%s: whole %.2f %% (homophones equal %.2f %%, holvarn-transcribe %.2f %%), pieces %.2f %% "
            "(homophones equal %.2f %%)" % (
                "held-out voices" if held else "training voices", avg("wer_whole"),
                avg("wer_whole_homophones_equal"), avg("wer_transcribe"), avg("wer_pieces"),
                avg("wer_pieces_homophones_equal")))
    return rows


def test_sentences(data_dirs, n, split="test"):
    """The held-out sentences of the first data folder after its validation ones (never used to
    choose anything), less any that a training shard of any of the folders speaks; with split
    "validation", its validation ones instead (for choosing between checkpoints)."""
    with open(os.path.join(data_dirs[0], "meta.json")) as f:
        meta = json.load(f)
    spoken = set()
    for d in data_dirs:
        for shard in sorted(glob.glob(os.path.join(d, "train-*.npz"))):
            for m in json.loads(str(np.load(shard)["meta"])):
                spoken.add(vocab_mod.normalise(data_mod.transcript(m)))
                spoken.update(vocab_mod.normalise(t) for t in [m["text"]] + m["join"])
    cut = meta["val_sentences"]
    part = meta["held_out_sentences"][cut:] if split == "test" else meta["held_out_sentences"][:cut]
    held = [vocab_mod.normalise(s) for s in part]
    return [s for s in held if s not in spoken][:n]


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("model")
    ap.add_argument("--data", required=True,
                    help="the data folders the model was trained on, comma-separated (the first one's "
                         "meta.json holds the held-out sentences)")
    ap.add_argument("--sentences", type=int, default=60)
    ap.add_argument("--split", choices=("test", "validation"), default="test",
                    help="the test sentences (the default: what a model's card reports) or the validation "
                         "ones (to choose a checkpoint without looking at the test)")
    ap.add_argument("--voices", default=",".join(data_mod.REPORT_TRAIN_VOICES + data_mod.REPORT_HELD_OUT_VOICES))
    ap.add_argument("--wpm", default="150,175")
    # A row runs holvarn-whisper on 4 threads beside holvarn-transcribe; ggml's threads wait for each other
    # by spinning, so rows that share cores crawl (4 rows on 4 cores took over 20 minutes, one row at a
    # time 90 seconds).
    ap.add_argument("--jobs", type=int, default=max(1, len(os.sched_getaffinity(0)) // 4),
                    help="voices and speeds evaluated at a time (default: one per 4 cores this process may use)")
    ap.add_argument("--json", help="write the rows here")
    ap.add_argument("--markdown", help="write a table of the rows here")
    a = ap.parse_args(argv)
    for prog in (HOST, TRANSCRIBE, TINY_WHISPER):
        if not os.path.exists(prog):
            raise SystemExit("evaluate: %s is missing (cmake --build build)" % prog)
    rows = evaluate(a.model, test_sentences(a.data.split(","), a.sentences, a.split), a.voices.split(","),
                    [int(w) for w in a.wpm.split(",")], jobs=a.jobs)
    if a.json:
        with open(a.json, "w") as f:
            json.dump(rows, f, indent=1)
    if a.markdown:
        with open(a.markdown, "w") as f:
            f.write(markdown(rows))
    return 0


def markdown(rows):
    out = ["| voice | in training | wpm | words | WER whole (host) | homophones equal | WER whole "
           "(holvarn-transcribe) | same text | WER pieces | homophones equal | pieces = whole | pieces = windows alone |",
           "|---|---|---|---|---|---|---|---|---|---|---|---|"]
    for r in rows:
        out.append("| %s | %s | %d | %d | %.2f %% | %.2f %% | %.2f %% | %d/%d | %.2f %% | %.2f %% | %d/%d | %d/%d |" % (
            r["voice"], "no" if r["held_out"] else "yes", r["wpm"], r["words"], 100 * r["wer_whole"],
            100 * r["wer_whole_homophones_equal"], 100 * r["wer_transcribe"], r["transcribe_same_as_host"],
            r["sentences"], 100 * r["wer_pieces"], 100 * r["wer_pieces_homophones_equal"],
            r["pieces_same_as_whole"], r["piece_groups"], r["pieces_same_as_windows"], r["piece_groups"]))
    for held, sel, n, avg in voice_groups(rows):
        out.append("| **all %s voices** | %s | | %d | **%.2f %%** | **%.2f %%** | **%.2f %%** | %d/%d | "
                   "**%.2f %%** | **%.2f %%** | %d/%d | %d/%d |" % (
                       "held-out" if held else "training", "no" if held else "yes", n, avg("wer_whole"),
                       avg("wer_whole_homophones_equal"), avg("wer_transcribe"),
                       sum(r["transcribe_same_as_host"] for r in sel), sum(r["sentences"] for r in sel),
                       avg("wer_pieces"), avg("wer_pieces_homophones_equal"),
                       sum(r["pieces_same_as_whole"] for r in sel),
                       sum(r["piece_groups"] for r in sel), sum(r["pieces_same_as_windows"] for r in sel),
                       sum(r["piece_groups"] for r in sel)))
    return "\n".join(out) + "\n"


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
