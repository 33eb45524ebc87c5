// The icon font "vexa" draws one glyph per name below, at U+E900 onwards in
// this exact order. The order is the font's and is not alphabetical, so the
// lookup keeps a byte-sorted copy and searches it.

export const ICON_FONT_FAMILY = "vexa";
export const GLYPH_BASE = 0xe900;

export const GLYPH_NAMES: readonly string[] = [
  "animation_speed_minus",
  "animation_speed_plus",
  "application",
  "arrow_down",
  "arrow_left",
  "arrow_right",
  "arrow_up",
  "back",
  "backspace",
  "brightness_minus",
  "brightness_plus",
  "caret_down",
  "caret_left",
  "caret_right",
  "caret_up",
  "close",
  "code-fork",
  "combos",
  "command_left",
  "command_right",
  "dictation",
  "do_not_disturb",
  "emoji",
  "enlarge",
  "enter",
  "facebook",
  "forward",
  "github",
  "google",
  "hue_minus",
  "hue_plus",
  "layer_color",
  "layer_hold",
  "layer_tap",
  "linux_left",
  "linux_right",
  "lock",
  "lower",
  "mission_control",
  "mouse_down",
  "mouse_left_click",
  "mouse_left",
  "mouse_middle_button",
  "mouse_right_click",
  "mouse_right",
  "mouse_up",
  "mute",
  "none",
  "option_left",
  "option_right",
  "vexa",
  "pause",
  "pencil",
  "per_layer_color",
  "picker",
  "play",
  "qmk",
  "raise",
  "redo",
  "saturation_minus",
  "saturation_plus",
  "search",
  "settings",
  "shift_left",
  "shift_right",
  "shrink",
  "space",
  "spotlight",
  "stop",
  "swap",
  "switch_animation",
  "toggle_layer_colors",
  "toggle_lighting",
  "trash-o",
  "twitter",
  "undo",
  "volume_minus",
  "volume_plus",
  "windows_left",
  "windows_right",
];

/** Every glyph as [name, code point], in the font's order. */
export function glyphTable(): Array<[string, number]> {
  return GLYPH_NAMES.map((name, i) => [name, GLYPH_BASE + i]);
}

function compareBytes(a: string, b: string): number {
  // The names are ASCII, so UTF-16 unit order is byte order.
  return a < b ? -1 : a > b ? 1 : 0;
}

const SORTED: ReadonlyArray<[string, number]> = glyphTable().sort((a, b) =>
  compareBytes(a[0], b[0]),
);

/** The code point of a glyph name, or undefined when the font has none. */
export function glyphCodePoint(name: string | null | undefined): number | undefined {
  if (!name) return undefined;
  let lo = 0;
  let hi = SORTED.length;
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    const c = compareBytes(SORTED[mid]![0], name);
    if (c === 0) return SORTED[mid]![1];
    if (c < 0) lo = mid + 1;
    else hi = mid;
  }
  return undefined;
}

/** The glyph as a one-character string for the icon font, or undefined. */
export function glyphText(name: string | null | undefined): string | undefined {
  const cp = glyphCodePoint(name);
  return cp === undefined ? undefined : String.fromCodePoint(cp);
}
