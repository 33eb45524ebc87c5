// What the heat map shows, worked out from the counts: each key's heat and fill, the shares, the
// ranking of the most used keys, and the split between the hands and the thumbs.
import type { ModelGeometry } from "../../drawing/geometry";
import { formatOneDecimal, formatPercent } from "../../format";
import type { HeatLayout } from "./store";

export const rankLimit = 8;

// The counts the board shows: one layer's, or each key's sum over every layer.
export function shownCounts(layers: number[][], filter: number | null, keys: number): number[] {
  const out = new Array<number>(keys).fill(0);
  const from = filter === null ? layers : [layers[filter] ?? []];
  for (const row of from) for (let i = 0; i < keys; i++) out[i] = (out[i] ?? 0) + (row[i] ?? 0);
  return out;
}

export function sumOf(counts: number[]): number {
  return counts.reduce((a, b) => a + b, 0);
}

export function totalOf(layers: number[][]): number {
  return layers.reduce((a, row) => a + sumOf(row), 0);
}

export function heatOf(count: number, scale: number): number {
  if (count <= 0 || scale <= 0) return 0;
  return Math.sqrt(Math.min(count / scale, 1));
}

// The cap's fill: the style sheet's five ramp stops, mixed linearly.
export function heatFill(heat: number): string {
  const p = Math.min(heat, 1) * 4;
  const i = Math.min(Math.floor(p), 3);
  const f = (p - i) * 100;
  return `color-mix(in oklab, var(--heat-${i + 1}) ${formatOneDecimal(f)}%, var(--heat-${i}))`;
}

export function shareText(count: number, total: number): string {
  return total === 0 ? "0%" : formatPercent((count * 100) / total);
}

export function strokes(count: number): string {
  return `${count} strokes`;
}

export function keyLabel(name: string, count: number, total: number): string {
  return count === 0 ? `${name}: no strokes` : `${name}: ${strokes(count)}, ${shareText(count, total)}`;
}

export function keyName(layout: HeatLayout | null, layer: number, index: number): string {
  return layout?.names[layer]?.[index] ?? `Key ${index + 1}`;
}

export function layerTitle(layout: HeatLayout | null, layer: number): string {
  const t = layout?.titles[layer];
  return t !== undefined && t !== "" ? t : `Layer ${layer}`;
}

export interface RankEntry {
  layer: number;
  index: number;
  count: number;
}

// The most used keys: highest count first; equal counts keep layer order, then key order.
export function ranking(layers: number[][], filter: number | null, keys: number): RankEntry[] {
  const entries: RankEntry[] = [];
  const from = filter === null ? layers.map((row, layer) => ({ row, layer })) : [{ row: layers[filter] ?? [], layer: filter }];
  for (const { row, layer } of from)
    for (let index = 0; index < Math.min(row.length, keys); index++) {
      const count = row[index] ?? 0;
      if (count > 0) entries.push({ layer, index, count });
    }
  // Array sort is stable, so entries of equal count stay in the order they were gathered.
  return entries.sort((a, b) => b.count - a.count).slice(0, rankLimit);
}

// Shares of the left hand, the right hand and the thumb keys; nothing for a board that is not split.
export function handShares(counts: number[], geometry: ModelGeometry): { left: number; right: number; thumbs: number } | null {
  if (!geometry.split) return null;
  let left = 0;
  let right = 0;
  let thumbs = 0;
  counts.forEach((c, i) => {
    if (i < geometry.leftKeys) left += c;
    else right += c;
    if (geometry.keys[i]?.rotation === 1) thumbs += c;
  });
  return { left, right, thumbs };
}
