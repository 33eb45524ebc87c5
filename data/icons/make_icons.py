#!/usr/bin/env python3
"""Draws the application icon at every size the desktop and the page use.

Run from anywhere; writes next to this script and into ui/public. The drawing
is a dark rounded square with an orange open ring (a "C") and a key dot.
The tray's icon is a keycap seen from above: a dark body whose edges sit on
whole pixels 6 and 58 of its 64 (the program centres the layer number in that
box), a lighter top face, and the orange ring on it.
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


FACE = (38, 30, 66)
TRAY_SIZE = 64
TRAY_EDGE = 6 / TRAY_SIZE  # the body fills columns and rows 6 to 57


def coverage(size, x, y, sample=None):
    """RGBA of one pixel, supersampled."""
    sample = sample or app_sample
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


def rounded(u, v, left, top, right, bottom, r):
    """Whether (u, v) lies in the rounded rectangle."""
    cx = min(max(u, left + r), right - r)
    cy = min(max(v, top + r), bottom - r)
    return (u - cx) ** 2 + (v - cy) ** 2 <= r * r


def tray_sample(u, v):
    lo, hi = TRAY_EDGE, 1 - TRAY_EDGE
    if not rounded(u, v, lo, lo, hi, hi, 0.12):
        return None
    # The ring on the face, open towards the lower right, and its dot.
    dx, dy = u - 0.5, v - 0.46
    dist = math.hypot(dx, dy)
    angle = math.degrees(math.atan2(dy, dx))
    if 0.13 <= dist <= 0.2 and not 0 < angle < 70:
        return FG + (1.0,)
    if math.hypot(u - 0.62, v - 0.6) <= 0.045:
        return FG + (1.0,)
    # The top face, nearer the upper edge than the lower, as a key's is.
    if rounded(u, v, lo + 0.07, lo + 0.05, hi - 0.07, hi - 0.12, 0.09):
        return FACE + (1.0,)
    return BG + (1.0,)


def app_sample(u, v):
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


def pixels(size, sample=None):
    return [coverage(size, x, y, sample) for y in range(size) for x in range(size)]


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
    (HERE / "tray-icon-64.rgba").write_bytes(b"".join(bytes(p) for p in pixels(TRAY_SIZE, tray_sample)))
    public = ROOT / "ui" / "public"
    public.mkdir(parents=True, exist_ok=True)
    (public / "favicon.ico").write_bytes(ico([(16, png(16)), (32, png(32))]))
    (public / "icon.png").write_bytes(png(512))
    (public / "apple-touch-icon.png").write_bytes(png(180))


if __name__ == "__main__":
    main()
