#!/usr/bin/python3
"""Cuts the interface's text font out of Debian's Inter and writes its licence beside it.

Usage: text_font.py <Inter-roman.var.ttf> <Debian copyright file> <out folder>

Writes <out>/inter-latin-var.woff2 (variable weight 400 to 700, Latin only, WOFF2) and <out>/OFL.txt
(the font's copyright line and the SIL Open Font License 1.1 as Debian's copyright file carries it).
The output depends only on the inputs, so rebuilding gives the same bytes.
"""

import io
import sys
from pathlib import Path

from fontTools import subset
from fontTools.ttLib import TTFont
from fontTools.varLib import instancer

# Basic Latin, Latin-1, the Latin letters and marks western texts need, general punctuation
# (the ellipsis, dashes, quotes), the euro and trademark signs, the arrows and the few symbols the
# interface's texts use, and the byte-order mark and replacement character.
LATIN = (
    [(0x0000, 0x00FF), (0x0131, 0x0131), (0x0152, 0x0153), (0x02BB, 0x02BC), (0x02C6, 0x02C6)]
    + [(0x02DA, 0x02DA), (0x02DC, 0x02DC), (0x2000, 0x206F), (0x2074, 0x2074), (0x20AC, 0x20AC)]
    + [(0x2122, 0x2122), (0x2190, 0x2199), (0x2212, 0x2212), (0x2215, 0x2215), (0x2261, 0x2261)]
    + [(0xFEFF, 0xFEFF), (0xFFFD, 0xFFFD)]
)
WEIGHTS = (400, 700)


def code_points():
    return [c for first, last in LATIN for c in range(first, last + 1)]


def cut_font(source: Path) -> bytes:
    font = TTFont(source, recalcTimestamp=False)
    options = subset.Options()
    options.layout_features = ["*"]  # kerning, ligatures and the numeral forms stay
    options.name_IDs = ["*"]  # copyright, licence and names stay in the font
    options.notdef_outline = True
    options.recalc_timestamp = False
    options.drop_tables += ["DSIG"]
    subsetter = subset.Subsetter(options)
    subsetter.populate(unicodes=code_points())
    subsetter.subset(font)
    # Only the weights the sheets ask for; the default (regular) stays inside the range.
    font = instancer.instantiateVariableFont(font, {"wght": WEIGHTS})
    font.flavor = "woff2"
    out = io.BytesIO()
    font.save(out, reorderTables=False)
    return out.getvalue()


def licence_text(font_copyright: str, debian_copyright: str) -> str:
    """The OFL paragraph of a machine-readable Debian copyright file, unfolded, after the font's copyright."""
    lines = debian_copyright.splitlines()
    start = lines.index("License: OFL-1.1") + 1
    body = []
    for line in lines[start:]:
        if not line.startswith(" "):
            break
        text = line[1:]
        body.append("" if text == "." else text)
    if not body:
        raise SystemExit("no OFL-1.1 licence text in the copyright file")
    head = [
        font_copyright,
        "",
        "This Font Software is licensed under the SIL Open Font License, Version 1.1.",
        "This license is copied below, and is also available with a FAQ at:",
        "https://openfontlicense.org",
        "",
        "",
        "-----------------------------------------------------------",
        "SIL OPEN FONT LICENSE Version 1.1 - 26 February 2007",
        "-----------------------------------------------------------",
        "",
    ]
    return "\n".join(head + body).rstrip() + "\n"


def main(argv):
    if len(argv) != 4:
        raise SystemExit(__doc__)
    source, copyright_file, out = Path(argv[1]), Path(argv[2]), Path(argv[3])
    out.mkdir(parents=True, exist_ok=True)
    font_copyright = TTFont(source, lazy=True)["name"].getDebugName(0)
    (out / "inter-latin-var.woff2").write_bytes(cut_font(source))
    text = licence_text(font_copyright, copyright_file.read_text(encoding="utf-8"))
    (out / "OFL.txt").write_text(text, encoding="utf-8")


if __name__ == "__main__":
    main(sys.argv)
