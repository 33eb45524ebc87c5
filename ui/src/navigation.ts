// The shell's own moves between routes, and the native side's request to show the live view.
import { effect, untracked } from "@preact/signals";
import { hasBridge } from "./bridge";
import type { PageEvents } from "./bridge/events";
import { navigate, path } from "./router";
import type { AppState } from "./state";
import { flashIdle } from "./views/flash/store";

export function subscribeNavigation(state: AppState, events: PageEvents): () => void {
  return events.on("open-live-view", () => {
    state.liveViewRequest.value++;
  });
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
