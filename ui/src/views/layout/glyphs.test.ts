import { describe, expect, it } from "vitest";
import { GLYPH_NAMES, glyphCodePoint, glyphTable } from "./glyphs";

describe("glyph table", () => {
  it.each([
    ["animation_speed_minus", 0xe900],
    ["mouse_left_click", 0xe928],
    ["mouse_left", 0xe929],
    ["mouse_right_click", 0xe92b],
    ["mouse_right", 0xe92c],
    ["vexa", 0xe932],
    ["trash-o", 0xe949],
    ["windows_right", 0xe94f],
    ["windows", undefined],
    ["", undefined],
    ["Mouse_left", undefined],
  ])("%s is %s", (name, cp) => {
    expect(glyphCodePoint(name)).toBe(cp);
  });

  it("holds 80 distinct names, every one found by the lookup", () => {
    expect(new Set(GLYPH_NAMES).size).toBe(80);
    for (const [name, cp] of glyphTable()) expect(glyphCodePoint(name)).toBe(cp);
  });
});
