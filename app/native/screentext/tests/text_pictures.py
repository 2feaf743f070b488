"""Pictures with text at known places (drawn by draw_text_picture), and the words a reader found."""

import subprocess


def draw(program, path, width, height, *lines):
    """Draws (text, x, baseline, size) lines, black on white; returns their ink boxes (x, y, w, h) in pixels."""
    args = [program, path, str(width), str(height)]
    for text, x, baseline, size in lines:
        args += [text, str(x), str(baseline), str(size)]
    out = subprocess.run(args, check=True, capture_output=True, text=True).stdout
    return [tuple(int(v) for v in line.split()) for line in out.splitlines()]


def words(text):
    return [w.strip(".,:;()").lower() for w in text.split()]
