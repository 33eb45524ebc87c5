import { render } from "preact";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { RecorderStatus, Sample, Session, SessionListEntry } from "../../bridge/generated";
import { installRouter, navigate, path } from "../../router";
import { startShell } from "../../startup";
import { AppContext, createAppState, type AppState } from "../../state";
import { FakeBridge, fixture, Rejection, settle } from "../../testing/fake";
import { usePageScaffolding } from "../../testing/page";
import { analyzeSession } from "./analysis";
import { type BatteryRoute, BatteryView } from "./BatteryPage";

const recorder = fixture("recorder_status") as RecorderStatus;
const session: Session = recorder.session as Session;

function sample(t: number, left: Sample["left"] = {}, right: Sample["right"] = {}): Sample {
  return { t, left, right, errors: [] };
}

function entry(id: string, samples: Sample[], patch: Partial<Session> = {}): SessionListEntry {
  return {
    session: { ...session, id, ...patch },
    stats: {
      session_id: id,
      duration_s: samples.length > 1 ? ((samples.at(-1)?.t ?? 0) - (samples[0]?.t ?? 0)) / 1000 : 0,
      left: analyzeSession(samples, "left"),
      right: analyzeSession(samples, "right"),
    },
  };
}

// The view is drawn on its own, without the router, so the address is left as it is.
const scaffold = usePageScaffolding({ resetPath: false });

// The charts fit their text to the drawn width through a ResizeObserver. This document has no
// layout (every width is 0, so nothing is fitted), and the emulated observer was most of each
// chart's cost: a session's four charts took a second alone and over 20 s with the whole suite on a
// busy machine. Without it the charts take their early way out.
beforeEach(() => vi.stubGlobal("ResizeObserver", undefined));
afterEach(() => vi.unstubAllGlobals());

async function mount(fake: FakeBridge, route: BatteryRoute): Promise<{ state: AppState; root: HTMLElement }> {
  fake.install();
  const state = createAppState("light");
  await startShell(state);
  const root = scaffold.renderRoot(
    <AppContext.Provider value={state}>
      <BatteryView route={route} />
    </AppContext.Provider>,
  );
  await settle();
  return { state, root };
}

const texts = (root: HTMLElement, sel: string) => [...root.querySelectorAll<HTMLElement>(sel)].map((e) => e.textContent);
const button = (root: HTMLElement, label: string) =>
  [...root.querySelectorAll<HTMLButtonElement>("button")].find((b) => b.textContent === label);
const tile = (root: HTMLElement, label: string) =>
  [...root.querySelectorAll(".battery-tile")].find((t) => t.querySelector(".battery-tile-label")?.textContent === label)?.querySelector(".battery-tile-value")?.textContent;

describe("live tab", () => {
  it("keeps only newer samples of the recording shown and draws the last one", async () => {
    const live = { ...recorder, recording: true, error: null };
    const fake = new FakeBridge({ battery_live: { status: live, samples: [sample(1000, { soc: 80 })] } });
    const { state, root } = await mount(fake, { tab: "live" });
    expect(texts(root, ".segmented .is-on")).toEqual(["5m"]);
    expect(button(root, "Stop recording")).toBeDefined();

    const half = { soc: 79, voltage_mv: 3912, current_ma: 120, temp_cdeg: 2534, tte_min: 0, ttf_min: 125, chg_status: 8, vbus: true, source: "esb" as const };
    fake.emit("battery-sample", { session_id: "another", sample: sample(5000, { soc: 1 }) });
    fake.emit("battery-sample", { session_id: session.id, sample: sample(1000, { soc: 2 }) });
    fake.emit("battery-sample", { session_id: session.id, sample: sample(2000, half) });
    await settle();
    expect((state.samples.peek() as Sample[]).map((s) => s.t)).toEqual([1000, 2000]);
    expect(tile(root, "Samples")).toBe("2");
    const left = root.querySelector(".battery-halves .battery-card");
    expect(texts(left as HTMLElement, "dd")).toEqual([
      "79 %", "3.912 V", "+120 mA", "25.3 °C", "under a minute", "2 h 05 min", "no battery detected", "—", "radio link", "source attached",
    ]);
    expect(texts(root, ".battery-chart-title")).toEqual(["State of charge (%)", "Cell voltage (V)", "Current (mA)", "Temperature (°C)"]);

    // A new recording starts with no samples.
    fake.emit("battery-recorder", { ...live, session: { ...session, id: "next" } });
    await settle();
    expect(state.samples.peek()).toHaveLength(0);
    expect(root.querySelector(".battery-hint")?.textContent).toBe("Connect a Wireless Pellion to record.");
    expect(texts(root, ".battery-hint")).toContain("Waiting for samples.");
  });

  it("shows a refused start as the bridge's text", async () => {
    const fake = new FakeBridge({
      battery_live: { status: { session: null, recording: false, error: null }, samples: [] },
      battery_start: new Rejection("Battery telemetry needs a Wireless Pellion"),
    });
    const { root } = await mount(fake, { tab: "live" });
    expect(root.querySelector(".battery-state")?.textContent).toBe("Not recording");
    button(root, "Start recording")?.click();
    await settle();
    expect(root.querySelector(".battery-error")?.textContent).toBe("command battery_start failed: Battery telemetry needs a Wireless Pellion");
  });
});

describe("sessions", () => {
  const charging = [sample(0, { current_ma: 100 }, { current_ma: -50 }), sample(3600000, { current_ma: 100 }, { current_ma: -50 })];
  const draining = [sample(0, { soc: 80 }, { current_ma: -300 }), sample(7200000, { soc: 70 }, { current_ma: -300 })];

  it("lists sessions with their class, duration and charge, and deletes and imports", async () => {
    let list = [entry("a", charging), entry("b", draining, { endedAt: session.startedAt + 90000, firstRightSoc: null })];
    const fake = new FakeBridge({
      battery_sessions: () => list,
      battery_delete: (args: Record<string, unknown> | undefined) => {
        list = list.filter((e) => e.session.id !== args?.id);
        return null;
      },
      battery_import: { ...session, id: "c", sampleCount: 12 },
    });
    const { root } = await mount(fake, { tab: "sessions" });
    expect(root.querySelector(".battery-summary")?.textContent).toBe("2 sessions · 3h 00m 00s recorded");
    // "a": the left half moved 100 mAh in, the right 50 out; "b": the right half's 600 mAh out.
    expect(texts(root, ".battery-session .battery-class")).toEqual(["charge", "discharge"]);
    expect(texts(root, ".battery-meta")[1]).toBe("Wireless Pellion · 2h 00m 00s · 420 samples");
    expect(texts(root, ".battery-session")[1]).toContain("Right —");
    expect(root.querySelector<HTMLAnchorElement>(".battery-session-title")?.getAttribute("href")).toBe("/battery/sessions/a");

    button(root, "Delete")?.click();
    await settle();
    expect(texts(root, ".battery-session-title")).toHaveLength(1);
    // A cancelled import says nothing and reads no list again.
    const imported = fake.answers["battery_import"];
    fake.answers["battery_import"] = null;
    button(root, "Import JSON")?.click();
    await settle();
    expect([root.querySelector(".battery-note, .battery-error"), fake.sent("battery_sessions")]).toEqual([null, 1]);
    fake.answers["battery_import"] = imported;
    button(root, "Import JSON")?.click();
    await settle();
    expect(root.querySelector(".battery-note")?.textContent).toBe("Imported 12 samples");
    expect(fake.sent("battery_sessions")).toBe(2);
  });

  it("gives a session the left half's class when both halves moved as much charge", async () => {
    const even = [sample(0, { current_ma: 100 }, { current_ma: -100 }), sample(3600000, { current_ma: 100 }, { current_ma: -100 })];
    const { root } = await mount(new FakeBridge({ battery_sessions: [entry("t", even)] }), { tab: "sessions" });
    expect(texts(root, ".battery-session .battery-class")).toEqual(["charge"]);
  });

  it("keeps a card whose delete was refused, with the refusal in the message line", async () => {
    const fake = new FakeBridge({
      battery_sessions: [entry("a", charging)],
      battery_delete: new Rejection("Stop the recording first"),
    });
    const { root } = await mount(fake, { tab: "sessions" });
    button(root, "Delete")?.click();
    await settle();
    expect(texts(root, ".battery-session-title")).toHaveLength(1);
    expect(root.querySelector(".battery-error")?.textContent).toBe("command battery_delete failed: Stop the recording first");
  });

  it("pages a session's samples, refuses to chart one sample, and says when it is gone", async () => {
    const many = Array.from({ length: 250 }, (_, i) => sample(i * 1000, { soc: 90 - (i % 3) }));
    const fake = new FakeBridge({
      battery_session: (args: Record<string, unknown> | undefined) =>
        args?.id === "many" ? { session: { ...session, id: "many" }, samples: many }
          : args?.id === "one" ? { session: { ...session, id: "one", endedAt: null }, samples: [sample(0)] }
          : null,
      battery_export: (args: Record<string, unknown> | undefined) => (args?.csv ? new Rejection("disk full") : true),
    });
    const { root } = await mount(fake, { tab: "session", id: "many" });
    expect(root.querySelector(".battery-pager span")?.textContent).toBe("Page 1 of 3 · 250 samples");
    expect(root.querySelectorAll(".battery-table tbody tr")).toHaveLength(200);
    button(root, "Export JSON")?.click();
    await settle();
    expect(root.querySelector(".battery-note")?.textContent).toBe("Saved");
    button(root, "Export CSV")?.click();
    await settle();
    expect(root.querySelector(".battery-error")?.textContent).toBe("command battery_export failed: disk full");

    render(<AppContext.Provider value={createAppState("light")}><BatteryView route={{ tab: "session", id: "one" }} /></AppContext.Provider>, root);
    await settle();
    expect(texts(root, ".battery-hint")).toContain("Not enough samples to chart.");
    expect(root.querySelector(".battery-meta")?.textContent).not.toContain("ended");
    render(<AppContext.Provider value={createAppState("light")}><BatteryView route={{ tab: "session", id: "gone" }} /></AppContext.Provider>, root);
    await settle();
    expect(root.querySelector(".battery-hint")?.textContent).toBe("Session not found.");
  });

  it("deletes an open session after asking, and moves to the list", async () => {
    const fake = new FakeBridge({ battery_session: { session, samples: [] }, battery_delete: null, battery_sessions: [] });
    scaffold.cleanup(installRouter());
    const { root } = await mount(fake, { tab: "session", id: session.id });
    button(root, "Delete")?.click();
    await settle();
    expect(root.querySelector(".battery-confirm p")?.textContent).toBe("Delete this session?");
    root.querySelector<HTMLButtonElement>(".battery-confirm .btn-danger")?.click();
    await settle();
    expect(fake.calls.find((c) => c.cmd === "battery_delete")?.args).toEqual({ id: session.id });
    expect(path.value).toBe("/battery/sessions");
    navigate("/");
  });

  it("weighs the statistics by each half's hours", async () => {
    const slow = [sample(0, { soc: 90 }), sample(3 * 3600000, { soc: 84 })]; // -2 %/h over 3 h
    const fast = [sample(0, { soc: 90 }), sample(3600000, { soc: 84 })]; // -6 %/h over 1 h
    const fake = new FakeBridge({ battery_sessions: [entry("s", slow), entry("f", fast)] });
    const { root } = await mount(fake, { tab: "stats" });
    const left = root.querySelector(".battery-halves .battery-card") as HTMLElement;
    expect(tile(left, "Discharge sessions")).toBe("2");
    expect(tile(left, "Avg discharge rate")).toBe("-3.00 %/h");
    expect(tile(left, "Projected runtime")).toBe("50h 00m 00s");
    expect(left.querySelector(".battery-card-head span")?.textContent).toBe("4h 00m 00s recorded");
    expect(texts(root, ".battery-table tbody tr")).toHaveLength(2);
  });
});
