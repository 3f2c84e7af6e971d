#!/usr/bin/env python3
"""Draws the launcher's icon and writes it as a Windows .ico file.

The icon is a flat blue rounded square with a white "play" triangle (flat: rows that repeat
compress to a fraction of a gradient's), drawn at 16, 32, 64, 72, 96 and 128
pixels with 4 x 4 supersampling, every size stored as a PNG image (Windows reads PNG icon images
of any size since Vista, the oldest system the launcher runs on): a quarter of the bytes of 32-bit
bitmaps, and the executable carries them all.

Usage: make_icon.py OUTPUT.ico
"""
import struct
import sys
import zlib

SIZES = (16, 32, 64, 72, 96, 128)
SAMPLES = 4


def coverage_square(x, y, size):
    """Whether point (x, y), in pixels, lies in the rounded square."""
    margin = size * 0.06
    radius = size * 0.2
    lo, hi = margin, size - margin
    cx = min(max(x, lo + radius), hi - radius)
    cy = min(max(y, lo + radius), hi - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius * radius and lo <= x <= hi and lo <= y <= hi


def inside_triangle(x, y, size):
    """Whether point (x, y) lies in the play triangle, pointing right, centred optically."""
    ax, ay = size * 0.38, size * 0.28
    bx, by = size * 0.38, size * 0.72
    cx, cy = size * 0.74, size * 0.50

    def side(px, py, qx, qy):
        return (qx - px) * (y - py) - (qy - py) * (x - px)

    d1, d2, d3 = side(ax, ay, bx, by), side(bx, by, cx, cy), side(cx, cy, ax, ay)
    negative = d1 < 0 or d2 < 0 or d3 < 0
    positive = d1 > 0 or d2 > 0 or d3 > 0
    return not (negative and positive)


def render(size):
    """Rows of (r, g, b, a), top row first."""
    rows = []
    for py in range(size):
        row = []
        for px in range(size):
            square = triangle = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    x = px + (sx + 0.5) / SAMPLES
                    y = py + (sy + 0.5) / SAMPLES
                    if coverage_square(x, y, size):
                        square += 1
                        if inside_triangle(x, y, size):
                            triangle += 1
            total = SAMPLES * SAMPLES
            if square == 0:
                row.append((0, 0, 0, 0))
                continue
            blue = (0x2B, 0x62, 0xC4)
            w = triangle / square
            colour = tuple(int(round(c * (1 - w) + 255 * w)) for c in blue)
            row.append(colour + (int(round(255 * square / total)),))
        rows.append(row)
    return rows


def png_image(size, rows):
    raw = b"".join(b"\x00" + bytes(v for pixel in row for v in pixel) for row in rows)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    images = []
    for size in SIZES:
        rows = render(size)
        images.append((size, png_image(size, rows)))
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in images:
        out += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    out += b"".join(data for _, data in images)
    with open(sys.argv[1], "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()
