import { describe, expect, it } from "vitest";
import type { Sample, SessionAnalysis } from "../../bridge/generated";
import { analyzeSession, chargerPhase, type Half, sessionStats } from "./analysis";

// The same cases and records the native analysis is checked against.
const files: Record<string, unknown> = import.meta.glob("../../../../tests/fixtures/battery_analysis.json", {
  eager: true,
  import: "default",
});
const cases = Object.values(files)[0] as {
  phases: Array<{ status: number; vbus: boolean | null; phase: string }>;
  sessions: Array<{ name: string; half: Half; samples: Sample[]; analysis: SessionAnalysis }>;
};

describe("session analysis", () => {
  it("computes the native writer's records", () => {
    expect(cases.sessions.length).toBeGreaterThan(10);
    for (const c of cases.sessions) expect(analyzeSession(c.samples, c.half), c.name).toEqual(c.analysis);
  });

  it("reads the charger's status byte as the native side does", () => {
    for (const c of cases.phases) expect(chargerPhase(c.status, c.vbus), String(c.status)).toBe(c.phase);
  });

  it("spans a session from its first to its last sample", () => {
    const two = cases.sessions.find((c) => c.name === "soc only, two hours");
    expect(sessionStats("s1", two?.samples ?? []).duration_s).toBe(7200);
    expect(sessionStats("s0", []).duration_s).toBe(0);
  });
});
