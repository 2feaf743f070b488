#!/usr/bin/python3
"""Word error rate of a Parakeet model file in the engine, on speech of held-out sentences that
training never saw, per voice and speed:

  evaluate.py MODEL --data DIR[,DIR] [--sentences N] [--voices V,V] [--wpm 150,175] [--json OUT]
              [--markdown OUT]
  evaluate.py MODEL --data ENGLISH_DIR [--sentences N] [--voices SYNTH:NAME,...] [--rates 1.0,1.15]
              [--conditions clean,noise] [--json OUT] [--markdown OUT]

For a natural English folder (data.py english) the sentences are its text folder's held-out ones
of both kinds (meeting and general) after the validation ones, spoken by each voice of every
synthesizer (--voices, default the folder's report voices) at --rates of its own rate, clean and
with pink noise at 10 dB SNR (--conditions); homophones count as errors there, and the model's
words for clips without speech (silence, noise, hum) are counted too.

For a word-list folder, beside the plain word error rate, one with homophones counted equal: words that espeak-ng says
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
import text as text_mod  # noqa: E402
import vocab as vocab_mod  # noqa: E402
import voices as voices_mod  # noqa: E402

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


def evaluate_one(model, sentences, voice, wpm, canon, say=None):
    """The row of one voice and speed. say(sentence) -> samples, when given, speaks in place of
    espeak-ng at wpm; the sentences are then compared as their transcripts."""
    clips = [quantise16(say(s) if say else data_mod.synthesize(s, voice, wpm)) for s in sentences]
    if say:
        sentences = [text_mod.transcript(s) for s in sentences]
    replies = host_transcribe(model, clips)
    if any(r.get("lang") != "en" for r in replies):
        raise RuntimeError("a Parakeet reply without \"lang\":\"en\"")
    texts = [r["text"] for r in replies]
    errs = [vocab_mod.word_errors(s, t) for s, t in zip(sentences, texts)]
    e, n = sum(x for x, _ in errs), sum(y for _, y in errs)
    eh = sum(vocab_mod.word_errors(s, t, canon)[0] for s, t in zip(sentences, texts)) if canon else e
    tool_texts = transcribe_whole(model, clips)
    te = sum(vocab_mod.word_errors(s, t)[0] for s, t in zip(sentences, tool_texts))
    tool_same = sum(vocab_mod.normalise(a) == vocab_mod.normalise(b) for a, b in zip(texts, tool_texts))
    pe, peh, pn, same, same_windows, groups = 0, 0, 0, 0, 0, 0
    for g in range(0, len(clips) - 2, 3):
        text = pieces_transcribe(model, clips[g:g + 3])
        ref = " ".join(sentences[g:g + 3])
        x, y = vocab_mod.word_errors(ref, text)
        pe, pn = pe + x, pn + y
        peh += vocab_mod.word_errors(ref, text, canon)[0] if canon else x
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


def row_line(row):
    label = row.get("label") or "%-24s %3d wpm" % (row["voice"], row["wpm"])
    return ("%s  whole %5.2f %% (homophones equal %5.2f %%; holvarn-transcribe %5.2f %%, same text %d/%d)  pieces "
            "%5.2f %% (homophones equal %5.2f %%)  (%d words; pieces = whole in %d/%d, = windows alone in %d)" % (
                label, 100 * row["wer_whole"], 100 * row["wer_whole_homophones_equal"], 100 * row["wer_transcribe"],
                row["transcribe_same_as_host"], row["sentences"], 100 * row["wer_pieces"],
                100 * row["wer_pieces_homophones_equal"], row["words"], row["pieces_same_as_whole"],
                row["piece_groups"], row["pieces_same_as_windows"]))


def log_groups(rows, log):
    for held, sel, n, avg in voice_groups(rows):
        log("%s: whole %.2f %% (homophones equal %.2f %%, holvarn-transcribe %.2f %%), pieces %.2f %% "
            "(homophones equal %.2f %%)" % (
                "held-out voices" if held else "training voices", avg("wer_whole"),
                avg("wer_whole_homophones_equal"), avg("wer_transcribe"), avg("wer_pieces"),
                avg("wer_pieces_homophones_equal")))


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
            log(row_line(row))
    log_groups(rows, log)
    return rows


# Natural English folders (data.py english): held-out sentences of each kind, spoken by every
# synthesizer at the voice's own rate, clean and with noise; and clips without speech.
NOISE_SNR_DB = 10.0


def english_say(voice, rate, condition):
    """say(sentence) for a voice at a rate: "clean", or "noise" (pink noise at NOISE_SNR_DB, seeded by
    the sentence so every model hears the same)."""
    def say(sentence):
        x = voices_mod.synthesize(voice, sentence, rate)
        if condition == "noise":
            seed = int.from_bytes(sentence.encode()[:8].ljust(8, b" "), "little")
            x = voices_mod.add_noise(x, np.random.default_rng(seed), NOISE_SNR_DB, "pink")
        return np.clip(x, -1.0, 1.0)
    return say


def evaluate_english(model, sentences, voices, rates, conditions, log=print, jobs=1):
    """Rows per voice, kind of sentence, condition and rate ({kind: [sentences]})."""
    keys = [(v, k, c, r) for v in voices for k in sentences for c in conditions for r in rates]
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        futures = [pool.submit(evaluate_one, model, sentences[k], v, 0, None, english_say(v, r, c))
                   for v, k, c, r in keys]
        rows = []
        for (v, k, c, r), f in zip(keys, futures):
            row = f.result()
            row.update({"kind": k, "condition": c, "rate": r,
                        "label": "%-32s %-7s %-5s rate %.2f" % (v, k, c, r)})
            rows.append(row)
            log(row_line(row))
    for k in sentences:
        for c in conditions:
            sel = [r for r in rows if r["kind"] == k and r["condition"] == c]
            log_groups(sel, lambda line: log("%s, %s: %s" % (k, c, line)))
    return rows


def silence_words(model, seconds=(1.0, 3.0, 6.0)):
    """Words the model writes for audio without speech: digital silence, and white, pink and brown
    noise and mains hum at -60 and -35 dBFS, each of each length. Returns (words, clips, texts)."""
    clips = []
    for n in seconds:
        clips.append(np.zeros(int(n * data_mod.SAMPLE_RATE), np.float32))
        for colour in ("white", "pink", "brown", "hum"):
            for level in (-60.0, -35.0):
                noise = voices_mod.coloured_noise(np.random.default_rng(len(clips)), int(n * data_mod.SAMPLE_RATE),
                                                  colour)
                clips.append(np.clip(noise * 10.0 ** (level / 20.0), -1, 1).astype(np.float32))
    texts = [r["text"] for r in host_transcribe(model, [quantise16(c) for c in clips])]
    return sum(len(vocab_mod.normalise(t).split()) for t in texts), len(clips), [t for t in texts if t.strip()]


def english_test_sentences(data_dirs, n, split="test"):
    """{kind: held-out sentences} of the first data folder's text folder: after its validation ones
    (split "test"), or those (split "validation"); less any that a training shard of the folders
    speaks."""
    with open(os.path.join(data_dirs[0], "meta.json")) as f:
        meta = json.load(f)
    spoken = set()
    for d in data_dirs:
        for shard in sorted(glob.glob(os.path.join(d, "train-*.npz"))):
            spoken.update(text_mod.transcript(t) for m in json.loads(str(np.load(shard)["meta"]))
                          for t in m.get("said", []))
    cut = meta["val_sentences_per_kind"]
    out = {}
    for kind in ("meeting", "general"):
        held = text_mod.read_lines(os.path.join(meta["text"], "%s-held.txt" % kind))
        part = held[cut:] if split == "test" else held[:cut]
        out[kind] = [s for s in part if text_mod.transcript(s) not in spoken][:n]
    return out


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
    ap.add_argument("--voices", help="default: the folder's report voices (espeak-ng's for word-list folders; "
                                      "every synthesizer's for natural English ones)")
    ap.add_argument("--wpm", default="150,175", help="speeds of espeak-ng (word-list folders)")
    ap.add_argument("--rates", default="1.0", help="speaking rates relative to each voice's own (natural English)")
    ap.add_argument("--conditions", default="clean,noise",
                    help="natural English: clean, and/or noise (pink noise at %g dB SNR)" % NOISE_SNR_DB)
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
    folders = a.data.split(",")
    with open(os.path.join(folders[0], "meta.json")) as f:
        english = json.load(f).get("command") == "english"
    if english:
        voices = a.voices.split(",") if a.voices else data_mod.REPORT_TRAIN_ENGLISH + data_mod.REPORT_HELD_ENGLISH
        rows = evaluate_english(a.model, english_test_sentences(folders, a.sentences, a.split), voices,
                                [float(r) for r in a.rates.split(",")], a.conditions.split(","), jobs=a.jobs)
        words, clips, texts = silence_words(a.model)
        print("without speech: %d words in %d clips%s" % (words, clips, (": " + " | ".join(texts)) if texts else ""))
        rows.append({"silence_words": words, "silence_clips": clips, "silence_texts": texts})
    else:
        voices = a.voices.split(",") if a.voices else data_mod.REPORT_TRAIN_VOICES + data_mod.REPORT_HELD_OUT_VOICES
        rows = evaluate(a.model, test_sentences(folders, a.sentences, a.split), voices,
                        [int(w) for w in a.wpm.split(",")], jobs=a.jobs)
    if a.json:
        with open(a.json, "w") as f:
            json.dump(rows, f, indent=1)
    if a.markdown:
        with open(a.markdown, "w") as f:
            f.write(markdown([r for r in rows if "voice" in r]))
    return 0


def markdown(rows):
    """A table of the rows; natural English rows name their kind of sentence and condition with the
    voice, and their rate in the speed column."""
    english = any("kind" in r for r in rows)
    out = ["| voice | in training | %s | words | WER whole (host) | homophones equal | WER whole "
           "(holvarn-transcribe) | same text | WER pieces | homophones equal | pieces = whole | pieces = windows alone |"
           % ("rate" if english else "wpm"),
           "|---|---|---|---|---|---|---|---|---|---|---|---|"]
    for r in rows:
        out.append("| %s | %s | %s | %d | %.2f %% | %.2f %% | %.2f %% | %d/%d | %.2f %% | %.2f %% | %d/%d | %d/%d |" % (
            "%s, %s, %s" % (r["voice"], r["kind"], r["condition"]) if "kind" in r else r["voice"],
            "no" if r["held_out"] else "yes", "%.2f" % r["rate"] if "kind" in r else "%d" % r["wpm"],
            r["words"], 100 * r["wer_whole"],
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
