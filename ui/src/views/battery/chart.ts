// The battery charts' geometry: a 560 × 200 picture whose plot spans x 48–550 and y 10–176, nice
// y ticks, five time ticks, and one path per half that starts a new subpath after a gap.
import type { HalfSample, Sample } from "../../bridge/generated";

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
  let min = Math.min(...values);
  let max = Math.max(...values);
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
// order; a bucket that held a missing value ends with it, so the line still breaks there.
export function downsample<T extends { v: number | null }>(points: readonly T[]): T[] {
  if (points.length <= downsampleAbove) return [...points];
  const size = Math.ceil(points.length / buckets);
  const out: T[] = [];
  for (let i = 0; i < points.length; i += size) {
    const bucket = points.slice(i, i + size);
    let low = -1;
    let high = -1;
    let gap: T | null = null;
    bucket.forEach((p, j) => {
      if (p.v === null) {
        gap = p;
        return;
      }
      if (low < 0 || p.v < (bucket[low]?.v ?? Infinity)) low = j;
      if (high < 0 || p.v > (bucket[high]?.v ?? -Infinity)) high = j;
    });
    const kept = low < 0 ? [] : low === high ? [low] : [Math.min(low, high), Math.max(low, high)];
    for (const j of kept) {
      const p = bucket[j];
      if (p) out.push(p);
    }
    if (gap) out.push(gap);
  }
  return out;
}

const fixed1 = (n: number) => n.toFixed(1);

export function clock(t: number): string {
  const d = new Date(t);
  const two = (n: number) => String(n).padStart(2, "0");
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

export function chartModel(samples: readonly Sample[], kind: ChartKind): ChartModel | null {
  if (samples.length === 0) return null;
  const lines = (["left", "right"] as const).map((half) =>
    samples.map((s): Point => ({ t: s.t, v: kind.value(s[half]) })),
  );
  const values = lines.flat().flatMap((p) => (p.v === null ? [] : [p.v]));
  const t0 = samples[0]?.t ?? 0;
  const t1 = samples[samples.length - 1]?.t ?? t0;
  const span = t1 - t0;
  const x = (t: number) => (span === 0 ? plot.left + plot.width / 2 : plot.left + (plot.width * (t - t0)) / span);

  const yTicks: Tick[] = [];
  let y: (v: number) => number = () => plot.bottom;
  if (values.length > 0 || kind.range) {
    const { lo, hi, step } = yRange(values, kind.range);
    y = (v: number) => (1 - (v - lo) / (hi - lo)) * plot.height + plot.top;
    const decimals = stepDecimals(step);
    for (let v = step * Math.ceil(lo / step); v <= hi + step * 1e-6; v += step) yTicks.push({ at: y(v), label: v.toFixed(decimals) });
  }
  const xTicks: XTick[] =
    span === 0
      ? [{ at: x(t0), label: clock(t0), anchor: "middle" }]
      : [0, 0.25, 0.5, 0.75, 1].map((f, i) => {
          const t = f === 1 ? t1 : t0 + span * f;
          return { at: x(t), label: clock(t), anchor: i === 0 ? "start" : i === 4 ? "end" : "middle" };
        });
  const path = (points: Point[]) => {
    let out = "";
    let gap = true;
    for (const p of downsample(points)) {
      if (p.v === null) {
        gap = true;
        continue;
      }
      out += `${out ? " " : ""}${gap ? "M" : "L"}${fixed1(x(p.t))},${fixed1(y(p.v))}`;
      gap = false;
    }
    return out;
  };
  return { yTicks, xTicks, left: path(lines[0] ?? []), right: path(lines[1] ?? []) };
}

// The last present value of a half, with the chart's decimals, or "—".
export function legendValue(samples: readonly Sample[], kind: ChartKind, half: "left" | "right"): string {
  for (let i = samples.length - 1; i >= 0; i--) {
    const s = samples[i];
    const v = s ? kind.value(s[half]) : null;
    if (v !== null) return v.toFixed(kind.decimals);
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
