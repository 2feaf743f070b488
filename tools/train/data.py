#!/usr/bin/python3
"""Synthetic training speech, turned into features by the engine's own front end: random sentences
over the word list spoken by espeak-ng in its English accents and voice variants ("make"), or natural
English sentences spoken by espeak-ng, flite and festival ("english").

  data.py make --out DIR [--hours H] [--jobs N] [--seed S]
      writes DIR/frontend.bin (the front end every feature here was made with), DIR/train-*.npz,
      DIR/val.npz (held-out sentences in training and held-out voices) and DIR/meta.json;
      --random-variants N adds N voice variants of random vocal tract and pitch;
      --random-accents N adds N accents of random pronunciation (see random_accent), spoken with
      probability --accent-share
  data.py english --out DIR --text TEXT [--hours H] [--jobs N] [--seed S]
      the same files from the sentences of a text.py folder TEXT: meeting talk and general English
      (about MEETING_SHARE meeting), in every voice of the three synthesizers that training may use
      (SYNTH_SHARES), augmented as a room, a line and a microphone would (voices.mic_augment), with
      clips of silence or noise alone whose transcript is empty (--silence); val.npz holds
      --val-sentences held-out sentences of each kind in the report voices (REPORT_TRAIN_ENGLISH in
      turn, every voice of REPORT_HELD_ENGLISH). Each utterance's meta keeps what was said ("said")
      and its transcript ("text": lower-case words, numbers as words)
  data.py speak --voice V --wpm W "TEXT" OUT.wav
      one clean utterance as the evaluation makes them (16 kHz mono, 16-bit)

Voices that never occur in training: the accent HELD_OUT_ACCENT (in any variant) and the variant
HELD_OUT_VARIANT (in any accent), and flite's and festival's held-out voices (voices.py). In "make",
held-out sentences are drawn from their own random stream and removed from the training stream; in
"english", text.py's hash decides (and a text folder whose training files hold a held-out sentence
is refused).
"""

import argparse
import json
import multiprocessing
import os
import shutil
import subprocess
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, ".."))
import frontend  # noqa: E402
import text as text_mod  # noqa: E402
import vocab as vocab_mod  # noqa: E402
import voices as voices_mod  # noqa: E402

SAMPLE_RATE = 16000
# A long silence lasts 0.3 s to its maximum (3 s unless a folder asks for more: the folders made
# before the option stay as they were).
LONG_SILENCE_MIN, LONG_SILENCE_MAX = 0.3, 3.0
ESPEAK_DATA = voices_mod.ESPEAK_DATA

# espeak-ng's English accents here (its "gmw" language files).
ACCENTS = ["en", "en-us", "en-gb-scotland", "en-gb-x-gbclan", "en-gb-x-rp", "en-gb-x-gbcwmd",
           "en-us-nyc", "en-029"]
HELD_OUT_ACCENT = "en-029"
HELD_OUT_VARIANT = "Annie"
# Voices the card and the validation report on by name: a spread of accents and variants.
REPORT_TRAIN_VOICES = ["en-us", "en", "en-gb-scotland+f3", "en-gb-x-rp+m3", "en-us-nyc+Andy",
                       "en-gb-x-gbclan+steph"]
REPORT_HELD_OUT_VOICES = [HELD_OUT_ACCENT, "en-us+" + HELD_OUT_VARIANT]


def variants(data_dir=ESPEAK_DATA):
    """Voice variant names (files of espeak-ng's variant folder), sorted; names with spaces are left out
    because the voice argument cannot carry them."""
    folder = os.path.join(data_dir, "voices", "!v")
    return sorted(n for n in os.listdir(folder) if " " not in n)


def accent_voices(accents, data_dir=ESPEAK_DATA):
    """Each of these accents alone and with each variant training may use."""
    allowed = [v for v in variants(data_dir) if v != HELD_OUT_VARIANT]
    out = []
    for a in accents:
        out.append(a)
        out += [a + "+" + v for v in allowed]
    return out


def training_voices(data_dir=ESPEAK_DATA):
    """Every accent+variant pair (and each accent alone) of espeak-ng's accents that training may use."""
    return accent_voices([a for a in ACCENTS if a != HELD_OUT_ACCENT], data_dir)


# What a random accent draws from: the phoneme tables, spelling-rule sets and stress timings of the
# training accents, their phoneme substitutions, and common English accent processes (th-fronting
# and th-stopping, monophthongs, t-glottalling, final devoicing, vowel mergers). The held-out
# accent's own phoneme table and spelling rules are not among them; it shares th-stopping and some
# vowel reductions with the pool, as many accents do.
ACCENT_TABLES = ["en", "en-n", "en-rp", "en-sc", "en-us", "en-us-nyc", "en-wm"]
ACCENT_DICTRULES = [2, 3, 5, 6, 7]
ACCENT_STRESS = [[140, 120, 190, 170, 0, 0, 255, 300], [180, 130, 200, 200, 0, 0, 250, 270],
                 [160, 150, 180, 180, 220, 220, 290, 290]]
# (flags, phoneme, replacement); flags 1: at a word's end only, 2: in unstressed syllables only.
ACCENT_RULES = [
    ("03", "@", "V"), ("03", "I", "i"), ("03", "I2", "i"), ("02", "a", "a/"), ("02", "u:", "U"),
    ("03", "N", "n"), ("03", "i", "I2"), ("00", "h", "NULL"), ("00", "o@", "O@"), ("03", "@", "a#"),
    ("03", "3", "a#"),
    ("00", "T", "f"), ("00", "D", "v"), ("00", "eI", "e:"), ("00", "oU", "o:"), ("00", "V", "U"),
    ("00", "0", "A:"), ("01", "t", "?"), ("00", "E", "e"), ("00", "e@", "e:"), ("00", "u:", "U"),
    ("00", "a", "A:"), ("00", "aI", "A:"), ("01", "z", "s"), ("01", "d", "t"), ("00", "N", "n"),
    ("00", "T", "t"), ("00", "D", "d"),
]


def random_accent(rng, name):
    """An espeak-ng language file of random pronunciation: a training accent's phoneme table, some of
    the spelling-rule sets, stress timings (one of the accents', jittered; or each syllable kind's
    drawn anew; or the default) and two to six phoneme substitutions, at most one per phoneme."""
    lines = ["name %s" % name, "language en-x-%s 20" % name,
             "phonemes %s" % ACCENT_TABLES[int(rng.integers(0, len(ACCENT_TABLES)))]]
    rules = [r for r in ACCENT_DICTRULES if rng.random() < 0.3]
    if rules:
        lines.append("dictrules " + " ".join(map(str, rules)))
    r = rng.random()
    if r < 0.5:
        base = ACCENT_STRESS[int(rng.integers(0, len(ACCENT_STRESS)))]
        lines.append("stressLength " + " ".join(str(int(round(v * rng.uniform(0.85, 1.15)))) for v in base))
    elif r < 0.8:  # flatter or steeper stress than any training accent has
        lines.append("stressLength " + " ".join(str(int(rng.uniform(130, 300))) for _ in range(8)))
    used = set()
    for i in rng.permutation(len(ACCENT_RULES))[:int(rng.integers(2, 7))]:
        flags, ph, rep = ACCENT_RULES[int(i)]
        if ph not in used:
            used.add(ph)
            lines.append("replace %s %s %s" % (flags, ph, rep))
    return "\n".join(lines) + "\n"


def random_variant(rng, name):
    """An espeak-ng voice variant of random vocal tract and voice: all formants scaled together (with
    a little spread), random pitch base and range, sometimes flutter, roughness or breath."""
    female = rng.random() < 0.5
    scale = rng.uniform(1.0, 1.22) if female else rng.uniform(0.84, 1.06)
    base = rng.uniform(150, 240) if female else rng.uniform(70, 140)
    lines = ["language variant", "name %s" % name, "gender %s" % ("female" if female else "male"),
             "pitch %d %d" % (base, base + rng.uniform(20, 150))]
    for f in range(7):
        lines.append("formant %d %d %d %d" % (f, 100 * scale * rng.uniform(0.94, 1.06), rng.uniform(65, 135),
                                              rng.uniform(75, 150)))
    if rng.random() < 0.4:
        lines.append("flutter %d" % rng.integers(0, 12))
    if rng.random() < 0.2:
        lines.append("roughness %d" % rng.integers(0, 5))
    if rng.random() < 0.15:
        lines.append("breath %s" % " ".join(str(int(v)) for v in rng.integers(0, 60, 6)))
    return "\n".join(lines) + "\n"


def make_espeak_data(out_dir, n_random, seed, n_accents=0):
    """A copy of espeak-ng's data with n_random random variants ("rnd000" ...) and n_accents random
    accents ("acc000" ...); returns (the folder to give espeak-ng as --path, the accents' names)."""
    root = os.path.join(out_dir, "espeak")
    data_dir = os.path.join(root, "espeak-ng-data")
    if not os.path.isdir(data_dir):
        part = data_dir + ".partial"
        shutil.rmtree(part, ignore_errors=True)
        shutil.copytree(ESPEAK_DATA, part)
        # espeak-ng lists at most 349 voices: keep only the English ones and the variants.
        shutil.rmtree(os.path.join(part, "voices", "mb"), ignore_errors=True)
        for folder, _, files in os.walk(os.path.join(part, "lang")):
            for f in files:
                if not (os.path.basename(folder) == "gmw" and f.lower().startswith("en")):
                    os.remove(os.path.join(folder, f))
        os.replace(part, data_dir)
    rng = np.random.default_rng([seed, 5])
    for i in range(n_random):
        with open(os.path.join(data_dir, "voices", "!v", "rnd%03d" % i), "w") as f:
            f.write(random_variant(rng, "rnd%03d" % i))
    rng = np.random.default_rng([seed, 6])
    names = ["acc%03d" % i for i in range(n_accents)]
    for name in names:
        with open(os.path.join(data_dir, "lang", "gmw", name), "w") as f:
            f.write(random_accent(rng, name))
    return root, names


def is_held_out(voice):
    return voices_mod.is_held_out(voice)


def random_sentence(rng, words, max_words=16):
    """A random word sequence; lengths favour 3 to 10 words. Punctuation only shapes the prosody."""
    n = int(min(max_words, max(1, round(rng.gamma(3.0, 2.3)))))
    picked = [words[i] for i in rng.integers(0, len(words), n)]
    out = []
    for i, w in enumerate(picked):
        out.append(w)
        if i + 1 < n and rng.random() < 0.07:
            out[-1] += ","
    text = " ".join(out)
    r = rng.random()
    return text + ("." if r < 0.4 else "?" if r < 0.5 else "")


def sentence_streams(seed, words, n_held_out):
    """(held-out sentences, a generator of training sentences that never yields one of them)."""
    held_rng = np.random.default_rng([seed, 1])
    held, seen = [], set()
    while len(held) < n_held_out:
        s = random_sentence(held_rng, words)
        key = vocab_mod.normalise(s)
        if key not in seen:
            seen.add(key)
            held.append(s)

    def training(rng):
        while True:
            s = random_sentence(rng, words)
            if vocab_mod.normalise(s) not in seen:
                yield s
    return held, training, seen


def synthesize(text, voice, wpm, pitch=50, gap=0, speed=1.0, espeak_path=None):
    """espeak-ng speech as float32 16 kHz mono samples; speed != 1 resamples (pitch, formants and tempo
    move together, a cheap change of vocal tract length). espeak_path: a data folder of
    make_espeak_data."""
    espeak = ["espeak-ng", "-v", voice, "-s", str(int(wpm)), "-p", str(int(pitch)), "-g", str(int(gap)),
              "--stdout", text]
    if espeak_path:
        espeak.insert(1, "--path=" + espeak_path)
    sox = ["sox", "-q", "-t", "wav", "-", "-t", "raw", "-r", str(SAMPLE_RATE), "-e", "floating-point", "-b", "32",
           "-c", "1", "-"]
    if abs(speed - 1.0) > 1e-6:
        sox += ["speed", "%.4f" % speed]
    p1 = subprocess.Popen(espeak, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    p2 = subprocess.run(sox, stdin=p1.stdout, capture_output=True, check=False)
    p1.stdout.close()
    if p1.wait() != 0 or p2.returncode != 0:
        raise RuntimeError("espeak-ng/sox failed for voice %s: %s" % (voice, p2.stderr.decode(errors="replace")))
    return np.frombuffer(p2.stdout, dtype="<f4").astype(np.float32)


def long_silence_samples(rng, long_silence_max):
    """Digital silence of LONG_SILENCE_MIN to long_silence_max seconds."""
    return np.zeros(int(rng.uniform(LONG_SILENCE_MIN, long_silence_max) * SAMPLE_RATE), dtype=np.float32)


def augment(x, rng, long_silence=0.0, long_silence_max=LONG_SILENCE_MAX):
    """Silence margins, level, light noise and a gentle tilt of the spectrum. With probability
    long_silence one margin is a long silence: the front end's per-band normalisation then sees much
    silence, as in a window larger than the speech."""
    pre = np.zeros(int(rng.uniform(0.0, 0.35) * SAMPLE_RATE), dtype=np.float32)
    post = np.zeros(int(rng.uniform(0.0, 0.35) * SAMPLE_RATE), dtype=np.float32)
    if long_silence > 0 and rng.random() < long_silence:
        extra = long_silence_samples(rng, long_silence_max)
        if rng.random() < 0.7:
            post = np.concatenate([post, extra])
        else:
            pre = np.concatenate([pre, extra])
    x = np.concatenate([pre, x, post])
    r = rng.random()
    if r < 0.2:  # a one-pole low-pass (muffled) or its complement (thin)
        a = rng.uniform(0.3, 0.8)
        kernel = (1.0 - a) * a ** np.arange(48)  # the pole's response, cut where it has died away
        y = np.convolve(x, kernel)[:len(x)].astype(np.float32)
        x = y if r < 0.12 else x - 0.8 * y
    peak = float(np.max(np.abs(x))) or 1.0
    x = x / peak * 10.0 ** (rng.uniform(-26.0, -1.0) / 20.0)
    if rng.random() < 0.75:
        speech_rms = float(np.sqrt(np.mean(x ** 2))) or 1e-4
        snr = rng.uniform(18.0, 45.0)
        noise = rng.standard_normal(len(x))
        if rng.random() < 0.5:  # brownish rather than white
            noise = np.cumsum(noise)
            noise -= np.convolve(noise, np.ones(64) / 64, mode="same")
            noise /= np.std(noise) or 1.0
        x = x + noise * speech_rms * 10.0 ** (-snr / 20.0)
    return np.clip(x, -1.0, 1.0).astype(np.float32)


class FeatureServer:
    """One parakeet-train-features process: samples in, the engine's features out."""

    def __init__(self, program, frontend_model):
        self.p = subprocess.Popen([program, frontend_model, "1"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)

    def __call__(self, samples):
        s = np.asarray(samples, dtype="<f4")
        self.p.stdin.write(np.int32(len(s)).tobytes() + s.tobytes())
        self.p.stdin.flush()
        head = self.p.stdout.read(8)
        if len(head) != 8:
            raise RuntimeError("the feature program stopped")
        n_len, n_mel = np.frombuffer(head, dtype="<i4")
        raw = self.p.stdout.read(4 * int(n_len) * int(n_mel))
        return np.frombuffer(raw, dtype="<f4").reshape(int(n_len), int(n_mel))

    def close(self):
        self.p.stdin.close()
        self.p.wait()
        self.p.stdout.close()


_server = None
_espeak_path = None


def _worker_init(program, frontend_model, espeak_path):
    global _server, _espeak_path
    _server = FeatureServer(program, frontend_model)
    _espeak_path = espeak_path


def _make_item(job):
    """job: dict with text, voice, wpm, pitch, gap, speed, seed, clean. Returns (job, f16 features)."""
    rng = np.random.default_rng(job["seed"])
    say = lambda text: synthesize(text, job["voice"], job["wpm"], job["pitch"], job["gap"], job["speed"],
                                  _espeak_path)
    x = say(job["text"])
    for text in job.get("join", []):
        pause = np.zeros(int(rng.uniform(0.15, 1.2) * SAMPLE_RATE), dtype=np.float32)
        x = np.concatenate([x, pause, say(text)])
    long_max = job.get("long_silence_max", LONG_SILENCE_MAX)
    if job["clean"]:
        if job.get("long_silence", 0.0) > 0 and rng.random() < job["long_silence"]:  # clean speech in a longer window of digital silence
            x = np.concatenate([x, long_silence_samples(rng, long_max)])
    else:
        x = augment(x, rng, job.get("long_silence", 0.0), long_max)
    feats = _server(x)
    return job, feats.astype(np.float16), len(x)


def training_jobs(seed, words, n_items, held_out_keys, voices, clean=0.1, long_silence=0.0, accents=(),
                  accent_share=0.0, long_silence_max=LONG_SILENCE_MAX):
    """accents: voices of random accents, one of which speaks an utterance with probability
    accent_share (instead of one of voices)."""
    rng = np.random.default_rng([seed, 2])
    _, training, _ = sentence_streams(seed, words, 0)
    stream = training(np.random.default_rng([seed, 3]))
    jobs = []
    for i in range(n_items):
        text = next(stream)
        while vocab_mod.normalise(text) in held_out_keys:
            text = next(stream)
        join = []
        if rng.random() < 0.08:  # a few long inputs: two or three sentences with pauses
            for _ in range(int(rng.integers(1, 3))):
                t = next(stream)
                while vocab_mod.normalise(t) in held_out_keys:
                    t = next(stream)
                join.append(t)
        speed = float(rng.uniform(0.88, 1.12)) if rng.random() < 0.6 else 1.0
        wpm = float(rng.uniform(115.0, 215.0)) / speed
        pool = accents if accents and rng.random() < accent_share else voices
        jobs.append({"text": text, "join": join, "voice": pool[int(rng.integers(0, len(pool)))],
                     "wpm": int(round(wpm)), "pitch": int(rng.integers(10, 91)),
                     "gap": int(rng.choice([0, 0, 0, 1, 2, 4])), "speed": round(speed, 4),
                     "seed": int(rng.integers(0, 2 ** 31)), "clean": bool(rng.random() < clean),
                     "long_silence": long_silence, "long_silence_max": long_silence_max})
    return jobs


def validation_jobs(sentences):
    """Clean speech of held-out sentences at 150 and 175 wpm: each sentence once in a report voice of
    training and once in each held-out voice."""
    jobs = []
    for i, text in enumerate(sentences):
        for voice in [REPORT_TRAIN_VOICES[i % len(REPORT_TRAIN_VOICES)]] + REPORT_HELD_OUT_VOICES:
            jobs.append({"text": text, "join": [], "voice": voice, "wpm": 150 if i % 2 == 0 else 175,
                         "pitch": 50, "gap": 0, "speed": 1.0, "seed": i, "clean": True})
    return jobs


# What a shard keeps of each job (the espeak-ng-only folders have the first seven).
SHARD_KEYS = ("text", "join", "voice", "wpm", "pitch", "speed", "clean", "said", "kind", "rate", "pitch_cents")


def write_shard(path, items):
    """Features (f16, concatenated) and, per utterance, its frame count and what was spoken; the
    transcript is tokenised when training reads it."""
    feats = np.concatenate([f for _, f, _ in items]) if items else np.zeros((0, frontend.N_MELS), np.float16)
    lengths = np.array([len(f) for _, f, _ in items], dtype=np.int32)
    meta = [{k: job[k] for k in SHARD_KEYS if k in job} for job, _, _ in items]
    np.savez(path, feats=feats, lengths=lengths, meta=np.array(json.dumps(meta)))


def transcript(meta):
    """What an utterance of a shard says, as one text."""
    return " ".join([meta["text"]] + meta["join"])


def load_shard(path):
    """(list of f16 feature arrays, meta list)."""
    z = np.load(path)
    feats, lengths = z["feats"], z["lengths"]
    fo = np.concatenate([[0], np.cumsum(lengths)])
    return [feats[fo[i]:fo[i + 1]] for i in range(len(lengths))], json.loads(str(z["meta"]))


def feature_program():
    for cand in (os.environ.get("PARAKEET_TRAIN_FEATURES", ""),
                 os.path.join(HERE, "../../build/tools/train/parakeet-train-features")):
        if cand and os.access(cand, os.X_OK):
            return os.path.abspath(cand)
    raise SystemExit("data: build parakeet-train-features first (cmake --build build --target "
                     "parakeet-train-features) or set PARAKEET_TRAIN_FEATURES")


def run_jobs(jobs, program, frontend_model, n_jobs, label, espeak_path=None, make=_make_item):
    """make(job) -> (job, features, samples), or None for an utterance a synthesizer could not say."""
    out = []
    t0 = time.time()
    failed = 0
    with multiprocessing.Pool(n_jobs, _worker_init, (program, frontend_model, espeak_path)) as pool:
        for i, item in enumerate(pool.imap(make, jobs, chunksize=8)):
            if item is None:
                failed += 1
            else:
                out.append(item)
            if (i + 1) % 500 == 0 or i + 1 == len(jobs):
                done = i + 1
                rate = done / max(time.time() - t0, 1e-6)
                print("data: %s %d/%d, %.0f s left%s" % (label, done, len(jobs), (len(jobs) - done) / rate,
                                                          ", %d not said" % failed if failed else ""), flush=True)
    return out


def cmd_make(a):
    if a.long_silence_max < LONG_SILENCE_MIN:
        raise SystemExit("data: --long-silence-max must be at least %g s" % LONG_SILENCE_MIN)
    os.makedirs(a.out, exist_ok=True)
    words = vocab_mod.read_words(a.words)
    program = feature_program()
    fe_path = os.path.join(a.out, "frontend.bin")
    frontend.write_frontend_model(fe_path)
    held, _, held_keys = sentence_streams(a.seed, words, a.val_sentences + a.test_sentences)
    val_sentences = held[:a.val_sentences]
    # One utterance is about 4 s on average (measured on these settings).
    n_items = int(a.hours * 3600 / 4.0)
    espeak_path, accent_names = (make_espeak_data(a.out, a.random_variants, a.seed, a.random_accents)
                                 if a.random_variants or a.random_accents else (None, []))
    data_dir = os.path.join(espeak_path, "espeak-ng-data") if espeak_path else ESPEAK_DATA
    voices = training_voices(data_dir)
    accents = accent_voices(accent_names, data_dir)
    jobs = training_jobs(a.seed, words, n_items, held_keys, voices, a.clean, a.long_silence, accents,
                         a.accent_share, a.long_silence_max)
    t0 = time.time()
    items = run_jobs(validation_jobs(val_sentences), program, fe_path, a.jobs, "validation")
    write_shard(os.path.join(a.out, "val.npz"), items)
    shard = 4000
    total_samples = 0
    for s in range(0, len(jobs), shard):
        items = run_jobs(jobs[s:s + shard], program, fe_path, a.jobs, "training shard %d" % (s // shard),
                         espeak_path)
        total_samples += sum(n for _, _, n in items)
        write_shard(os.path.join(a.out, "train-%03d.npz" % (s // shard)), items)
    meta = {"seed": a.seed, "hours": total_samples / SAMPLE_RATE / 3600, "utterances": len(jobs),
            "voices": len(voices) + len(accents), "random_variants": a.random_variants,
            "random_accents": a.random_accents, "accent_share": a.accent_share, "clean": a.clean,
            "long_silence": a.long_silence, "long_silence_max": a.long_silence_max, "held_out_accent": HELD_OUT_ACCENT,
            "held_out_variant": HELD_OUT_VARIANT, "held_out_sentences": held,
            "val_sentences": len(val_sentences), "seconds": round(time.time() - t0, 1),
            "words": len(words)}
    with open(os.path.join(a.out, "meta.json"), "w") as f:
        json.dump(meta, f, indent=1)
    print("data: %.2f h of training speech in %d utterances, %d voices, %.0f s" %
          (meta["hours"], len(jobs), meta["voices"], meta["seconds"]))
    return 0

# Natural English in every synthesizer ("english" command). Shares of the synthesizers among
# utterances with speech, and the voices validation reports on.
SYNTH_SHARES = (("espeak-ng", 0.5), ("flite", 0.25), ("festival", 0.25))
REPORT_TRAIN_ENGLISH = ["espeak-ng:en-us", "flite:awb", "festival:kal_diphone", "espeak-ng:en-gb-scotland+f3",
                        "flite:kal16", "festival:ked_diphone", "espeak-ng:en-us-nyc+Andy", "flite:rms"]
REPORT_HELD_ENGLISH = ["espeak-ng:" + HELD_OUT_ACCENT, "espeak-ng:en-us+" + HELD_OUT_VARIANT, "flite:slt",
                       "festival:cmu_us_slt_arctic_hts"]
MEETING_SHARE = 0.55


def english_pools(espeak_voices, espeak_accents=(), accent_share=0.0):
    """{synthesizer: (voices, random-accent voices, their share)} of the voices training may use."""
    return {"espeak-ng": (["espeak-ng:" + v for v in espeak_voices], ["espeak-ng:" + v for v in espeak_accents],
                          accent_share),
            "flite": (["flite:" + v for v in voices_mod.FLITE_TRAIN], [], 0.0),
            "festival": (["festival:" + v for v in voices_mod.FESTIVAL_TRAIN], [], 0.0)}


def english_jobs(seed, n_items, sentences, pools, clean=0.15, long_silence=0.25, long_silence_max=6.0,
                 silence=0.03):
    """Utterances of training sentences ({"meeting": [...], "general": [...]}, none held out) in the
    pools' voices; a share silence of them are audio without speech (transcript empty)."""
    rng = np.random.default_rng([seed, 31])
    jobs = []
    synths = [n for n, _ in SYNTH_SHARES]
    shares = np.array([w for _, w in SYNTH_SHARES])
    for _ in range(n_items):
        job_seed = int(rng.integers(0, 2 ** 31))
        if rng.random() < silence:
            jobs.append({"text": "", "join": [], "said": [], "voice": "silence", "kind": "silence",
                         "seconds": round(float(rng.uniform(0.4, 6.0)), 2), "seed": job_seed, "clean": False})
            continue
        kind = "meeting" if rng.random() < MEETING_SHARE else "general"
        said = [sentences[kind][int(rng.integers(0, len(sentences[kind])))]]
        if rng.random() < 0.05:  # a few long inputs: two sentences with a pause
            said.append(sentences[kind][int(rng.integers(0, len(sentences[kind])))])
        synth = synths[int(rng.choice(len(synths), p=shares / shares.sum()))]
        plain, accents, accent_share = pools[synth]
        pool = accents if accents and rng.random() < accent_share else plain
        speed = float(rng.uniform(0.88, 1.12)) if rng.random() < 0.6 else 1.0
        jobs.append({"text": text_mod.transcript(" ".join(said)), "join": [], "said": said,
                     "voice": pool[int(rng.integers(0, len(pool)))], "kind": kind,
                     "rate": round(float(rng.uniform(0.7, 1.25)) / speed, 3), "pitch": int(rng.integers(10, 91)),
                     "speed": round(speed, 4),
                     "pitch_cents": int(rng.uniform(-300, 300)) if synth != "espeak-ng" and rng.random() < 0.4 else 0,
                     "gap": int(rng.choice([0, 0, 0, 1, 2, 4])), "seed": job_seed,
                     "clean": bool(rng.random() < clean), "long_silence": long_silence,
                     "long_silence_max": long_silence_max})
    return jobs


def english_validation_jobs(sentences):
    """Clean speech of held-out sentences ([(kind, text)]): each once in a report voice of training
    (in turn) and once in each held-out voice, at the voice's own rate and a little faster."""
    jobs = []
    for i, (kind, said) in enumerate(sentences):
        for voice in [REPORT_TRAIN_ENGLISH[i % len(REPORT_TRAIN_ENGLISH)]] + REPORT_HELD_ENGLISH:
            jobs.append({"text": text_mod.transcript(said), "join": [], "said": [said], "voice": voice, "kind": kind,
                         "rate": 1.0 if i % 2 == 0 else 1.15, "pitch": 50, "speed": 1.0, "pitch_cents": 0, "gap": 0,
                         "seed": i, "clean": True})
    return jobs


def _make_english_item(job):
    rng = np.random.default_rng(job["seed"])
    try:
        if job["kind"] == "silence":
            x = voices_mod.silence_clip(rng, job["seconds"])
        else:
            parts = []
            for i, said in enumerate(job["said"]):
                if i:
                    parts.append(np.zeros(int(rng.uniform(0.15, 1.2) * SAMPLE_RATE), dtype=np.float32))
                parts.append(voices_mod.synthesize(job["voice"], said, job["rate"], job["pitch"], job["speed"],
                                                   job["pitch_cents"], job["gap"], _espeak_path))
            x = np.concatenate(parts)
            if not job["clean"] or job.get("long_silence"):
                pre = np.zeros(int(rng.uniform(0.0, 0.35) * SAMPLE_RATE), dtype=np.float32)
                post = np.zeros(int(rng.uniform(0.0, 0.35) * SAMPLE_RATE), dtype=np.float32)
                if job.get("long_silence", 0.0) > 0 and rng.random() < job["long_silence"]:
                    extra = long_silence_samples(rng, job.get("long_silence_max", LONG_SILENCE_MAX))
                    post, pre = (np.concatenate([post, extra]), pre) if rng.random() < 0.7 else \
                        (post, np.concatenate([pre, extra]))
                x = np.concatenate([pre, x, post])
            if not job["clean"]:
                x = voices_mod.mic_augment(x, rng)
    except RuntimeError as e:
        print("data: %s" % e, file=sys.stderr, flush=True)
        return None
    if len(x) < 320:
        return None
    return job, _server(x).astype(np.float16), len(x)


def cmd_english(a):
    if a.long_silence_max < LONG_SILENCE_MIN:
        raise SystemExit("data: --long-silence-max must be at least %g s" % LONG_SILENCE_MIN)
    for voice in REPORT_TRAIN_ENGLISH + REPORT_HELD_ENGLISH + \
            ["flite:" + v for v in voices_mod.FLITE_TRAIN] + ["festival:" + v for v in voices_mod.FESTIVAL_TRAIN]:
        try:
            voices_mod.check_voice(voice)
        except ValueError as e:
            raise SystemExit("data: %s" % e)
    sentences = {k: text_mod.read_lines(os.path.join(a.text, "%s-train.txt" % k)) for k in ("meeting", "general")}
    held = {k: text_mod.read_lines(os.path.join(a.text, "%s-held.txt" % k)) for k in ("meeting", "general")}
    for k in sentences:
        leaked = [t for t in sentences[k] if text_mod.is_held_out(t)]
        if leaked:
            raise SystemExit("data: %s-train.txt holds held-out sentences (%r ...)" % (k, leaked[0]))
    os.makedirs(a.out, exist_ok=True)
    program = feature_program()
    fe_path = os.path.join(a.out, "frontend.bin")
    frontend.write_frontend_model(fe_path)
    espeak_path, accent_names = make_espeak_data(a.out, a.random_variants, a.seed, a.random_accents)
    data_dir = os.path.join(espeak_path, "espeak-ng-data")
    pools = english_pools(training_voices(data_dir), accent_voices(accent_names, data_dir), a.accent_share)
    n_items = int(a.hours * 3600 / 5.2)  # about 5.2 s an utterance with these settings
    jobs = english_jobs(a.seed, n_items, sentences, pools, a.clean, a.long_silence, a.long_silence_max, a.silence)
    val = [("meeting", t) for t in held["meeting"][:a.val_sentences]] + \
          [("general", t) for t in held["general"][:a.val_sentences]]
    t0 = time.time()
    items = run_jobs(english_validation_jobs(val), program, fe_path, a.jobs, "validation", espeak_path,
                     _make_english_item)
    write_shard(os.path.join(a.out, "val.npz"), items)
    shard, total_samples, n_done, s = 4000, 0, 0, 0
    for s in range(0, len(jobs), shard):
        path = os.path.join(a.out, "train-%03d.npz" % (s // shard))
        items = run_jobs(jobs[s:s + shard], program, fe_path, a.jobs, "training shard %d" % (s // shard),
                         espeak_path, _make_english_item)
        total_samples += sum(n for _, _, n in items)
        n_done += len(items)
        write_shard(path + ".partial.npz", items)
        os.replace(path + ".partial.npz", path)
    meta = {"command": "english", "seed": a.seed, "text": os.path.abspath(a.text),
            "hours": total_samples / SAMPLE_RATE / 3600, "utterances": n_done, "planned": len(jobs),
            "synth_shares": dict(SYNTH_SHARES), "meeting_share": MEETING_SHARE,
            "voices": {k: len(v[0]) + len(v[1]) for k, v in pools.items()}, "random_variants": a.random_variants,
            "random_accents": a.random_accents, "accent_share": a.accent_share, "clean": a.clean,
            "silence": a.silence, "long_silence": a.long_silence, "long_silence_max": a.long_silence_max,
            "held_out_voices": REPORT_HELD_ENGLISH, "val_sentences_per_kind": a.val_sentences,
            "seconds": round(time.time() - t0, 1)}
    with open(os.path.join(a.out, "meta.json"), "w") as f:
        json.dump(meta, f, indent=1)
    print("data: %.2f h of training speech in %d utterances, %.0f s" % (meta["hours"], n_done, meta["seconds"]))
    return 0


def cmd_speak(a):
    x = synthesize(a.text, a.voice, a.wpm)
    pcm = (np.clip(x, -1.0, 1.0) * 32767.0).astype("<i2")
    import wave
    with wave.open(a.out, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(SAMPLE_RATE)
        w.writeframes(pcm.tobytes())
    return 0


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="cmd", required=True)
    m = sub.add_parser("make", help="make the training and validation data")
    m.add_argument("--out", required=True)
    m.add_argument("--hours", type=float, default=24.0, help="about this much training speech")
    m.add_argument("--jobs", type=int, default=min(6, os.cpu_count() or 1))
    m.add_argument("--seed", type=int, default=1)
    m.add_argument("--words", help="word list (default: tools/train/words.txt)")
    m.add_argument("--clean", type=float, default=0.1, help="fraction of utterances without augmentation")
    m.add_argument("--long-silence", type=float, default=0.0,
                   help="fraction of utterances with 0.3 to --long-silence-max s of extra silence at one end")
    m.add_argument("--long-silence-max", type=float, default=LONG_SILENCE_MAX,
                   help="longest extra silence in seconds (a --chunk-frames window can hold 5 s and more)")
    m.add_argument("--random-variants", type=int, default=0,
                   help="add this many random voice variants (in a copy of espeak-ng's data under --out)")
    m.add_argument("--random-accents", type=int, default=0,
                   help="add this many accents of random pronunciation (in the same copy)")
    m.add_argument("--accent-share", type=float, default=0.5,
                   help="fraction of utterances spoken in a random accent when there are any")
    m.add_argument("--val-sentences", type=int, default=160)
    m.add_argument("--test-sentences", type=int, default=400,
                   help="further held-out sentences, reserved for the evaluation")
    e = sub.add_parser("english", help="natural English sentences (text.py make) in every synthesizer's voices")
    e.add_argument("--out", required=True)
    e.add_argument("--text", required=True, help="a folder of text.py make")
    e.add_argument("--hours", type=float, default=30.0, help="about this much training speech")
    e.add_argument("--jobs", type=int, default=min(6, os.cpu_count() or 1))
    e.add_argument("--seed", type=int, default=1)
    e.add_argument("--clean", type=float, default=0.15, help="fraction of utterances without augmentation")
    e.add_argument("--silence", type=float, default=0.03, help="fraction of clips without speech (empty transcript)")
    e.add_argument("--long-silence", type=float, default=0.25,
                   help="fraction of utterances with 0.3 to --long-silence-max s of extra silence at one end")
    e.add_argument("--long-silence-max", type=float, default=6.0)
    e.add_argument("--random-variants", type=int, default=150)
    e.add_argument("--random-accents", type=int, default=60)
    e.add_argument("--accent-share", type=float, default=0.4,
                   help="fraction of espeak-ng's utterances spoken in a random accent")
    e.add_argument("--val-sentences", type=int, default=60, help="held-out sentences of each kind for validation")
    s = sub.add_parser("speak", help="one clean utterance as a WAV file")
    s.add_argument("--voice", default="en-us")
    s.add_argument("--wpm", type=int, default=150)
    s.add_argument("text")
    s.add_argument("out")
    a = ap.parse_args(argv)
    if not shutil.which("espeak-ng") or not shutil.which("sox"):
        raise SystemExit("data: needs espeak-ng and sox (scripts/setup installs them)")
    return {"make": cmd_make, "english": cmd_english, "speak": cmd_speak}[a.cmd](a)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
