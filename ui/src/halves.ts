// The battery of a keyboard as the views show it: one entry per half that reports a level, or one
// for the whole keyboard when neither half does; the texts that read each entry out; and the
// warning of the halves that need charging soon.
import type { Battery } from "./bridge/payloads";

export interface HalfBattery {
  side: "left" | "right" | "single";
  level: number;
  charging: boolean;
}

export function halvesOf(b: Battery | null): HalfBattery[] {
  if (!b) return [];
  const out: HalfBattery[] = [];
  if (b.left !== null) out.push({ side: "left", level: b.left, charging: b.left_charging === true });
  if (b.right !== null) out.push({ side: "right", level: b.right, charging: b.right_charging === true });
  if (out.length === 0 && b.keyboard !== null) out.push({ side: "single", level: b.keyboard, charging: false });
  return out;
}

// A level under 16% that is not charging is low.
export function halfText(h: HalfBattery): { text: string; label: string; low: boolean } {
  const low = h.level < 16 && !h.charging;
  const name = h.side === "left" ? "Left half battery" : h.side === "right" ? "Right half battery" : "Battery";
  const suffix = h.charging ? ", charging" : h.level < 16 ? ", low" : "";
  return { text: `${h.level}%${low ? " low" : ""}`, label: `${name} ${h.level}%${suffix}`, low };
}

export function batteryWarning(b: Battery | null): string | null {
  const low = halvesOf(b).filter((h) => halfText(h).low);
  const [only] = low;
  if (!only) return null;
  if (low.length > 1) return "Charge both halves soon.";
  if (only.side === "left") return "Charge the left half soon.";
  if (only.side === "right") return "Charge the right half soon.";
  return "Charge the keyboard soon.";
}
