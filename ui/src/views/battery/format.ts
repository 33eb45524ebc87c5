// How the battery views write their numbers, times and durations.
import type { ChargerPhase, LinkSource } from "../../bridge/generated";
import { formatFixed, formatOneDecimal } from "../../format";

export const dash = "—";

// Seconds rounded half away from zero, never negative: "42s", "3m 07s", "2h 05m 09s".
export function duration(seconds: number | null | undefined): string {
  if (seconds === null || seconds === undefined || !Number.isFinite(seconds)) return dash;
  const s = Math.max(0, Math.sign(seconds) * Math.round(Math.abs(seconds)));
  const two = (n: number) => String(n).padStart(2, "0");
  if (s < 60) return `${s}s`;
  if (s < 3600) return `${Math.floor(s / 60)}m ${two(s % 60)}s`;
  return `${Math.floor(s / 3600)}h ${two(Math.floor((s % 3600) / 60))}m ${two(s % 60)}s`;
}

// Minutes to empty or to full.
export function minutes(m: number | null | undefined): string {
  if (m === null || m === undefined) return dash;
  if (m === 0) return "under a minute";
  if (m < 60) return `${m} min`;
  return `${Math.floor(m / 60)} h ${String(m % 60).padStart(2, "0")} min`;
}

export const phaseWords: Record<ChargerPhase, string> = {
  unknown: dash,
  no_battery: "no battery detected",
  full: "full",
  trickle: "trickle",
  constant_current: "constant current",
  constant_voltage: "constant voltage",
  recharge: "recharge",
  paused_die_temp: "paused (die temp)",
  supplement: "supplement",
  idle: "idle",
};

export const sourceWords: Record<LinkSource, string> = {
  unknown: "unknown",
  nrf: "left radio",
  esb: "radio link",
  wired: "cable",
};

export function volts(mv: number | null | undefined): string {
  return mv === null || mv === undefined ? dash : `${formatFixed(mv / 1000, 3)} V`;
}

export function milliamps(ma: number | null | undefined, signed = false): string {
  if (ma === null || ma === undefined) return dash;
  const whole = Math.round(ma);
  return `${signed && whole > 0 ? "+" : ""}${whole} mA`;
}

export function celsius(cdeg: number | null | undefined): string {
  return cdeg === null || cdeg === undefined ? dash : `${formatOneDecimal(cdeg / 100)} °C`;
}

export function rate(perHour: number | null | undefined): string {
  if (perHour === null || perHour === undefined) return dash;
  return `${perHour > 0 ? "+" : ""}${formatFixed(perHour, 2)} %/h`;
}

export function socChange(first: number | null | undefined, last: number | null | undefined): string {
  return first === null || first === undefined || last === null || last === undefined ? dash : `${first} → ${last} %`;
}
