#!/usr/bin/env python3
"""Draws the application icon at every size the desktop and the page use.

Run from anywhere; writes next to this script and into ui/public. The drawing
is a dark rounded square with an orange open ring (a "C") and a key dot.
"""
import math
import pathlib
import struct
import zlib

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent.parent
APP_ID = "com.norvik.corvane"
BG = (11, 5, 28)
FG = (252, 172, 126)
SS = 4  # supersampling per axis


def coverage(size, x, y):
    """RGBA of one pixel, supersampled."""
    acc = [0.0, 0.0, 0.0, 0.0]
    for sy in range(SS):
        for sx in range(SS):
            u = (x + (sx + 0.5) / SS) / size  # 0..1
            v = (y + (sy + 0.5) / SS) / size
            rgba = sample(u, v)
            if rgba is None:
                continue
            a = rgba[3]
            for i in range(3):
                acc[i] += rgba[i] * a
            acc[3] += a
    n = SS * SS
    if acc[3] == 0:
        return (0, 0, 0, 0)
    return tuple(round(acc[i] / acc[3]) for i in range(3)) + (round(255 * acc[3] / n),)


def sample(u, v):
    # Rounded square, corner radius 0.22, inset 0.04.
    inset, r = 0.04, 0.22
    cx = min(max(u, inset + r), 1 - inset - r)
    cy = min(max(v, inset + r), 1 - inset - r)
    if (u - cx) ** 2 + (v - cy) ** 2 > r * r:
        return None
    dx, dy = u - 0.5, v - 0.5
    dist = math.hypot(dx, dy)
    angle = math.degrees(math.atan2(dy, dx))
    # The ring, open towards the right (between -40 and 40 degrees).
    if 0.19 <= dist <= 0.29 and abs(angle) > 40:
        return FG + (1.0,)
    # The key dot in the opening.
    if math.hypot(u - 0.66, v - 0.5) <= 0.065:
        return FG + (1.0,)
    return BG + (1.0,)


def pixels(size):
    return [coverage(size, x, y) for y in range(size) for x in range(size)]


def png(size):
    px = pixels(size)
    raw = b"".join(b"\0" + b"".join(bytes(p) for p in px[y * size:(y + 1) * size]) for y in range(size))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def ico(images):
    head = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries, blobs = b"", b""
    for size, data in images:
        entries += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
        blobs += data
    return head + entries + blobs


def main():
    for size in (16, 32, 48, 64, 128, 256, 512):
        out = HERE / "hicolor" / f"{size}x{size}" / "apps" / f"{APP_ID}.png"
        out.parent.mkdir(parents=True, exist_ok=True)
        out.write_bytes(png(size))
    (HERE / "window-icon-32.rgba").write_bytes(b"".join(bytes(p) for p in pixels(32)))
    # The tray's icon, decoded already: the program draws the layer number onto it.
    (HERE / "tray-icon-64.rgba").write_bytes(b"".join(bytes(p) for p in pixels(64)))
    public = ROOT / "ui" / "public"
    public.mkdir(parents=True, exist_ok=True)
    (public / "favicon.ico").write_bytes(ico([(16, png(16)), (32, png(32))]))
    (public / "icon.png").write_bytes(png(512))
    (public / "apple-touch-icon.png").write_bytes(png(180))


if __name__ == "__main__":
    main()
