#!/usr/bin/python3
"""The built page's fonts, read back with fontTools.

Usage: fonts_test.py <dist/fonts>
"""

import hashlib
import io
import sys
import unittest
from pathlib import Path

from fontTools.ttLib import TTFont

FONTS = Path(sys.argv.pop(1) if len(sys.argv) > 1 else "dist/fonts")
sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.dont_write_bytecode = True  # no cache files in the source tree

import icon_font  # noqa: E402  (the script that draws the icon font)

# The key-legend glyph names by code point from U+E900, written out here on their own so that a
# reordering in the drawing script shows.
TABLE = """
animation_speed_minus animation_speed_plus application arrow_down arrow_left arrow_right arrow_up back
backspace brightness_minus brightness_plus caret_down caret_left caret_right caret_up close code-fork
combos command_left command_right dictation do_not_disturb emoji enlarge enter facebook forward github
google hue_minus hue_plus layer_color layer_hold layer_tap linux_left linux_right lock lower
mission_control mouse_down mouse_left_click mouse_left mouse_middle_button mouse_right_click mouse_right
mouse_up mute none option_left option_right vexa pause pencil per_layer_color picker play qmk raise redo
saturation_minus saturation_plus search settings shift_left shift_right shrink space spotlight stop swap
switch_animation toggle_layer_colors toggle_lighting trash-o twitter undo volume_minus volume_plus
windows_left windows_right
""".split()


class IconFont(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.path = FONTS / "vexa.woff"
        cls.font = TTFont(cls.path)

    def test_every_code_point_of_the_table_has_its_own_glyph(self):
        self.assertEqual(len(TABLE), 80)
        self.assertEqual(self.font.flavor, "woff")
        self.assertEqual(self.font["name"].getDebugName(1), "vexa")
        cmap = self.font.getBestCmap()
        self.assertEqual(sorted(cmap), list(range(0xE900, 0xE950)))
        glyf = self.font["glyf"]
        outlines = set()
        for i, name in enumerate(TABLE):
            with self.subTest(name=name, code_point=f"U+{0xE900 + i:04X}"):
                glyph_name = cmap[0xE900 + i]
                self.assertEqual(glyph_name, name.replace("-", "_"))
                glyph = glyf[glyph_name]
                coordinates, _, _ = glyph.getCoordinates(glyf)
                outlines.add(hashlib.sha256(repr(list(coordinates)).encode()).hexdigest())
                self.assertGreater(glyph.numberOfContours, 0)
                glyph.recalcBounds(glyf)
                # Inside the em box: 1000 units wide, from the descender to the ascender.
                self.assertGreaterEqual(glyph.xMin, 0)
                self.assertLessEqual(glyph.xMax, 1000)
                self.assertGreaterEqual(glyph.yMin, -150)
                self.assertLessEqual(glyph.yMax, 850)
        self.assertEqual(len(outlines), 80, "two code points share one drawing")

    def test_the_drawing_script_gives_the_same_bytes_again(self):
        out = io.BytesIO()
        icon_font.build().save(out, reorderTables=False)
        self.assertEqual(out.getvalue(), self.path.read_bytes())


class TextFont(unittest.TestCase):
    def test_variable_weight_latin_only(self):
        font = TTFont(FONTS / "inter-latin-var.woff2")
        self.assertEqual(font.flavor, "woff2")
        self.assertEqual(font["name"].getDebugName(1), "Inter")
        axes = {a.axisTag: (a.minValue, a.defaultValue, a.maxValue) for a in font["fvar"].axes}
        self.assertEqual(axes, {"wght": (400, 400, 700)})
        cmap = font.getBestCmap()
        for text in ("ABCxyz 0123456789 !?&@", "é ü ß Œ", "… · – — “ ” € ™"):
            for c in text:
                self.assertIn(ord(c), cmap, c)
        for c in "Жλא한":
            self.assertNotIn(ord(c), cmap, c)

    def test_licence_names_the_font_and_the_open_font_license(self):
        text = (FONTS / "OFL.txt").read_text(encoding="utf-8")
        self.assertTrue(text.startswith("Copyright © "), text[:40])
        self.assertIn("The Inter Project Authors", text.splitlines()[0])
        self.assertIn("SIL OPEN FONT LICENSE Version 1.1", text)
        self.assertIn("PERMISSION & CONDITIONS", text)
        self.assertNotIn("\n .\n", text)


if __name__ == "__main__":
    unittest.main(verbosity=1)
