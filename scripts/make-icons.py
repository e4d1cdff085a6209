#!/usr/bin/env python3
"""Draws the site's images (buttons, folder and file-type icons, statistics
bars) and writes them as GIF files under site/base/icon, and the same images
as SVG drawings beside them (the modern pages' icons).

Only the Python standard library is used: a small raster canvas, two bitmap
fonts and a GIF89a writer with LZW compression. The generated files are kept
in the repository, so serving the site never needs this script; run it again
after changing a drawing:  python3 scripts/make-icons.py
"""

import os
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "site", "base", "icon")

# ---------------------------------------------------------------- GIF writer


def lzw_encode(indices, min_code_size):
    """GIF-flavoured LZW: variable code width up to 12 bits, clear on full table."""
    clear = 1 << min_code_size
    end = clear + 1
    out = bytearray()
    bit_buf = 0
    bit_len = 0

    def emit(code, width):
        nonlocal bit_buf, bit_len
        bit_buf |= code << bit_len
        bit_len += width
        while bit_len >= 8:
            out.append(bit_buf & 0xFF)
            bit_buf >>= 8
            bit_len -= 8

    def reset():
        return {bytes([i]): i for i in range(clear)}, end + 1, min_code_size + 1

    table, next_code, width = reset()
    emit(clear, width)
    prefix = b""
    for idx in indices:
        candidate = prefix + bytes([idx])
        if candidate in table:
            prefix = candidate
            continue
        emit(table[prefix], width)
        if next_code < 4096:
            table[candidate] = next_code
            next_code += 1
            if next_code > (1 << width) and width < 12:
                width += 1
        else:
            emit(clear, width)
            table, next_code, width = reset()
        prefix = bytes([idx])
    if prefix:
        emit(table[prefix], width)
    emit(end, width)
    if bit_len:
        out.append(bit_buf & 0xFF)
    return bytes(out)


def write_gif(path, width, height, pixels):
    """pixels: row-major list of (r, g, b) tuples or None for transparent."""
    palette = []
    index_of = {}
    transparent = None
    indices = []
    for p in pixels:
        if p is None:
            if transparent is None:
                transparent = len(palette)
                palette.append((255, 255, 255))
            indices.append(transparent)
            continue
        if p not in index_of:
            index_of[p] = len(palette)
            palette.append(p)
        indices.append(index_of[p])
    if len(palette) > 256:
        raise ValueError("%s: %d colours" % (path, len(palette)))
    bits = 1
    while (1 << bits) < max(len(palette), 2):
        bits += 1
    size = 1 << bits
    palette += [(0, 0, 0)] * (size - len(palette))

    data = bytearray(b"GIF89a")
    data += width.to_bytes(2, "little") + height.to_bytes(2, "little")
    data.append(0x80 | ((bits - 1) << 4) | (bits - 1))
    data += b"\x00\x00"
    for r, g, b in palette:
        data += bytes((r, g, b))
    if transparent is not None:
        data += b"\x21\xf9\x04\x01\x00\x00" + bytes([transparent]) + b"\x00"
    data += b"\x2c\x00\x00\x00\x00" + width.to_bytes(2, "little") + height.to_bytes(2, "little") + b"\x00"
    min_code = max(bits, 2)
    data.append(min_code)
    stream = lzw_encode(indices, min_code)
    for i in range(0, len(stream), 255):
        chunk = stream[i:i + 255]
        data.append(len(chunk))
        data += chunk
    data += b"\x00\x3b"
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


# ---------------------------------------------------------------- canvas


class Canvas:
    def __init__(self, w, h, fill=None):
        self.w, self.h = w, h
        self.px = [fill] * (w * h)

    def set(self, x, y, c):
        if 0 <= x < self.w and 0 <= y < self.h:
            self.px[y * self.w + x] = c

    def get(self, x, y):
        return self.px[y * self.w + x]

    def rect(self, x0, y0, x1, y1, c):
        for y in range(y0, y1 + 1):
            for x in range(x0, x1 + 1):
                self.set(x, y, c)

    def hline(self, x0, x1, y, c):
        self.rect(x0, y, x1, y, c)

    def vline(self, x, y0, y1, c):
        self.rect(x, y0, x, y1, c)

    def save(self, name):
        write_gif(os.path.join(ROOT, name), self.w, self.h, self.px)


def hexc(s):
    s = s.lstrip("#")
    return (int(s[0:2], 16), int(s[2:4], 16), int(s[4:6], 16))


def mix(a, b, t):
    return tuple(round(a[i] + (b[i] - a[i]) * t) for i in range(3))


# ---------------------------------------------------------------- fonts

FONT5 = {
    "A": "01110 10001 10001 11111 10001 10001 10001",
    "B": "11110 10001 10001 11110 10001 10001 11110",
    "C": "01110 10001 10000 10000 10000 10001 01110",
    "D": "11110 10001 10001 10001 10001 10001 11110",
    "E": "11111 10000 10000 11110 10000 10000 11111",
    "F": "11111 10000 10000 11110 10000 10000 10000",
    "G": "01110 10001 10000 10111 10001 10001 01111",
    "H": "10001 10001 10001 11111 10001 10001 10001",
    "I": "01110 00100 00100 00100 00100 00100 01110",
    "K": "10001 10010 10100 11000 10100 10010 10001",
    "L": "10000 10000 10000 10000 10000 10000 11111",
    "M": "10001 11011 10101 10101 10001 10001 10001",
    "N": "10001 10001 11001 10101 10011 10001 10001",
    "O": "01110 10001 10001 10001 10001 10001 01110",
    "P": "11110 10001 10001 11110 10000 10000 10000",
    "R": "11110 10001 10001 11110 10100 10010 10001",
    "S": "01111 10000 10000 01110 00001 00001 11110",
    "T": "11111 00100 00100 00100 00100 00100 00100",
    "U": "10001 10001 10001 10001 10001 10001 01110",
    "V": "10001 10001 10001 10001 10001 01010 00100",
    "W": "10001 10001 10001 10101 10101 10101 01010",
    "X": "10001 10001 01010 00100 01010 10001 10001",
    "Y": "10001 10001 01010 00100 00100 00100 00100",
    " ": "000 000 000 000 000 000 000",
}

FONT3 = {
    "A": "010 101 111 101 101", "B": "110 101 110 101 110", "C": "011 100 100 100 011",
    "D": "110 101 101 101 110", "E": "111 100 110 100 111", "F": "111 100 110 100 100",
    "G": "011 100 101 101 011", "H": "101 101 111 101 101", "I": "111 010 010 010 111",
    "J": "001 001 001 101 010", "L": "100 100 100 100 111", "M": "101 111 111 101 101",
    "N": "110 101 101 101 101", "O": "010 101 101 101 010", "P": "110 101 110 100 100",
    "R": "110 101 110 101 101", "S": "011 100 010 001 110", "T": "111 010 010 010 010",
    "V": "101 101 101 101 010", "W": "101 101 111 111 101", "X": "101 101 010 101 101",
    "Z": "111 001 010 100 111", "3": "110 001 010 001 110", "4": "101 101 111 001 001",
    "?": "110 001 010 000 010",
}


def text_width(font, text):
    return sum(len(font[ch].split()[0]) + 1 for ch in text) - 1


def draw_text(cv, font, text, x, y, c):
    for ch in text:
        rows = font[ch].split()
        for dy, row in enumerate(rows):
            for dx, bit in enumerate(row):
                if bit == "1":
                    cv.set(x + dx, y + dy, c)
        x += len(rows[0]) + 1


# ---------------------------------------------------------------- buttons

INK = hexc("#24364f")
EDGE = hexc("#7f93ad")
TOP = hexc("#fbfcfe")
BOTTOM = hexc("#d9e2ee")
ACCENT = hexc("#3d74b8")
RED = hexc("#c8402f")
GREEN = hexc("#3f8f4a")


def glyph_pixels(pattern):
    return [row for row in pattern.split()]


# 7x7 pictograms drawn left of the button labels.
GLYPHS = {
    "admin": ("0011100 0100010 1001001 1011101 1001001 0100010 0011100", INK),  # gear-ish
    "stat": ("0000001 0000001 0000101 0010101 0010101 1010101 1111111", ACCENT),
    "home": ("0001000 0011100 0111110 1111111 0110110 0110110 0110110", ACCENT),
    "back": ("0001000 0011000 0111111 1111111 0111111 0011000 0001000", ACCENT),
    "help": ("0111110 1100011 0000011 0001110 0001100 0000000 0001100", ACCENT),
    "list": ("1101111 0000000 1101111 0000000 1101111 0000000 1101111", INK),
    "reload": ("0011110 0100001 1000111 1000011 1000000 0100001 0011110", GREEN),
    "write": ("0011100 0011100 1111111 1111111 1111111 0011100 0011100", GREEN),
    "modify": ("0000011 0000111 0001110 0011100 0111000 1110000 1100000", ACCENT),
    "reply": ("0010000 0110000 1111110 0110001 0010001 0000001 0000110", ACCENT),
    "delete": ("1000001 0100010 0010100 0001000 0010100 0100010 1000001", RED),
    "up": ("0001000 0011100 0111110 1111111 0011100 0011100 0011100", ACCENT),
    "down": ("0011100 0011100 0011100 1111111 0111110 0011100 0001000", ACCENT),
    "db": ("0111110 1000001 1111111 1000001 1111111 1000001 0111110", ACCENT),
}


def button(name, label, glyph, width=64):
    h = 19
    cv = Canvas(width, h)
    for y in range(h):
        c = mix(TOP, BOTTOM, y / (h - 1))
        cv.hline(0, width - 1, y, c)
    # border with rounded corners
    cv.hline(2, width - 3, 0, EDGE)
    cv.hline(2, width - 3, h - 1, EDGE)
    cv.vline(0, 2, h - 3, EDGE)
    cv.vline(width - 1, 2, h - 3, EDGE)
    for x, y in ((1, 1), (width - 2, 1), (1, h - 2), (width - 2, h - 2)):
        cv.set(x, y, EDGE)
    for x, y in ((0, 0), (1, 0), (0, 1), (width - 1, 0), (width - 2, 0), (width - 1, 1),
                 (0, h - 1), (1, h - 1), (0, h - 2), (width - 1, h - 1), (width - 2, h - 1),
                 (width - 1, h - 2)):
        cv.set(x, y, None)
    pattern, colour = GLYPHS[glyph]
    rows = glyph_pixels(pattern)
    tw = text_width(FONT5, label)
    total = 7 + 4 + tw
    x0 = (width - total) // 2
    y0 = (h - 7) // 2
    for dy, row in enumerate(rows):
        for dx, bit in enumerate(row):
            if bit == "1":
                cv.set(x0 + dx, y0 + dy, colour)
    draw_text(cv, FONT5, label, x0 + 11, y0, INK)
    cv.save(name)


# ---------------------------------------------------------------- small icons

PAPER = hexc("#ffffff")
PAPER_EDGE = hexc("#8592a3")
FOLD = hexc("#d7dde6")
LINE = hexc("#b7c1cf")


def page_outline(cv):
    """A 12x16 sheet with a folded top-right corner, at x 2..13 of a 16x16 icon."""
    x0, x1, y1 = 2, 13, 15
    cut = x1 - 4  # the fold starts here on the top edge
    for y in range(0, y1 + 1):
        for x in range(x0, x1 + 1):
            if x - cut > y:
                continue  # cut-off corner stays transparent
            edge = x in (x0, x1) or y in (0, y1) or x - cut == y
            cv.set(x, y, PAPER_EDGE if edge else PAPER)
    for y in range(1, 4):  # the folded flap
        for x in range(cut + 1, cut + y + 1):
            cv.set(x, y, FOLD)
    cv.vline(cut, 0, 4, PAPER_EDGE)
    cv.hline(cut, x1, 4, PAPER_EDGE)


def type_icon(name, label, colour):
    cv = Canvas(16, 16)
    page_outline(cv)
    if label:
        cv.rect(1, 8, 14, 14, colour)
        draw_text(cv, FONT3, label, 1 + (14 - text_width(FONT3, label) + 1) // 2, 9, PAPER)
    else:
        for y in (5, 7, 9, 11):
            cv.hline(4, 11 if y != 11 else 9, y, LINE)
    cv.save(name)


FOLDER = hexc("#f2c14e")
FOLDER_DARK = hexc("#c8952a")
FOLDER_BACK = hexc("#e0a93a")
NEW = hexc("#e0483a")


def folder_icon(name, opened, new):
    cv = Canvas(16, 16)
    # back plate with tab
    cv.rect(1, 3, 6, 4, FOLDER_BACK)
    cv.rect(1, 4, 14, 13, FOLDER_BACK)
    cv.hline(1, 6, 2, FOLDER_DARK)
    cv.vline(0, 3, 13, FOLDER_DARK)
    cv.vline(15, 5, 13, FOLDER_DARK)
    cv.hline(7, 14, 4, FOLDER_DARK)
    cv.hline(0, 15, 14, FOLDER_DARK)
    if opened:
        # a sheet sticking out and the front flap tilted open
        cv.rect(3, 5, 12, 9, PAPER)
        cv.hline(4, 10, 6, LINE)
        cv.hline(4, 9, 8, LINE)
        for y in range(8, 14):
            shift = (13 - y) // 2
            cv.hline(1 + shift + 1, 14 - 0, y, FOLDER)
        cv.hline(2, 15, 8, FOLDER_DARK)
    else:
        cv.rect(1, 6, 14, 13, FOLDER)
        cv.hline(1, 14, 6, FOLDER_DARK)
    if new:
        # a small red badge in the top right corner, ringed in white
        for y in range(0, 6):
            for x in range(10, 16):
                d = (x - 12.5) ** 2 + (y - 2.5) ** 2
                if d <= 4.5:
                    cv.set(x, y, NEW)
                elif d <= 8.5:
                    cv.set(x, y, PAPER)
    cv.save(name)


def help_badge(name):
    cv = Canvas(16, 16)
    for y in range(16):
        for x in range(16):
            d = (x - 7.5) ** 2 + (y - 7.5) ** 2
            if d <= 56:
                cv.set(x, y, mix(hexc("#5b8fd0"), hexc("#2f5f9e"), y / 15))
            elif d <= 64:
                cv.set(x, y, hexc("#254d82"))
    q = "0111110 1100011 0000011 0001110 0001100 0000000 0001100"
    for dy, row in enumerate(q.split()):
        for dx, bit in enumerate(row):
            if bit == "1":
                cv.set(4 + dx, 4 + dy, PAPER)
    cv.save(name)


# ---------------------------------------------------------------- statistics

BANDS = ["00", "10", "20", "30", "40", "50", "60", "70", "80", "90"]
COLD = hexc("#9cb8dc")
WARM = hexc("#d2462f")
MIDDLE = hexc("#e7b54a")


def stat_bars():
    for i, band in enumerate(BANDS):
        t = i / (len(BANDS) - 1)
        base = mix(COLD, MIDDLE, t * 2) if t <= 0.5 else mix(MIDDLE, WARM, (t - 0.5) * 2)
        cv = Canvas(8, 2)
        for x in range(8):
            shade = mix(base, (255, 255, 255), 0.35) if x < 2 else (
                mix(base, (0, 0, 0), 0.18) if x > 5 else base)
            cv.set(x, 0, shade)
            cv.set(x, 1, shade)
        cv.save("stat/bar%s.gif" % band)
    # ruler under the bars: 31 days of 10 pixels, a long tick every 5 days
    cv = Canvas(310, 5)
    cv.hline(0, 309, 0, INK)
    for day in range(32):
        x = min(day * 10, 309)
        cv.vline(x, 1, 4 if day % 5 == 0 else 2, INK)
    cv.save("stat/under.gif")


# ---------------------------------------------------------------- SVG drawings
#
# The same images drawn as vectors, written beside the GIFs with the same
# name and size (list.gif -> list.svg). Modern pages show these, so the
# icons stay sharp on high-density screens; classic pages keep the GIFs.


def css(c):
    return "#%02x%02x%02x" % c


def write_svg(name, width, height, body, stretch=False):
    aspect = ' preserveAspectRatio="none"' if stretch else ""
    text = ('<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" viewBox="0 0 %d %d"%s>\n'
            '%s</svg>\n' % (width, height, width, height, aspect, body))
    path = os.path.join(ROOT, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="ascii") as f:
        f.write(text)


SANS = "DejaVu Sans, Arial, Helvetica, sans-serif"


def label_width(text, size):
    """A bold sans label's width, the same in every font (the text is fitted to it)."""
    em = {" ": 0.32, "I": 0.36, "M": 0.9, "W": 0.95, "?": 0.6}
    return round(sum(em.get(ch, 0.72) for ch in text) * size, 2)


def svg_text(text, x, baseline, size, colour, width):
    return ('<text x="%s" y="%s" font-family="%s" font-size="%s" font-weight="bold" fill="%s" '
            'textLength="%s" lengthAdjust="spacingAndGlyphs">%s</text>\n'
            % (x, baseline, SANS, size, colour, width, text))


# Pictograms in a 7x7 box, the vector forms of GLYPHS: (shapes, filled).
SVG_GLYPHS = {
    "admin": ('<circle cx="3.5" cy="3.5" r="2.3" fill="none" stroke="C" stroke-width="1.3"/>'
              '<path d="M3 0h1v1.3H3zM3 5.7h1V7H3zM0 3h1.3v1H0zM5.7 3H7v1H5.7z" fill="C"/>'),
    "stat": '<path d="M0 7V4.4h1.6V7zM2.7 7V2.4h1.6V7zM5.4 7V.3H7V7z" fill="C"/>',
    "home": '<path d="M3.5 0 7 3.3H6V7H4.4V4.8H2.6V7H1V3.3H0z" fill="C"/>',
    "back": '<path d="M0 3.5 3.4 0v2.2H7v2.6H3.4V7z" fill="C"/>',
    "help": ('<path d="M1.6 2.2a1.9 1.9 0 1 1 2.7 1.7c-.6.3-.8.6-.8 1.2" fill="none" stroke="C" '
             'stroke-width="1.3" stroke-linecap="round"/><circle cx="3.5" cy="6.4" r=".7" fill="C"/>'),
    "list": ('<path d="M0 0h1.4v1.2H0zM2.2 0H7v1.2H2.2zM0 1.95h1.4v1.2H0zM2.2 1.95H7v1.2H2.2z'
             'M0 3.9h1.4v1.2H0zM2.2 3.9H7v1.2H2.2zM0 5.8h1.4V7H0zM2.2 5.8H7V7H2.2z" fill="C"/>'),
    "reload": ('<path d="M6 3.5A2.5 2.5 0 1 1 4.6 1.25" fill="none" stroke="C" stroke-width="1.3"/>'
               '<path d="M3.6 0 7 .6 5.3 3.1z" fill="C"/>'),
    "write": '<path d="M2.5 0h2v2.5H7v2H4.5V7h-2V4.5H0v-2h2.5z" fill="C"/>',
    "modify": ('<path d="M5.2.3 6.7 1.8 2.1 6.4 0 7l.6-2.1z" fill="C"/>'),
    "reply": ('<path d="M0 2.6 2.7 0v1.7h1.5A2.8 2.8 0 0 1 7 4.5V7H5.6V4.5a1.4 1.4 0 0 0-1.4-1.4H2.7v2.1z" '
              'fill="C"/>'),
    "delete": ('<path d="M.8.8l5.4 5.4M6.2.8.8 6.2" fill="none" stroke="C" stroke-width="1.5" '
               'stroke-linecap="round"/>'),
    "up": '<path d="M3.5 0 7 3.6H4.7V7H2.3V3.6H0z" fill="C"/>',
    "down": '<path d="M3.5 7 7 3.4H4.7V0H2.3v3.4H0z" fill="C"/>',
    "db": ('<path d="M.3 1.2C.3.5 1.7 0 3.5 0s3.2.5 3.2 1.2v4.6c0 .7-1.4 1.2-3.2 1.2S.3 6.5.3 5.8z" fill="C"/>'
           '<path d="M.3 1.3c0 .7 1.4 1.2 3.2 1.2s3.2-.5 3.2-1.2M.3 3.6c0 .7 1.4 1.2 3.2 1.2s3.2-.5 3.2-1.2" '
           'fill="none" stroke="#ffffff" stroke-width=".6"/>'),
}


def svg_button(name, label, glyph, width=64):
    h, size = 19, 8
    tw = label_width(label, size)
    x0 = round((width - (7 + 4 + tw)) / 2, 2)
    colour = GLYPHS[glyph][1]
    body = ('<defs><linearGradient id="g" x1="0" y1="0" x2="0" y2="1">'
            '<stop offset="0" stop-color="%s"/><stop offset="1" stop-color="%s"/>'
            '</linearGradient></defs>\n' % (css(TOP), css(BOTTOM)))
    body += ('<rect x=".5" y=".5" width="%d" height="%d" rx="2.5" fill="url(#g)" stroke="%s"/>\n'
             % (width - 1, h - 1, css(EDGE)))
    body += '<g transform="translate(%s 6)">%s</g>\n' % (x0, SVG_GLYPHS[glyph].replace('"C"', '"%s"' % css(colour)))
    body += svg_text(label, round(x0 + 11, 2), 12.4, size, css(INK), tw)
    write_svg(name, width, h, body)


def svg_help_badge(name):
    body = ('<defs><linearGradient id="g" x1="0" y1="0" x2="0" y2="1">'
            '<stop offset="0" stop-color="#5b8fd0"/><stop offset="1" stop-color="#2f5f9e"/>'
            '</linearGradient></defs>\n'
            '<circle cx="8" cy="8" r="7.5" fill="url(#g)" stroke="#254d82"/>\n'
            '<path d="M5.6 6a2.4 2.4 0 1 1 3.4 2.2c-.7.3-1 .8-1 1.5" fill="none" stroke="#ffffff" '
            'stroke-width="1.6" stroke-linecap="round"/>\n'
            '<circle cx="8" cy="12.1" r="1" fill="#ffffff"/>\n')
    write_svg(name, 16, 16, body)


def svg_folder(name, opened, new):
    body = ('<path d="M.5 13.5V2.5h6l1 2h8v9z" fill="%s" stroke="%s"/>\n'
            % (css(FOLDER_BACK), css(FOLDER_DARK)))
    if opened:
        body += ('<rect x="3" y="4.5" width="10" height="6" fill="%s"/>\n'
                 '<path d="M4.5 6.5h6M4.5 8.5h5" stroke="%s"/>\n' % (css(PAPER), css(LINE)))
        body += ('<path d="M.5 14.5 2.5 8.5h13l-2 6z" fill="%s" stroke="%s" stroke-linejoin="round"/>\n'
                 % (css(FOLDER), css(FOLDER_DARK)))
    else:
        body += ('<rect x=".5" y="6.5" width="15" height="8" fill="%s" stroke="%s"/>\n'
                 % (css(FOLDER), css(FOLDER_DARK)))
    if new:
        body += ('<circle cx="12.5" cy="3" r="2.4" fill="%s" stroke="%s"/>\n' % (css(NEW), css(PAPER)))
    write_svg(name, 16, 16, body)


def svg_type_icon(name, label, colour):
    body = ('<path d="M2.5.5h7l4 4v11h-11z" fill="%s" stroke="%s" stroke-linejoin="round"/>\n'
            '<path d="M9.5.5v4h4z" fill="%s" stroke="%s" stroke-linejoin="round"/>\n'
            % (css(PAPER), css(PAPER_EDGE), css(FOLD), css(PAPER_EDGE)))
    if label:
        body += '<rect x="1" y="8" width="14" height="7" rx="1" fill="%s"/>\n' % css(colour)
        size = 5.5
        tw = min(label_width(label, size), 12.5)
        body += svg_text(label, round(8 - tw / 2, 2), 13.5, size, css(PAPER), tw)
    else:
        body += '<path d="M4.5 5.5h7M4.5 7.5h7M4.5 9.5h7M4.5 11.5h5" stroke="%s"/>\n' % css(LINE)
    write_svg(name, 16, 16, body)


def svg_stat_bars():
    for i, band in enumerate(BANDS):
        t = i / (len(BANDS) - 1)
        base = mix(COLD, MIDDLE, t * 2) if t <= 0.5 else mix(MIDDLE, WARM, (t - 0.5) * 2)
        light = mix(base, (255, 255, 255), 0.35)
        dark = mix(base, (0, 0, 0), 0.18)
        body = ('<rect width="2" height="2" fill="%s"/><rect x="2" width="4" height="2" fill="%s"/>'
                '<rect x="6" width="2" height="2" fill="%s"/>\n' % (css(light), css(base), css(dark)))
        write_svg("stat/bar%s.svg" % band, 8, 2, body, stretch=True)
    ticks = "".join("M%s 1v%d" % (min(day * 10, 309) + 0.5, 4 if day % 5 == 0 else 2)
                    for day in range(32))
    body = ('<path d="M0 .5h310" stroke="%s"/><path d="%s" stroke="%s"/>\n'
            % (css(INK), ticks, css(INK)))
    write_svg("stat/under.svg", 310, 5, body, stretch=True)


# ---------------------------------------------------------------- all


def main():
    buttons = [
        ("admin.gif", "ADMIN", "admin"), ("stat.gif", "STATS", "stat"),
        ("home.gif", "HOME", "home"), ("back.gif", "BACK", "back"),
        ("help.gif", "HELP", "help"), ("list.gif", "LIST", "list"),
        ("reload.gif", "RELOAD", "reload"), ("write.gif", "POST", "write"),
        ("modify.gif", "MODIFY", "modify"), ("reply.gif", "REPLY", "reply"),
        ("delete.gif", "DELETE", "delete"), ("up.gif", "PREV", "up"),
        ("down.gif", "NEXT", "down"),
    ]
    for name, label, glyph in buttons:
        button(name, label, glyph)
        svg_button(name[:-4] + ".svg", label, glyph)
    button("dbcenter.gif", "DB CENTER", "db", width=84)
    svg_button("dbcenter.svg", "DB CENTER", "db", width=84)
    help_badge("helpwrite.gif")
    svg_help_badge("helpwrite.svg")

    blank = Canvas(1, 1)
    blank.save("blank.gif")
    write_svg("blank.svg", 1, 1, "", stretch=True)

    folder_icon("close.gif", False, False)
    folder_icon("open.gif", True, False)
    folder_icon("closenew.gif", False, True)
    folder_icon("opennew.gif", True, True)
    for base, opened, new in (("close", False, False), ("open", True, False),
                              ("closenew", False, True), ("opennew", True, True)):
        svg_folder(base + ".svg", opened, new)

    families = {
        "txt": ("TXT", "#6b7a8f"), "html": ("HTM", "#d9782d"), "htm": ("HTM", "#d9782d"),
        "jpg": ("JPG", "#3f8f4a"), "jpeg": ("JPG", "#3f8f4a"), "gif": ("GIF", "#3f8f4a"),
        "png": ("PNG", "#3f8f4a"), "bmp": ("BMP", "#3f8f4a"),
        "zip": ("ZIP", "#8a6a3a"), "gz": ("GZ", "#8a6a3a"), "tar": ("TAR", "#8a6a3a"),
        "pdf": ("PDF", "#c8402f"),
        "mp3": ("MP3", "#7a4fa8"), "wav": ("WAV", "#7a4fa8"), "mid": ("MID", "#7a4fa8"),
        "mp4": ("MP4", "#2f6fb0"), "mpg": ("MPG", "#2f6fb0"), "mpeg": ("MPG", "#2f6fb0"),
        "avi": ("AVI", "#2f6fb0"), "mov": ("MOV", "#2f6fb0"),
        "unknown": ("?", "#9aa5b4"),
    }
    for base, (label, colour) in families.items():
        type_icon("type/%s.gif" % base, label, hexc(colour))
        svg_type_icon("type/%s.svg" % base, label, hexc(colour))
    type_icon("type/default.gif", "", None)
    svg_type_icon("type/default.svg", "", None)
    stat_bars()
    svg_stat_bars()
    return 0


if __name__ == "__main__":
    sys.exit(main())
