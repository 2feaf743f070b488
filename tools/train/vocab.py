"""The model's vocabulary: the letters of the word list, each once with the word-start marker ▁ and
once without ("<unk>" first; the blank is not a piece: the engine gives it the id after the last
one), then, with merges, the pieces of a byte-pair encoding learnt on the word list. Without merges
a word is its first letter marked, then its other letters. Whole-word pieces were tried first: with
292 classes of a few hundred examples each the model stayed at chance for a whole run, while
letters, shared by all words, are learnt within minutes. Letters, though, come faster than the
encoder's 12.5 frames a second in quick speech (a 210-words-a-minute sentence has about 17 letters a
second), so most frames must emit several tokens; merged pieces (about two per word at 200 merges)
keep the shared pieces and fit the frame rate. Also text normalisation and the word error rate used
everywhere."""

import os
import re

MARKER = "\u2581"
UNK = "<unk>"
LETTERS = "'abcdefghijklmnopqrstuvwxyz"
# A copy of the shared meeting word list (shared/speech/words.txt), so that a clone can retrain.
DEFAULT_WORDS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "words.txt")


def read_words(path=None):
    with open(path or DEFAULT_WORDS, encoding="utf-8") as f:
        words = [w.strip().lower() for w in f if w.strip()]
    if len(set(words)) != len(words):
        raise ValueError("the word list repeats a word")
    return words


def learn_merges(words, n_merges):
    """(merges, each word's pieces): byte-pair merges over the words (each counted once: the
    sentences draw words uniformly), within words only. Ties go to the larger pair, so the result
    depends only on the list. A word starts as its first letter marked, then its other letters."""
    segs = [[MARKER + w[0]] + list(w[1:]) for w in words]
    merges = []
    for _ in range(n_merges):
        counts = {}
        for s in segs:
            for pair in zip(s, s[1:]):
                counts[pair] = counts.get(pair, 0) + 1
        if not counts:
            break
        pair = max(counts.items(), key=lambda kv: (kv[1], kv[0]))[0]
        merges.append(pair)
        segs = [_merge(s, pair) for s in segs]
    return merges, segs


def _merge(seg, pair):
    out, i = [], 0
    while i < len(seg):
        if i + 1 < len(seg) and (seg[i], seg[i + 1]) == pair:
            out.append(seg[i] + seg[i + 1])
            i += 2
        else:
            out.append(seg[i])
            i += 1
    return out


class Pieces:
    """What every vocabulary here shares: its pieces ("<unk>" first), the blank after the last."""

    @property
    def size(self):
        """Number of pieces (n_vocab); the blank id equals it."""
        return len(self.pieces)

    @property
    def blank(self):
        return len(self.pieces)

    def decode(self, ids):
        """Text of token ids as the engine renders it (a leading marker of the first piece dropped)."""
        text = "".join(self.pieces[i] for i in ids if 0 < i < len(self.pieces))
        return text.replace(MARKER, " ").strip()


class Vocab(Pieces):
    def __init__(self, words, merges=0):
        self.words = list(words)
        self.known = set(self.words)
        letters = sorted(set("".join(self.words)))
        self.merges, segs = learn_merges(self.words, merges)
        # Two merges can spell the same piece ("a"+"bc", "ab"+"c"): it gets one id.
        self.pieces = list(dict.fromkeys([UNK] + [MARKER + c for c in letters] + letters +
                                         [a + b for a, b in self.merges]))
        self.ids = {p: i for i, p in enumerate(self.pieces)}
        self._word_ids = {w: [self.ids[p] for p in seg] for w, seg in zip(self.words, segs)}

    def encode(self, text):
        """Token ids of a normalised text; KeyError names the first word outside the word list."""
        out = []
        for w in normalise(text).split():
            if w not in self.known:
                raise KeyError(w)
            out += self._word_ids[w]
        return out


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


def learn_bpe(word_counts, n_pieces):
    """Byte-pair pieces learnt on word counts ({word: count}) of lower-case words: "<unk>", each
    character (of the words and LETTERS) once with the word-start marker and once without, then
    merges of the most frequent adjacent pair within words (weighted by the words' counts; ties
    to the larger pair, so the counts alone fix the result) until there are n_pieces pieces or
    nothing is left to merge. Returns (pieces, merges)."""
    chars = sorted(set("".join(word_counts)) | set(LETTERS))  # every English word can be written
    pieces = [UNK] + [MARKER + c for c in chars] + chars
    words = sorted(word_counts)
    segs = [[MARKER + w[0]] + list(w[1:]) for w in words]
    freq = [word_counts[w] for w in words]
    pairs, where = {}, {}
    for i, s in enumerate(segs):
        for pair in zip(s, s[1:]):
            pairs[pair] = pairs.get(pair, 0) + freq[i]
            where.setdefault(pair, set()).add(i)
    merges, known = [], set(pieces)
    while len(pieces) < n_pieces and pairs:
        pair = max(pairs.items(), key=lambda kv: (kv[1], kv[0]))[0]
        merges.append(pair)
        if pair[0] + pair[1] not in known:
            known.add(pair[0] + pair[1])
            pieces.append(pair[0] + pair[1])
        for i in sorted(where.get(pair, ())):
            old = segs[i]
            for p in zip(old, old[1:]):
                pairs[p] -= freq[i]
                if pairs[p] <= 0:
                    del pairs[p]
                where[p].discard(i)
            segs[i] = new = _merge(old, pair)
            for p in zip(new, new[1:]):
                pairs[p] = pairs.get(p, 0) + freq[i]
                where.setdefault(p, set()).add(i)
    return pieces, merges


class PieceVocab(Pieces):
    """An open vocabulary of byte-pair pieces (learn_bpe): any word of letters and apostrophes can
    be written (normalise leaves no other characters). Same interface as Vocab."""

    def __init__(self, pieces, merges):
        self.pieces = list(pieces)
        self.merges = [tuple(m) for m in merges]
        self.ids = {p: i for i, p in enumerate(self.pieces)}
        self.rank = {m: r for r, m in enumerate(self.merges)}
        self._cache = {}

    @classmethod
    def learn(cls, lines, n_pieces):
        counts = {}
        for line in lines:
            for w in normalise(line).split():
                counts[w] = counts.get(w, 0) + 1
        return cls(*learn_bpe(counts, n_pieces))

    @classmethod
    def load(cls, path):
        import json
        with open(path, encoding="utf-8") as f:
            d = json.load(f)
        return cls(d["pieces"], d["merges"])

    def save(self, path):
        import json
        with open(path, "w", encoding="utf-8") as f:
            json.dump({"pieces": self.pieces, "merges": [list(m) for m in self.merges]}, f, ensure_ascii=False)

    def word_pieces(self, word):
        """A word's pieces: its characters (the first marked), merged in the order the merges were learnt."""
        if word in self._cache:
            return self._cache[word]
        seg = [MARKER + word[0]] + list(word[1:])
        while len(seg) > 1:
            ranked = [(self.rank.get(p, len(self.rank)), i) for i, p in enumerate(zip(seg, seg[1:]))]
            best, i = min(ranked)
            if best == len(self.rank):
                break
            seg = seg[:i] + [seg[i] + seg[i + 1]] + seg[i + 2:]
        self._cache[word] = seg
        return seg

    def encode(self, text):
        out = []
        for w in normalise(text).split():
            # A digit (normalise keeps them) is in no piece: "<unk>", which the engine renders as nothing.
            out += [self.ids.get(p, 0) for p in self.word_pieces(w)]
        return out


def main(argv):
    import argparse
    import text as text_mod
    ap = argparse.ArgumentParser(description="vocab.py learn --text DIR --pieces N --out FILE: byte-pair pieces "
                                             "learnt on a text folder of text.py make")
    sub = ap.add_subparsers(dest="cmd", required=True)
    m = sub.add_parser("learn", help="learn byte-pair pieces on the training sentences")
    m.add_argument("--text", required=True, help="a folder of text.py make")
    m.add_argument("--pieces", type=int, default=1024)
    m.add_argument("--out", required=True)
    a = ap.parse_args(argv)
    general = text_mod.read_lines(os.path.join(a.text, "general-train.txt"))
    # As many meeting sentences as general ones: the generator's many sentences would otherwise
    # spend the merges on its own few hundred words, and training speaks both kinds about equally.
    meeting = text_mod.read_lines(os.path.join(a.text, "meeting-train.txt"))[:len(general)]
    voc = PieceVocab.learn([text_mod.transcript(t) for t in meeting + general], a.pieces)
    voc.save(a.out)
    print("vocab: %d pieces (%d merges) from %d sentences written to %s" %
          (voc.size, len(voc.merges), len(meeting) + len(general), a.out))
    return 0


if __name__ == "__main__":
    import sys
    sys.exit(main(sys.argv[1:]))
