#!/usr/bin/env python3
"""Draws the example site's pictures and its short sound (standard library only).

Usage: scripts/example-media.py [example/Public]
Writes images/Pergal.png (the placeholder that generated image markup points
to), a few sample pictures and avatars, and media/tone.wav.
"""
import math
import os
import struct
import sys
import wave
import zlib


def png(path, width, height, pixel):
    """Writes an RGBA PNG whose colour at (x, y) is pixel(x, y)."""
    rows = bytearray()
    for y in range(height):
        rows.append(0)  # no filter
        for x in range(width):
            rows.extend(bytes(pixel(x, y)))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n")
        out.write(chunk(b"IHDR", header))
        out.write(chunk(b"IDAT", zlib.compress(bytes(rows), 9)))
        out.write(chunk(b"IEND", b""))


def mix(a, b, t):
    t = max(0.0, min(1.0, t))
    return tuple(round(a[i] + (b[i] - a[i]) * t) for i in range(len(a)))


def placeholder(x, y, w=96, h=64):
    """A picture frame: a sun and two hills, in calm greys and blue."""
    border = x < 2 or y < 2 or x >= w - 2 or y >= h - 2
    if border:
        return (120, 130, 150, 255)
    sky = mix((222, 230, 242), (244, 247, 251), y / h)
    if (x - 68) ** 2 + (y - 20) ** 2 < 64:
        return (244, 190, 80, 255)
    hill1 = h - 14 - 18 * math.exp(-((x - 30) / 16) ** 2)
    hill2 = h - 8 - 12 * math.exp(-((x - 70) / 14) ** 2)
    if y > hill1:
        return (96, 140, 200, 255)
    if y > hill2:
        return (70, 110, 170, 255)
    return sky + (255,)


def landscape(x, y, w=320, h=180):
    sky = mix((38, 70, 140), (250, 180, 120), y / (h * 0.7))
    if (x - 220) ** 2 + (y - 95) ** 2 < 500:
        sky = (255, 220, 140)
    ridge = h * 0.62 + 18 * math.sin(x / 23.0) + 9 * math.sin(x / 7.0)
    if y > ridge:
        sky = mix((40, 70, 60), (20, 35, 30), (y - ridge) / (h - ridge + 1))
    water = h * 0.85
    if y > water:
        sky = mix((60, 90, 150), (30, 50, 100), (y - water) / (h - water + 1))
    return sky + (255,)


def avatar(colour_a, colour_b):
    def draw(x, y, s=64):
        cx, cy = x - s / 2 + 0.5, y - s / 2 + 0.5
        if cx * cx + cy * cy > (s / 2) ** 2:
            return (0, 0, 0, 0)
        if (cx) ** 2 + (cy + 8) ** 2 < 120:
            return (250, 250, 250, 255)
        if cy > 10 and cx * cx + (cy - 30) ** 2 < 500:
            return (250, 250, 250, 255)
        return mix(colour_a, colour_b, (x + y) / (2 * s)) + (255,)

    return draw


def logo(x, y, s=64):
    """A rounded square with a stylised Q."""
    cx, cy = x - s / 2 + 0.5, y - s / 2 + 0.5
    corner = max(abs(cx) - 20, 0) ** 2 + max(abs(cy) - 20, 0) ** 2
    if corner > 144:
        return (0, 0, 0, 0)
    r = math.hypot(cx, cy)
    ring = 12 < r < 19
    tail = 6 < cx < 20 and 6 < cy < 20 and abs(cx - cy) < 4
    if ring or tail:
        return (255, 255, 255, 255)
    return mix((40, 110, 200), (110, 70, 190), (x + y) / (2 * s)) + (255,)


def favicon(x, y):
    return logo(x * 2, y * 2)


def tone(path, seconds=1.5, rate=16000):
    frames = bytearray()
    for i in range(int(seconds * rate)):
        t = i / rate
        envelope = min(1.0, t * 8, (seconds - t) * 4)
        value = 0.3 * envelope * (math.sin(2 * math.pi * 440 * t) +
                                  0.5 * math.sin(2 * math.pi * 660 * t))
        frames.extend(struct.pack("<h", int(value * 20000)))
    with wave.open(path, "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(rate)
        out.writeframes(bytes(frames))


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(__file__), "..", "example", "Public")
    images = os.path.join(root, "images")
    media = os.path.join(root, "media")
    os.makedirs(images, exist_ok=True)
    os.makedirs(media, exist_ok=True)
    png(os.path.join(images, "Pergal.png"), 96, 64, placeholder)
    png(os.path.join(images, "landscape.png"), 320, 180, landscape)
    png(os.path.join(images, "logo.png"), 64, 64, logo)
    png(os.path.join(images, "favicon.png"), 32, 32, favicon)
    png(os.path.join(images, "avatar-ada.png"), 64, 64, avatar((220, 90, 90), (240, 160, 60)))
    png(os.path.join(images, "avatar-linus.png"), 64, 64, avatar((60, 140, 90), (40, 100, 170)))
    tone(os.path.join(media, "tone.wav"))


if __name__ == "__main__":
    main()
