// The battery views' own state beside the recorder status and live samples the shell keeps: the
// sessions list, the open session with its figures, and the message line.
import { type Signal, signal } from "@preact/signals";
import * as cmd from "../../bridge/commands";
import type { Sample, Session, SessionListEntry, SessionStats } from "../../bridge/generated";
import type { AppState } from "../../state";
import { sessionStats } from "./analysis";

export interface OpenSession {
  session: Session;
  samples: Sample[];
  stats: SessionStats;
}

export interface BatteryMessage {
  text: string;
  error: boolean;
}

export interface BatteryUiState {
  sessions: Signal<SessionListEntry[] | null>;
  open: Signal<OpenSession | "loading" | "missing">;
  message: Signal<BatteryMessage | null>;
}

const uiStates = new WeakMap<AppState, BatteryUiState>();

export function batteryUiState(state: AppState): BatteryUiState {
  let store = uiStates.get(state);
  if (!store) {
    store = {
      sessions: signal<SessionListEntry[] | null>(null),
      open: signal<OpenSession | "loading" | "missing">("loading"),
      message: signal<BatteryMessage | null>(null),
    };
    uiStates.set(state, store);
  }
  return store;
}

const failed = (store: BatteryUiState, error: string) => {
  store.message.value = { text: error, error: true };
};

export async function loadSessions(store: BatteryUiState): Promise<void> {
  store.sessions.value = null;
  const list = await cmd.batterySessions();
  store.sessions.value = list ?? [];
}

export async function openSession(store: BatteryUiState, id: string): Promise<void> {
  store.open.value = "loading";
  const detail = (await cmd.batterySession(id)) as { session: Session; samples: Sample[] } | null | undefined;
  if (!detail) {
    store.open.value = "missing";
    return;
  }
  const samples = [...detail.samples].sort((a, b) => a.t - b.t);
  store.open.value = { session: detail.session, samples, stats: sessionStats(detail.session.id, samples) };
}

export async function startRecording(state: AppState, store: BatteryUiState): Promise<void> {
  const r = await cmd.batteryStart();
  if (!r) return;
  if (r.ok) state.recorder.value = r.value;
  else failed(store, r.error);
}

export async function stopRecording(state: AppState): Promise<void> {
  const status = await cmd.batteryStop();
  if (status) state.recorder.value = status;
}

// Deletes a session; from the list its card leaves at once.
export async function deleteSession(store: BatteryUiState, id: string): Promise<boolean> {
  const r = await cmd.batteryDelete(id);
  if (!r) return false;
  if (!r.ok) {
    failed(store, r.error);
    return false;
  }
  const list = store.sessions.peek();
  if (list) store.sessions.value = list.filter((e) => e.session.id !== id);
  return true;
}

export async function exportSession(store: BatteryUiState, id: string, csv: boolean): Promise<void> {
  const r = await cmd.batteryExport(id, csv);
  if (!r) return;
  if (!r.ok) failed(store, r.error);
  else if (r.value) store.message.value = { text: "Saved", error: false };
}

export async function importSession(store: BatteryUiState): Promise<void> {
  const r = await cmd.batteryImport();
  if (!r) return;
  if (!r.ok) {
    failed(store, r.error);
    return;
  }
  if (!r.value) return;
  store.message.value = { text: `Imported ${r.value.sampleCount} samples`, error: false };
  await loadSessions(store);
}
