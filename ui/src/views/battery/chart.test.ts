import { describe, expect, it } from "vitest";
import type { Sample } from "../../bridge/generated";
import { chartKinds, chartModel, downsample, legendValue, plot, windowed, yRange } from "./chart";
import { celsius, duration, minutes, rate, volts } from "./format";

const [soc, voltage, current] = chartKinds as [(typeof chartKinds)[0], (typeof chartKinds)[0], (typeof chartKinds)[0]];

function sample(t: number, left: Sample["left"] = {}, right: Sample["right"] = {}): Sample {
  return { t, left, right, errors: [] };
}

describe("battery charts", () => {
  it("draws a flat series in a band of at least one unit each way", () => {
    const { lo, hi } = yRange([3.9, 3.9, 3.9], null);
    expect(lo).toBeLessThanOrEqual(2.9);
    expect(hi).toBeGreaterThanOrEqual(4.9);
    expect(yRange([0, 0], null)).toEqual({ lo: -1, hi: 1, step: 0.5 });
    // A fixed range stays as it is.
    expect(yRange([40, 41], [0, 100])).toEqual({ lo: 0, hi: 100, step: 20 });
  });

  it("downsamples above 600 points in buckets of ceil(n / 300)", () => {
    const points = (n: number) => Array.from({ length: n }, (_, i) => ({ t: i, v: (i * 7) % 11 }));
    expect(downsample(points(600))).toHaveLength(600);
    const cut = downsample(points(601));
    // 201 buckets of 3 (the last of one point), each keeping its lowest and highest point.
    expect(cut).toHaveLength(401);
    expect(cut.slice(0, 2)).toEqual([{ t: 0, v: 0 }, { t: 1, v: 7 }]);
    expect(cut.map((p) => p.t)).toEqual([...cut.map((p) => p.t)].sort((a, b) => a - b));
  });

  it("puts a lone sample in the middle with one time tick", () => {
    const model = chartModel([sample(1000, { soc: 50 })], soc);
    expect(model?.xTicks).toHaveLength(1);
    expect(model?.xTicks[0]?.at).toBe(plot.left + 251);
    expect(model?.left).toBe("M299.0,93.0");
    expect(model?.right).toBe("");
    expect(chartModel([], soc)).toBeNull();
  });

  it("starts a new subpath after a missing value and labels ticks by the step", () => {
    const samples = [
      sample(0, { current_ma: -100 }),
      sample(1000, { current_ma: -50 }),
      sample(2000),
      sample(3000, { current_ma: 20 }),
      sample(4000, { current_ma: 40 }),
    ];
    const model = chartModel(samples, current);
    expect(model?.left.split(" ").map((c) => c[0])).toEqual(["M", "L", "M", "L"]);
    expect(model?.xTicks.map((t) => [t.at, t.anchor])).toEqual([
      [48, "start"], [173.5, "middle"], [299, "middle"], [424.5, "middle"], [550, "end"],
    ]);
    // -100 … 40 in steps of 50: -100, -50, 0, 50 with no decimals.
    expect(model?.yTicks.map((t) => t.label)).toEqual(["-100", "-50", "0", "50"]);
    expect(legendValue(samples, current, "left")).toBe("40");
    expect(legendValue(samples, voltage, "left")).toBe("—");
    expect(legendValue([sample(0, {}, { voltage_mv: 3912 })], voltage, "right")).toBe("3.912");
  });

  it("keeps the samples of the chosen time window", () => {
    const samples = [0, 100000, 299999, 300000, 600000].map((t) => sample(t));
    expect(windowed(samples, "5m").map((s) => s.t)).toEqual([300000, 600000]);
    expect(windowed(samples, "30m")).toHaveLength(5);
    expect(windowed(samples.slice(0, 2), "5m")).toHaveLength(2); // the cut-off stays at 0
  });

  it("writes durations and times to empty", () => {
    const rows: Array<[number, string]> = [[59.5, "1m 00s"], [3600, "1h 00m 00s"], [59.4, "59s"], [-3, "0s"], [NaN, "—"], [7384, "2h 03m 04s"]];
    for (const [s, text] of rows) expect(duration(s), String(s)).toBe(text);
    expect([0, 7, 60, 125, null].map((m) => minutes(m))).toEqual(["under a minute", "7 min", "1 h 00 min", "2 h 05 min", "—"]);
    // One decimal as the native side writes it: an exact tie goes to the even tenth.
    expect([2525, 2575, 2534].map((c) => celsius(c))).toEqual(["25.2 °C", "25.8 °C", "25.3 °C"]);
    // Two decimals the same way: 0.125 %/h is a tie.
    expect([0.125, -4.375, -3, 2.456].map((r) => rate(r))).toEqual(["+0.12 %/h", "-4.38 %/h", "-3.00 %/h", "+2.46 %/h"]);
    expect([3950, 4012, null].map((mv) => volts(mv))).toEqual(["3.950 V", "4.012 V", "—"]);
  });
});

describe("long recordings", () => {
  it("draws 100,000 samples, downsampled to a few hundred points", () => {
    const samples = Array.from({ length: 100000 }, (_, i) => sample(i * 1000, { voltage_mv: 3900 + (i % 100) }));
    const model = chartModel(samples, voltage);
    expect(model?.left.split(" ").length).toBeLessThanOrEqual(600);
    expect(model?.yTicks.length).toBeGreaterThan(1);
  });
});
