#!/usr/bin/env python3
"""Draws the program's 512 x 512 icon: the header's pulse trace on a clean, rounded card.

Run it to regenerate icon.png beside this script; the PNG is kept in the repository so
the build needs no image tools.
"""

import math
import struct
import sys
import zlib
from pathlib import Path

SIZE = 512
SCALE = SIZE / 24.0
# The header icon's polyline in its 24 x 24 view box, drawn slightly inset.
TRACE = [(22, 12), (18, 12), (15, 21), (9, 3), (6, 12), (2, 12)]
INSET = 0.14
STROKE = 2.0 * SCALE * (1 - 2 * INSET)
CARD_RADIUS = 104
INK = (15, 23, 42)        # the page's primary colour
CARD = (248, 250, 252)    # the page's background colour
EDGE = (226, 232, 240)    # the page's border colour


def to_px(point):
    x, y = point
    span = SIZE * (1 - 2 * INSET)
    return (SIZE * INSET + x / 24.0 * span, SIZE * INSET + y / 24.0 * span)


def segment_distance(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)
    t = max(0.0, min(1.0, t))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def rounded_rect_distance(px, py, radius):
    # Signed distance to a square with rounded corners covering the whole image.
    half = SIZE / 2 - 1
    qx = abs(px - SIZE / 2) - (half - radius)
    qy = abs(py - SIZE / 2) - (half - radius)
    outside = math.hypot(max(qx, 0), max(qy, 0))
    inside = min(max(qx, qy), 0)
    return outside + inside - radius


def blend(under, over, alpha):
    return tuple(u + (o - u) * alpha for u, o in zip(under, over))


def draw():
    points = [to_px(p) for p in TRACE]
    segments = list(zip(points, points[1:]))
    half = STROKE / 2
    rows = []
    for y in range(SIZE):
        row = bytearray([0])
        for x in range(SIZE):
            px, py = x + 0.5, y + 0.5
            edge = rounded_rect_distance(px, py, CARD_RADIUS)
            card_alpha = max(0.0, min(1.0, 0.5 - edge))
            colour = CARD
            if -6 < edge:
                colour = blend(CARD, EDGE, max(0.0, min(1.0, edge + 6)))
            d = min(segment_distance(px, py, *a, *b) for a, b in segments)
            ink = max(0.0, min(1.0, half + 0.5 - d))
            colour = blend(colour, INK, ink)
            row += bytes(int(round(c)) for c in colour) + bytes([int(round(card_alpha * 255))])
        rows.append(bytes(row))
    return b"".join(rows)


def png(pixels, size=SIZE):
    """A square RGBA image of `size` pixels a side as PNG bytes."""
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(pixels, 9))
            + chunk(b"IEND", b""))


if __name__ == "__main__":
    target = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).with_name("icon.png")
    target.write_bytes(png(draw()))
