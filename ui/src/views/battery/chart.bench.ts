// The chart of a long recording: 100,000 samples through the geometry of all four charts.
// Run: npx vitest bench --run src/views/battery/chart.bench.ts
import { bench } from "vitest";
import type { Sample } from "../../bridge/generated";
import { chartKinds, chartModel } from "./chart";

const samples: Sample[] = Array.from({ length: 100000 }, (_, i) => ({
  t: 1765700000000 + i * 1000,
  left: { soc: 90 - Math.floor(i / 2000), voltage_mv: 4100 - (i % 300), current_ma: -150 - (i % 40), temp_cdeg: 2500 + (i % 90) },
  right: { soc: 40 + Math.floor(i / 2500), voltage_mv: 3800 + (i % 200), current_ma: 220 + (i % 30), temp_cdeg: 2700 },
  errors: [],
}));

bench("four charts of 100,000 samples", () => {
  for (const kind of chartKinds) chartModel(samples, kind);
});

bench("one chart of 100,000 samples", () => {
  chartModel(samples, chartKinds[1] ?? chartKinds[0]!);
});
