import { effect } from "@preact/signals";
import { render } from "preact";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { applyConnectionEvent } from "../../connection";
import { modelGeometry } from "../../drawing/geometry";
import { formatOneDecimal } from "../../format";
import { createAppState, type AppState, AppContext } from "../../state";
import { FakeBridge, fixture } from "../../testing/fake";
import { handShares, heatFill, heatOf, keyLabel, ranking, shareText } from "./derive";
import { HeatmapView, installTypingGuard, introKey } from "./HeatmapView";
import { loadCounts, storageKey, storeCounts } from "./storage";
import { startShell } from "../../startup";
import { countLimit, countPress, installHeatmap, modelKeyCounts } from "./store";
import type { ConnectionSnapshot } from "../../bridge/payloads";

const ready = fixture("connection_ready") as ConnectionSnapshot;
const onRevision = (revision_id: string): ConnectionSnapshot => ({ ...ready, handshake: { layout_id: "Ab3Xy", revision_id, protocol_version: 4 } });
let cleanups: Array<() => void> = [];

// Lets the promise chains of the fake bridge run without moving the clock.
const flush = () => vi.advanceTimersByTimeAsync(0);

function shell(answers: Record<string, unknown>): { state: AppState; fake: FakeBridge } {
  const fake = new FakeBridge(answers).install();
  const state = createAppState("light");
  cleanups.push(installHeatmap(state));
  return { state, fake };
}

function press(state: AppState, index: number, layer = 0): void {
  state.session.value = state.session.value ? { ...state.session.value, layer } : null;
  applyConnectionEvent(state, { kind: "Key", data: { index, pressed: true } });
  countPress(state, index);
}

function puts(fake: FakeBridge) {
  return fake.calls.filter((c) => c.cmd === "put_heatmap").map((c) => c.args);
}

const stored = (layers: number[][], enabled = true) => ({ enabled, heatmap: { layers } });

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, "error").mockImplementation(() => {});
});

afterEach(() => {
  for (const c of cleanups.reverse()) c();
  cleanups = [];
  delete window.__CORVANE__;
  document.body.innerHTML = "";
  vi.unstubAllGlobals();
  localStorage.clear();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("one-decimal numbers", () => {
  const rows: Array<[number, string]> = [
    [6.25, "6.2"], [6.75, "6.8"], [0.25, "0.2"], [12.5, "12.5"], [0.05, "0.1"], [100, "100.0"], [0, "0.0"],
    [33.33333, "33.3"], [66.666, "66.7"], [-6.25, "-6.2"],
  ];
  for (const [x, text] of rows) it(`${x} → ${text}`, () => expect(formatOneDecimal(x)).toBe(text));
});

describe("counting and saving", () => {
  async function loaded(layers: number[][], enabled = true) {
    const s = shell({ get_heatmap: stored(layers, enabled), put_heatmap: null });
    s.state.session.value = null;
    applyConnectionEvent(s.state, { kind: "Opened", data: ready.device! });
    s.state.connection.value = ready;
    await flush();
    return s;
  }

  it("saves ten quick presses once, 400 ms after the last", async () => {
    const { state, fake } = await loaded([]);
    expect(fake.calls[0]).toEqual({ cmd: "get_heatmap", args: { layoutId: "Ab3Xy", revisionId: "7Qz" } });
    for (let i = 0; i < 10; i++) {
      press(state, i);
      await vi.advanceTimersByTimeAsync(30);
    }
    await vi.advanceTimersByTimeAsync(399 - 30);
    expect(puts(fake)).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    const saved = puts(fake);
    expect(saved).toHaveLength(1);
    const row = new Array(52).fill(0).map((_, i) => (i < 10 ? 1 : 0));
    expect(saved[0]).toEqual({ layoutId: "Ab3Xy", revisionId: "7Qz", record: stored([row]) });
  });

  it("extends two stored layers to four for a press on layer 3", async () => {
    const { state } = await loaded([[1, 2], [3]]);
    press(state, 5, 3);
    const layers = state.heatmap.layers.value;
    expect(layers.map((l) => l.length)).toEqual([2, 1, 0, 52]);
    expect(layers[2]).toEqual([]);
    expect(layers[3]?.[5]).toBe(1);
    expect(layers[3]?.filter((c) => c !== 0)).toEqual([1]);
  });

  it("keeps a count at the largest 32-bit value, and counts nothing outside the model or while stopped", async () => {
    const { state } = await loaded([[countLimit, 7]]);
    press(state, 0);
    press(state, 52);
    press(state, -1);
    expect(state.heatmap.layers.value[0]?.slice(0, 2)).toEqual([4294967295, 7]);
    expect(state.heatmap.layers.value[0]?.length).toBe(52);
    state.heatmap.enabled.value = false;
    press(state, 1);
    expect(state.heatmap.layers.value[0]?.[1]).toBe(7);
  });

  it("the model key counts are the drawing's", () => {
    for (const [model, keys] of Object.entries(modelKeyCounts)) expect([model, modelGeometry(model)?.keys.length]).toEqual([model, keys]);
  });

  it("a pending save belongs to its revision across a reflash", async () => {
    const s = shell({
      get_heatmap: (a: Record<string, unknown> | undefined) => stored(a?.["revisionId"] === "7Qz" ? [[5]] : [[0, 9]]),
      put_heatmap: null,
    });
    const { state, fake } = s;
    applyConnectionEvent(state, { kind: "Opened", data: ready.device! });
    state.connection.value = ready;
    await flush();
    press(state, 0);
    fake.holding.add("get_heatmap");
    // The keyboard comes back with a new revision before the 400 ms are up.
    state.connection.value = onRevision("8Rw");
    expect(puts(fake)).toHaveLength(1);
    expect(puts(fake)[0]).toMatchObject({ revisionId: "7Qz", record: { heatmap: { layers: [[6, ...new Array(51).fill(0)]] } } });
    // Until the new revision's counts are in, nothing is counted or saved.
    press(state, 1);
    await vi.advanceTimersByTimeAsync(1000);
    expect(puts(fake)).toHaveLength(1);
    fake.release("get_heatmap");
    await flush();
    press(state, 1);
    await vi.advanceTimersByTimeAsync(400);
    expect(puts(fake)[1]).toMatchObject({ revisionId: "8Rw", record: { heatmap: { layers: [[0, 10, ...new Array(50).fill(0)]] } } });
  });

  it("drops a late reply of the revision that went away", async () => {
    const s = shell({ get_heatmap: (a: Record<string, unknown> | undefined) => stored([[a?.["revisionId"] === "7Qz" ? 5 : 2]]), put_heatmap: null });
    s.fake.holding.add("get_heatmap");
    s.state.connection.value = ready;
    s.state.connection.value = onRevision("8Rw");
    s.fake.release("get_heatmap", true);
    await flush();
    s.fake.release("get_heatmap");
    await flush();
    expect(s.state.heatmap.layers.value).toEqual([[2]]);
  });

  // The heat map hears a connection event on both sides of the connection store: it counts a press
  // the session already holds, and saves while the closing session is still there.
  it("counts the presses the keyboard reports, and a closing connection writes the pending save at once", async () => {
    let sessionAtSave: boolean | null = null;
    const { state, fake } = shell({
      get_settings: fixture("settings"),
      list_devices: [],
      get_connection: ready,
      get_logs: { started_ms: 1, entries: [] },
      get_heatmap: stored([]),
      put_heatmap: () => {
        sessionAtSave = state.session.peek() !== null;
        return null;
      },
    });
    void startShell(state);
    await flush();
    fake.emit("connection-event", { Opened: ready.device });
    const heldAtCount: Array<boolean | undefined> = [];
    cleanups.push(effect(() => {
      if (state.heatmap.layers.value.length > 0) heldAtCount.push(state.session.peek()?.held.has(3));
    }));
    fake.emit("connection-event", { Key: { index: 3, pressed: true } });
    fake.emit("connection-event", { Key: { index: 3, pressed: false } });
    expect(heldAtCount).toEqual([true]);
    expect(puts(fake)).toEqual([]);
    fake.emit("connection-event", { Closed: { reason: "DeviceLost" } });
    expect(puts(fake)).toHaveLength(1);
    expect(sessionAtSave).toBe(true);
    expect(puts(fake)[0]).toMatchObject({ revisionId: "7Qz", record: { heatmap: { layers: [[0, 0, 0, 1, ...new Array(48).fill(0)]] } } });
    await vi.advanceTimersByTimeAsync(400);
    expect(puts(fake)).toHaveLength(1);
  });

  it("browser mode keeps the counts in local storage under the revision's key", async () => {
    expect(storageKey({ layoutId: "abc", revisionId: "def" })).toBe("corvane.heatmap.abc.def");
    const state = createAppState("light");
    cleanups.push(installHeatmap(state));
    localStorage.setItem("corvane.heatmap.Ab3Xy.7Qz", JSON.stringify(stored([[1]])));
    state.connection.value = ready;
    await flush();
    press(state, 0);
    await vi.advanceTimersByTimeAsync(400);
    expect(JSON.parse(localStorage.getItem("corvane.heatmap.Ab3Xy.7Qz") ?? "")).toEqual(stored([[2, ...new Array(51).fill(0)]]));
    localStorage.setItem("corvane.heatmap.Ab3Xy.8Rw", "{not json");
    state.connection.value = onRevision("8Rw");
    await flush();
    expect(state.heatmap.layers.value).toEqual([]);
    expect(vi.mocked(console.error).mock.calls.some(([m]) => String(m).startsWith("ignoring an unreadable stored heatmap: "))).toBe(true);
  });

  it("browser mode stores a revision under corvane.heatmap.A.B and reads it back unchanged", async () => {
    const counts = { enabled: true, layers: [[3, 0, 7], [0, 1]] };
    expect(await storeCounts({ layoutId: "A", revisionId: "B" }, counts)).toBe(true);
    expect(Object.keys(localStorage)).toEqual(["corvane.heatmap.A.B"]);
    expect(JSON.parse(localStorage.getItem("corvane.heatmap.A.B") ?? "")).toEqual({ enabled: true, heatmap: { layers: [[3, 0, 7], [0, 1]] } });
    expect(await loadCounts({ layoutId: "A", revisionId: "B" })).toEqual(counts);
    expect(await loadCounts({ layoutId: "A", revisionId: "C" })).toEqual({ enabled: false, layers: [] });
    expect(console.error).not.toHaveBeenCalled();
  });

  // What the console says when the browser's storage fails or holds something else; the counts
  // then start empty, or stay unsaved.
  const failingStorage = (method: "getItem" | "setItem", name: string) => {
    const storage = { getItem: () => null, setItem: () => {} };
    storage[method] = () => {
      throw new DOMException("the storage is not available", name);
    };
    vi.stubGlobal("localStorage", storage);
  };
  const consoleRows: Array<[string, () => void, string]> = [
    ["a value that is not a record", () => localStorage.setItem("corvane.heatmap.A.B", JSON.stringify({ enabled: "yes" })),
      "ignoring an unreadable stored heatmap: enabled: invalid type: string, expected a boolean"],
    ["storage that cannot be read", () => failingStorage("getItem", "SecurityError"),
      "ignoring an unreadable stored heatmap: the storage is not available"],
    ["storage that is full", () => failingStorage("setItem", "QuotaExceededError"),
      "could not store the heatmap: the storage is not available"],
  ];
  it.each(consoleRows)("browser mode, %s: the console text", async (_name, arrange, text) => {
    arrange();
    const saving = text.startsWith("could not");
    if (saving) expect(await storeCounts({ layoutId: "A", revisionId: "B" }, { enabled: true, layers: [[1]] })).toBe(false);
    else expect(await loadCounts({ layoutId: "A", revisionId: "B" })).toEqual({ enabled: false, layers: [] });
    expect(vi.mocked(console.error).mock.calls).toEqual([[text]]);
  });
});

describe("what the map shows", () => {
  it("colours the largest count with the last stop and a quarter of it at stop 2", () => {
    expect(heatFill(heatOf(100, 100))).toBe("color-mix(in oklab, var(--heat-4) 100.0%, var(--heat-3))");
    expect(heatOf(25, 100)).toBe(0.5);
    expect(heatFill(heatOf(25, 100))).toBe("color-mix(in oklab, var(--heat-3) 0.0%, var(--heat-2))");
    expect(heatOf(0, 100)).toBe(0);
  });

  it("ranks at most eight keys, ties in layer order and then key order", () => {
    const layers = [[0, 3, 1, 1, 1, 1, 1, 1, 1, 1], [4, 3, 0, 0, 0, 1, 1, 1]];
    const all = ranking(layers, null, 52).map((r) => [r.layer, r.index, r.count]);
    expect(all).toEqual([[1, 0, 4], [0, 1, 3], [1, 1, 3], [0, 2, 1], [0, 3, 1], [0, 4, 1], [0, 5, 1], [0, 6, 1]]);
    expect(ranking(layers, 1, 52).map((r) => r.index)).toEqual([0, 1, 5, 6, 7]);
  });

  it("texts of the keys and shares", () => {
    expect(keyLabel("Esc", 0, 10)).toBe("Esc: no strokes");
    expect(keyLabel("Esc", 1, 16)).toBe("Esc: 1 strokes, 6.2%");
    expect(shareText(3, 0)).toBe("0%");
    const g = modelGeometry("Pellion");
    const counts = new Array(52).fill(0);
    counts[0] = 2;
    counts[24] = 1; // a left thumb key
    counts[30] = 1;
    counts[51] = 2; // a right thumb key
    expect(g && handShares(counts, g)).toEqual({ left: 3, right: 3, thumbs: 3 });
    expect(handShares(counts, modelGeometry("FennicQv")!)).toBeNull();
  });
});

describe("the page", () => {
  async function page(layers: number[][], enabled = true) {
    const { state, fake } = shell({ get_heatmap: stored(layers, enabled), put_heatmap: null });
    state.connection.value = ready;
    await flush();
    const root = document.createElement("div");
    document.body.append(root);
    render(
      <AppContext.Provider value={state}>
        <HeatmapView />
      </AppContext.Provider>,
      root,
    );
    cleanups.push(() => render(null, root));
    return { state, fake, root };
  }
  const key = (root: HTMLElement, i: number) => root.querySelector(`.key[data-index='${i}']`);

  it("draws the heat, the badge and the summary", async () => {
    const row = new Array(52).fill(0);
    row[0] = 100;
    row[1] = 25;
    const { root } = await page([row, [0, 0, 0, 5]]);
    expect(key(root, 0)?.getAttribute("class")).toBe("key is-heated is-warm");
    expect(key(root, 1)?.getAttribute("class")).toBe("key is-heated");
    expect(key(root, 2)?.getAttribute("class")).toBe("key");
    expect(key(root, 0)?.querySelector(".heat-fill")?.getAttribute("style")).toContain("var(--heat-4) 100.0%");
    expect(key(root, 1)?.getAttribute("aria-label")).toBe("Key 2: 25 strokes, 19.2%");
    expect(key(root, 2)?.getAttribute("aria-label")).toBe("Key 3: no strokes");
    expect(root.querySelector(".heat-total")?.textContent).toBe("130 strokes");
    expect(root.querySelector(".heatmap-body")?.className).toBe("heatmap-body has-insights");
    expect([...root.querySelectorAll(".heat-rank-layer")].map((e) => e.textContent)).toEqual(["Layer 0", "Layer 0", "Layer 1"]);
    expect(root.querySelector(".heat-hands-labels")?.textContent).toBe("Left 100.0%Right 0.0%");
    expect(root.querySelector(".heat-thumbs")?.textContent).toBe("Thumb keys 0.0% of strokes");
  });

  it("the tooltip's share is of this layer or of all strokes", async () => {
    const { state, root } = await page([[4, 0], [1, 1]]);
    const hover = async () => {
      key(root, 0)?.querySelector(".key-cap")?.dispatchEvent(new Event("pointerover", { bubbles: true }));
      await flush();
      return root.querySelector(".heat-tooltip-share")?.textContent;
    };
    expect(await hover()).toBe("83.3% of all strokes");
    state.heatmap.filter.value = 1;
    await flush();
    expect(await hover()).toBe("50.0% of this layer");
    expect(root.querySelector("[aria-label='Heatmap layers'] [aria-pressed='true']")?.textContent).toBe("1 Layer 1");
  });

  it("records, clears on the second press, and shows the empty recording", async () => {
    const { root, fake } = await page([[3]], false);
    const button = (cls: string) => root.querySelector<HTMLButtonElement>(cls);
    expect(root.querySelector(".heat-intro .modal-title")?.textContent).toBe("See which keys you use");
    button(".heat-intro .button-ghost")?.click();
    await flush();
    expect(root.querySelector(".heat-intro")).toBeNull();
    expect(localStorage.getItem(introKey)).toBeNull();
    button(".heat-record")?.click();
    await flush();
    expect(button(".heat-record")?.className).toBe("button heat-record is-recording");
    expect(localStorage.getItem(introKey)).not.toBeNull();
    button(".heat-clear")?.click();
    await flush();
    expect([button(".heat-clear")?.textContent, button(".heat-cancel")?.className]).toEqual(["Are you sure?", "button heat-cancel"]);
    button(".heat-clear")?.click();
    await flush();
    expect(puts(fake).at(-1)).toEqual({ layoutId: "Ab3Xy", revisionId: "7Qz", record: stored([]) });
    expect(root.querySelector(".heat-empty-text")?.textContent).toBe("Start typing to see which keys you use.");
    expect(button(".heat-cancel")?.className).toBe("button heat-cancel is-idle");
  });

  it("swallows the keys typed into the page unless another dialog is open", () => {
    cleanups.push(installTypingGuard());
    const typed = (k: string) => {
      const e = new KeyboardEvent("keydown", { key: k, cancelable: true, bubbles: true });
      document.body.dispatchEvent(e);
      return e.defaultPrevented;
    };
    expect([" ", "ArrowDown", "Tab", "PageUp", "a", "Escape"].map(typed)).toEqual([true, true, true, true, false, false]);
    document.body.insertAdjacentHTML("beforeend", "<div class='modal-backdrop heat-intro'></div>");
    expect(typed(" ")).toBe(true);
    document.body.insertAdjacentHTML("beforeend", "<div class='modal-backdrop'></div>");
    expect(typed(" ")).toBe(false);
  });
});
