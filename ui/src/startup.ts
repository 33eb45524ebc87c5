// What the shell does once at start: its features subscribe to the events they need, then it asks
// for the initial state.
import * as cmd from "./bridge/commands";
import { PageEvents, stopAll } from "./bridge/events";
import { hasBridge, invokeCommand } from "./bridge";
import { boxed } from "./bridge/decode";
import { keyDataDocument } from "./bridge/payloads";
import { mergeLogs, subscribeLogs } from "./logs";
import { fillDevices, refreshConnection, subscribeConnection } from "./connection";
import { subscribeNavigation } from "./navigation";
import { subscribeNotices } from "./notices";
import type { AppState } from "./state";
import { settingsTheme } from "./theme";
import { checkForUpdates, subscribeUpdates } from "./updates";
import { subscribeBattery } from "./views/battery/live";
import { subscribeFlash, takeLink } from "./views/flash/store";
import { subscribeHeatmapPresses, subscribeHeatmapSaves } from "./views/heatmap/store";
import { subscribeSmartLayers } from "./views/smart_layers/store";

// Writes failures nobody caught to the console, first of all.
export function installFailureHandler(target: Window = window): void {
  target.addEventListener("error", (e) => console.error(e.message));
  target.addEventListener("unhandledrejection", (e) => console.error(String(e.reason)));
}

// Each feature subscribes to the events it needs, in this order. Where two act on one event, they
// act in the order they subscribed: on "connection-event" the heat map writes its pending save on
// Closed (under the revision it counted) before the connection store applies the event, and counts
// a press after it.
export function subscribeFeatures(state: AppState, events: PageEvents): () => void {
  return stopAll([
    subscribeHeatmapSaves(state, events),
    subscribeConnection(state, events),
    subscribeHeatmapPresses(state, events),
    subscribeFlash(state, events),
    subscribeSmartLayers(state, events),
    subscribeLogs(state, events),
    subscribeBattery(state, events),
    subscribeNavigation(state, events),
    subscribeUpdates(state, events),
    subscribeNotices(state, events),
  ]);
}

// Every subscription is settled before the first command that fills the same state is sent.
export async function startShell(state: AppState): Promise<void> {
  if (!hasBridge()) return;
  const events = new PageEvents();
  subscribeFeatures(state, events);
  await events.listen();
  const pending: Array<Promise<unknown>> = [];
  const track = (p: Promise<unknown>) => void pending.push(p);
  const settings = (use: (s: NonNullable<Awaited<ReturnType<typeof cmd.getSettings>>>) => void, missing?: () => void) =>
    track(cmd.getSettings().then((s) => (s ? use(s) : missing?.())));

  settings(
    (s) => settingsTheme(state, s.theme),
    () => settingsTheme(state, null),
  );
  track(cmd.listDevices().then((list) => {
    if (list) fillDevices(state, list);
    else state.scan.value = "failed";
  }));
  track(refreshConnection(state));
  settings(
    (s) => {
      state.pinned.value = s.pinned;
      state.pinLoaded.value = true;
    },
    () => {
      state.pinLoaded.value = true;
    },
  );
  track(cmd.vexaAccount().then((a) => {
    if (a !== undefined) state.vexaAccount.value = a;
  }));
  track(invokeCommand("get_metadata", {}, boxed(keyDataDocument)).then((m) => {
    if (!m) return;
    if (m.ok) state.metadata.value = m.value.value;
    else {
      console.error(m.error);
      state.metadataFailure.value = m.error;
    }
  }));
  track(cmd.getFlash().then((f) => {
    if (f) state.flash.value = f;
  }));
  settings((s) => {
    state.keyTypeColors.value = s.key_type_colors ?? false;
  });
  settings((s) => {
    state.vexaStaging.value = s.vexa_staging;
  });
  const prompt = () => {
    state.update.value = { kind: "prompt" };
  };
  settings((s) => {
    if (s.update_check === true) void checkForUpdates(state);
    else if (s.update_check === null) prompt();
  }, prompt);
  track(cmd.listApps().then((apps) => {
    if (apps) state.apps.value = apps;
  }));
  track(cmd.getActiveApp().then((a) => {
    if (!a) return;
    state.tracking.value = a.tracking;
    if (!state.activeAppEventSeen.value) state.activeApp.value = a.app;
  }));
  track(cmd.getLogs().then((l) => {
    if (!l) return;
    state.logs.reset(mergeLogs(l.entries, state.logs.peek()));
    state.logSheet.startedMs.value = l.started_ms;
  }));
  track(cmd.batteryLive().then((b) => {
    if (!b) return;
    state.recorder.value = b.status;
    state.samples.reset(b.samples);
  }));
  track(takeLink(state));
  track(cmd.getFreezeNotice().then((n) => {
    if (n !== undefined) state.freezeNotice.value = n;
  }));
  track(cmd.getRadioOffer().then((o) => {
    if (o !== undefined) state.radioOffer.value = o;
  }));
  await Promise.allSettled(pending);
}
