"""Small files that ask a picture reader for a great deal of work, made at test time."""

import struct


def _gif_uniform_lzw(pixels):
    """LZW data (2-bit codes to start with) for `pixels` pixels of colour 0, as giflib's encoder codes
    them: runs of one colour grow one pixel longer with each code, so a few bytes stand for thousands
    of pixels."""
    clear, eoi = 4, 5
    out, acc, nbits = bytearray(), 0, 0

    def put(code, width):
        nonlocal acc, nbits
        acc |= code << nbits
        nbits += width
        while nbits >= 8:
            out.append(acc & 0xFF)
            acc >>= 8
            nbits -= 8

    running, width, max_code = eoi + 1, 3, 8
    codes = {}  # run length -> code

    def emit(code):
        nonlocal width, max_code
        put(code, width)
        if running >= max_code and code <= 4095:
            width += 1
            max_code = 1 << width

    emit(clear)
    longest = 1  # the longest run the table holds
    left = pixels
    while left > 0:
        run = min(longest, left)
        left -= run
        code = 0 if run == 1 else codes[run]
        if left == 0:
            emit(code)
            break
        emit(code)
        if running >= 4095:
            emit(clear)
            running, width, max_code = eoi + 1, 3, 8
            codes, longest = {}, 1
        else:
            codes[run + 1] = running
            running += 1
            longest = max(longest, run + 1)
    put(eoi, width)
    if nbits:
        out.append(acc & 0xFF)
    return bytes(out)


def _sub_blocks(data):
    out = bytearray()
    for i in range(0, len(data), 255):
        chunk = data[i:i + 255]
        out += bytes([len(chunk)]) + chunk
    return bytes(out) + b"\x00"


def gif_frame_behind_empty_extension(width=12000, height=12000):
    """A 1 x 1 GIF whose real frame, width x height, follows an empty extension: the GIF library reads
    the byte after an empty extension as the length of a further block, so what looks like the end
    of the file to a plain walk of the blocks hides the frame."""
    head = b"GIF89a" + struct.pack("<HHBBB", 1, 1, 0x80, 0, 0) + b"\x00\x00\x00\xff\xff\xff"
    small = b"\x2c" + struct.pack("<HHHHB", 0, 0, 1, 1, 0) + b"\x02" + _sub_blocks(_gif_uniform_lzw(1))
    hidden = b"\x21\xf9\x00" + b"\x3b" + b"\x00" * 0x3b + b"\x00"
    frame = b"\x2c" + struct.pack("<HHHHB", 0, 0, width, height, 0) + b"\x02"
    return head + small + hidden + frame + _sub_blocks(_gif_uniform_lzw(width * height)) + b"\x3b"


def jpeg_empty_scans(scans=1800, width=8192, height=8192):
    """A progressive grey JPEG of width x height whose scans hold no data: each one still makes a
    decoder pass over every block."""
    j = b"\xff\xd8" + b"\xff\xdb\x00\x43\x00" + b"\x01" * 64
    j += b"\xff\xc2\x00\x0b\x08" + struct.pack(">HH", height, width) + b"\x01\x01\x11\x00"
    one_code = b"\x01" + b"\x00" * 15 + b"\x00"
    j += b"\xff\xc4\x00\x14\x00" + one_code + b"\xff\xc4\x00\x14\x10" + one_code
    j += b"\xff\xda\x00\x08\x01\x01\x00\x00\x00\x00"
    for _ in range(scans - 1):
        j += b"\xff\xda\x00\x08\x01\x01\x00\x01\x3f\x00"
    return j + b"\xff\xd9"


def tiff_directory_first(width=200, height=120, rows_per_strip=8):
    """An RGB TIFF laid out as many writers do it: the directory first, then the strips, so that a
    file cut short keeps its directory."""
    strips = (height + rows_per_strip - 1) // rows_per_strip
    entries = 9
    bps_at = 8 + 2 + entries * 12 + 4
    offsets_at = bps_at + 8
    counts_at = offsets_at + 4 * strips
    data_at = counts_at + 4 * strips
    strip_bytes = width * 3 * rows_per_strip
    b = b"II*\x00" + struct.pack("<I", 8) + struct.pack("<H", entries)
    for tag, kind, count, value in ((256, 3, 1, width), (257, 3, 1, height), (258, 3, 3, bps_at), (259, 3, 1, 1),
                                    (262, 3, 1, 2), (273, 4, strips, offsets_at), (277, 3, 1, 3),
                                    (278, 3, 1, rows_per_strip), (279, 4, strips, counts_at)):
        b += struct.pack("<HHIHH", tag, kind, count, value, 0) if kind == 3 and count == 1 else \
            struct.pack("<HHII", tag, kind, count, value)
    b += struct.pack("<I", 0) + struct.pack("<4H", 8, 8, 8, 8)
    b += b"".join(struct.pack("<I", data_at + i * strip_bytes) for i in range(strips))
    b += b"".join(struct.pack("<I", strip_bytes) for _ in range(strips))
    return b + bytes((i * 37 + i // 600) & 0xFF for i in range(strip_bytes * strips))
