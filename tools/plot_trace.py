#!/usr/bin/env python3
"""Draws a toolpath trace of printer-sim as a PNG image: the top view (X, Y) on the
left, the side view (X, Z) on the right. Printing moves are coloured by the mix of
the three filaments (extruder motor 0 red, 1 green, 2 blue, in the shares fed over
the move); travel moves are light grey.

    build/host/sim/printer-sim --send print.gcode --trace path.csv
    python3 tools/plot_trace.py path.csv path.png [--size 600]

The trace is the CSV that --trace writes: t_s,x,y,z,e0,e1,e2. Only the Python
standard library is used.
"""

import argparse
import csv
import struct
import sys
import zlib

BACKGROUND = (255, 255, 255)
TRAVEL = (215, 215, 215)
AXES = (120, 120, 120)
MARGIN = 20
CHUNK_MM = 0.3


def read_trace(path):
    rows = []
    with open(path, newline="") as f:
        reader = csv.reader(f)
        header = next(reader, None)
        if header is None or [h.strip() for h in header[:7]] != ["t_s", "x", "y", "z", "e0", "e1", "e2"]:
            raise ValueError(f"{path}: not a trace (expected the header t_s,x,y,z,e0,e1,e2)")
        for record in reader:
            if len(record) >= 7:
                rows.append([float(v) for v in record[:7]])
    return rows


def mix_colour(fed):
    """Colour of a move from the filament each motor fed (mm)."""
    total = sum(max(0.0, v) for v in fed)
    if total <= 0:
        return TRAVEL
    shares = [max(0.0, v) / total for v in fed]
    # Full saturation for a single filament, mixed channels for blends.
    return tuple(int(round(40 + 200 * s)) for s in shares)


class Canvas:
    def __init__(self, width, height):
        self.width = width
        self.height = height
        self.pixels = bytearray(BACKGROUND * (width * height))

    def plot(self, x, y, colour):
        if 0 <= x < self.width and 0 <= y < self.height:
            i = 3 * (y * self.width + x)
            self.pixels[i:i + 3] = bytes(colour)

    def line(self, x0, y0, x1, y1, colour):
        dx, dy = abs(x1 - x0), -abs(y1 - y0)
        sx, sy = (1 if x0 < x1 else -1), (1 if y0 < y1 else -1)
        err = dx + dy
        while True:
            self.plot(x0, y0, colour)
            if x0 == x1 and y0 == y1:
                return
            e2 = 2 * err
            if e2 >= dy:
                err += dy
                x0 += sx
            if e2 <= dx:
                err += dx
                y0 += sy

    def png(self):
        raw = b"".join(b"\x00" + bytes(self.pixels[3 * y * self.width:3 * (y + 1) * self.width])
                       for y in range(self.height))

        def chunk(kind, data):
            body = kind + data
            return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

        header = struct.pack(">IIBBBBB", self.width, self.height, 8, 2, 0, 0, 0)
        return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) +
                chunk(b"IEND", b""))


class View:
    """Maps two coordinates of the trace into a square panel of the canvas."""

    def __init__(self, left, size, lo_a, hi_a, lo_b, hi_b):
        span = max(hi_a - lo_a, hi_b - lo_b, 1e-6)
        self.left, self.size, self.span = left, size, span
        self.lo_a = lo_a - (span - (hi_a - lo_a)) / 2
        self.lo_b = lo_b - (span - (hi_b - lo_b)) / 2

    def point(self, a, b):
        x = self.left + int(round((a - self.lo_a) / self.span * (self.size - 1)))
        y = MARGIN + (self.size - 1) - int(round((b - self.lo_b) / self.span * (self.size - 1)))
        return x, y


def draw(rows, size):
    canvas = Canvas(2 * size + 3 * MARGIN, size + 2 * MARGIN)
    if len(rows) < 2:
        return canvas
    xs = [r[1] for r in rows]
    ys = [r[2] for r in rows]
    zs = [r[3] for r in rows]
    top = View(MARGIN, size, min(xs), max(xs), min(ys), max(ys))
    side = View(2 * MARGIN + size, size, min(xs), max(xs), min(zs), max(zs))
    for view in (top, side):
        x0, y0 = view.point(view.lo_a, view.lo_b)
        x1, y1 = view.point(view.lo_a + view.span, view.lo_b + view.span)
        for a, b, c, d in ((x0, y0, x1, y0), (x0, y0, x0, y1), (x1, y0, x1, y1), (x0, y1, x1, y1)):
            canvas.line(a, b, c, d, AXES)
    # The trace samples every 0.1 ms, far more often than an extruder motor steps,
    # so the colour of a stretch comes from what was fed over a chunk of path of at
    # least CHUNK_MM. Travels first, so printed moves are drawn over them.
    segments = []
    start = rows[0]
    for prev, cur in zip(rows, rows[1:]):
        moved = ((cur[1] - start[1]) ** 2 + (cur[2] - start[2]) ** 2 + (cur[3] - start[3]) ** 2) ** 0.5
        if moved < CHUNK_MM and cur is not rows[-1]:
            continue
        fed = [cur[4 + k] - start[4 + k] for k in range(3)]
        segments.append((mix_colour(fed), start, cur))
        start = cur
    segments.sort(key=lambda s: s[0] != TRAVEL)
    for colour, prev, cur in segments:
        canvas.line(*top.point(prev[1], prev[2]), *top.point(cur[1], cur[2]), colour)
        canvas.line(*side.point(prev[1], prev[3]), *side.point(cur[1], cur[3]), colour)
    return canvas


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("trace", help="CSV written by printer-sim --trace")
    parser.add_argument("image", help="PNG file to write")
    parser.add_argument("--size", type=int, default=600, help="side of each view in pixels")
    args = parser.parse_args(argv)
    try:
        rows = read_trace(args.trace)
    except (OSError, ValueError) as error:
        print(f"plot_trace: {error}", file=sys.stderr)
        return 2
    with open(args.image, "wb") as f:
        f.write(draw(rows, max(50, args.size)).png())
    print(f"plot_trace: {len(rows)} rows -> {args.image}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
