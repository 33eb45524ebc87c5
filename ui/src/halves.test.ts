import { describe, expect, it } from "vitest";
import type { Battery } from "./bridge/payloads";
import { batteryWarning, halfText, halvesOf } from "./halves";

function battery(patch: Partial<Battery>): Battery {
  return { keyboard: null, left: null, right: null, left_charging: null, right_charging: null, charge_unstable: false, ...patch };
}

describe("battery halves", () => {
  // [case, battery, each entry's text, each entry's label, the warning]
  const cases: Array<[string, Battery | null, string[], string[], string | null]> = [
    ["15 is low", battery({ left: 15, right: 80 }), ["15% low", "80%"], ["Left half battery 15%, low", "Right half battery 80%"], "Charge the left half soon."],
    ["16 is not", battery({ left: 16, right: 16 }), ["16%", "16%"], ["Left half battery 16%", "Right half battery 16%"], null],
    ["charging is never low", battery({ left: 15, left_charging: true, right: 15 }), ["15%", "15% low"], ["Left half battery 15%, charging", "Right half battery 15%, low"], "Charge the right half soon."],
    ["two low halves", battery({ left: 3, right: 15 }), ["3% low", "15% low"], ["Left half battery 3%, low", "Right half battery 15%, low"], "Charge both halves soon."],
    ["one-piece keyboard", battery({ keyboard: 10 }), ["10% low"], ["Battery 10%, low"], "Charge the keyboard soon."],
    ["a keyboard level beside a half's is not shown", battery({ keyboard: 10, left: 50 }), ["50%"], ["Left half battery 50%"], null],
    ["one half at 15%", battery({ left: 15 }), ["15% low"], ["Left half battery 15%, low"], "Charge the left half soon."],
    ["one half at 15%, charging", battery({ left: 15, left_charging: true }), ["15%"], ["Left half battery 15%, charging"], null],
    ["one half at 16%", battery({ left: 16 }), ["16%"], ["Left half battery 16%"], null],
    ["nothing known", battery({}), [], [], null],
    ["no battery", null, [], [], null],
  ];
  for (const [name, b, texts, labels, warning] of cases) {
    it(name, () => {
      const shown = halvesOf(b).map(halfText);
      expect(shown.map((t) => t.text)).toEqual(texts);
      expect(shown.map((t) => t.label)).toEqual(labels);
      expect(shown.map((t) => t.low)).toEqual(texts.map((t) => t.endsWith("low")));
      expect(batteryWarning(b)).toBe(warning);
    });
  }
});
