#!/usr/bin/env python3
"""Draws the images of the sample presentation (examples/sample/images) and writes them as PNG.

Three small pictures made from simple shapes: hills under an evening sky (the cover), a bar chart
and a band of colours. Run it again after changing a drawing; the PNG files are kept in the
repository so that building needs no Python imaging library.

Usage: make_sample_images.py OUTPUT_FOLDER
"""
import math
import os
import struct
import sys
import zlib

WIDTH, HEIGHT = 320, 180


def write_png(path, rows):
    """Writes rows of (r, g, b) pixels, top row first, as an 8-bit RGB PNG."""
    raw = b"".join(b"\x00" + bytes(channel for pixel in row for channel in pixel) for row in rows)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", len(rows[0]), len(rows), 8, 2, 0, 0, 0)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9))
                + chunk(b"IEND", b""))


def mix(a, b, t):
    return tuple(round(x + (y - x) * t) for x, y in zip(a, b))


def hills():
    """An evening sky over two ranges of hills, with a pale sun."""
    sky_top, sky_low = (46, 64, 120), (238, 170, 120)
    far, near = (92, 110, 140), (44, 70, 62)
    rows = []
    for y in range(HEIGHT):
        row = []
        for x in range(WIDTH):
            colour = mix(sky_top, sky_low, y / HEIGHT)
            if (x - 220) ** 2 + (y - 80) ** 2 < 22 ** 2:
                colour = (250, 226, 180)
            if y > 110 + 18 * math.sin(x / 37.0) + 8 * math.sin(x / 11.0):
                colour = far
            if y > 135 + 14 * math.sin(x / 53.0 + 1.5):
                colour = mix(near, (30, 48, 42), (y - 120) / 60)
            row.append(colour)
        rows.append(row)
    return rows


def bars():
    """A bar chart of five columns on a light grid."""
    values = (0.35, 0.55, 0.48, 0.8, 0.66)
    colours = ((70, 120, 190), (80, 160, 120), (220, 150, 60), (200, 80, 80), (130, 100, 180))
    rows = []
    for y in range(HEIGHT):
        row = []
        for x in range(WIDTH):
            colour = (248, 248, 244)
            if y % 30 == 0 or x == 20:
                colour = (210, 210, 205)
            for i, (value, bar_colour) in enumerate(zip(values, colours)):
                left = 40 + i * 56
                if left <= x < left + 40 and HEIGHT - 10 - value * 150 <= y < HEIGHT - 10:
                    colour = bar_colour
            if y == HEIGHT - 10:
                colour = (90, 90, 90)
            row.append(colour)
        rows.append(row)
    return rows


def colours():
    """Twelve hues from left to right in six shades, from pale at the top to dark at the bottom."""
    rows = []
    for y in range(HEIGHT):
        row = []
        for x in range(WIDTH):
            hue = (x * 12 // WIDTH) / 2.0
            sector, fraction = int(hue), hue - int(hue)
            r, g, b = ((1, fraction, 0), (1 - fraction, 1, 0), (0, 1, fraction),
                       (0, 1 - fraction, 1), (fraction, 0, 1), (1, 0, 1 - fraction))[sector % 6]
            pure = (r * 255, g * 255, b * 255)
            t = (y * 6 // HEIGHT + 0.5) / 6
            colour = mix((255, 255, 255), pure, t * 2) if t < 0.5 else mix(pure, (20, 20, 30), (t - 0.5) * 2)
            row.append(colour)
        rows.append(row)
    return rows


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    for name, draw in (("cover.png", hills), ("chart.png", bars), ("colours.png", colours)):
        write_png(os.path.join(folder, name), draw())


if __name__ == "__main__":
    main()
