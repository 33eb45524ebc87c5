import { describe, expect, it } from "vitest";
import { formatFixed, formatOneDecimal, formatPercent, localClock, localDate, localStamp, localZone } from "./format";

describe("formatOneDecimal", () => {
  it.each([
    [0, "0.0"],
    [1, "1.0"],
    [6.25, "6.2"],
    [6.75, "6.8"],
    [0.25, "0.2"],
    [0.75, "0.8"],
    [0.35, "0.3"],
    [0.05, "0.1"],
    [12.5, "12.5"],
    [33.333333, "33.3"],
    [99.96, "100.0"],
    [-6.25, "-6.2"],
    [-0.25, "-0.2"],
    [100, "100.0"],
    [59.999, "60.0"],
  ])("%s gives %s", (x, text) => {
    expect(formatOneDecimal(x)).toBe(text);
  });

  it("writes shares with a percent sign", () => {
    expect(formatPercent(6.25)).toBe("6.2%");
  });
});

describe("formatFixed", () => {
  // Exact binary ties go to the even digit, as the native "{:.N}" does; the rest round as toFixed.
  it.each([
    [0.125, 2, "0.12"],
    [0.375, 2, "0.38"],
    [-0.125, 2, "-0.12"],
    [4.5625, 3, "4.562"],
    [3.4125, 3, "3.413"],
    [2.5, 0, "2"],
    [3.5, 0, "4"],
    [1.005, 2, "1.00"],
    [3.95, 3, "3.950"],
    [-4.56, 2, "-4.56"],
  ])("%s with %s decimals gives %s", (x, digits, text) => {
    expect(formatFixed(x, digits)).toBe(text);
  });
});

// The test run's zone is America/St_Johns (UTC-03:30, -02:30 in summer): every text is checked
// against what date(1) writes for the same instant in that zone.
describe("local times", () => {
  const instants = [
    "2026-01-02T03:04:05Z", // the day before in St. John's
    "2026-03-08T05:29:59Z", // the last second of standard time
    "2026-03-08T05:30:00Z", // 02:00 becomes 03:00
    "2026-07-01T12:00:05Z",
    "2026-11-01T04:30:00Z", // the first 01:00 again, back in standard time
    "2026-12-31T23:59:59Z",
  ];
  it.each(instants)("%s", async (iso) => {
    const childProcess = "node:child_process";
    const { execFileSync } = (await import(childProcess)) as {
      execFileSync(file: string, args: string[], options: object): string;
    };
    const ms = Date.parse(iso);
    const date = (format: string) =>
      execFileSync("date", ["-d", `@${ms / 1000}`, `+${format}`], { env: { TZ: "America/St_Johns" }, encoding: "utf8" }).trim();
    expect([localDate(ms), localClock(ms), localStamp(ms), localZone(ms)]).toEqual([
      date("%Y-%m-%d"),
      date("%H:%M:%S"),
      date("%Y-%m-%d %H:%M:%S"),
      date("%:z"),
    ]);
    expect(localStamp(new Date(ms))).toBe(localStamp(ms));
  });
});
