// The heat map's counts: loaded for the connected keyboard's layout revision, counted on key presses
// while recording, and saved 400 ms after the last press. A save always belongs to the revision its
// counts were loaded for: switching revisions or closing the connection writes a pending save first,
// and nothing is saved before the revision's counts are loaded.
import { effect, signal, untracked, type Signal } from "@preact/signals";
import type { PageEvents } from "../../bridge/events";
import type { ConnectionSnapshot, KeyboardModel } from "../../bridge/payloads";
import type { KeyView } from "../../drawing/Board";
import { type HeatKey, loadCounts, type StoredCounts, storeCounts } from "./storage";

export const saveDelayMs = 400;
export const countLimit = 4294967295;

// The length each layer's counts grow to, by model.
export const modelKeyCounts: Record<KeyboardModel, number> = {
  SkelmirQv: 76,
  FennicQv: 47,
  Quarrender: 72,
  Pellion: 52,
  WirelessPellion: 52,
};

// What the layout view knows of the keys, for names and legends: per layer, its title, the name of
// each key (null where the key has none) and, when known, what each key shows.
export interface HeatLayout {
  titles: string[];
  names: Array<Array<string | null>>;
  views?: KeyView[][];
}

export interface HeatmapState {
  key: HeatKey | null;
  loaded: Signal<boolean>;
  enabled: Signal<boolean>;
  layers: Signal<number[][]>;
  filter: Signal<number | null>;
  asking: Signal<boolean>;
  layout: Signal<HeatLayout | null>;
  timer: ReturnType<typeof setTimeout> | null;
  generation: number;
}

export function createHeatmapState(): HeatmapState {
  return {
    key: null,
    loaded: signal(false),
    enabled: signal(false),
    layers: signal<number[][]>([]),
    filter: signal<number | null>(null),
    asking: signal(false),
    layout: signal<HeatLayout | null>(null),
    timer: null,
    generation: 0,
  };
}

// The parts of the shell's state the counting reads.
export interface HeatSource {
  heatmap: HeatmapState;
  connection: Signal<ConnectionSnapshot>;
  session: Signal<{ layer: number | null } | null>;
}

export function heatKeyOf(s: ConnectionSnapshot): HeatKey | null {
  if (s.status === "Disconnected" || !s.handshake) return null;
  return { layoutId: s.handshake.layout_id, revisionId: s.handshake.revision_id };
}

function sameKey(a: HeatKey | null, b: HeatKey | null): boolean {
  return a === b || (a !== null && b !== null && a.layoutId === b.layoutId && a.revisionId === b.revisionId);
}

// A copy of the layers with at least `layer` + 1 entries and that layer at least `keys` long.
export function extendLayers(layers: number[][], layer: number, keys: number): number[][] {
  const out = layers.slice();
  while (out.length <= layer) out.push([]);
  const row = (out[layer] ?? []).slice();
  while (row.length < keys) row.push(0);
  out[layer] = row;
  return out;
}

function current(h: HeatmapState): StoredCounts {
  return { enabled: h.enabled.peek(), layers: h.layers.peek() };
}

// Writes the counts as they are now, under the revision they belong to.
function saveNow(h: HeatmapState): void {
  if (h.timer !== null) clearTimeout(h.timer);
  h.timer = null;
  const key = h.key;
  if (!key || !h.loaded.peek()) return;
  void storeCounts(key, current(h));
}

export function flushHeatmap(h: HeatmapState): void {
  if (h.timer !== null) saveNow(h);
}

function scheduleSave(h: HeatmapState): void {
  if (h.timer !== null) clearTimeout(h.timer);
  h.timer = setTimeout(() => saveNow(h), saveDelayMs);
}

function switchKey(h: HeatmapState, key: HeatKey | null): void {
  if (sameKey(h.key, key)) return;
  flushHeatmap(h);
  const generation = ++h.generation;
  h.key = key;
  h.loaded.value = false;
  h.enabled.value = false;
  h.layers.value = [];
  h.filter.value = null;
  h.asking.value = false;
  if (!key) return;
  void loadCounts(key).then((stored) => {
    // A reply for a revision that is no longer connected is dropped.
    if (generation !== h.generation) return;
    h.layers.value = stored.layers;
    h.enabled.value = stored.enabled;
    h.loaded.value = true;
  });
}

// Follows the connection's layout revision; returns the stop function.
export function installHeatmap(state: HeatSource): () => void {
  return effect(() => {
    const key = heatKeyOf(state.connection.value);
    untracked(() => switchKey(state.heatmap, key));
  });
}

// A key press reported by the keyboard.
export function countPress(state: HeatSource, index: number): void {
  const h = state.heatmap;
  const model = state.connection.peek().device?.model;
  const keys = model ? modelKeyCounts[model] : undefined;
  if (keys === undefined || !h.key || !h.loaded.peek() || !h.enabled.peek()) return;
  if (!Number.isInteger(index) || index < 0 || index >= keys) return;
  const layer = state.session.peek()?.layer ?? state.connection.peek().layer ?? 0;
  const layers = extendLayers(h.layers.peek(), layer, keys);
  const row = layers[layer];
  if (!row) return;
  row[index] = Math.min((row[index] ?? 0) + 1, countLimit);
  h.layers.value = layers;
  scheduleSave(h);
}

// A closing connection first writes the pending save, under the revision it counted: subscribed
// before the connection store, which then forgets the session.
export function subscribeHeatmapSaves(state: HeatSource, events: PageEvents): () => void {
  return events.on("connection-event", (e) => {
    if (e.kind === "Closed") flushHeatmap(state.heatmap);
  });
}

// The presses the keyboard reports, counted once the connection store has applied them.
export function subscribeHeatmapPresses(state: HeatSource, events: PageEvents): () => void {
  return events.on("connection-event", (e) => {
    if (e.kind === "Key" && e.data.pressed) countPress(state, e.data.index);
  });
}

export function setRecording(h: HeatmapState, on: boolean): void {
  if (!h.key || !h.loaded.peek()) return;
  h.enabled.value = on;
  saveNow(h);
}

export function clearCounts(h: HeatmapState): void {
  h.asking.value = false;
  if (!h.key || !h.loaded.peek()) return;
  h.layers.value = [];
  saveNow(h);
}
