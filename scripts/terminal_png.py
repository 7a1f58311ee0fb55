#!/usr/bin/env python3
"""Renders what a terminal showed (text with SGR colour codes, as read from a pseudo-terminal)
as a PNG, with nothing but the standard library.

  terminal_png.py --qr INPUT OUTPUT [--scale N]
      The last QR code that `quillpost auth --qr` drew in INPUT, one square of N pixels
      (default 8) per module, black on white, for a QR reader such as zbarimg.
  terminal_png.py --font FONT.psf[.gz] INPUT OUTPUT
      The whole screen: each character cell drawn from the PSF console font (Debian's
      console-setup-linux has them in /usr/share/consolefonts, e.g. Uni2-Terminus16.psf.gz),
      the half blocks of the QR code as exact halves of a cell, in the colours the SGR codes
      chose on a dark terminal.
"""
import argparse
import gzip
import re
import struct
import sys
import zlib

UPPER, LOWER, FULL = "\u2580", "\u2584", "\u2588"
BLOCKS = {" ": (False, False), UPPER: (True, False), LOWER: (False, True), FULL: (True, True)}

# A dark terminal: light grey on near-black, and the 16 colours of the SGR codes.
DEFAULT_FG, DEFAULT_BG = (208, 208, 208), (24, 24, 24)
PALETTE = [(0, 0, 0), (205, 49, 49), (13, 188, 121), (229, 229, 16), (36, 114, 200),
           (188, 63, 188), (17, 168, 205), (229, 229, 229),
           (102, 102, 102), (241, 76, 76), (35, 209, 139), (245, 245, 67), (59, 142, 234),
           (214, 112, 214), (41, 184, 219), (255, 255, 255)]
CSI = re.compile(r"\x1b\[([0-9;]*)([A-Za-z])")


def write_png(path, width, height, rows, colour):
    """rows: one bytes object per pixel row (RGB when colour, else grey)."""
    raw = b"".join(b"\x00" + row for row in rows)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xffffffff)

    header = struct.pack(">IIBBBBB", width, height, 8, 2 if colour else 0, 0, 0, 0)
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
                  chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def screen_lines(text):
    """Lines of cells (character, foreground, background) after the SGR codes."""
    fg, bg = DEFAULT_FG, DEFAULT_BG
    lines = []
    for line in text.replace("\r\n", "\n").replace("\r", "\n").split("\n"):
        cells, pos = [], 0
        for m in list(CSI.finditer(line)) + [None]:
            end = m.start() if m else len(line)
            cells.extend((c, fg, bg) for c in line[pos:end] if c >= " ")
            if not m:
                break
            pos = m.end()
            if m.group(2) != "m":
                continue
            for code in [int(p) if p else 0 for p in m.group(1).split(";")]:
                if code == 0:
                    fg, bg = DEFAULT_FG, DEFAULT_BG
                elif 30 <= code <= 37:
                    fg = PALETTE[code - 30]
                elif 90 <= code <= 97:
                    fg = PALETTE[code - 82]
                elif 40 <= code <= 47:
                    bg = PALETTE[code - 40]
                elif 100 <= code <= 107:
                    bg = PALETTE[code - 92]
                elif code == 39:
                    fg = DEFAULT_FG
                elif code == 49:
                    bg = DEFAULT_BG
        lines.append(cells)
    return lines


def last_qr(text):
    """The modules of the last QR drawing: the last run of equally long lines made of half
    blocks and blanks only, holding at least one block."""
    runs, run = [], []
    for cells in screen_lines(text):
        chars = "".join(c for c, _, _ in cells)
        drawing = chars and all(c in BLOCKS for c in chars)
        if drawing and (not run or len(chars) == len(run[0])):
            run.append(chars)
            continue
        if run:
            runs.append(run)
        run = [chars] if drawing else []
    if run:
        runs.append(run)
    runs = [r for r in runs if any(c != " " for line in r for c in line)]
    if not runs:
        sys.exit("no QR code found")
    modules = []
    for chars in runs[-1]:
        modules.append([BLOCKS[c][0] for c in chars])
        modules.append([BLOCKS[c][1] for c in chars])
    return modules


def render_qr(text, out, scale):
    modules = last_qr(text)
    rows = []
    for line in modules:
        row = b"".join((b"\x00" if dark else b"\xff") * scale for dark in line)
        rows.extend([row] * scale)
    write_png(out, len(modules[0]) * scale, len(modules) * scale, rows, colour=False)


def load_psf(path):
    """(width, height, {character: rows of bits}) of a PSF1 or PSF2 font."""
    data = open(path, "rb").read()
    if data[:2] == b"\x1f\x8b":
        data = gzip.decompress(data)
    glyphs = {}
    if data[:4] == b"\x72\xb5\x4a\x86":
        _, _, size, flags, count, charsize, height, width = struct.unpack("<4sIIIIIII", data[:32])
        stride, start, table = (width + 7) // 8, size, size + count * charsize
        bitmaps = [data[start + i * charsize:start + (i + 1) * charsize] for i in range(count)]
        if flags & 1:
            index, pos = 0, table
            while index < count and pos < len(data):
                end = data.index(b"\xff", pos)
                for part in data[pos:end].split(b"\xfe")[0:1]:
                    for ch in part.decode("utf-8", "replace"):
                        glyphs.setdefault(ch, bitmaps[index])
                index, pos = index + 1, end + 1
        else:
            glyphs = {chr(i): b for i, b in enumerate(bitmaps)}
    elif data[:2] == b"\x36\x04":
        mode, height = data[2], data[3]
        count, width, stride = (512 if mode & 1 else 256), 8, 1
        bitmaps = [data[4 + i * height:4 + (i + 1) * height] for i in range(count)]
        pos = 4 + count * height
        for index in range(count):
            while pos + 1 < len(data):
                (u,) = struct.unpack("<H", data[pos:pos + 2])
                pos += 2
                if u == 0xffff:
                    break
                if u != 0xfffe:
                    glyphs.setdefault(chr(u), bitmaps[index])
    else:
        sys.exit(f"{path}: not a PSF font")
    return width, height, stride, glyphs


def render_screen(text, out, font):
    width, height, stride, glyphs = load_psf(font)
    lines = screen_lines(text)
    while lines and not lines[-1]:
        lines.pop()
    cols = max((len(l) for l in lines), default=1) + 2
    pad = 1  # one empty cell around the text
    img_w, img_h = cols * width, (len(lines) + 2 * pad) * height
    pixels = [[DEFAULT_BG] * img_w for _ in range(img_h)]
    for y, cells in enumerate(lines):
        for x, (ch, fg, bg) in enumerate(cells):
            x0, y0 = (x + pad) * width, (y + pad) * height
            if ch in BLOCKS:
                upper, lower = BLOCKS[ch]
                for dy in range(height):
                    dark = upper if dy < height // 2 else lower
                    for dx in range(width):
                        pixels[y0 + dy][x0 + dx] = fg if dark else bg
                continue
            bitmap = glyphs.get(ch) or glyphs.get("?")
            for dy in range(height):
                for dx in range(width):
                    on = bitmap and bitmap[dy * stride + dx // 8] & (0x80 >> (dx % 8))
                    pixels[y0 + dy][x0 + dx] = fg if on else bg
    rows = [b"".join(bytes(p) for p in row) for row in pixels]
    write_png(out, img_w, img_h, rows, colour=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("input")
    parser.add_argument("output")
    parser.add_argument("--qr", action="store_true", help="only the last QR code, for a reader")
    parser.add_argument("--scale", type=int, default=8, help="pixels per module with --qr")
    parser.add_argument("--font", help="PSF console font for the whole screen")
    args = parser.parse_args()
    text = open(args.input, encoding="utf-8", errors="replace").read()
    if args.qr:
        render_qr(text, args.output, args.scale)
    elif args.font:
        render_screen(text, args.output, args.font)
    else:
        parser.error("give --qr or --font")


if __name__ == "__main__":
    main()
