"""The model's vocabulary: the letters of the word list, each once with the word-start marker ▁ and
once without ("<unk>" first; the blank is not a piece: the engine gives it the id after the last
one). A word is its first letter marked, then its other letters. Whole-word pieces were tried first:
with 292 classes of a few hundred examples each the model stayed at chance for a whole run, while
letters, shared by all words, are learnt within minutes. Also text normalisation and the word error
rate used everywhere."""

import os
import re

MARKER = "\u2581"
UNK = "<unk>"
# A copy of the shared meeting word list (shared/speech/words.txt), so that a clone can retrain.
DEFAULT_WORDS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "words.txt")


def read_words(path=None):
    with open(path or DEFAULT_WORDS, encoding="utf-8") as f:
        words = [w.strip().lower() for w in f if w.strip()]
    if len(set(words)) != len(words):
        raise ValueError("the word list repeats a word")
    return words


class Vocab:
    def __init__(self, words):
        self.words = list(words)
        self.known = set(self.words)
        letters = sorted(set("".join(self.words)))
        self.pieces = [UNK] + [MARKER + c for c in letters] + letters
        self.ids = {p: i for i, p in enumerate(self.pieces)}

    @property
    def size(self):
        """Number of pieces (n_vocab); the blank id equals it."""
        return len(self.pieces)

    @property
    def blank(self):
        return len(self.pieces)

    def encode(self, text):
        """Token ids of a normalised text; KeyError names the first word outside the word list."""
        out = []
        for w in normalise(text).split():
            if w not in self.known:
                raise KeyError(w)
            out.append(self.ids[MARKER + w[0]])
            out += [self.ids[c] for c in w[1:]]
        return out

    def decode(self, ids):
        """Text of token ids as the engine renders it (a leading marker of the first piece dropped)."""
        text = "".join(self.pieces[i] for i in ids if 0 < i < len(self.pieces))
        return text.replace(MARKER, " ").strip()


def normalise(text):
    """Lower case, words only: what a transcript is compared on."""
    return " ".join(re.sub(r"[^a-z0-9' ]+", " ", text.lower()).split())


def edit_distance(ref, hyp):
    prev = list(range(len(hyp) + 1))
    for i, r in enumerate(ref, 1):
        cur = [i] + [0] * len(hyp)
        for j, h in enumerate(hyp, 1):
            cur[j] = min(prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (r != h))
        prev = cur
    return prev[-1]


def word_errors(ref, hyp, canon=None):
    """(word edits, reference words) between two texts after normalisation; canon, when given, maps
    words to a representative of their group first (homophones count as equal)."""
    r, h = normalise(ref).split(), normalise(hyp).split()
    if canon:
        r, h = [canon.get(w, w) for w in r], [canon.get(w, w) for w in h]
    return edit_distance(r, h), len(r)


def espeak_homophones(words, voice="en-us"):
    """word -> representative, for the words that espeak-ng says exactly alike (phonemes and stress)
    in a sentence ("right" and "write"): no model can tell them apart by ear."""
    import subprocess
    by_sound = {}
    for w in words:
        out = subprocess.run(["espeak-ng", "-v", voice, "-q", "-x", "send %s monday" % w], capture_output=True,
                             text=True, check=True).stdout.split()
        by_sound.setdefault(out[1] if len(out) == 3 else " ".join(out), []).append(w)
    return {w: min(group) for group in by_sound.values() if len(group) > 1 for w in group}
