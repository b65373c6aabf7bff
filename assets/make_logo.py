#!/usr/bin/env python3
"""Draws the program's artwork as RGBA PNGs, with the standard library alone.

tarnwick-transparent.png (240 x 90) is the logo over the main window's gradient: a lens ring
with a mountain and a sun inside it, between two tapered bars. Everything else is fully
transparent, inside the ring as well, so the gradient shows through. vantrelle-icon-<size>.png
is the ring alone on a dark tile, for the desktop's menu, at each size the icon theme is given
(48, 64, 128 and 256 px): each is drawn at its own size rather than scaled from another, so
the small ones stay sharp.

Run it from anywhere; it rewrites both files beside itself, the same bytes on every run.
"""

import math
import pathlib
import struct
import zlib

NAVY = (0, 8, 24)
CYAN = (53, 205, 255)
WHITE = (255, 255, 255)
DEEP_BLUE = (20, 110, 190)
# Each pixel averages SAMPLES x SAMPLES points, which smooths the edges.
SAMPLES = 4


def ring(cx, cy, outer, inner):
    return lambda x, y: inner <= math.hypot(x - cx, y - cy) <= outer


def disc(cx, cy, radius):
    return lambda x, y: math.hypot(x - cx, y - cy) <= radius


def triangle(a, b, c):
    def side(p, q, x, y):
        return (q[0] - p[0]) * (y - p[1]) - (q[1] - p[1]) * (x - p[0])

    def inside(x, y):
        d1, d2, d3 = side(a, b, x, y), side(b, c, x, y), side(c, a, x, y)
        return (d1 >= 0 and d2 >= 0 and d3 >= 0) or (d1 <= 0 and d2 <= 0 and d3 <= 0)

    return inside


def both(first, second):
    return lambda x, y: first(x, y) and second(x, y)


def tapered_bar(x_thick, x_thin, cy, thick, thin):
    """A bar along y = cy, thick at x_thick and thin at x_thin."""
    low, high = min(x_thick, x_thin), max(x_thick, x_thin)

    def inside(x, y):
        if not low <= x <= high:
            return False
        share = (x - x_thick) / (x_thin - x_thick)
        return abs(y - cy) <= (thick + (thin - thick) * share) / 2

    return inside


def render(width, height, shapes):
    """Shapes are (colour, test) pairs, painted in order; later ones cover earlier ones."""
    rows = []
    for py in range(height):
        row = bytearray()
        for px in range(width):
            totals = [0.0, 0.0, 0.0, 0.0]
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    x = px + (sx + 0.5) / SAMPLES
                    y = py + (sy + 0.5) / SAMPLES
                    colour = None
                    for shape_colour, inside in shapes:
                        if inside(x, y):
                            colour = shape_colour
                    if colour is not None:
                        totals[0] += colour[0]
                        totals[1] += colour[1]
                        totals[2] += colour[2]
                        totals[3] += 1
            covered = totals[3]
            if covered == 0:
                row += bytes(4)
            else:
                row += bytes(round(t / covered) for t in totals[:3])
                row.append(round(255 * covered / (SAMPLES * SAMPLES)))
        rows.append(bytes(row))
    return rows


def write_png(path, width, height, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)  # 8-bit RGBA
    raw = b"".join(b"\x00" + row for row in rows)
    png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
           + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))
    path.write_bytes(png)


def lens_mark(cx, cy, scale):
    """The ring with its mountain and sun, scaled from a 90 px tall original."""
    def s(value):
        return value * scale

    inside_ring = disc(cx, cy, s(33))
    mountain = triangle((cx - s(30), cy + s(22)), (cx - s(4), cy - s(12)), (cx + s(22), cy + s(22)))
    ridge = triangle((cx + s(2), cy + s(22)), (cx + s(16), cy + s(2)), (cx + s(32), cy + s(22)))
    return [
        (NAVY, ring(cx, cy, s(43), s(35))),
        (CYAN, both(inside_ring, mountain)),
        (DEEP_BLUE, both(inside_ring, ridge)),
        (CYAN, disc(cx + s(14), cy - s(14), s(7))),
    ]


def main():
    folder = pathlib.Path(__file__).resolve().parent
    logo_shapes = [
        (NAVY, tapered_bar(70, 8, 45, 10, 2)),
        (NAVY, tapered_bar(170, 232, 45, 10, 2)),
    ] + lens_mark(120, 45, 1.0)
    write_png(folder / "tarnwick-transparent.png", 240, 90, render(240, 90, logo_shapes))

    for size in ICON_SIZES:
        write_png(folder / f"vantrelle-icon-{size}.png", size, size, render(size, size, icon(size)))


# The sizes of the menu icon, which gui/CMakeLists.txt installs into the hicolor theme.
ICON_SIZES = (48, 64, 128, 256)


def icon(size):
    """The menu icon's shapes at size x size, drawn on a 128 px grid scaled to the size."""
    k = size / 128
    centre = 64 * k
    tile = lambda x, y: abs(x - centre) <= 60 * k and abs(y - centre) <= 60 * k
    return [(NAVY, tile), (WHITE, ring(centre, centre, 50 * k, 45 * k))] + lens_mark(
        centre, centre, k)[1:]


if __name__ == "__main__":
    main()
