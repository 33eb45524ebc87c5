#!/usr/bin/python3
# Draws the reset pictures of the flash view (public/reset/*.png): each keyboard as a plain outline
# with its keys, the reset button ringed where it sits. Run from ui/: /usr/bin/python3 tools/reset_art.py
from PIL import Image, ImageDraw

W, H = 640, 400
THEMES = {
    "": {"bg": (255, 255, 255), "case": (237, 237, 238), "edge": (74, 74, 82), "key": (255, 255, 255), "mark": (217, 102, 42)},
    "-dark": {"bg": (18, 12, 36), "case": (29, 23, 56), "edge": (201, 198, 214), "key": (20, 16, 42), "mark": (252, 172, 126)},
}


def keys(d, t, x0, y0, cols, rows, size=40, gap=6):
    for r in range(rows):
        for c in range(cols):
            x, y = x0 + c * (size + gap), y0 + r * (size + gap)
            d.rounded_rectangle([x, y, x + size, y + size], 6, fill=t["key"], outline=t["edge"], width=2)


def ring(d, t, x, y):
    d.ellipse([x - 9, y - 9, x + 9, y + 9], fill=t["mark"])
    for r in (22, 34):
        d.ellipse([x - r, y - r, x + r, y + r], outline=t["mark"], width=4)


def split(d, t, button_on_right, leds=True):
    for i, x0 in enumerate((30, 340)):
        d.rounded_rectangle([x0, 90, x0 + 270, 310], 18, fill=t["case"], outline=t["edge"], width=3)
        keys(d, t, x0 + 18, 120, 5, 4)
        if leds and (i == 1) == button_on_right:
            for k in range(3):
                d.ellipse([x0 + 110 + k * 22, 100, x0 + 120 + k * 22, 110], fill=t["edge"])
    x = 340 + 230 if button_on_right else 30 + 40
    ring(d, t, x, 105)


def fennic(d, t):
    d.rounded_rectangle([60, 80, 580, 320], 18, fill=t["case"], outline=t["edge"], width=3)
    d.text((80, 290), "back", fill=t["edge"])
    ring(d, t, 100, 110)


def pellion(d, t):
    d.rounded_rectangle([40, 100, 600, 320], 18, fill=t["case"], outline=t["edge"], width=3)
    keys(d, t, 62, 150, 12, 3)
    ring(d, t, 62 + 3 * 46 + 20, 120)


def wireless(d, t):
    for x0 in (30, 340):
        d.rounded_rectangle([x0, 100, x0 + 270, 310], 18, fill=t["case"], outline=t["edge"], width=3)
        keys(d, t, x0 + 18, 130, 5, 4)
    ring(d, t, 165, 115)


def draw(name, paint, themes):
    for suffix in themes:
        t = THEMES[suffix]
        img = Image.new("RGB", (W, H), t["bg"])
        paint(ImageDraw.Draw(img), t)
        img.quantize(colors=16).save(f"public/reset/{name}{suffix}.png", optimize=True)


draw("skelmir-qv", lambda d, t: split(d, t, True), ("", "-dark"))
draw("quarrender", lambda d, t: split(d, t, False), ("", "-dark"))
draw("fennic-qv", fennic, ("", "-dark"))
draw("pellion", pellion, ("", "-dark"))
draw("wireless-pellion", wireless, ("",))
