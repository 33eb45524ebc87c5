// The battery charts' geometry: a 560 × 200 picture whose plot spans x 48–550 and y 10–176, nice
// y ticks, five time ticks, and one path per half that starts a new subpath after a gap.
import type { HalfSample, Sample } from "../../bridge/generated";
import { formatFixed, localClock } from "../../format";

export const plot = { left: 48, right: 550, top: 10, bottom: 176, width: 502, height: 166 } as const;
const downsampleAbove = 600;
const buckets = 300;

export interface ChartKind {
  title: string;
  value: (h: HalfSample) => number | null;
  range: [number, number] | null;
  decimals: number;
}

const num = (v: number | null | undefined): number | null => (v === null || v === undefined ? null : v);

export const chartKinds: ChartKind[] = [
  { title: "State of charge (%)", value: (h) => num(h.soc), range: [0, 100], decimals: 0 },
  { title: "Cell voltage (V)", value: (h) => (h.voltage_mv == null ? null : h.voltage_mv / 1000), range: null, decimals: 3 },
  { title: "Current (mA)", value: (h) => num(h.current_ma), range: null, decimals: 0 },
  { title: "Temperature (°C)", value: (h) => (h.temp_cdeg == null ? null : h.temp_cdeg / 100), range: null, decimals: 1 },
];

export interface Tick {
  at: number;
  label: string;
}

export interface XTick extends Tick {
  anchor: "start" | "middle" | "end";
}

export interface ChartModel {
  yTicks: Tick[];
  xTicks: XTick[];
  left: string;
  right: string;
}

type Point = { t: number; v: number | null };

// max(0, −floor(log10(step))) decimals.
function stepDecimals(step: number): number {
  return Math.max(0, -Math.floor(Math.log10(step)));
}

export function niceStep(min: number, max: number): number {
  const raw = (max - min) / 5;
  const magnitude = 10 ** Math.floor(Math.log10(raw));
  const r = raw / magnitude;
  const nice = r <= 1 ? 1 : r <= 2 ? 2 : r <= 5 ? 5 : 10;
  return nice * magnitude;
}

// The y range drawn: a fixed one as it is, else the values' span, widened when flat, on whole steps.
export function yRange(values: readonly number[], fixed: [number, number] | null): { lo: number; hi: number; step: number } {
  if (fixed) return { lo: fixed[0], hi: fixed[1], step: niceStep(fixed[0], fixed[1]) };
  // A loop, not Math.min(...values): a long recording has more values than a call takes arguments.
  let min = Infinity;
  let max = -Infinity;
  for (const v of values) {
    if (v < min) min = v;
    if (v > max) max = v;
  }
  if (max - min < 2.220446049250313e-16) {
    let pad = Math.abs(min) * 0.05;
    if (Number.isNaN(pad) || pad < 1.0) pad = 1.0;
    min -= pad;
    max += pad;
  }
  const step = niceStep(min, max);
  return { lo: step * Math.floor(min / step), hi: step * Math.ceil(max / step), step };
}

// More than 600 points: buckets of ceil(n / 300), each keeping its lowest and highest point in time
// order; a bucket that held a missing value (NaN) ends with it, so the line still breaks there.
// The indices of the points kept.
export function downsampleIndices(values: ArrayLike<number>): number[] {
  const n = values.length;
  if (n <= downsampleAbove) return Array.from({ length: n }, (_, i) => i);
  const size = Math.ceil(n / buckets);
  const out: number[] = [];
  for (let start = 0; start < n; start += size) {
    const end = Math.min(n, start + size);
    let low = -1;
    let high = -1;
    let gap = -1;
    for (let i = start; i < end; i++) {
      const v = values[i] as number;
      if (Number.isNaN(v)) {
        gap = i;
        continue;
      }
      if (low < 0 || v < (values[low] as number)) low = i;
      if (high < 0 || v > (values[high] as number)) high = i;
    }
    if (low >= 0) {
      if (low === high) out.push(low);
      else out.push(Math.min(low, high), Math.max(low, high));
    }
    if (gap >= 0) out.push(gap);
  }
  return out;
}

export function downsample<T extends { v: number | null }>(points: readonly T[]): T[] {
  return downsampleIndices(points.map((p) => (p.v === null ? NaN : p.v))).map((i) => points[i] as T);
}

const fixed1 = (n: number) => n.toFixed(1);

export function chartModel(samples: readonly Sample[], kind: ChartKind): ChartModel | null {
  const n = samples.length;
  if (n === 0) return null;
  // Each half's values, NaN where a sample has none, and the span of all present values.
  const lines = [new Float64Array(n), new Float64Array(n)] as const;
  let min = Infinity;
  let max = -Infinity;
  for (let i = 0; i < n; i++) {
    const s = samples[i] as Sample;
    const a = kind.value(s.left);
    const b = kind.value(s.right);
    lines[0][i] = a ?? NaN;
    lines[1][i] = b ?? NaN;
    if (a !== null) [min, max] = [Math.min(min, a), Math.max(max, a)];
    if (b !== null) [min, max] = [Math.min(min, b), Math.max(max, b)];
  }
  const t0 = samples[0]?.t ?? 0;
  const t1 = samples[n - 1]?.t ?? t0;
  const span = t1 - t0;
  const x = (t: number) => (span === 0 ? plot.left + plot.width / 2 : plot.left + (plot.width * (t - t0)) / span);

  const yTicks: Tick[] = [];
  let y: (v: number) => number = () => plot.bottom;
  if (min <= max || kind.range) {
    const { lo, hi, step } = yRange(min <= max ? [min, max] : [], kind.range);
    y = (v: number) => (1 - (v - lo) / (hi - lo)) * plot.height + plot.top;
    const decimals = stepDecimals(step);
    for (let v = step * Math.ceil(lo / step); v <= hi + step * 1e-6; v += step) yTicks.push({ at: y(v), label: formatFixed(v, decimals) });
  }
  const xTicks: XTick[] =
    span === 0
      ? [{ at: x(t0), label: localClock(t0), anchor: "middle" }]
      : [0, 0.25, 0.5, 0.75, 1].map((f, i) => {
          const t = f === 1 ? t1 : t0 + span * f;
          return { at: x(t), label: localClock(t), anchor: i === 0 ? "start" : i === 4 ? "end" : "middle" };
        });
  const path = (values: Float64Array) => {
    const parts: string[] = [];
    let gap = true;
    for (const i of downsampleIndices(values)) {
      const v = values[i] as number;
      if (Number.isNaN(v)) {
        gap = true;
        continue;
      }
      parts.push(`${gap ? "M" : "L"}${fixed1(x((samples[i] as Sample).t))},${fixed1(y(v))}`);
      gap = false;
    }
    return parts.join(" ");
  };
  return { yTicks, xTicks, left: path(lines[0]), right: path(lines[1]) };
}

// The last present value of a half, with the chart's decimals, or "—".
export function legendValue(samples: readonly Sample[], kind: ChartKind, half: "left" | "right"): string {
  for (let i = samples.length - 1; i >= 0; i--) {
    const s = samples[i];
    const v = s ? kind.value(s[half]) : null;
    if (v !== null) return formatFixed(v, kind.decimals);
  }
  return "—";
}

// "All", "30m" and "5m": the samples no older than the newest minus the window (never below 0).
export function windowed(samples: readonly Sample[], window: "All" | "30m" | "5m"): Sample[] {
  if (window === "All" || samples.length === 0) return [...samples];
  const newest = samples[samples.length - 1]?.t ?? 0;
  const cut = Math.max(0, newest - (window === "30m" ? 1800000 : 300000));
  return samples.filter((s) => s.t >= cut);
}
