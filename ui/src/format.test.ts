import { describe, expect, it } from "vitest";
import { formatOneDecimal, formatPercent } from "./format";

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
