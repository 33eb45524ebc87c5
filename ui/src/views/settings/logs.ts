// The activity log's texts: each entry's topic, its level's class and prefix, the since line, the
// local stamps of an export and the saved file's name.
import type { LogLevel } from "../../bridge/generated";
import type { LogEntry } from "../../bridge/payloads";
import { isProblem } from "../../logs";

// Where people write when something does not work, and the maker's site.
export const supportEmail = "support@norvik.io";
export const makerSite = "https://norvik.io";

// Target prefixes and their topic, first match wins: a row matches its own target and the targets
// below it ("key::…"), never a longer name that merely starts with it.
export const topicRows: ReadonlyArray<readonly [string, string]> = [
  ["corvane::keyboard", "Keyboard"],
  ["corvane::bluetooth", "Bluetooth"],
  ["corvane::update", "Update"],
  ["corvane::vexa", "Vexa"],
  ["cvn_transport::native::ble", "Bluetooth"],
  ["cvn_transport::native::flash", "Update"],
  ["cvn_transport::native::update", "Update"],
  ["cvn_transport", "Keyboard"],
  ["cvn_vexa", "Vexa"],
  ["corvane_lib::connection", "Keyboard"],
  ["corvane_lib::device", "Keyboard"],
  ["corvane_lib::flash", "Update"],
  ["corvane_lib::vexa", "Vexa"],
  ["dorn_ble", "Bluetooth"],
  ["dorn_core::flash", "Update"],
  ["dorn_core", "Keyboard"],
  ["dorn_hid_proto", "Keyboard"],
  ["dorn_update", "Update"],
  ["dorn_wired", "Update"],
  ["dorn_smp", "Update"],
  ["dorn_vexa", "Vexa"],
  ["libusb", "Keyboard"],
  ["hidapi", "Keyboard"],
];

export function topicLabel(target: string): string {
  for (const [key, label] of topicRows) {
    if (target === key || target.startsWith(`${key}::`)) return label;
  }
  return "App";
}

export function levelClass(level: LogLevel): string {
  switch (level) {
    case "Error":
      return "is-error";
    case "Warn":
      return "is-warning";
    case "Info":
      return "is-info";
    default:
      return "is-debug";
  }
}

// Read before the level mark by a screen reader.
export function levelPrefix(level: LogLevel): string {
  return level === "Error" ? "Error: " : level === "Warn" ? "Warning: " : "";
}

function two(n: number): string {
  return String(n).padStart(2, "0");
}

export function localDate(at: Date): string {
  return `${at.getFullYear()}-${two(at.getMonth() + 1)}-${two(at.getDate())}`;
}

export function localTime(at: Date): string {
  return `${two(at.getHours())}:${two(at.getMinutes())}`;
}

export function localClock(at: Date): string {
  return `${localTime(at)}:${two(at.getSeconds())}`;
}

// "YYYY-MM-DD HH:MM:SS" in local time, as an export names its moments.
export function exportStamp(at: Date): string {
  return `${localDate(at)} ${localClock(at)}`;
}

export function logFileName(now: Date): string {
  return `corvane-logs-${localDate(now)}-${two(now.getHours())}${two(now.getMinutes())}.txt`;
}

export function entryCount(n: number): string {
  return n === 1 ? "1 entry" : `${n} entries`;
}

// "Since Corvane started today at 09:41 · 12 entries"; without a start time only the count.
export function sinceLine(startedMs: number | null, count: number, now: Date): string {
  if (startedMs === null) return entryCount(count);
  const started = new Date(startedMs);
  const when =
    localDate(started) === localDate(now)
      ? `today at ${localTime(started)}`
      : `on ${localDate(started)} at ${localTime(started)}`;
  return `Since Corvane started ${when} · ${entryCount(count)}`;
}

export function problemCount(entries: readonly LogEntry[]): number {
  let n = 0;
  for (const e of entries) if (isProblem(e)) n++;
  return n;
}
