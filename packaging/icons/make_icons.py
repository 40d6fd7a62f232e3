#!/usr/bin/env python3
"""Scales the program's 512 x 512 icon down to the smaller hicolor sizes.

Run it after changing src/shell/resources/icon.png; the PNGs are kept in the
repository beside this script (NxN/de.tarvolin.Dederu.png), so neither the build nor
the package needs image tools. Each target pixel is the area-weighted mean of the
source pixels it covers, with colours weighted by their alpha so that the transparent
corners do not darken the card's edge.
"""

import struct
import sys
import zlib
from pathlib import Path

SIZES = (16, 22, 24, 32, 48, 64, 128, 256)
NAME = "de.tarvolin.Dederu.png"
HERE = Path(__file__).resolve().parent
SOURCE = HERE.parent.parent / "src" / "shell" / "resources" / "icon.png"
# The PNG writer of the icon's own script, so both write their files alike.
sys.path.insert(0, str(SOURCE.parent))
from make_icon import png  # noqa: E402


def read_rgba(data):
    """Pixels of an 8-bit RGBA, non-interlaced PNG as rows of [r, g, b, a] floats."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        sys.exit("not a PNG file")
    pos, idat, header = 8, b"", None
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        kind, body = data[pos + 4:pos + 8], data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    width, height, depth, colour, _, _, interlace = header
    if (depth, colour, interlace) != (8, 6, 0):
        sys.exit("expected an 8-bit RGBA PNG without interlacing")
    raw = zlib.decompress(idat)
    stride = width * 4
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            left = line[i - 4] if i >= 4 else 0
            up = previous[i]
            up_left = previous[i - 4] if i >= 4 else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                p = left + up - up_left
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - up_left)
                pred = left if pa <= pb and pa <= pc else up if pb <= pc else up_left
                line[i] = (line[i] + pred) & 0xFF
        rows.append([[line[x * 4 + c] for c in range(4)] for x in range(width)])
        previous = line
    return rows


def weights(source, target):
    """For each target index, the source indices it covers and their shares."""
    scale = source / target
    result = []
    for t in range(target):
        start, end = t * scale, (t + 1) * scale
        covered = []
        s = int(start)
        while s < end and s < source:
            share = min(end, s + 1) - max(start, s)
            if share > 0:
                covered.append((s, share / scale))
            s += 1
        result.append(covered)
    return result


def scale(rows, size):
    """Area-weighted down-scaling in premultiplied alpha."""
    premultiplied = [[[p[0] * p[3], p[1] * p[3], p[2] * p[3], p[3]] for p in row] for row in rows]
    across = weights(len(rows[0]), size)
    down = weights(len(rows), size)
    narrow = [[[sum(row[s][c] * w for s, w in cover) for c in range(4)] for cover in across]
              for row in premultiplied]
    out = []
    for cover in down:
        line = bytearray([0])
        for x in range(size):
            r, g, b, a = (sum(narrow[s][x][c] * w for s, w in cover) for c in range(4))
            colour = (r / a, g / a, b / a) if a > 0 else (0, 0, 0)
            line += bytes(min(255, int(round(v))) for v in (*colour, a))
        out.append(bytes(line))
    return b"".join(out)


if __name__ == "__main__":
    source = read_rgba(SOURCE.read_bytes())
    for size in SIZES:
        folder = HERE / f"{size}x{size}"
        folder.mkdir(exist_ok=True)
        (folder / NAME).write_bytes(png(scale(source, size), size))
