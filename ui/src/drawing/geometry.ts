// The fixed key positions of every model, in the order of the layout's keys.
import type { KeyboardModel } from "../bridge/payloads";

// rotation: 1 = about an explicit origin, 2 = none. Units are standard keys.
export interface KeyRecord {
  rotation: 1 | 2;
  ox: number;
  oy: number;
  angle: number;
  x: number;
  y: number;
  w: number;
  h: number;
}

export interface ModelGeometry {
  split: boolean;
  leftKeys: number;
  slug: string;
  name: string;
  keys: KeyRecord[];
}

function key(x: number, y: number, w = 1, h = 1): KeyRecord {
  return { rotation: 2, ox: 0, oy: 0, angle: 0, x, y, w, h };
}

function turned(angle: number, ox: number, oy: number, keys: KeyRecord[]): KeyRecord[] {
  return keys.map((k) => ({ ...k, rotation: 1, angle, ox, oy }));
}

// One staggered row: a key per column, each at the row plus its column's offset.
function row(xs: number[], offsets: number[], base: number): KeyRecord[] {
  return xs.map((x, i) => key(x, base + (offsets[i] ?? 0)));
}

const range = (from: number, count: number) => Array.from({ length: count }, (_, i) => from + i);

function skelmir(): KeyRecord[] {
  const xs = [0, 1.5, 2.5, 3.5, 4.5, 5.5, 6.5];
  const off = [0.375, 0.375, 0.125, 0, 0.125, 0.25, 0.25];
  const wide = (r: KeyRecord[]) => r.map((k, i) => (i === 0 ? { ...k, w: 1.5 } : k));
  const left = [
    ...wide(row(xs, off, 0)),
    ...wide(row(xs.slice(0, 6), off, 1)),
    key(6.5, 1.25, 1, 1.5),
    ...wide(row(xs.slice(0, 6), off, 2)),
    ...wide(row(xs.slice(0, 6), off, 3)),
    key(6.5, 2.75, 1, 1.5),
    ...[0.5, 1.5, 2.5, 3.5, 4.5].map((x, i) => key(x, [4.375, 4.375, 4.125, 4, 4.125][i] ?? 0)),
    ...turned(20, 6, 5, [key(6, 5), key(7, 5), key(7, 6), key(5, 6, 1, 2), key(6, 6, 1, 2), key(7, 7)]),
  ];
  const rx = [10.5, 11.5, 12.5, 13.5, 14.5];
  const right = [
    ...row(range(9.5, 6), [0.25, 0.25, 0.125, 0, 0.125, 0.375], 0),
    key(15.5, 0.375, 1.5),
    key(9.5, 1.25, 1, 1.5),
    ...row(rx, [0.25, 0.125, 0, 0.125, 0.375], 1),
    key(15.5, 1.375, 1.5),
    ...row(rx, [0.25, 0.125, 0, 0.125, 0.375], 2),
    key(15.5, 2.375, 1.5),
    key(9.5, 2.75, 1, 1.5),
    ...row(rx, [0.25, 0.125, 0, 0.125, 0.375], 3),
    key(15.5, 3.375, 1.5),
    ...row(range(11.5, 5), [0.125, 0, 0.125, 0.375, 0.375], 4),
    ...turned(-20, 11, 5, [key(9, 5), key(10, 5), key(9, 6), key(9, 7), key(10, 6, 1, 2), key(11, 6, 1, 2)]),
  ];
  return [...left, ...right];
}

function fennic(): KeyRecord[] {
  return [
    ...[0, 1, 2].flatMap((y) => range(0, 12).map((x) => key(x, y))),
    ...range(0, 5).map((x) => key(x, 3)),
    key(5, 3, 2),
    ...range(7, 5).map((x) => key(x, 3)),
  ];
}

function quarrender(): KeyRecord[] {
  const lo = [0.375, 0.375, 0.125, 0, 0.125, 0.25, 0.25];
  const ro = [0.25, 0.25, 0.125, 0, 0.125, 0.375, 0.375];
  const lx = range(0, 7);
  const rx = range(11, 7);
  const left = [
    ...[0, 1, 2].flatMap((r) => row(lx, lo, r)),
    ...row(lx.slice(0, 6), lo, 3),
    ...row(lx.slice(0, 5), lo, 4),
    ...turned(20, 6.25, 4, [key(6.25, 4, 2, 1), key(6.25, 5, 1, 1.5), key(7.25, 5, 1, 1.5), key(8.25, 5, 1, 1.5)]),
  ];
  const right = [
    ...[0, 1, 2].flatMap((r) => row(rx, ro, r)),
    ...row(rx.slice(1), ro.slice(1), 3),
    ...row(rx.slice(2), ro.slice(2), 4),
    ...turned(-20, 11.75, 4, [key(9.75, 4, 2, 1), key(8.75, 5, 1, 1.5), key(9.75, 5, 1, 1.5), key(10.75, 5, 1, 1.5)]),
  ];
  return [...left, ...right];
}

function pellion(): KeyRecord[] {
  const left = [
    ...[0, 1, 2, 3].flatMap((r) => row(range(0, 6), [0.5, 0.5, 0.25, 0, 0.25, 0.5], r)),
    ...turned(30, 5.5, 4.6, [key(5.5, 4.6), key(6.5, 4.6, 1, 1.5)]),
  ];
  const right = [
    ...[0, 1, 2, 3].flatMap((r) => row(range(10, 6), [0.5, 0.25, 0, 0.25, 0.5, 0.5], r)),
    ...turned(-30, 10.5, 4.6, [key(8.5, 4.6, 1, 1.5), key(9.5, 4.6)]),
  ];
  return [...left, ...right];
}

const models: Record<"skelmir" | "fennic" | "quarrender" | "pellion", ModelGeometry> = {
  skelmir: { split: true, leftKeys: 38, slug: "skelmir-qv", name: "Skelmir QV", keys: skelmir() },
  fennic: { split: false, leftKeys: 0, slug: "fennic-qv", name: "Fennic QV", keys: fennic() },
  quarrender: { split: true, leftKeys: 36, slug: "quarrender", name: "Quarrender", keys: quarrender() },
  pellion: { split: true, leftKeys: 26, slug: "pellion", name: "Pellion", keys: pellion() },
};

export function modelGeometry(model: KeyboardModel | string | null): ModelGeometry | null {
  switch (model) {
    case "SkelmirQv":
      return models.skelmir;
    case "FennicQv":
      return models.fennic;
    case "Quarrender":
      return models.quarrender;
    case "Pellion":
    case "WirelessPellion":
      return models.pellion;
    default:
      return null;
  }
}

// Hundredths: drawing numbers are written without binary noise.
export function fixed(n: number): number {
  return Math.round(n * 100) / 100;
}

// A key's four corners after its rotation, in key units.
export function corners(k: KeyRecord): Array<[number, number]> {
  const pts: Array<[number, number]> = [
    [k.x, k.y],
    [k.x + k.w, k.y],
    [k.x + k.w, k.y + k.h],
    [k.x, k.y + k.h],
  ];
  if (k.rotation === 2 || k.angle === 0) return pts;
  const a = (k.angle * Math.PI) / 180;
  const cos = Math.cos(a);
  const sin = Math.sin(a);
  return pts.map(([x, y]) => {
    const dx = x - k.ox;
    const dy = y - k.oy;
    return [k.ox + dx * cos - dy * sin, k.oy + dx * sin + dy * cos];
  });
}

export function extent(keys: KeyRecord[]): { w: number; h: number } {
  let w = 0;
  let h = 0;
  for (const k of keys)
    for (const [x, y] of corners(k)) {
      w = Math.max(w, x);
      h = Math.max(h, y);
    }
  return { w, h };
}

export function viewBox(g: ModelGeometry): string {
  const { w, h } = extent(g.keys);
  return `-12 -12 ${fixed(w * 100 + 24)} ${fixed(h * 100 + 24)}`;
}
