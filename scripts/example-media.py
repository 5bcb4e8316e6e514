#!/usr/bin/env python3
"""Draws the example site's pictures and its short sound (standard library only).

Usage: scripts/example-media.py [example/Public]
Writes images/Pergal.png (the placeholder that generated image markup points
to), a few sample pictures and avatars, and media/tone.wav.

Every picture is drawn at the size the style sheet (css/Qim.css) shows it,
so that it is sharp on a phone's screen without sending a desktop more
pixels than it shows:
- pictures of image marks sit in a 16:9 frame at most 30rem (480 px) wide:
  Pergal.png and landscape.png are 480 x 270;
- avatars of presentation links are shown at 56 x 56: drawn at 112 x 112
  for screens of two device pixels per CSS pixel;
- the logo is shown at 32 x 32 in the header and 1.25em in text: 64 x 64;
- the favicon is 32 x 32.
Change a size here and in the style sheet together. The sound is kept small
for the same reason: a page with a player fetches it while it loads.
"""
import math
import os
import struct
import sys
import wave
import zlib


def png(path, width, height, pixel):
    """Writes a PNG whose colour at (x, y) is pixel(x, y), an (r, g, b, a)
    tuple; without transparency it is written as RGB. Each row gets the
    filter that makes it smallest, as image tools do."""
    pixels = [[tuple(pixel(x, y)) for x in range(width)] for y in range(height)]
    opaque = all(p[3] == 255 for row in pixels for p in row)
    size = 3 if opaque else 4
    rows = [bytes(v for p in row for v in p[:size]) for row in pixels]

    def paeth(a, b, c):
        p = a + b - c
        pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
        if pa <= pb and pa <= pc:
            return a
        return b if pb <= pc else c

    def filtered(kind, row, above):
        out = bytearray(len(row))
        for i, value in enumerate(row):
            a = row[i - size] if i >= size else 0
            b = above[i]
            c = above[i - size] if i >= size else 0
            guess = (0, a, b, (a + b) // 2, paeth(a, b, c))[kind]
            out[i] = (value - guess) & 0xFF
        return out

    data = bytearray()
    above = bytes(len(rows[0]))
    for row in rows:
        # The usual heuristic: the filter whose bytes, read as signed, sum smallest.
        choices = [filtered(kind, row, above) for kind in range(5)]
        costs = [sum(v if v < 128 else 256 - v for v in choice) for choice in choices]
        kind = costs.index(min(costs))
        data.append(kind)
        data.extend(choices[kind])
        above = row

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    header = struct.pack(">IIBBBBB", width, height, 8, 2 if opaque else 6, 0, 0, 0)
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n")
        out.write(chunk(b"IHDR", header))
        out.write(chunk(b"IDAT", zlib.compress(bytes(data), 9)))
        out.write(chunk(b"IEND", b""))


def mix(a, b, t):
    t = max(0.0, min(1.0, t))
    return tuple(round(a[i] + (b[i] - a[i]) * t) for i in range(len(a)))


def placeholder(w, h):
    """A picture frame: a sun and two hills, in calm greys and blue; flat
    colours, so that it stays small."""
    border = max(2, round(w / 120))

    def draw(x, y):
        u, v = x / w, y / h
        if x < border or y < border or x >= w - border or y >= h - border:
            return (150, 160, 178, 255)
        if (u - 0.70) ** 2 * (w / h) ** 2 + (v - 0.30) ** 2 < 0.011:
            return (236, 196, 110, 255)
        hill1 = 0.80 - 0.28 * math.exp(-((u - 0.30) / 0.17) ** 2)
        hill2 = 0.88 - 0.19 * math.exp(-((u - 0.72) / 0.15) ** 2)
        if v > hill2:
            return (104, 128, 170, 255)
        if v > hill1:
            return (136, 160, 200, 255)
        return (228, 233, 242, 255)

    return draw


def landscape(w, h):
    def draw(x, y):
        u, v = x / w, y / h
        sky = mix((38, 70, 140), (250, 180, 120), v / 0.7)
        if (u - 0.69) ** 2 * (w / h) ** 2 + (v - 0.53) ** 2 < 0.015:
            sky = (255, 220, 140)
        ridge = 0.62 + 0.10 * math.sin(u * 13.9) + 0.05 * math.sin(u * 45.7)
        if v > ridge:
            sky = mix((40, 70, 60), (20, 35, 30), (v - ridge) / (1 - ridge + 1 / h))
        if v > 0.85:
            sky = mix((60, 90, 150), (30, 50, 100), (v - 0.85) / 0.15)
        return sky + (255,)

    return draw


def avatar(colour_a, colour_b, s):
    """A round portrait: a head and shoulders on two colours."""
    def draw(x, y):
        u, v = (x + 0.5) / s - 0.5, (y + 0.5) / s - 0.5
        if u * u + v * v > 0.25:
            return (0, 0, 0, 0)
        if u * u + (v + 0.125) ** 2 < 0.029:
            return (250, 250, 250, 255)
        if v > 0.16 and u * u + (v - 0.47) ** 2 < 0.12:
            return (250, 250, 250, 255)
        return (colour_a if u + v < 0 else colour_b) + (255,)

    return draw


def logo(s):
    """A rounded square with a stylised Q."""
    def draw(x, y):
        u, v = ((x + 0.5) / s - 0.5) * 64, ((y + 0.5) / s - 0.5) * 64
        corner = max(abs(u) - 20, 0) ** 2 + max(abs(v) - 20, 0) ** 2
        if corner > 144:
            return (0, 0, 0, 0)
        r = math.hypot(u, v)
        ring = 12 < r < 19
        tail = 6 < u < 20 and 6 < v < 20 and abs(u - v) < 4
        if ring or tail:
            return (255, 255, 255, 255)
        return mix((40, 110, 200), (110, 70, 190), (u + v + 64) / 128) + (255,)

    return draw


def tone(path, seconds=1.5, rate=8000):
    """A short chord in 8-bit mono samples at 8 kHz: 12 KB, since a page
    with a player fetches the sound while the page itself still loads."""
    frames = bytearray()
    for i in range(int(seconds * rate)):
        t = i / rate
        envelope = min(1.0, t * 8, (seconds - t) * 4)
        value = 0.3 * envelope * (math.sin(2 * math.pi * 440 * t) +
                                  0.5 * math.sin(2 * math.pi * 660 * t))
        frames.append(128 + round(value * 127))
    with wave.open(path, "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(1)
        out.setframerate(rate)
        out.writeframes(bytes(frames))


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(__file__), "..", "example", "Public")
    images = os.path.join(root, "images")
    media = os.path.join(root, "media")
    os.makedirs(images, exist_ok=True)
    os.makedirs(media, exist_ok=True)
    pictures = [
        ("Pergal.png", 480, 270, placeholder(480, 270)),
        ("landscape.png", 480, 270, landscape(480, 270)),
        ("logo.png", 64, 64, logo(64)),
        ("favicon.png", 32, 32, logo(32)),
        ("avatar-ada.png", 112, 112, avatar((214, 92, 84), (236, 150, 64), 112)),
        ("avatar-linus.png", 112, 112, avatar((52, 132, 88), (42, 98, 166), 112)),
    ]
    for name, width, height, draw in pictures:
        png(os.path.join(images, name), width, height, draw)
    tone(os.path.join(media, "tone.wav"))


if __name__ == "__main__":
    main()
