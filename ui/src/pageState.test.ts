import { effect } from "@preact/signals";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { Session } from "./bridge/generated";
import type { LogEntry } from "./bridge/payloads";
import { startShell } from "./startup";
import { createAppState } from "./state";
import { FakeBridge, fixture, settle } from "./testing/fake";

afterEach(() => {
  delete window.__CORVANE__;
  vi.restoreAllMocks();
});

function entry(seq: number): LogEntry {
  return { seq, at_ms: 1765700000000 + seq, level: "Info", target: "corvane::app", message: `m${seq}`, detail: null, device: null };
}

async function started(answers: Record<string, unknown> = {}) {
  vi.spyOn(console, "error").mockImplementation(() => {});
  const fake = new FakeBridge({ get_logs: { started_ms: 1, entries: [] }, ...answers }).install();
  const state = createAppState("light");
  await startShell(state);
  return { fake, state };
}

describe("page state fed by events", () => {
  it("keeps the newest log entries up to the limit, oldest dropped first", async () => {
    const { fake, state } = await started();
    for (let seq = 1; seq <= 5001; seq++) fake.emit("log-entry", entry(seq));
    expect(state.logs.value).toHaveLength(5000);
    expect([state.logs.value[0]?.seq, state.logs.value.at(-1)?.seq]).toEqual([2, 5001]);
  });

  it("appends samples where the list is and tells its readers", async () => {
    const { fake, state } = await started({ battery_live: fixture("recorder_live") });
    const sent = fixture("battery_sample") as { session_id: string; sample: { t: number } };
    state.recorder.value = { session: { ...(fixture("session") as Session), id: sent.session_id }, recording: true, error: null };
    state.samples.reset([]);
    const later = { ...sent, sample: { ...sent.sample, t: sent.sample.t + 1000 } };
    let runs = 0;
    const stop = effect(() => {
      void state.samples.value;
      runs++;
    });
    const before = state.samples.value;
    fake.emit("battery-sample", sent);
    fake.emit("battery-sample", later);
    fake.emit("battery-sample", later); // not newer than the last: dropped
    stop();
    expect(state.samples.value).toBe(before);
    expect(state.samples.value).toHaveLength(2);
    expect(runs).toBe(3);
  });

  // [read log's seqs, seqs that arrived as events before the read answered, the list after]
  const merges: Array<[number[], number[], number[]]> = [
    [[1, 2, 3], [2, 3, 4], [1, 2, 3, 4]],
    [[], [5, 6], [5, 6]],
    [[4, 5], [3, 6], [4, 5, 6]],
  ];
  for (const [read, arrived, after] of merges) {
    it(`fills the log from [${read}] with [${arrived}] arrived`, async () => {
      vi.spyOn(console, "error").mockImplementation(() => {});
      const fake = new FakeBridge({ get_logs: { started_ms: 1, entries: read.map(entry) } }).install();
      fake.holding.add("get_logs");
      const state = createAppState("light");
      const done = startShell(state);
      await settle();
      for (const seq of arrived) fake.emit("log-entry", entry(seq));
      fake.release("get_logs");
      await done;
      expect(state.logs.value.map((e) => e.seq)).toEqual(after);
    });
  }
});
