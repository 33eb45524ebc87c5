// What the shell keeps for the smart layers page, fetched on its first visit: the settings and the
// focused application.
import { type PageEvents, stopAll } from "../../bridge/events";
import type { AppState } from "../../state";

export function subscribeSmartLayers(state: AppState, events: PageEvents): () => void {
  return stopAll([
    events.on("active-app", (e) => {
      if (e.kind !== "ActiveChanged") return;
      state.activeApp.value = e.data;
      state.activeAppEventSeen.value = true;
    }),
    events.on("smart-layers", (s) => {
      state.smartLayers.value = s;
    }),
  ]);
}
