#!/usr/bin/python3
"""Training text: natural English sentences, not word lists, so that the prediction network learns
English context (homophones settled by it: "who will write the summary", "is there anyone").

  text.py make --out DIR [--seed S] [--meeting N] [--held N]
      DIR/meeting-train.txt, DIR/general-train.txt: sentences that training speaks;
      DIR/meeting-held.txt, DIR/general-held.txt: held-out sentences no training utterance speaks;
      DIR/sources.json: which Debian package each general sentence came from, and its licence
  text.py sample [--seed S] [--n N]
      a few meeting sentences, to read

Two kinds of sentence:
  meeting  our own generator of meeting talk (templates over requests, dates, times, numbers, names,
           days and months, agenda items, questions and short replies);
  general  sentences from text that Debian packages ship (fortunes, documentation), picked by a
           length and character filter.

Each line of a file is what a synthesizer says (with commas and question marks for the prosody);
its transcript is transcript(line): lower-case words without punctuation, numbers written as
words, as the engine's model writes them. Whether a sentence is held out depends only on the hash
of its transcript (is_held_out), so every folder and every later session agree on it.
"""

import argparse
import glob
import gzip
import hashlib
import json
import os
import re
import subprocess
import sys

import numpy as np

# Out of every 1000 transcripts, those whose hash falls below this are held out of training.
HELD_PER_MILLE = 40


def transcript(text):
    """Lower-case words of letters and inner apostrophes, one space apart: what a model writes."""
    t = text.lower().replace("\u2019", "'")
    t = re.sub(r"[^a-z']+", " ", t)
    words = [w.strip("'") for w in t.split()]
    return " ".join(w for w in words if w)


def is_held_out(text):
    h = hashlib.sha1(transcript(text).encode()).digest()
    return int.from_bytes(h[:4], "little") % 1000 < HELD_PER_MILLE


ONES = ["zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten", "eleven",
        "twelve", "thirteen", "fourteen", "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"]
TENS = ["", "", "twenty", "thirty", "forty", "fifty", "sixty", "seventy", "eighty", "ninety"]
ORDINAL_ONES = ["zeroth", "first", "second", "third", "fourth", "fifth", "sixth", "seventh", "eighth", "ninth",
                "tenth", "eleventh", "twelfth", "thirteenth", "fourteenth", "fifteenth", "sixteenth",
                "seventeenth", "eighteenth", "nineteenth"]
ORDINAL_TENS = {"twenty": "twentieth", "thirty": "thirtieth", "forty": "fortieth", "fifty": "fiftieth",
                "sixty": "sixtieth", "seventy": "seventieth", "eighty": "eightieth", "ninety": "ninetieth"}


def number_words(n, and_=False):
    """0 <= n < 10**9 in words: 42 "forty two", 120 "one hundred twenty" ("one hundred and twenty"
    with and_)."""
    if n < 0 or n >= 10 ** 9:
        raise ValueError("number out of range: %d" % n)
    if n < 20:
        return ONES[n]
    if n < 100:
        return TENS[n // 10] + ("" if n % 10 == 0 else " " + ONES[n % 10])
    for size, name in ((10 ** 6, "million"), (1000, "thousand"), (100, "hundred")):
        if n >= size:
            head, rest = divmod(n, size)
            out = number_words(head, and_) + " " + name
            if rest:
                out += (" and " if and_ and rest < 100 else " ") + number_words(rest, and_)
            return out
    raise AssertionError(n)


def ordinal_words(n):
    """1 "first", 22 "twenty second", 30 "thirtieth"."""
    if n < 20:
        return ORDINAL_ONES[n]
    words = number_words(n).split()
    last = words[-1]
    if last in ORDINAL_TENS:
        words[-1] = ORDINAL_TENS[last]
    elif last in ("hundred", "thousand", "million"):
        words[-1] = last + "th"
    else:
        words[-1] = ORDINAL_ONES[ONES.index(last)]
    return " ".join(words)


def year_words(y):
    """2024 "twenty twenty four", 2005 "two thousand five", 1999 "nineteen ninety nine"."""
    if 2000 <= y < 2010:
        return "two thousand" + ("" if y == 2000 else " " + ONES[y - 2000])
    hi, lo = divmod(y, 100)
    return number_words(hi) + " " + ("hundred" if lo == 0 else "oh " + ONES[lo] if lo < 10 else number_words(lo))


DAYS = ["monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday"]
MONTHS = ["january", "february", "march", "april", "may", "june", "july", "august", "september", "october",
          "november", "december"]
NAMES = ["anna", "ben", "carla", "david", "elena", "frank", "grace", "henry", "irene", "jack", "karen", "liam",
         "maria", "nina", "oscar", "paula", "quentin", "rachel", "sam", "tina", "victor", "wendy", "yusuf", "zoe",
         "alex", "beth", "chris", "diana", "emma", "felix", "george", "hannah", "ivan", "julia", "kevin", "laura",
         "mark", "natalie", "oliver", "peter", "rosa", "sarah", "thomas", "umar", "vera", "william", "priya",
         "mei", "raj", "sofia", "lucas", "omar", "leah", "noah", "ruth", "james", "kate", "tom", "lisa", "paul"]
TEAMS = ["design", "sales", "marketing", "finance", "support", "engineering", "legal", "product", "research",
         "operations", "security", "hiring", "data", "platform", "mobile", "web", "customer success", "quality"]
ITEMS = ["the budget", "the roadmap", "the hiring plan", "the release", "the quarterly report", "customer feedback",
         "the new website", "the launch date", "the contract", "the sales numbers", "the onboarding process",
         "the test results", "the office move", "the training schedule", "the annual review", "the survey",
         "the marketing campaign", "the travel policy", "the server migration", "the security audit",
         "the project timeline", "the design review", "the open questions", "the action items", "the summary",
         "last week's notes", "the minutes", "the presentation", "the slides", "the proposal", "the invoice",
         "the price list", "the support tickets", "the backlog", "the next sprint", "the demo", "the workshop",
         "the user interviews", "the shipping costs", "the holiday schedule", "the team offsite", "the forecast"]
THINGS = ["the slides", "the agenda", "the report", "the link", "the notes", "the document", "the numbers",
          "the draft", "the spreadsheet", "the recording", "the invitation", "the summary", "an update",
          "the figures", "the plan", "the file", "the details", "a reminder", "the list", "the budget"]
PLACES = ["the small meeting room", "the main office", "room four", "the second floor", "the kitchen",
          "the board room", "the library", "building two", "the conference room", "the lobby"]
REPLIES = ["yes", "no", "sure", "okay", "sounds good", "no problem", "i think so", "not yet", "of course",
           "thank you", "thanks", "great", "good idea", "i agree", "me too", "not really", "maybe", "right",
           "exactly", "that works for me", "i'm not sure", "let me check", "got it", "perfect", "all right",
           "yes please", "no thanks", "fine by me", "absolutely", "i don't think so", "go ahead", "good point",
           "that makes sense", "i'll do it", "one moment", "just a second", "can you hear me", "i can hear you",
           "you're on mute", "sorry, go on", "welcome back", "see you tomorrow", "bye for now", "have a good weekend"]
GREETINGS = ["good morning", "good afternoon", "good evening", "hello", "hi", "hi everyone", "hello everyone",
             "good morning everyone", "hey", "welcome"]
VERBS_DO = ["send", "share", "check", "review", "update", "finish", "print", "sign", "approve", "read", "write",
            "prepare", "forward", "upload", "fix", "book", "change", "move", "cancel", "open"]
ROLES = ["take notes", "write the summary", "lead the call", "share the screen", "book the room", "send the invite",
         "present the numbers", "keep the time", "follow up with the client", "write the minutes",
         "organise the workshop", "talk to the vendor", "own this task", "test the new version",
         "answer the customer", "collect the feedback", "update the wiki", "run the demo"]
ADJ = ["good", "great", "busy", "quiet", "long", "short", "useful", "hard", "easy", "late", "early", "new",
       "important", "urgent", "simple", "clear", "difficult", "small", "big", "final"]
HOMOPHONE_LINES = [
    "who will write the summary", "is that right", "you are right", "write it down please", "turn right at the end",
    "is there anyone here", "they're waiting for us", "their office is over there", "put it there",
    "there is one more thing", "we have two options", "it is too late", "i want to go too", "we need to talk",
    "it's for you", "we have four people", "can you hear me", "i am here", "come over here", "did you hear that",
    "i know the answer", "no, i don't know", "we meet once a week", "i feel weak today", "wait a minute",
    "our meeting is in an hour", "we'll be there in one hour", "we won the contract", "buy one get one free",
    "by the end of the day", "i knew it", "the new plan", "the whole team", "there's a hole in the plan",
    "the sale starts on monday", "i'll see you by the sea", "the weather is nice", "whether or not we agree",
    "it's their turn", "its price went up", "which one do you want", "whose turn is it", "who's next",
    "we ate at eight", "the main road", "we are not allowed to talk aloud", "peace of mind", "a piece of cake",
]


class Meeting:
    """The meeting-talk generator: rng draws a template and its slots."""

    def __init__(self, rng):
        self.rng = rng

    def pick(self, items):
        return items[int(self.rng.integers(0, len(items)))]

    def chance(self, p):
        return self.rng.random() < p

    def number(self):
        r = self.rng.random()
        n = int(self.rng.integers(0, 21)) if r < 0.35 else int(self.rng.integers(21, 100)) if r < 0.75 else \
            int(self.rng.integers(100, 1000)) if r < 0.92 else int(self.rng.integers(1000, 100000))
        return number_words(n, and_=self.chance(0.3))

    def date(self):
        day = int(self.rng.integers(1, 32))
        month = self.pick(MONTHS)
        r = self.rng.random()
        if r < 0.4:
            return "the %s of %s" % (ordinal_words(day), month)
        if r < 0.7:
            return "%s %s" % (month, ordinal_words(day))
        if r < 0.85:
            return "%s the %s" % (self.pick(DAYS), ordinal_words(day))
        return "%s %s %s" % (month, ordinal_words(day), year_words(int(self.rng.integers(1990, 2036))))

    def time(self):
        h = int(self.rng.integers(1, 13))
        r = self.rng.random()
        if r < 0.25:
            return "%s o'clock" % number_words(h)
        if r < 0.4:
            return "half past %s" % number_words(h)
        if r < 0.5:
            return "quarter %s %s" % (self.pick(["past", "to"]), number_words(h))
        if r < 0.55:
            return self.pick(["noon", "midnight", "lunch time", "the end of the day"])
        m = int(self.rng.choice([5, 10, 15, 20, 25, 30, 35, 40, 45, 50, 55]))
        if r < 0.85:
            return "%s %s" % (number_words(h), ("oh " + ONES[m]) if m < 10 else number_words(m))
        return "%s %s %s" % (number_words(h), number_words(m), self.pick(["a m", "p m"]))

    def when(self):
        r = self.rng.random()
        if r < 0.3:
            return "on " + self.pick(DAYS)
        if r < 0.45:
            return "on " + self.date()
        if r < 0.65:
            return "at " + self.time()
        if r < 0.8:
            return "on %s at %s" % (self.pick(DAYS), self.time())
        return self.pick(["tomorrow", "today", "next week", "this afternoon", "tomorrow morning", "next month",
                          "later today", "by friday", "before lunch", "after the call", "in " + self.minutes(),
                          "at the end of " + self.pick(MONTHS), "this week", "next " + self.pick(DAYS)])

    def minutes(self):
        n = int(self.rng.choice([1, 2, 3, 5, 10, 15, 20, 30, 45]))
        return "one minute" if n == 1 else "%s minutes" % number_words(n)

    def name(self):
        return self.pick(NAMES)

    def who(self):
        return self.pick([self.name(), self.name(), "the " + self.pick(TEAMS) + " team", "everyone", "someone",
                          "you", "we", "i", "they", "she", "he"])

    def amount(self):
        r = self.rng.random()
        if r < 0.3:
            return "%s percent" % self.number()
        if r < 0.6:
            return "%s %s" % (self.number(), self.pick(["dollars", "euros", "pounds"]))
        if r < 0.8:
            return "%s %s" % (self.number(), self.pick(["people", "users", "customers", "tickets", "pages",
                                                        "days", "weeks", "hours", "items", "orders"]))
        return self.number()

    def sentence(self):
        """One utterance of meeting talk: sometimes a greeting or a reply before it, sometimes two."""
        s = self.core()
        if self.chance(0.12):
            s = self.pick(GREETINGS + REPLIES) + ", " + s
        if self.chance(0.08):
            s = s.rstrip(".?") + ". " + self.core()
        return s

    def core(self):
        t = int(self.rng.integers(0, 40))
        P, c = self.pick, self.chance
        if t == 0:
            return "%s, %s" % (P(GREETINGS), P(["let's get started", "thanks for joining", "can everyone hear me",
                                                "let's begin", "we have a lot to cover today", "shall we start"]))
        if t == 1:
            return "the meeting will start in %s" % self.minutes()
        if t == 2:
            return "can we move the meeting to %s?" % self.when().replace("on ", "", 1)
        if t == 3:
            return "could you %s %s to %s %s?" % (P(VERBS_DO), P(THINGS), self.name(), self.when())
        if t == 4:
            return "who will %s?" % P(ROLES)
        if t == 5:
            return "is there anyone who can %s?" % P(ROLES)
        if t == 6:
            return "%s will %s %s" % (self.name(), P(ROLES), self.when())
        if t == 7:
            return "the first item on the agenda is %s" % P(ITEMS)
        if t == 8:
            return "next on the agenda, %s" % P(ITEMS)
        if t == 9:
            return "let's talk about %s" % P(ITEMS)
        if t == 10:
            return "we have %s left on %s" % (self.amount(), P(ITEMS))
        if t == 11:
            return "the deadline is %s" % self.when().replace("on ", "", 1)
        if t == 12:
            return "%s is %s %s" % (P(ITEMS).capitalize(), P(["due", "planned", "scheduled", "moved to"]),
                                    self.when())
        if t == 13:
            return "we spent %s on %s last %s" % (self.amount(), P(ITEMS), P(["month", "week", "quarter", "year"]))
        if t == 14:
            return "sales went %s by %s percent" % (P(["up", "down"]), self.number())
        if t == 15:
            return "does anyone have %s?" % P(["questions", "any questions", "comments", "an update",
                                               "anything else", "other business", "feedback on " + P(ITEMS)])
        if t == 16:
            return P(HOMOPHONE_LINES)
        if t == 17:
            return P(REPLIES)
        if t == 18:
            return "%s, %s" % (P(REPLIES), P(HOMOPHONE_LINES))
        if t == 19:
            return "i'll %s %s %s" % (P(VERBS_DO), P(THINGS), self.when())
        if t == 20:
            return "please %s %s before %s" % (P(VERBS_DO), P(THINGS), P(DAYS + ["the meeting", "the call",
                                                                                   "lunch", "noon"]))
        if t == 21:
            return "what time is the %s?" % P(["call", "meeting", "review", "demo", "workshop", "interview",
                                               "presentation", "lunch"])
        if t == 22:
            return "it's at %s %s" % (self.time(), P(["", "in " + P(PLACES), "on " + P(DAYS)]))
        if t == 23:
            return "my phone number is %s" % " ".join(ONES[int(d)] if d != "0" or c(0.5) else "oh"
                                                     for d in str(int(self.rng.integers(10 ** 6, 10 ** 7))))
        if t == 24:
            return "we need %s more %s by %s" % (self.number(), P(["people", "testers", "days", "chairs",
                                                                   "licences", "laptops"]), P(DAYS + MONTHS))
        if t == 25:
            return "%s, can you %s?" % (self.name(), P(ROLES + ["hear me", "see my screen", "say that again",
                                                                "repeat the last part", "unmute yourself"]))
        if t == 26:
            return "i think %s is %s" % (P(ITEMS), P(ADJ))
        if t == 27:
            return "the %s team %s %s" % (P(TEAMS), P(["will present", "finished", "is working on", "is late with",
                                                      "needs help with", "reviewed"]), P(ITEMS))
        if t == 28:
            return "let's meet again %s" % self.when()
        if t == 29:
            return "i'm %s, %s" % (P(["sorry", "afraid"]), P(["i have to leave early", "i missed that",
                                                              "i can't make it " + self.when(),
                                                              "my camera is not working", "i'm running late",
                                                              "we are out of time"]))
        if t == 30:
            return "%s %s %s the %s" % (self.name(), P(["and", "or"]), self.name(), P(["report", "demo", "review",
                                                                                       "slides", "budget"]))
        if t == 31:
            return "how many %s do we have?" % P(["people", "tickets", "users", "customers", "open items", "rooms",
                                                  "days left"])
        if t == 32:
            return "we have %s" % self.amount()
        if t == 33:
            return "do you know if %s %s?" % (self.who(), P(["is coming", "sent it", "can join", "agreed",
                                                             "has the numbers", "will be there"]))
        if t == 34:
            return "%s %s" % (P(["thank you all", "thanks everyone", "great work", "that's all for today",
                                 "see you all", "good meeting"]), P(["", "for coming", self.when(),
                                                                    "and have a nice day"]))
        if t == 35:
            return "the %s is %s" % (P(["number", "code", "room", "total", "price", "score", "version"]),
                                     self.number())
        if t == 36:
            return "%s was born in %s" % (self.name(), year_words(int(self.rng.integers(1950, 2010))))
        if t == 37:
            return "can you put it on %s's calendar for %s?" % (self.name(), P(DAYS))
        if t == 38:
            return "we'll %s %s in %s" % (P(["discuss", "review", "present", "decide on"]), P(ITEMS), P(PLACES))
        return "%s %s %s" % (self.who().capitalize(), P(["should", "could", "will", "might", "can't",
                                                          "won't", "must"]), P(ROLES))


def meeting_sentences(seed, n, held):
    """n distinct meeting sentences whose held-out verdict is held, from a stream of seed."""
    gen = Meeting(np.random.default_rng([seed, 21, int(held)]))
    out, seen = [], set()
    tries = 0
    while len(out) < n and tries < 200 * n:
        tries += 1
        s = " ".join(gen.sentence().split())
        key = transcript(s)
        if key and key not in seen and is_held_out(s) == held:
            seen.add(key)
            out.append(s)
    return out


# Only these characters may occur in a general sentence: what every synthesizer reads as words.
ALLOWED = re.compile(r"^[A-Za-z ,.;:?!'\"()-]+$")
ABBREVIATION = re.compile(r"\b(mr|mrs|ms|dr|st|etc|vs|jr|sr|prof|inc|ltd|co|no|vol|fig|eg|ie|cf)\.", re.I)


def keep_general(s, min_words=4, max_words=22):
    """The length and character filter for general English (returns the cleaned sentence or None):
    letters, spaces and plain punctuation only (no digits: they would be read in a synthesizer's own
    way), no acronyms (read letter by letter), no abbreviations, no words run together by a hyphen
    at a line's end."""
    s = " ".join(s.replace("\u2019", "'").replace("--", ", ").split())
    if not s or not ALLOWED.match(s) or ABBREVIATION.search(s):
        return None
    if re.search(r"\b[A-Z]{2,}\b", s) or re.search(r"\b[a-zA-Z]\.[a-zA-Z]", s) or re.search(r"(^|\s)-|-(\s|$)", s):
        return None
    # "n.:", emoticons, CamelCase
    if re.search(r"\b[a-z]\.", s) or re.search(r"[:;]-?[()]", s) or re.search(r"[a-z][A-Z]", s):
        return None
    words = transcript(s).split()
    if not min_words <= len(words) <= max_words or any(len(w) > 18 for w in words):
        return None
    if not s[0].isupper():
        return None
    return s


def split_sentences(text):
    text = " ".join(text.split())
    return [p.strip() for p in re.split(r"(?<=[.!?])\s+(?=[A-Z\"'])", text) if p.strip()]


def fortune_texts(folder="/usr/share/games/fortunes"):
    """(path, text of one fortune without its attribution) for every fortune file."""
    for path in sorted(glob.glob(os.path.join(folder, "*"))):
        if os.path.splitext(path)[1] in (".dat", ".u8") or os.path.isdir(path):
            continue
        with open(path, encoding="utf-8", errors="replace") as f:
            for chunk in f.read().split("\n%\n"):
                lines = [l for l in chunk.splitlines() if not l.strip().startswith("--")]
                yield path, "\n".join(lines)


def doc_texts(folder="/usr/share/doc"):
    """(path, paragraph) of plain-text documentation: README and similar files, gzipped or not."""
    pats = ["README", "README.txt", "README.gz", "README.Debian", "README.Debian.gz", "NEWS", "NEWS.gz",
            "FAQ", "FAQ.gz", "*.txt", "*.txt.gz"]
    seen = set()
    for pat in pats:
        for path in sorted(glob.glob(os.path.join(folder, "*", pat))):
            if path in seen or not os.path.isfile(path):
                continue
            seen.add(path)
            try:
                opener = gzip.open if path.endswith(".gz") else open
                with opener(path, "rt", encoding="utf-8", errors="replace") as f:
                    text = f.read(400000)
            except (OSError, EOFError):
                continue
            for para in re.split(r"\n\s*\n", text):
                # Indented blocks are code or tables, not prose.
                if sum(l.startswith(("    ", "\t")) for l in para.splitlines()) * 2 < len(para.splitlines()):
                    yield path, para


def package_of(path, cache):
    """The Debian package that ships path (dpkg -S), or None."""
    key = os.path.dirname(path)
    if key not in cache:
        p = subprocess.run(["dpkg", "-S", path], capture_output=True, text=True)
        cache[key] = p.stdout.split(":")[0].strip() if p.returncode == 0 and p.stdout else None
    return cache[key]


LICENCE_NAMES = ["GPL-3", "GPL-2", "LGPL", "GFDL", "GPL", "BSD", "MIT", "Expat", "X11", "Apache", "ISC", "Zlib",
                 "Artistic", "MPL", "public domain", "PSF", "Python"]


def licence_of(package):
    """What a package's copyright file says of its licences, for the card: its License: fields
    (machine-readable files), else the licence names the text mentions."""
    path = "/usr/share/doc/%s/copyright" % package
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
    except OSError:
        return "unknown (no %s)" % path
    names = list(dict.fromkeys(m.strip() for m in re.findall(r"^License:\s*(\S.*)$", text, re.M)))
    if names:
        return ", ".join(names[:8]) + (", ..." if len(names) > 8 else "")
    found = [n for n in LICENCE_NAMES if re.search(r"\b%s\b" % re.escape(n), text, re.I)]
    return ("mentions " + ", ".join(found)) if found else "see " + path


def general_sentences(sources=("fortunes", "docs")):
    """(sentences in order of first occurrence, {sentence: package}, {package: licence})."""
    cache, out, origin = {}, [], {}
    seen = set()
    feeds = []
    if "fortunes" in sources:
        feeds.append(fortune_texts())
    if "docs" in sources:
        feeds.append(doc_texts())
    for feed in feeds:
        for path, text in feed:
            for s in split_sentences(text):
                s = keep_general(s)
                if not s:
                    continue
                key = transcript(s)
                if key in seen:
                    continue
                pkg = package_of(path, cache)
                if not pkg:
                    continue
                seen.add(key)
                out.append(s)
                origin[s] = pkg
    licences = {p: licence_of(p) for p in sorted(set(origin.values()))}
    return out, origin, licences


def write_lines(path, lines):
    with open(path, "w", encoding="utf-8") as f:
        f.write("".join(l + "\n" for l in lines))


def read_lines(path):
    with open(path, encoding="utf-8") as f:
        return [l.rstrip("\n") for l in f if l.strip()]


def cmd_make(a):
    os.makedirs(a.out, exist_ok=True)
    write_lines(os.path.join(a.out, "meeting-train.txt"), meeting_sentences(a.seed, a.meeting, False))
    write_lines(os.path.join(a.out, "meeting-held.txt"), meeting_sentences(a.seed, a.held, True))
    general, origin, licences = general_sentences()
    train = [s for s in general if not is_held_out(s)]
    held = [s for s in general if is_held_out(s)]
    write_lines(os.path.join(a.out, "general-train.txt"), train)
    write_lines(os.path.join(a.out, "general-held.txt"), held)
    counts = {}
    for s in general:
        counts[origin[s]] = counts.get(origin[s], 0) + 1
    sources = [{"package": p, "sentences": counts[p], "licence": licences[p],
                "copyright": "/usr/share/doc/%s/copyright" % p} for p in sorted(counts, key=lambda p: (-counts[p], p))]
    with open(os.path.join(a.out, "sources.json"), "w") as f:
        json.dump({"seed": a.seed, "meeting_train": a.meeting, "meeting_held": a.held,
                   "general_train": len(train), "general_held": len(held), "held_per_mille": HELD_PER_MILLE,
                   "packages": sources}, f, indent=1)
    print("text: %d meeting and %d general training sentences, %d and %d held out, from %d packages" %
          (a.meeting, len(train), a.held, len(held), len(sources)))
    return 0


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="cmd", required=True)
    m = sub.add_parser("make", help="write the training and held-out sentence files")
    m.add_argument("--out", required=True)
    m.add_argument("--seed", type=int, default=1)
    m.add_argument("--meeting", type=int, default=200000, help="meeting sentences for training")
    m.add_argument("--held", type=int, default=1000, help="held-out meeting sentences")
    s = sub.add_parser("sample", help="print meeting sentences")
    s.add_argument("--seed", type=int, default=1)
    s.add_argument("--n", type=int, default=20)
    a = ap.parse_args(argv)
    if a.cmd == "sample":
        for line in meeting_sentences(a.seed, a.n, False):
            print(line)
        return 0
    return cmd_make(a)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
