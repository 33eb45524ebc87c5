// The flash's state as the shell keeps it, beside the view fetched on its first visit: the run's
// snapshot and byte progress, the files dragged over the window or dropped on it, the flash links
// that arrived, and whether a run is under way.
import * as cmd from "../../bridge/commands";
import { type PageEvents, stopAll } from "../../bridge/events";
import { flashStateName } from "../../bridge/payloads";
import type { AppState } from "../../state";
import { applyTransfer } from "./transfer";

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

// The flash link the native side holds, if any, joins the list.
export async function takeLink(state: AppState): Promise<void> {
  const link = await cmd.takeFlashLink();
  if (link) state.links.value = [...state.links.value, link];
}

export function subscribeFlash(state: AppState, events: PageEvents): () => void {
  return stopAll([
    events.on("flash-state", (s) => {
      state.flash.value = s;
      // The byte progress belongs to the bootloader write under way.
      if (typeof s.state === "string" || !("Flashing" in s.state)) state.flashProgress.value = null;
    }),
    events.on("flash-progress", (p) => {
      state.flashProgress.value = p;
    }),
    events.on("flash-update-progress", (e) => {
      const now = state.flash.peek();
      if (e.kind === "Transfer" && now) state.flash.value = applyTransfer(now, e.data[0], e.data[1]);
    }),
    events.on("drag-enter", (d) => {
      state.dragPaths.value = d.paths;
    }),
    events.on("drag-over", (d) => {
      state.dragPaths.value = d.paths;
    }),
    events.on("drag-leave", () => {
      state.dragPaths.value = null;
    }),
    events.on("drag-drop", (d) => {
      state.dragPaths.value = null;
      state.droppedPaths.value = d.paths;
    }),
    events.on("flash-link", () => void takeLink(state)),
  ]);
}
