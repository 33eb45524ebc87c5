// What the shell does once at start: subscribe every event, then ask for the initial state.
import { effect, untracked } from "@preact/signals";
import * as cmd from "./bridge/commands";
import { type EventHandlers, listenAll } from "./bridge/events";
import { hasBridge, invokeCommand } from "./bridge";
import { boxed } from "./bridge/decode";
import type { LogEntry } from "./bridge/payloads";
import { flashStateName, keyDataDocument } from "./bridge/payloads";
import { receiveLogEntry } from "./logs";
import { applyConnectionEvent, applyDeviceEvent, fillDevices, refreshConnection } from "./connection";
import { localClock, localDate, localStamp, localZone } from "./format";
import { navigate, path } from "./router";
import type { AppState } from "./state";
import { countPress, flushHeatmap } from "./views/heatmap/store";
import { settingsTheme } from "./theme";
import { applyUpdateProgress } from "./updates";
import { applyTransfer } from "./views/flash/transfer";

// Writes failures nobody caught to the console, first of all.
export function installFailureHandler(target: Window = window): void {
  target.addEventListener("error", (e) => console.error(e.message));
  target.addEventListener("unhandledrejection", (e) => console.error(String(e.reason)));
}

export function flashBusy(state: AppState): boolean {
  const flash = state.flash.value;
  const kind = flash ? flashStateName(flash.state) : undefined;
  return kind === "WaitingForBootloader" || kind === "Flashing" || kind === "Updating";
}

export function flashIdle(state: AppState): boolean {
  const flash = state.flash.value;
  const kind = flash ? flashStateName(flash.state) : undefined;
  return kind === undefined || kind === "SelectingFirmware";
}

function handlers(state: AppState): EventHandlers {
  return {
    "device-event": (e) => applyDeviceEvent(state, e),
    "connection-event": (e) => {
      // A closing connection first writes the heat map's pending save, under the revision it counted.
      if (e.kind === "Closed") flushHeatmap(state.heatmap);
      if (applyConnectionEvent(state, e)) void refreshConnection(state);
      if (e.kind === "Key" && e.data.pressed) countPress(state, e.data.index);
    },
    pinned: (pin) => {
      state.pinned.value = pin;
    },
    "flash-state": (s) => {
      state.flash.value = s;
      // The byte progress belongs to the bootloader write under way.
      if (typeof s.state === "string" || !("Flashing" in s.state)) state.flashProgress.value = null;
    },
    "flash-progress": (p) => {
      state.flashProgress.value = p;
    },
    "flash-update-progress": (e) => {
      const now = state.flash.peek();
      if (e.kind === "Transfer" && now) state.flash.value = applyTransfer(now, e.data[0], e.data[1]);
    },
    "drag-enter": (d) => {
      state.dragPaths.value = d.paths;
    },
    "drag-over": (d) => {
      state.dragPaths.value = d.paths;
    },
    "drag-leave": () => {
      state.dragPaths.value = null;
    },
    "drag-drop": (d) => {
      state.dragPaths.value = null;
      state.droppedPaths.value = d.paths;
    },
    "active-app": (e) => {
      if (e.kind !== "ActiveChanged") return;
      state.activeApp.value = e.data;
      state.activeAppEventSeen.value = true;
    },
    "log-entry": (e) => receiveLogEntry(state, e),
    "smart-layers": (s) => {
      state.smartLayers.value = s;
    },
    "battery-recorder": (s) => {
      // The live samples belong to the recording in the status: a new one starts with none.
      const before = state.recorder.peek()?.session?.id;
      if (s.session && s.session.id !== before) state.samples.reset([]);
      state.recorder.value = s;
    },
    "battery-sample": (s) => {
      // Only the recording shown, and only a sample newer than the last: late or repeated events
      // cannot reorder the live line.
      if (state.recorder.peek()?.session?.id !== s.session_id) return;
      const last = state.samples.peek().at(-1);
      if (last !== undefined && s.sample.t <= last.t) return;
      state.samples.push(s.sample);
    },
    "flash-link": () => void takeLink(state),
    "open-live-view": () => {
      state.liveViewRequest.value++;
    },
    "update-progress": (d) => applyUpdateProgress(state, d),
    "freeze-notice": (n) => {
      state.freezeNotice.value = n;
    },
    "radio-offer": (o) => {
      state.radioOffer.value = o;
      void cmd.lastRadioOffer().then((last) => {
        if (last !== undefined) state.radioOffer.value = last;
      });
    },
  };
}

// The read log followed by the entries that arrived as events after its last one; those it already
// holds are dropped.
export function mergeLogs(read: readonly LogEntry[], arrived: readonly LogEntry[]): LogEntry[] {
  const last = read.at(-1)?.seq;
  const later = last === undefined ? arrived : arrived.filter((e) => e.seq > last);
  return [...read, ...later];
}

async function takeLink(state: AppState): Promise<void> {
  const link = await cmd.takeFlashLink();
  if (link) state.links.value = [...state.links.value, link];
}

export async function checkForUpdates(state: AppState): Promise<void> {
  const result = await cmd.checkForUpdate();
  if (!result) return;
  if (!result.ok) {
    console.error(result.error);
    return;
  }
  state.pendingUpdate.value = result.value;
}

// Every subscription is settled before the first command that fills the same state is sent.
export async function startShell(state: AppState): Promise<void> {
  if (!hasBridge()) return;
  await listenAll(handlers(state));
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

// The shell's automatic route changes. It acts on changes only: a session becoming ready (once per
// session), the layout going away, a new flash link, a request to show the live view.
export function installNavigation(state: AppState, desktop: () => boolean = hasBridge): () => void {
  let readyArmed = true;
  let layoutKnown = false;
  let links = state.links.peek().length;
  let requests = state.liveViewRequest.peek();
  const go = (to: string) => {
    const here = path.peek();
    if (here === to) return;
    // Nothing leaves the flash view by itself while a flash is under way.
    if (here === "/flash" && !flashIdle(state)) return;
    navigate(to);
  };
  return effect(() => {
    const snapshot = state.connection.value;
    const linkCount = state.links.value.length;
    const request = state.liveViewRequest.value;
    untracked(() => {
      const here = path.peek();
      if (linkCount > links) {
        links = linkCount;
        go("/flash");
        return;
      }
      links = linkCount;
      if (request !== requests) {
        requests = request;
        if (flashIdle(state)) go("/layout");
        return;
      }
      const ready = snapshot.status === "Ready" && snapshot.handshake !== null;
      const known = snapshot.handshake !== null && snapshot.status !== "Disconnected";
      if (snapshot.status !== "Ready") readyArmed = true;
      if (layoutKnown && !known && (here === "/layout" || here === "/heatmap")) go("/");
      layoutKnown = known;
      if (ready && readyArmed) {
        readyArmed = false;
        if (!(desktop() && here === "/")) go("/layout");
      }
    });
  });
}

// The local time of a freeze report: "YYYY-MM-DD HH:MM:SS +HH:MM" and "YYYY-MM-DD-HHMMSS".
export function reportStamps(at: Date): { written: string; stamp: string } {
  return {
    written: `${localStamp(at)} ${localZone(at)}`,
    stamp: `${localDate(at)}-${localClock(at).replaceAll(":", "")}`,
  };
}
