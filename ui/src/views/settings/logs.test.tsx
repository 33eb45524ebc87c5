// The activity log under the St. John's time zone (half-hour offset, daylight saving), its local
// texts checked against date(1); topics, the limit, the merge with the start-up read, the "new
// problems" flag and the copy and save buttons.
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { App, installShellKeys } from "../../App";
import type { LogEntry } from "../../bridge/payloads";
import { startShell } from "../../startup";
import { createAppState, type AppState } from "../../state";
import { dateText } from "../../testing/date";
import { FakeBridge, fixture, Rejection, settle } from "../../testing/fake";
import { usePageScaffolding } from "../../testing/page";
import { exportStamp, logFileName, sinceLine, topicLabel } from "./logs";

const scaffold = usePageScaffolding();
const zone = "America/St_Johns";

// What date(1) writes for a moment in the test's time zone.
function date(ms: number, format: string): string {
  return dateText(ms, format, zone);
}

function entry(seq: number, level: LogEntry["level"] = "Info", extra: Partial<LogEntry> = {}): LogEntry {
  return { ...(fixture("log_entry") as LogEntry), seq, level, message: `entry ${seq}`, ...extra };
}

function desktop(extra: Record<string, unknown> = {}): FakeBridge {
  return new FakeBridge({
    get_settings: { ...(fixture("settings") as object), update_check: false },
    list_devices: [],
    get_connection: fixture("connection_failed"),
    get_logs: { started_ms: 1765700000000, entries: [] },
    ...extra,
  });
}

function mount(fake: FakeBridge): { state: AppState; root: HTMLElement; started: Promise<void> } {
  fake.install();
  const state = createAppState("light");
  const root = scaffold.mountApp(state);
  scaffold.cleanup(installShellKeys(state));
  return { state, root, started: startShell(state) };
}

async function openSheet(root: HTMLElement): Promise<HTMLElement> {
  root.querySelector<HTMLButtonElement>(".logs-button")?.click();
  await vi.waitFor(() => expect(root.querySelector(".sheet.logs")).not.toBeNull());
  return root.querySelector<HTMLElement>(".sheet.logs") as HTMLElement;
}

beforeAll(async () => {
  await import("./LogSheet");
});

// Before the page's own teardown: the hooks after each test run last registered first.
afterEach(() => vi.useRealTimers());

describe("local texts", () => {
  it("runs in the St. John's zone", () => {
    expect(Intl.DateTimeFormat().resolvedOptions().timeZone).toBe(zone);
  });

  // Moments around midnight, both sides of the spring change and in the half hour it skips.
  const moments = [
    Date.UTC(2026, 0, 15, 3, 29, 5), // 23:59:05 local, the day before
    Date.UTC(2026, 0, 15, 3, 30, 0), // local midnight
    Date.UTC(2026, 2, 8, 5, 29, 59), // 01:59:59 standard time
    Date.UTC(2026, 2, 8, 5, 30, 0), // 03:00:00 daylight time
    Date.UTC(2026, 10, 1, 4, 45, 7), // the autumn change's repeated hour
  ];
  it.each(moments)("the export stamp and the file name at %i", (ms) => {
    const at = new Date(ms);
    expect(exportStamp(at)).toBe(date(ms, "%Y-%m-%d %H:%M:%S"));
    expect(logFileName(at)).toBe(date(ms, "corvane-logs-%Y-%m-%d-%H%M.txt"));
  });

  it.each([
    // start, now, entries
    [moments[1], moments[1]! + 3600_000, 1],
    [moments[0], moments[1], 0],
    [moments[2], moments[3], 2],
    [moments[0], moments[0]! + 60_000, 5000],
  ])("the since line: started %i, now %i, %i entries", (started, now, n) => {
    const sameDay = date(started!, "%F") === date(now!, "%F");
    const when = sameDay ? date(started!, "today at %H:%M") : date(started!, "on %Y-%m-%d at %H:%M");
    const count = n === 1 ? "1 entry" : `${n} entries`;
    expect(sinceLine(started!, n, new Date(now!))).toBe(`Since Corvane started ${when} · ${count}`);
  });

  it("without a start time the since line only counts", () => {
    expect([0, 1, 2].map((n) => sinceLine(null, n, new Date()))).toEqual(["0 entries", "1 entry", "2 entries"]);
  });
});

describe("topics", () => {
  it.each([
    ["corvane::keyboard", "Keyboard"],
    ["corvane::keyboard::pairing", "Keyboard"],
    ["corvane::keyboards", "App"],
    ["corvane::app", "App"],
    ["cvn_transport::native::ble", "Bluetooth"],
    ["cvn_transport::native::ble::gatt", "Bluetooth"],
    ["cvn_transport::native::blex", "Keyboard"],
    ["cvn_transport", "Keyboard"],
    ["cvn_transports", "App"],
    ["dorn_core::flash::dfu", "Update"],
    ["dorn_core::flashing", "Keyboard"],
    ["dorn_core::usb", "Keyboard"],
    ["dorn_ble::backend::bluez", "Bluetooth"],
    ["dorn_update::wired", "Update"],
    ["corvane_lib::vexa", "Vexa"],
    ["corvane_lib::battery", "App"],
    ["libusb", "Keyboard"],
    ["hidapi::linux", "Keyboard"],
    ["", "App"],
  ])("%s is %s", (target, label) => {
    expect(topicLabel(target)).toBe(label);
  });
});

describe("the entries", () => {
  it("the 5001st entry drops the oldest", async () => {
    const fake = desktop();
    const { state, started } = mount(fake);
    await started;
    for (let seq = 1; seq <= 5001; seq++) fake.emit("log-entry", entry(seq));
    expect(state.logs.peek().length).toBe(5000);
    expect([state.logs.peek()[0]?.seq, state.logs.peek().at(-1)?.seq]).toEqual([2, 5001]);
  });

  // Entries that arrived as events while the start-up read was under way, and what the read holds.
  it.each([
    ["overlapping", [1, 2, 3], [2, 3, 4], [1, 2, 3, 4]],
    ["an empty read", [], [5, 6], [5, 6]],
    ["nothing arrived", [1, 2], [], [1, 2]],
    ["all older", [4, 5], [3, 4], [4, 5]],
  ])("merges by seq: %s", async (_name, read, arrived, listed) => {
    const fake = desktop({ get_logs: { started_ms: 1765700000000, entries: read.map((s) => entry(s)) } });
    fake.holding.add("get_logs");
    const { state, started } = mount(fake);
    await vi.waitFor(() => expect(fake.sent("get_logs")).toBe(1));
    for (const s of arrived) fake.emit("log-entry", entry(s));
    fake.release("get_logs");
    await started;
    expect(state.logs.peek().map((e) => e.seq)).toEqual(listed);
    expect(state.logSheet.startedMs.peek()).toBe(1765700000000);
  });

  it("draws each entry with its level, local time, topic, message and detail", async () => {
    const at = Date.UTC(2026, 2, 8, 5, 30, 0);
    const fake = desktop({
      get_logs: {
        started_ms: at,
        entries: [
          entry(1, "Error", { at_ms: at, target: "dorn_ble::monitor", detail: "adapter gone" }),
          entry(2, "Warn", { at_ms: at + 1000 }),
          entry(3, "Debug", { at_ms: at + 2000, target: "corvane::app" }),
        ],
      },
    });
    const { root, started } = mount(fake);
    await started;
    const sheet = await openSheet(root);
    const rows = [...sheet.querySelectorAll(".entry")].map((li) => [
      li.className,
      li.querySelector(".level-mark")?.textContent,
      li.querySelector("time")?.textContent,
      li.querySelector("time")?.getAttribute("datetime"),
      li.querySelector(".topic")?.textContent,
      li.querySelector(".detail")?.textContent ?? null,
    ]);
    expect(rows).toEqual([
      ["entry is-error", "Error: ", date(at, "%T"), new Date(at).toISOString(), "Bluetooth", "adapter gone"],
      ["entry is-warning", "Warning: ", date(at + 1000, "%T"), new Date(at + 1000).toISOString(), "Keyboard", null],
      ["entry is-debug", "", date(at + 2000, "%T"), new Date(at + 2000).toISOString(), "App", null],
    ]);
    // An entry arriving while the sheet is open is drawn in the next frame.
    fake.emit("log-entry", entry(4, "Info", { at_ms: at + 3000 }));
    await vi.waitFor(() => expect(sheet.querySelector(".entry:last-child")?.id).toBe("log-entry-4"));
    expect(sheet.querySelector(".sheet-since")?.textContent).toMatch(/ · 4 entries$/);
    // The filter: problems only, with their count, and the empty texts.
    expect(sheet.querySelector(".filter .count")?.textContent).toBe("2");
    sheet.querySelector<HTMLButtonElement>(".filter button")?.click();
    await settle(1);
    expect([...sheet.querySelectorAll(".entry")].map((li) => li.id)).toEqual(["log-entry-1", "log-entry-2"]);
  });

  it("draws a lone entry at the next frame, and a stream no more often than every 100 ms", async () => {
    // The gap is the behaviour asked for, stated here rather than read from the sheet's own constant.
    const gapMs = 100;
    const fake = desktop({ get_logs: { started_ms: 1765700000000, entries: [entry(1)] } });
    const { root, started } = mount(fake);
    await started;
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame", "performance"] });
    const sheet = await openSheet(root);
    await vi.advanceTimersByTimeAsync(gapMs);
    const drawn = () => [...sheet.querySelectorAll(".entry")].map((li) => li.id.replace("log-entry-", "")).join(" ");
    fake.emit("log-entry", entry(2));
    await vi.advanceTimersByTimeAsync(20);
    expect(drawn()).toBe("1 2");
    // Within the gap after that draw, arrivals wait and are then drawn together.
    fake.emit("log-entry", entry(3));
    await vi.advanceTimersByTimeAsync(30);
    fake.emit("log-entry", entry(4));
    await vi.advanceTimersByTimeAsync(gapMs - 60);
    expect(drawn()).toBe("1 2");
    await vi.advanceTimersByTimeAsync(40);
    expect(drawn()).toBe("1 2 3 4");
    // After a quiet gap the next one shows at once again.
    await vi.advanceTimersByTimeAsync(gapMs);
    fake.emit("log-entry", entry(5));
    await vi.advanceTimersByTimeAsync(20);
    expect(drawn()).toBe("1 2 3 4 5");
  });

  it.each([
    ["problems", "No problems since Corvane started."],
    ["all", "Nothing logged yet."],
  ] as const)("an empty %s list says so", async (filter, text) => {
    const fake = desktop({ get_logs: { started_ms: 1765700000000, entries: filter === "problems" ? [entry(1)] : [] } });
    const { state, root, started } = mount(fake);
    await started;
    state.logSheet.filter.value = filter;
    const sheet = await openSheet(root);
    expect(sheet.querySelector(".log-empty")?.textContent).toBe(text);
  });
});

describe("new problems", () => {
  // Events in order, with the sheet open (true) or closed (false) when each arrives.
  it.each([
    ["a warning while closed", [["Warn", false]], "Logs, new problems"],
    ["an error while closed", [["Error", false]], "Logs, new problems"],
    ["an info while closed", [["Info", false]], "Logs"],
    ["a warning while open", [["Warn", true]], "Logs"],
    ["a warning, then the sheet opened and closed", [["Warn", false], ["Info", true]], "Logs"],
  ] as const)("%s", async (_name, events, label) => {
    const fake = desktop();
    const { state, root, started } = mount(fake);
    await started;
    let seq = 0;
    for (const [level, open] of events) {
      if (open) await openSheet(root);
      fake.emit("log-entry", entry(++seq, level));
      state.logsOpen.value = false;
      await settle(1);
    }
    const button = root.querySelector(".logs-button");
    expect([button?.getAttribute("title"), button?.textContent]).toEqual([label, label]);
  });

  it("marks what arrived since the sheet was last open, and the entry a failure note aims at", async () => {
    const fake = desktop({ get_logs: { started_ms: 1765700000000, entries: [entry(1), entry(2, "Error", { device: "usb:0" })] } });
    const { state, root, started } = mount(fake);
    await started;
    let sheet = await openSheet(root);
    expect(sheet.querySelectorAll(".entry.is-new").length).toBe(0);
    state.logsOpen.value = false;
    await settle(1);
    fake.emit("log-entry", entry(3, "Warn", { device: "usb:1" }));
    const { openLogs, relatedProblem } = await import("../../logs");
    openLogs(state, relatedProblem(state.logs.peek(), "usb:0"));
    await vi.waitFor(() => expect(root.querySelector(".sheet.logs")).not.toBeNull());
    sheet = root.querySelector(".sheet.logs") as HTMLElement;
    expect([...sheet.querySelectorAll(".entry.is-new")].map((e) => e.id)).toEqual(["log-entry-3"]);
    expect([...sheet.querySelectorAll(".entry.is-target")].map((e) => e.id)).toEqual(["log-entry-2"]);
  });

  it("moves the aim mark on rows already drawn while the sheet stays open", async () => {
    const fake = desktop({ get_logs: { started_ms: 1765700000000, entries: [entry(1, "Error"), entry(2, "Error", { device: "usb:0" })] } });
    const { state, root, started } = mount(fake);
    await started;
    const sheet = await openSheet(root);
    const { openLogs } = await import("../../logs");
    const aimed = () => [...sheet.querySelectorAll(".entry.is-target")].map((e) => e.id);
    openLogs(state, 2);
    await vi.waitFor(() => expect(aimed()).toEqual(["log-entry-2"]));
    openLogs(state, 1);
    await vi.waitFor(() => expect(aimed()).toEqual(["log-entry-1"]));
  });
});

describe("copy and save", () => {
  const started = 1765700000000;
  // The button, the reply, its label right after, and what the live region says.
  const cases: Array<[string, string, unknown, string, string]> = [
    ["copy", "copy_logs", null, "Copied", "Logs copied."],
    ["copy", "copy_logs", new Rejection("no clipboard"), "Couldn't copy", "Couldn't copy the logs."],
    ["save", "save_logs", true, "Saved", "Logs saved."],
    ["save", "save_logs", new Rejection("disk full"), "Couldn't save", "Couldn't save the logs."],
    ["save", "save_logs", false, "Save to file", ""],
  ];
  it.each(cases)("%s answered %s: labels back after 2.5 s", async (which, command, reply, label, said) => {
    const fake = desktop({ get_logs: { started_ms: started, entries: [] }, [command]: reply });
    const { state, root, started: up } = mount(fake);
    await up;
    const sheet = await openSheet(root);
    const button = () => sheet.querySelector<HTMLButtonElement>(`.${which}-logs`) as HTMLButtonElement;
    const normal = button().textContent;
    expect(normal).toBe(which === "copy" ? "Copy all" : "Save to file");
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] });
    const now = Date.UTC(2026, 2, 8, 5, 31, 9);
    vi.setSystemTime(now);
    button().click();
    await vi.advanceTimersByTimeAsync(0);
    expect([button().textContent, state.announcement.peek()]).toEqual([label, said]);
    if (reply instanceof Rejection) expect(console.error).toHaveBeenCalledWith(`command ${command} failed: ${reply.error}`);
    const args = fake.calls.find((c) => c.cmd === command)?.args;
    expect(args).toEqual({
      startedAt: date(started, "%Y-%m-%d %H:%M:%S"),
      exportedAt: date(now, "%Y-%m-%d %H:%M:%S"),
      ...(which === "save" ? { fileName: date(now, "corvane-logs-%Y-%m-%d-%H%M.txt") } : {}),
    });
    await vi.advanceTimersByTimeAsync(2499);
    expect(button().textContent).toBe(label);
    await vi.advanceTimersByTimeAsync(1);
    expect(button().textContent).toBe(normal);
  });
});
