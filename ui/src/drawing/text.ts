// Legend sizing from a fixed table of character widths, so that nothing is measured on the page.

function charWidth(c: number): number {
  if (
    (c >= 0x1100 && c <= 0x115f) ||
    (c >= 0x2e80 && c <= 0xa4cf) ||
    (c >= 0xac00 && c <= 0xd7a3) ||
    (c >= 0xf900 && c <= 0xfaff) ||
    (c >= 0xfe30 && c <= 0xfe6f) ||
    (c >= 0xff00 && c <= 0xff60) ||
    (c >= 0x1f000 && c <= 0x1faff)
  )
    return 1.1;
  const ch = String.fromCodePoint(c);
  if ("!',.:;Iijl`|".includes(ch)) return 0.3;
  if (" ()/[]frt\\".includes(ch)) return 0.37;
  if (ch === "m" || ch === "w") return 0.83;
  if (ch === "M" || ch === "W" || ch === "@") return 0.92;
  if (/[A-Z0-9]/.test(ch)) return 0.62;
  return 0.53;
}

// Estimated width in em; never below 0.1.
export function textWidth(text: string): number {
  let sum = 0;
  for (const ch of text) sum += charWidth(ch.codePointAt(0) ?? 0);
  return Math.max(0.1, sum);
}

export function codePoints(text: string): number {
  return [...text].length;
}

export type Bases = readonly [number, number, number];
export const mainBases: Bases = [26, 20, 15];
export const holdBases: Bases = [20, 16, 13];

function baseFor(chars: number, bases: Bases): number {
  return chars < 3 ? bases[0] : chars < 8 ? bases[1] : bases[2];
}

export interface Glyph {
  name: string;
  text?: string;
}

export interface LegendSize {
  size: number;
  lines: string[];
  captionSize?: number;
}

// Every way to cut the words into `count` lines, keeping the narrowest widest line.
function bestBreak(words: string[], count: number): string[] {
  let best: string[] = [words.join(" ")];
  let bestWidth = Infinity;
  const walk = (start: number, left: number, acc: string[]) => {
    if (left === 1) {
      const lines = [...acc, words.slice(start).join(" ")];
      const widest = Math.max(...lines.map((l) => Math.round(textWidth(l) * 100)));
      if (widest < bestWidth) {
        bestWidth = widest;
        best = lines;
      }
      return;
    }
    for (let end = start + 1; end <= words.length - left + 1; end++) walk(end, left - 1, [...acc, words.slice(start, end).join(" ")]);
  };
  walk(0, count, []);
  return best;
}

export function legendSize(
  text: string,
  glyph: Glyph | null,
  width: number,
  multiline: boolean,
  height: number,
  bases: Bases,
): LegendSize {
  if (glyph) {
    const size = (4 / 3) * bases[0];
    if (glyph.text === undefined || glyph.text === "") return { size, lines: [] };
    const n = codePoints(glyph.text);
    const f = n < 2 ? 0.75 : n < 5 ? 0.55 : 0.5;
    return { size, lines: [glyph.text], captionSize: Math.min(size * f, width / textWidth(glyph.text)) };
  }
  if (!multiline) {
    return { size: Math.min(baseFor(codePoints(text), bases), width / textWidth(text)), lines: [text] };
  }
  const words = text.split(/\s+/).filter((w) => w !== "");
  if (words.length === 0) return { size: Math.min(baseFor(0, bases), width / textWidth("")), lines: [text] };
  let best: LegendSize = { size: -1, lines: [] };
  for (let count = 1; count <= Math.min(words.length, 3); count++) {
    const lines = bestBreak(words, count);
    const longest = Math.max(...lines.map(codePoints));
    const widest = Math.max(...lines.map(textWidth));
    const size = Math.min(baseFor(longest, bases), width / widest, height / (count * 1.15));
    if (size > best.size) best = { size, lines };
  }
  return best;
}

// The height a legend takes on the cap.
export function legendHeight(l: LegendSize, glyph: boolean): number {
  if (glyph) return l.size * 0.9375 + (l.captionSize !== undefined ? 1.0275 * l.captionSize : 0);
  return l.size * 0.7275 + l.size * 1.15 * Math.max(0, l.lines.length - 1);
}
