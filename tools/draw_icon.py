#!/usr/bin/env python3
"""Draws the window icon: an off-white ring with an amber disc at its foot, on a dark square
with rounded corners. Writes an RGBA PNG: draw_icon.py OUT [SIZE], 256 px by default (the window's
PNG is kept in the tree; the Debian package draws 16 to 256 px)."""
import math, struct, sys, zlib

N = int(sys.argv[2]) if len(sys.argv) > 2 else 256
S = 4 if N >= 64 else 8  # samples per axis, for smooth edges

def inside(x, y):
    # the drawing is laid out on a 256-unit square
    x, y = x * 256 / N, y * 256 / N
    # rounded square, radius 56
    r = 56
    cx = min(max(x, r), 256 - r); cy = min(max(y, r), 256 - r)
    if (x - cx) ** 2 + (y - cy) ** 2 > r * r:
        return None
    d = math.hypot(x - 128, y - 118)
    if 62 <= d <= 86:
        return (0xf3, 0xf0, 0xea)
    if math.hypot(x - 128, y - 204) <= 22:
        return (0xe3, 0xa8, 0x4f)
    return (0x19, 0x1a, 0x1d)

rows = []
for py in range(N):
    row = bytearray([0])
    for px in range(N):
        acc = [0, 0, 0, 0]
        for sy in range(S):
            for sx in range(S):
                c = inside(px + (sx + .5) / S, py + (sy + .5) / S)
                if c:
                    acc[0] += c[0]; acc[1] += c[1]; acc[2] += c[2]; acc[3] += 255
        n = S * S
        a = acc[3] // n
        if a:
            cov = acc[3] / 255
            row += bytes([int(acc[0] / cov), int(acc[1] / cov), int(acc[2] / cov), a])
        else:
            row += bytes(4)
    rows.append(bytes(row))

def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)

png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", N, N, 8, 6, 0, 0, 0))
png += chunk(b"IDAT", zlib.compress(b"".join(rows), 9)) + chunk(b"IEND", b"")
open(sys.argv[1], "wb").write(png)
