"""Every synthesizer Debian has here, behind one call, and what a microphone adds to speech.

A voice is "SYNTH:NAME": "espeak-ng:en-us+f3" (an accent with an optional variant), "flite:kal16",
"festival:kal_diphone". A name without a synthesizer is espeak-ng's (as older data folders wrote
them). Held out of training altogether: espeak-ng's accent en-029 and variant Annie, flite's slt and
festival's us-slt-hts.

Augmentation (mic_augment) for what a room and a microphone add: room reverb (synthesised impulse
responses: exponentially decaying noise after a few early reflections), noise of several colours
(white, pink, brown, blue, mains hum) at 5 to 40 dB SNR, telephone band and 8 kHz round trips,
level and clipping, a muffled or thin spectrum. Speed (vocal-tract length by resampling) and pitch
are applied while synthesising.
"""

import os
import shutil
import subprocess
import tempfile

import numpy as np

SAMPLE_RATE = 16000
ESPEAK_DATA = "/usr/lib/x86_64-linux-gnu/espeak-ng-data"

FLITE_TRAIN = ["kal", "kal16", "awb", "rms"]
FLITE_HELD_OUT = ["slt"]
FESTIVAL_TRAIN = ["kal_diphone", "ked_diphone"]
FESTIVAL_HELD_OUT = ["cmu_us_slt_arctic_hts"]
ESPEAK_HELD_OUT_ACCENT = "en-029"
ESPEAK_HELD_OUT_VARIANT = "Annie"
HELD_OUT = {"flite": set(FLITE_HELD_OUT), "festival": set(FESTIVAL_HELD_OUT)}


def split_voice(voice):
    synth, sep, name = voice.partition(":")
    return (synth, name) if sep else ("espeak-ng", voice)


def is_held_out(voice):
    synth, name = split_voice(voice)
    if synth == "espeak-ng":
        accent, _, variant = name.partition("+")
        return accent == ESPEAK_HELD_OUT_ACCENT or variant == ESPEAK_HELD_OUT_VARIANT
    return name in HELD_OUT.get(synth, ())


def festival_voices():
    """Festival voices installed here (folders of /usr/share/festival/voices/*/)."""
    out = []
    for lang in ("english", "us"):
        folder = os.path.join("/usr/share/festival/voices", lang)
        if os.path.isdir(folder):
            out += sorted(os.listdir(folder))
    return out


def flite_voices():
    """flite's built-in voices (flite -lv), without the talking-clock voice that knows only times."""
    if not shutil.which("flite"):
        return []
    out = subprocess.run(["flite", "-lv"], capture_output=True, text=True).stdout
    return [v for v in out.split(":", 1)[-1].split() if v != "awb_time"]


def installed_voices():
    """Every voice of the three synthesizers this machine has, as SYNTH:NAME (espeak-ng's accents
    alone; its variants combine with any of them)."""
    out = []
    if shutil.which("espeak-ng"):
        text = subprocess.run(["espeak-ng", "--voices=en"], capture_output=True, text=True).stdout
        rows = [line.split() for line in text.splitlines()[1:]]
        out += ["espeak-ng:" + r[1] for r in rows if len(r) > 4 and r[1] != "variant" and not r[4].startswith("mb/")]
    out += ["flite:" + v for v in flite_voices()]
    if shutil.which("text2wave"):
        out += ["festival:" + v for v in festival_voices()]
    return out


def check_voice(voice):
    """Raises ValueError, naming the voices there are, when voice is not an installed one: flite and
    festival fall back to a voice of their own for a name they do not know, without an error."""
    synth, name = split_voice(voice)
    if synth == "espeak-ng":
        if not shutil.which("espeak-ng"):
            raise ValueError("espeak-ng is not installed (scripts/setup)")
        p = subprocess.run(["espeak-ng", "-v", name, "-q", "a"], capture_output=True, text=True)
        if p.returncode != 0 or p.stderr.strip():
            raise ValueError("espeak-ng has no voice %s (accents: %s; add +VARIANT for a variant)" %
                             (name, ", ".join(v.split(":", 1)[1] for v in installed_voices()
                                              if v.startswith("espeak-ng:"))))
        variant = name.partition("+")[2]
        if variant and not os.path.isfile(os.path.join(ESPEAK_DATA, "voices", "!v", variant)):
            raise ValueError("espeak-ng has no variant %s (they are the files of %s/voices/!v)" %
                             (variant, ESPEAK_DATA))
        return
    known = {"flite": flite_voices, "festival": festival_voices}.get(synth)
    if known is None:
        raise ValueError("unknown synthesizer %r in voice %r (espeak-ng, flite or festival)" % (synth, voice))
    names = known() if shutil.which("flite" if synth == "flite" else "text2wave") else []
    if not names:
        raise ValueError("%s is not installed (scripts/setup --train)" % synth)
    if name not in names:
        raise ValueError("%s has no voice %s (it has %s)" % (synth, name, ", ".join(names)))


def _sox_to_float(cmd_in, src, speed=1.0, pitch_cents=0, input_bytes=None):
    """Runs src (a WAV file path, or "-" for input_bytes) through sox to 16 kHz mono float32 with a
    resampling speed change and a pitch shift."""
    sox = ["sox", "-q", "-t", "wav", src, "-t", "raw", "-r", str(SAMPLE_RATE), "-e", "floating-point", "-b", "32",
           "-c", "1", "-"]
    if abs(speed - 1.0) > 1e-6:
        sox += ["speed", "%.4f" % speed]
    if pitch_cents:
        sox += ["pitch", str(int(pitch_cents))]
    sox += ["rate", str(SAMPLE_RATE)]
    p = subprocess.run(sox, input=input_bytes, capture_output=True, check=False)
    if p.returncode != 0:
        raise RuntimeError("sox failed after %s: %s" % (cmd_in, p.stderr.decode(errors="replace")))
    return np.frombuffer(p.stdout, dtype="<f4").astype(np.float32)


def synthesize(voice, text, rate=1.0, pitch=50, speed=1.0, pitch_cents=0, gap=0, espeak_path=None):
    """Speech of text in voice as float32 16 kHz mono samples. rate: speaking rate relative to the
    voice's own (espeak-ng: words a minute are 175·rate); pitch: espeak-ng's 0-99, flite's target
    mean is 60 + pitch·1.6 Hz, festival keeps its own; speed: resampling (pitch, formants and tempo
    together); pitch_cents: a pitch shift by sox."""
    synth, name = split_voice(voice)
    if synth == "espeak-ng":
        cmd = ["espeak-ng", "-v", name, "-s", str(int(round(175 * rate))), "-p", str(int(pitch)), "-g", str(int(gap)),
               "--stdout", text]
        if espeak_path:
            cmd.insert(1, "--path=" + espeak_path)
        p = subprocess.run(cmd, capture_output=True, check=False)
        if p.returncode != 0:
            raise RuntimeError("espeak-ng failed for voice %s" % name)
        return _sox_to_float("espeak-ng", "-", speed, pitch_cents, p.stdout)
    if synth == "flite":
        cmd = ["flite", "-voice", name, "--setf", "duration_stretch=%.3f" % (1.0 / rate),
               "--setf", "int_f0_target_mean=%d" % (60 + 1.6 * pitch), "-t", text, "-o", "/dev/stdout"]
        p = subprocess.run(cmd, capture_output=True, check=False)
        if p.returncode != 0 or len(p.stdout) <= 44:
            raise RuntimeError("flite failed for voice %s" % name)
        return _sox_to_float("flite", "-", speed, pitch_cents, p.stdout)
    if synth == "festival":
        fd, wav = tempfile.mkstemp(suffix=".wav", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
        os.close(fd)
        try:
            cmd = ["text2wave", "-o", wav, "-eval", "(voice_%s)" % name,
                   "-eval", "(Parameter.set 'Duration_Stretch %.3f)" % (1.0 / rate)]
            p = subprocess.run(cmd, input=text.encode(), capture_output=True, check=False)
            if p.returncode != 0 or os.path.getsize(wav) <= 44:
                raise RuntimeError("festival failed for voice %s: %s" % (name, p.stderr.decode(errors="replace")))
            return _sox_to_float("festival", wav, speed, pitch_cents)
        finally:
            os.unlink(wav)
    raise ValueError("unknown synthesizer in voice %r (espeak-ng, flite or festival)" % voice)


def room_impulse(rng, rt60=None):
    """A synthesised room: direct sound, 2 to 6 early reflections in the first 3 to 30 ms, then
    noise decaying by 60 dB over rt60 seconds (0.15 to 0.9), darker as it decays."""
    rt60 = rt60 or rng.uniform(0.15, 0.9)
    n = int(min(rt60, 1.0) * SAMPLE_RATE)
    h = np.zeros(n, dtype=np.float64)
    h[0] = 1.0
    for _ in range(int(rng.integers(2, 7))):
        h[int(rng.uniform(0.003, 0.03) * SAMPLE_RATE)] += rng.uniform(0.2, 0.7) * rng.choice([-1.0, 1.0])
    t = np.arange(n) / SAMPLE_RATE
    tail = rng.standard_normal(n) * np.exp(-6.9078 * t / rt60)
    tail = np.convolve(tail, np.ones(4) / 4.0, mode="same")  # a little darker than white
    start = int(0.005 * SAMPLE_RATE)
    tail[:start] = 0.0
    h += tail * rng.uniform(0.05, 0.35)
    return h / np.sqrt(np.sum(h ** 2))


def fft_convolve(x, h):
    n = len(x) + len(h) - 1
    size = 1 << (n - 1).bit_length()
    y = np.fft.irfft(np.fft.rfft(x, size) * np.fft.rfft(h, size), size)[:len(x)]
    return y.astype(np.float32)


def coloured_noise(rng, n, colour):
    """Unit-variance noise: "white", "pink" (1/f power), "brown" (1/f^2), "blue" (f), "hum" (50 or
    60 Hz and its harmonics, with a little white noise)."""
    if colour == "hum":
        f0 = rng.choice([50.0, 60.0])
        t = np.arange(n) / SAMPLE_RATE
        y = sum(rng.uniform(0.2, 1.0) / k * np.sin(2 * np.pi * f0 * k * t + rng.uniform(0, 6.3)) for k in range(1, 8))
        y = y + 0.05 * rng.standard_normal(n)
    else:
        spec = np.fft.rfft(rng.standard_normal(n))
        f = np.maximum(np.fft.rfftfreq(n, 1.0 / SAMPLE_RATE), 20.0)
        power = {"white": 0.0, "pink": -1.0, "brown": -2.0, "blue": 1.0}[colour]
        y = np.fft.irfft(spec * f ** (power / 2.0), n)
    y = np.asarray(y, dtype=np.float64)
    return y / (np.std(y) or 1.0)


NOISE_COLOURS = ["white", "pink", "brown", "blue", "hum"]


def band_limit(x, lo, hi):
    """Keeps lo to hi Hz (an FFT mask with soft edges)."""
    n = len(x)
    spec = np.fft.rfft(x)
    f = np.fft.rfftfreq(n, 1.0 / SAMPLE_RATE)
    gain = np.clip((f - lo * 0.8) / (lo * 0.2 + 1e-9), 0, 1) if lo > 0 else np.ones_like(f)
    gain *= np.clip((hi * 1.05 - f) / (hi * 0.05), 0, 1)
    return np.fft.irfft(spec * gain, n).astype(np.float32)


def mu_law(x, bits=8):
    """A round trip through mu-law companding at bits bits (a telephone codec)."""
    mu = 2 ** bits - 1
    y = np.sign(x) * np.log1p(mu * np.abs(np.clip(x, -1, 1))) / np.log1p(mu)
    y = np.round((y + 1) / 2 * mu) / mu * 2 - 1
    return (np.sign(y) * ((1 + mu) ** np.abs(y) - 1) / mu).astype(np.float32)


def add_noise(x, rng, snr_db, colour):
    rms = float(np.sqrt(np.mean(x.astype(np.float64) ** 2))) or 1e-4
    return (x + coloured_noise(rng, len(x), colour) * rms * 10.0 ** (-snr_db / 20.0)).astype(np.float32)


def mic_augment(x, rng):
    """What a room, a line and a microphone add, each at random: reverb, a muffled or thin
    spectrum, telephone band or an 8 kHz round trip, level, noise at 5 to 40 dB SNR, clipping."""
    x = np.asarray(x, dtype=np.float32)
    if rng.random() < 0.35:
        x = fft_convolve(x, room_impulse(rng))
    r = rng.random()
    if r < 0.2:  # a one-pole low-pass (muffled) or its complement (thin)
        a = rng.uniform(0.3, 0.8)
        y = np.convolve(x, (1.0 - a) * a ** np.arange(48))[:len(x)].astype(np.float32)
        x = y if r < 0.12 else x - 0.8 * y
    r = rng.random()
    if r < 0.12:
        x = band_limit(x, 300.0, 3400.0)
        if rng.random() < 0.5:
            x = mu_law(x / (np.max(np.abs(x)) or 1.0) * 0.9)
    elif r < 0.22:
        x = band_limit(x, 0.0, 3900.0)
    peak = float(np.max(np.abs(x))) or 1.0
    x = x / peak * 10.0 ** (rng.uniform(-35.0, -1.0) / 20.0)
    if rng.random() < 0.8:
        x = add_noise(x, rng, rng.uniform(5.0, 40.0), NOISE_COLOURS[int(rng.integers(0, len(NOISE_COLOURS)))])
    if rng.random() < 0.05:
        x = x / (np.max(np.abs(x)) or 1.0) * rng.uniform(1.5, 4.0)
    return np.clip(x, -1.0, 1.0).astype(np.float32)


def silence_clip(rng, seconds):
    """Audio without speech: digital silence, quiet noise of a colour, or hum."""
    n = int(seconds * SAMPLE_RATE)
    r = rng.random()
    if r < 0.2:
        return np.zeros(n, dtype=np.float32)
    colour = NOISE_COLOURS[int(rng.integers(0, len(NOISE_COLOURS)))]
    level = 10.0 ** (rng.uniform(-75.0, -25.0) / 20.0)
    return np.clip(coloured_noise(rng, n, colour) * level, -1, 1).astype(np.float32)
