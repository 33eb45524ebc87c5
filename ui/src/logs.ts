// The shell's side of the activity log: entries arriving, the "new problems" flag of the top bar's
// button, and opening the sheet (the sheet itself is fetched as its own chunk when first opened).
import type { PageEvents } from "./bridge/events";
import type { LogLevel } from "./bridge/generated";
import type { LogEntry } from "./bridge/payloads";
import type { AppState } from "./state";

// An entry the user should look at.
export function isProblem(entry: LogEntry): boolean {
  return entry.level === "Error" || entry.level === "Warn";
}

// A "log-entry" event: appended; a problem while the sheet is closed raises the flag.
export function receiveLogEntry(state: AppState, entry: LogEntry): void {
  state.logs.push(entry);
  if (isProblem(entry) && !state.logsOpen.peek()) state.logSheet.newProblems.value = true;
}

export function subscribeLogs(state: AppState, events: PageEvents): () => void {
  return events.on("log-entry", (e) => receiveLogEntry(state, e));
}

// The read log followed by the entries that arrived as events after its last one; those it already
// holds are dropped.
export function mergeLogs(read: readonly LogEntry[], arrived: readonly LogEntry[]): LogEntry[] {
  const last = read.at(-1)?.seq;
  const later = last === undefined ? arrived : arrived.filter((e) => e.seq > last);
  return [...read, ...later];
}

// In a browser no desktop app keeps a log: the page's own failures become entries here, numbered on
// from the last entry held, with the targets the desktop's entries of the same kind carry.
export function logInPage(
  state: AppState,
  level: LogLevel,
  target: string,
  message: string,
  more: { detail?: string; device?: string } = {},
): void {
  const seq = (state.logs.peek().at(-1)?.seq ?? 0) + 1;
  receiveLogEntry(state, { seq, at_ms: Date.now(), level, target, message, detail: more.detail ?? null, device: more.device ?? null });
}

// The newest problem about a keyboard, else the newest problem at all: what a failure note points at.
export function relatedProblem(entries: readonly LogEntry[], device: string): number | null {
  let any: number | null = null;
  for (let i = entries.length - 1; i >= 0; i--) {
    const e = entries[i];
    if (!e || !isProblem(e)) continue;
    if (e.device === device) return e.seq;
    any ??= e.seq;
  }
  return any;
}

// Opens the sheet, optionally aimed at one entry; an entry the filter would hide switches it to all.
export function openLogs(state: AppState, target: number | null = null): void {
  const sheet = state.logSheet;
  sheet.target.value = target;
  if (target !== null && sheet.filter.peek() === "problems") {
    const entry = state.logs.peek().find((e) => e.seq === target);
    if (entry && !isProblem(entry)) sheet.filter.value = "all";
  }
  state.logsOpen.value = true;
}

// What opening and closing the sheet changes: open lowers the flag (the problems are in view), and
// closing remembers the last entry seen, so the next opening marks what came after it.
export function sheetOpened(state: AppState, open: boolean): void {
  const sheet = state.logSheet;
  if (open) {
    sheet.newProblems.value = false;
    return;
  }
  sheet.seen.value = state.logs.peek().at(-1)?.seq ?? sheet.seen.peek();
  sheet.target.value = null;
}
