#!/usr/bin/env python3
"""Draws the Quillmere mark (mark.svg's shapes) into the committed PNG icons; run by hand after changing the mark."""
import math
import os
import struct
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def coverage(x, y):
    """Colour and coverage of one sample point in the unit square: a rounded tile holding a white ring with a tail."""
    r = 0.22  # corner radius of the tile
    cx, cy = min(max(x, r), 1 - r), min(max(y, r), 1 - r)
    if (x - cx) ** 2 + (y - cy) ** 2 > r * r:
        return None
    d = math.hypot(x - 0.5, y - 0.47)
    ring = 0.205 <= d <= 0.305
    # The tail: a slanted bar from the ring's lower right outward.
    t = ((x - 0.6) * 0.7071 + (y - 0.6) * 0.7071)
    n = abs((x - 0.6) * 0.7071 - (y - 0.6) * 0.7071)
    tail = 0.0 <= t <= 0.22 and n <= 0.05
    if ring or tail:
        return (255, 255, 255)
    top, bottom = (76, 110, 245), (54, 79, 199)
    return tuple(round(a + (b - a) * y) for a, b in zip(top, bottom))


def render(size, samples=4):
    rows = []
    for py in range(size):
        row = bytearray([0])
        for px in range(size):
            acc = [0, 0, 0]
            hit = 0
            for sy in range(samples):
                for sx in range(samples):
                    c = coverage((px + (sx + 0.5) / samples) / size, (py + (sy + 0.5) / samples) / size)
                    if c:
                        hit += 1
                        for i in range(3):
                            acc[i] += c[i]
            if hit:
                row += bytes([round(acc[0] / hit), round(acc[1] / hit), round(acc[2] / hit),
                              round(255 * hit / samples ** 2)])
            else:
                row += bytes(4)
        rows.append(bytes(row))
    return b"".join(rows)


def png(size):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(render(size), 9)) +
            chunk(b"IEND", b""))


def main():
    targets = {"32x32.png": 32, "128x128.png": 128, "128x128@2x.png": 256}
    targets.update(dict(arg.split("=") for arg in sys.argv[1:]))  # extra NAME=SIZE outputs
    for name, size in targets.items():
        with open(os.path.join(HERE, name) if "/" not in name else name, "wb") as out:
            out.write(png(int(size)))


if __name__ == "__main__":
    main()
