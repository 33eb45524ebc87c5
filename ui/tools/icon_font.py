#!/usr/bin/python3
"""Draws the key-legend icon font "vexa": 80 glyphs at U+E900 to U+E94F, in the order of GLYPHS.

Usage: icon_font.py <out.woff>

Every glyph is drawn here from simple shapes (strokes, rings, boxes, polygons) on a 24-unit grid,
y upwards, the symbol in the box (2, 2)-(22, 22). Keys of one side of the keyboard (shift_left,
windows_right, ...) carry a bar under the symbol on that side; the "-"/"+" pairs carry the sign in
the lower right corner. The output depends only on this file, so rebuilding gives the same bytes.
"""

import math
import sys
from pathlib import Path

from fontTools.fontBuilder import FontBuilder
from fontTools.pens.ttGlyphPen import TTGlyphPen

FAMILY = "vexa"
FIRST_CODE_POINT = 0xE900
UNITS_PER_EM = 1000
SCALE = UNITS_PER_EM / 24  # grid unit in font units
BASELINE_SHIFT = -150  # font units: the grid's bottom sits a little below the baseline
STROKE = 2.0
FIXED_TIMESTAMP = 3786912000  # 2024-01-01 in seconds since 1904, for repeatable output


class Shape:
    """Closed contours in grid units; `fill` ones are made clockwise, `cut` ones counter-clockwise."""

    def __init__(self):
        self.contours = []  # (points, is_hole)

    # Primitives -----------------------------------------------------------------------------
    def poly(self, points, hole=False):
        self.contours.append((list(points), hole))
        return self

    def rect(self, x0, y0, x1, y1, hole=False):
        return self.poly([(x0, y0), (x0, y1), (x1, y1), (x1, y0)], hole)

    def box(self, x0, y0, x1, y1, w=STROKE):
        """A rectangle outline."""
        self.rect(x0, y0, x1, y1)
        return self.rect(x0 + w, y0 + w, x1 - w, y1 - w, hole=True)

    def circle(self, cx, cy, r, hole=False, steps=40):
        pts = [(cx + r * math.cos(2 * math.pi * i / steps), cy + r * math.sin(2 * math.pi * i / steps)) for i in range(steps)]
        return self.poly(pts, hole)

    def ring(self, cx, cy, r, w=STROKE):
        self.circle(cx, cy, r)
        return self.circle(cx, cy, r - w, hole=True)

    def line(self, x0, y0, x1, y1, w=STROKE, round_ends=True):
        dx, dy = x1 - x0, y1 - y0
        length = math.hypot(dx, dy)
        nx, ny = -dy / length * w / 2, dx / length * w / 2
        self.poly([(x0 + nx, y0 + ny), (x1 + nx, y1 + ny), (x1 - nx, y1 - ny), (x0 - nx, y0 - ny)])
        if round_ends:
            self.circle(x0, y0, w / 2, steps=16)
            self.circle(x1, y1, w / 2, steps=16)
        return self

    def path(self, points, w=STROKE, closed=False):
        pts = list(points) + ([points[0]] if closed else [])
        for a, b in zip(pts, pts[1:]):
            self.line(*a, *b, w)
        return self

    def arc(self, cx, cy, r, start, end, w=STROKE, round_ends=True):
        """A stroked arc from `start` to `end` degrees, anticlockwise."""
        steps = max(4, int(abs(end - start) / 6))
        angles = [math.radians(start + (end - start) * i / steps) for i in range(steps + 1)]
        outer = [(cx + (r + w / 2) * math.cos(a), cy + (r + w / 2) * math.sin(a)) for a in angles]
        inner = [(cx + (r - w / 2) * math.cos(a), cy + (r - w / 2) * math.sin(a)) for a in reversed(angles)]
        self.poly(outer + inner)
        if round_ends:
            for a in (angles[0], angles[-1]):
                self.circle(cx + r * math.cos(a), cy + r * math.sin(a), w / 2, steps=16)
        return self

    def head(self, x, y, direction, size=4.0):
        """A filled arrowhead with its tip at (x, y), pointing at `direction` degrees."""
        a = math.radians(direction)
        back = (x - size * math.cos(a), y - size * math.sin(a))
        side = (-math.sin(a) * size * 0.8, math.cos(a) * size * 0.8)
        return self.poly([(x, y), (back[0] + side[0], back[1] + side[1]), (back[0] - side[0], back[1] - side[1])])

    def arrow(self, x0, y0, x1, y1, w=STROKE, size=5.0):
        a = math.atan2(y1 - y0, x1 - x0)
        self.line(x0, y0, x1 - math.cos(a) * size * 0.7, y1 - math.sin(a) * size * 0.7, w)
        return self.head(x1, y1, math.degrees(a), size)

    def chevron(self, cx, cy, direction, size=4.0, w=STROKE):
        a = math.radians(direction)
        tip = (cx + math.cos(a) * size / 2, cy + math.sin(a) * size / 2)
        back = (cx - math.cos(a) * size / 2, cy - math.sin(a) * size / 2)
        side = (-math.sin(a) * size, math.cos(a) * size)
        return self.path([(back[0] + side[0], back[1] + side[1]), tip, (back[0] - side[0], back[1] - side[1])], w)

    def add(self, other, dx=0.0, dy=0.0, k=1.0):
        """Copies `other`'s contours, scaled by `k` about the origin and moved by (dx, dy)."""
        for pts, hole in other.contours:
            self.contours.append(([(x * k + dx, y * k + dy) for x, y in pts], hole))
        return self

    # Marks shared by several glyphs -------------------------------------------------------------
    def sign(self, plus):
        """The "-" or "+" in the lower right corner, on a cleared square."""
        self.line(16.5, 4, 21.5, 4, 2.2)
        if plus:
            self.line(19, 1.5, 19, 6.5, 2.2)
        return self

    def side(self, right):
        x0 = 13 if right else 3
        return self.rect(x0, 0.5, x0 + 8, 2.5)


def scaled(draw, k=0.72, dx=0.5, dy=6.0):
    """A symbol drawn for the full box, shrunk into the upper left to leave room for a mark."""
    return Shape().add(draw(), dx, dy, k)


# The symbols ------------------------------------------------------------------------------------
def speed():
    s = Shape()
    s.chevron(8, 12, 0, 6)
    return s.chevron(15, 12, 0, 6)


def sun():
    s = Shape().circle(12, 12, 4.2)
    for i in range(8):
        a = math.radians(45 * i)
        s.line(12 + 7 * math.cos(a), 12 + 7 * math.sin(a), 12 + 9.5 * math.cos(a), 12 + 9.5 * math.sin(a))
    return s


def hue():
    s = Shape()
    for start in (100, 220, 340):
        s.arc(12, 12, 8, start, start + 100, 3, round_ends=False)
    return s.circle(12, 12, 2)


def drop():
    # A circle and the triangle of its two tangents from the tip.
    cx, cy, r, tip = 12, 9.5, 6.5, (12, 21.5)
    reach = math.degrees(math.acos(r / (tip[1] - cy)))
    sides = [(cx + r * math.cos(math.radians(90 + d)), cy + r * math.sin(math.radians(90 + d))) for d in (-reach, reach)]
    return Shape().circle(cx, cy, r).poly([tip, sides[0], sides[1]])


def layers():
    s = Shape()
    s.path([(3, 15), (12, 20), (21, 15), (12, 10)], closed=True)
    s.path([(3, 10), (12, 5), (21, 10)])
    return s


def speaker():
    return Shape().rect(2, 9, 6, 15).poly([(6, 9), (6, 15), (11, 19.5), (11, 4.5)])


def mouse():
    s = Shape()
    s.arc(12, 15, 5, 0, 180, STROKE, round_ends=False)
    s.arc(12, 9, 5, 180, 360, STROKE, round_ends=False)
    s.line(7, 9, 7, 15, STROKE, round_ends=False).line(17, 9, 17, 15, STROKE, round_ends=False)
    return s.line(7.5, 13, 16.5, 13, 1.2, round_ends=False).line(12, 13, 12, 20, 1.2, round_ends=False)


def magnifier():
    return Shape().ring(10, 14, 6.5).line(14.8, 9.2, 20.5, 3.5, 3)


def command():
    # A square whose corners run on into loops.
    s = Shape().path([(7.5, 7.5), (16.5, 7.5), (16.5, 16.5), (7.5, 16.5)], 1.8, closed=True)
    for cx, cy, start in ((7.5, 16.5, 0), (16.5, 16.5, -90), (7.5, 7.5, 90), (16.5, 7.5, 180)):
        s.arc(cx, cy, 3, start, start + 270, 1.8)
    return s


def option():
    return Shape().path([(3, 18), (8, 18), (16, 7), (21, 7)]).line(14, 18, 21, 18)


def shift():
    return Shape().path([(12, 21), (21, 12), (16, 12), (16, 5), (8, 5), (8, 12), (3, 12)], closed=True)


def penguin():
    s = Shape().ring(12, 10, 6.5).circle(12, 18, 4.2)
    s.circle(10.5, 18.5, 0.9, hole=True).circle(13.5, 18.5, 0.9, hole=True)
    return s.poly([(11, 16.5), (13, 16.5), (12, 15)], hole=True).rect(5, 2.5, 10, 4).rect(14, 2.5, 19, 4)


def panes():
    return Shape().rect(3, 13, 11, 21).rect(13, 13, 21, 21).rect(3, 3, 11, 11).rect(13, 3, 21, 11)


def window():
    return Shape().box(2, 4, 22, 20).rect(2, 15, 22, 17)


def gear():
    s = Shape().circle(12, 12, 7)
    for i in range(8):
        a = math.radians(22.5 + 45 * i)
        s.line(12 + 6 * math.cos(a), 12 + 6 * math.sin(a), 12 + 9.2 * math.cos(a), 12 + 9.2 * math.sin(a), 3.2, round_ends=False)
    return s.circle(12, 12, 3, hole=True)


def bulb():
    s = Shape().ring(12, 14, 6.5)
    return s.rect(9, 3.5, 15, 5.3).rect(9, 6.5, 15, 8.3).line(12, 11, 12, 14.5, 1.6)


def toggle():
    s = Shape()
    s.arc(8, 12, 4, 90, 270, STROKE, round_ends=False).arc(16, 12, 4, -90, 90, STROKE, round_ends=False)
    return s.line(8, 16, 16, 16, STROKE, round_ends=False).line(8, 8, 16, 8, STROKE, round_ends=False).circle(16, 12, 2.4)


def curved(left):
    s = Shape()
    if left:
        s.arc(13, 10, 7, -90, 90, STROKE).line(13, 17, 6, 17)
        return s.head(3, 17, 180, 5)
    s.arc(11, 10, 7, 90, 270, STROKE).line(11, 17, 18, 17)
    return s.head(21, 17, 0, 5)


def letter_box(draw):
    return Shape().box(2, 2, 22, 22).add(draw)


# The table ----------------------------------------------------------------------------------------
def glyphs():
    g = {}
    g["animation_speed_minus"] = scaled(speed).sign(False)
    g["animation_speed_plus"] = scaled(speed).sign(True)
    g["application"] = window().rect(5, 6.5, 10, 12)
    g["arrow_down"] = Shape().arrow(12, 21, 12, 3, 2.4, 7)
    g["arrow_left"] = Shape().arrow(21, 12, 3, 12, 2.4, 7)
    g["arrow_right"] = Shape().arrow(3, 12, 21, 12, 2.4, 7)
    g["arrow_up"] = Shape().arrow(12, 3, 12, 21, 2.4, 7)
    g["back"] = Shape().ring(12, 12, 10).chevron(11, 12, 180, 5)
    g["backspace"] = Shape().path([(2, 12), (8, 19), (21, 19), (21, 5), (8, 5)], closed=True).line(11, 9, 17, 15).line(11, 15, 17, 9)
    g["brightness_minus"] = scaled(sun).sign(False)
    g["brightness_plus"] = scaled(sun).sign(True)
    g["caret_down"] = Shape().poly([(5, 16), (19, 16), (12, 7)])
    g["caret_left"] = Shape().poly([(16, 5), (16, 19), (7, 12)])
    g["caret_right"] = Shape().poly([(8, 19), (8, 5), (17, 12)])
    g["caret_up"] = Shape().poly([(5, 8), (12, 17), (19, 8)])
    g["close"] = Shape().line(5, 5, 19, 19, 2.6).line(5, 19, 19, 5, 2.6)
    g["code-fork"] = Shape().ring(7, 19, 2.6, 1.8).ring(17, 19, 2.6, 1.8).ring(12, 5, 2.6, 1.8).path(
        [(7, 16.4), (7, 13), (12, 10), (12, 7.6)], 1.8).path([(17, 16.4), (17, 13), (12, 10)], 1.8)
    g["combos"] = Shape().box(2, 8, 10, 16, 1.8).box(14, 8, 22, 16, 1.8).line(12, 10, 12, 14, 1.6).line(10.5, 12, 13.5, 12, 1.6)
    g["command_left"] = Shape().add(command(), 0, 3).side(False)
    g["command_right"] = Shape().add(command(), 0, 3).side(True)
    g["dictation"] = Shape().rect(9.5, 11, 14.5, 17).circle(12, 17, 2.5).circle(12, 11, 2.5).arc(12, 12, 6, 180, 360).line(12, 6, 12, 3).line(
        8.5, 3, 15.5, 3)
    g["do_not_disturb"] = Shape().circle(12, 12, 10).rect(6, 10.5, 18, 13.5, hole=True)
    g["emoji"] = Shape().ring(12, 12, 10).circle(9, 14.5, 1.5).circle(15, 14.5, 1.5).arc(12, 12, 5, 200, 340, 1.8)
    g["enlarge"] = Shape().path([(3, 9), (3, 3), (9, 3)]).path([(15, 3), (21, 3), (21, 9)]).path([(21, 15), (21, 21), (15, 21)]).path(
        [(9, 21), (3, 21), (3, 15)]).line(3, 3, 8, 8).line(21, 3, 16, 8).line(21, 21, 16, 16).line(3, 21, 8, 16)
    g["enter"] = Shape().path([(20, 20), (20, 11), (8, 11)]).head(3, 11, 180, 6)
    g["facebook"] = letter_box(Shape().path([(10, 6), (10, 14.5)]).arc(14, 14.5, 4, 90, 180, STROKE).line(14, 18.5, 15.5, 18.5).line(7, 12, 14, 12))
    g["forward"] = Shape().ring(12, 12, 10).chevron(13, 12, 0, 5)
    g["github"] = Shape().ring(12, 11, 8).poly([(5.5, 15.5), (6, 22), (10.5, 18.5)]).poly([(18.5, 15.5), (18, 22), (13.5, 18.5)]).circle(
        9.3, 12, 1.3).circle(14.7, 12, 1.3)
    g["google"] = Shape().arc(12, 12, 8.5, 30, 360, 2.6).line(12, 12, 20.5, 12, 2.6, round_ends=False)
    g["hue_minus"] = scaled(hue).sign(False)
    g["hue_plus"] = scaled(hue).sign(True)
    g["layer_color"] = layers().poly([(6, 15), (12, 18.2), (18, 15), (12, 11.8)])
    g["layer_hold"] = Shape().add(layers(), 0, 3).rect(6, 1.5, 18, 4)
    g["layer_tap"] = Shape().add(layers(), 0, 3).circle(12, 2.8, 1.8)
    g["linux_left"] = penguin().side(False)
    g["linux_right"] = penguin().side(True)
    g["lock"] = Shape().rect(5, 3, 19, 13).arc(12, 13, 5, 0, 180, 2.2, round_ends=False).line(7, 12, 7, 13, 2.2, False).line(
        17, 12, 17, 13, 2.2, False).rect(11, 6, 13, 10, hole=True)
    g["lower"] = Shape().add(layers(), -1.5, 0, 0.8).arrow(20, 21, 20, 3, 2, 5)
    g["mission_control"] = Shape().rect(3, 12, 21, 21).rect(3, 3, 11, 10).rect(13, 3, 21, 10)
    g["mouse_down"] = Shape().add(mouse(), 2.4, 4.5, 0.8).chevron(12, 3.5, 270, 3.5, 1.8)
    g["mouse_left_click"] = mouse().poly([(7.8, 13.6), (11.4, 13.6), (11.4, 19.2), (9.5, 18.6), (8.2, 17.2), (7.8, 15)])
    g["mouse_left"] = Shape().add(mouse(), 6, 2.4, 0.8).chevron(3, 12, 180, 3.5, 1.8)
    g["mouse_middle_button"] = mouse().rect(10.8, 13.8, 13.2, 19)
    g["mouse_right_click"] = mouse().poly([(16.2, 13.6), (12.6, 13.6), (12.6, 19.2), (14.5, 18.6), (15.8, 17.2), (16.2, 15)])
    g["mouse_right"] = Shape().add(mouse(), -1.2, 2.4, 0.8).chevron(21, 12, 0, 3.5, 1.8)
    g["mouse_up"] = Shape().add(mouse(), 2.4, 0.5, 0.8).chevron(12, 20.5, 90, 3.5, 1.8)
    g["mute"] = speaker().line(14, 9, 20, 15).line(14, 15, 20, 9)
    g["none"] = Shape().ring(12, 12, 8).line(4, 4, 20, 20, 2)
    g["option_left"] = option().side(False)
    g["option_right"] = option().side(True)
    g["vexa"] = Shape().path([(12, 2), (20.7, 7), (20.7, 17), (12, 22), (3.3, 17), (3.3, 7)], 1.8, closed=True).path(
        [(7.5, 16), (12, 7), (16.5, 16)], 2.2)
    g["pause"] = Shape().rect(6, 4, 10, 20).rect(14, 4, 18, 20)
    g["pencil"] = Shape().line(8.5, 8.5, 18, 18, 4.5, round_ends=False).poly([(3, 3), (9.9, 5.3), (5.3, 9.9)]).line(16.4, 19.6, 19.6, 16.4, 1.4)
    g["per_layer_color"] = Shape().add(layers(), 0, 0, 0.85).add(drop(), 13, 0, 0.45)
    g["picker"] = Shape().line(4.5, 4.5, 13, 13, 2.4).line(11, 15.5, 16, 10.5, 2.2).circle(17, 17, 3.6).line(17, 17, 20.2, 20.2, 3)
    g["play"] = Shape().poly([(6, 3), (6, 21), (20, 12)])
    g["qmk"] = letter_box(Shape().ring(12, 12.5, 5.2, 2.2).line(13.5, 10, 17.5, 5.5, 2.2))
    g["raise"] = Shape().add(layers(), -1.5, 0, 0.8).arrow(20, 3, 20, 21, 2, 5)
    g["redo"] = curved(False)
    g["saturation_minus"] = scaled(drop).sign(False)
    g["saturation_plus"] = scaled(drop).sign(True)
    g["search"] = magnifier()
    g["settings"] = gear()
    g["shift_left"] = Shape().add(shift(), 0, 2).side(False)
    g["shift_right"] = Shape().add(shift(), 0, 2).side(True)
    g["shrink"] = Shape().path([(3, 9), (9, 9), (9, 3)]).path([(15, 3), (15, 9), (21, 9)]).path([(21, 15), (15, 15), (15, 21)]).path(
        [(9, 21), (9, 15), (3, 15)]).line(3, 3, 8, 8).line(21, 3, 16, 8).line(21, 21, 16, 16).line(3, 21, 8, 16)
    g["space"] = Shape().path([(3, 13), (3, 8), (21, 8), (21, 13)], 2.2)
    g["spotlight"] = Shape().add(magnifier()).circle(10, 14, 2.2)
    g["stop"] = Shape().rect(5, 5, 19, 19)
    g["swap"] = Shape().arrow(3, 16, 21, 16, 2, 5).arrow(21, 8, 3, 8, 2, 5)
    g["switch_animation"] = Shape().poly([(9, 21), (10.8, 14.8), (17, 13), (10.8, 11.2), (9, 5), (7.2, 11.2), (1, 13), (7.2, 14.8)]).chevron(
        19, 7, 0, 4)
    g["toggle_layer_colors"] = Shape().add(layers(), 0, 5, 0.8).add(toggle(), 6, -3.5, 0.6)
    g["toggle_lighting"] = bulb()
    g["trash-o"] = Shape().line(3, 18, 21, 18).path([(9, 18), (9, 21), (15, 21), (15, 18)], 1.8).path(
        [(5.5, 18), (7, 3), (17, 3), (18.5, 18)], 2).line(10, 7, 10, 14, 1.6).line(14, 7, 14, 14, 1.6)
    # A small bird: body, head, beak and a raised tail.
    g["twitter"] = Shape().circle(10.5, 10.5, 6).circle(15.5, 15, 3.6).poly([(18.5, 16.5), (22, 15.3), (18.6, 13.6)]).poly(
        [(6, 13), (1.5, 19), (4.8, 8.5)]).circle(16.3, 15.8, 0.9, hole=True).rect(8, 3, 9.5, 5).rect(12, 3, 13.5, 5)
    g["undo"] = curved(True)
    g["volume_minus"] = speaker().line(15, 12, 21, 12)
    g["volume_plus"] = speaker().line(15, 12, 21, 12).line(18, 9, 18, 15)
    g["windows_left"] = Shape().add(panes(), 1.2, 3.5, 0.9).side(False)
    g["windows_right"] = Shape().add(panes(), 1.2, 3.5, 0.9).side(True)
    return g


# The code points follow this order, which is not sorted.
GLYPHS = [
    "animation_speed_minus", "animation_speed_plus", "application", "arrow_down", "arrow_left", "arrow_right",
    "arrow_up", "back", "backspace", "brightness_minus", "brightness_plus", "caret_down", "caret_left",
    "caret_right", "caret_up", "close", "code-fork", "combos", "command_left", "command_right", "dictation",
    "do_not_disturb", "emoji", "enlarge", "enter", "facebook", "forward", "github", "google", "hue_minus",
    "hue_plus", "layer_color", "layer_hold", "layer_tap", "linux_left", "linux_right", "lock", "lower",
    "mission_control", "mouse_down", "mouse_left_click", "mouse_left", "mouse_middle_button",
    "mouse_right_click", "mouse_right", "mouse_up", "mute", "none", "option_left", "option_right", "vexa",
    "pause", "pencil", "per_layer_color", "picker", "play", "qmk", "raise", "redo", "saturation_minus",
    "saturation_plus", "search", "settings", "shift_left", "shift_right", "shrink", "space", "spotlight",
    "stop", "swap", "switch_animation", "toggle_layer_colors", "toggle_lighting", "trash-o", "twitter",
    "undo", "volume_minus", "volume_plus", "windows_left", "windows_right",
]


def to_font_units(points):
    out = []
    for x, y in points:
        p = (round(x * SCALE), round(y * SCALE + BASELINE_SHIFT))
        if not out or out[-1] != p:
            out.append(p)
    while len(out) > 1 and out[0] == out[-1]:
        out.pop()
    return out


def signed_area(points):
    return sum(x0 * y1 - x1 * y0 for (x0, y0), (x1, y1) in zip(points, points[1:] + points[:1])) / 2


def draw_glyph(shape):
    pen = TTGlyphPen(None)
    for points, hole in shape.contours:
        pts = to_font_units(points)
        if len(pts) < 3:
            continue
        # Filled contours run clockwise and cut-outs anticlockwise, so overlaps add up and holes open.
        clockwise = signed_area(pts) < 0
        if clockwise == hole:
            pts.reverse()
        pen.moveTo(pts[0])
        for p in pts[1:]:
            pen.lineTo(p)
        pen.closePath()
    return pen.glyph()


def build():
    drawn = glyphs()
    if sorted(drawn) != sorted(GLYPHS) or len(GLYPHS) != 80:
        raise SystemExit("the drawings and the code point list differ")
    names = [".notdef"] + [name.replace("-", "_") for name in GLYPHS]
    outlines = {".notdef": draw_glyph(Shape().box(3, -2, 21, 22, 1.5))}
    for name, glyph_name in zip(GLYPHS, names[1:]):
        outlines[glyph_name] = draw_glyph(drawn[name])
    fb = FontBuilder(UNITS_PER_EM, isTTF=True)
    fb.setupGlyphOrder(names)
    fb.setupCharacterMap({FIRST_CODE_POINT + i: n for i, n in enumerate(names[1:])})
    fb.setupGlyf(outlines)
    glyf = fb.font["glyf"]
    for n in names:
        glyf[n].recalcBounds(glyf)
    fb.setupHorizontalMetrics({n: (UNITS_PER_EM, getattr(glyf[n], "xMin", 0)) for n in names})
    fb.setupHorizontalHeader(ascent=850, descent=-150)
    fb.setupNameTable({
        "familyName": FAMILY,
        "styleName": "Regular",
        "copyright": "Corvane's key-legend icons, drawn by ui/tools/icon_font.py",
        "uniqueFontIdentifier": "corvane-vexa-icons-1",
        "fullName": "vexa Regular",
        "psName": "vexa-Regular",
        "version": "Version 1.000",
    })
    fb.setupOS2(sTypoAscender=850, sTypoDescender=-150, sTypoLineGap=0, usWinAscent=900, usWinDescent=200,
                achVendID="CRVN", fsType=0)
    fb.setupPost()
    fb.setupMaxp()
    font = fb.font
    font["head"].created = font["head"].modified = FIXED_TIMESTAMP
    font.recalcTimestamp = False
    font.flavor = "woff"
    return font


def main(argv):
    if len(argv) != 2:
        raise SystemExit(__doc__)
    out = Path(argv[1])
    out.parent.mkdir(parents=True, exist_ok=True)
    build().save(out, reorderTables=False)


if __name__ == "__main__":
    main(sys.argv)
