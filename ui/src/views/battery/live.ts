// The live recording the shell keeps for the battery views: the recorder's status and the samples
// of the recording it names. Apart from the views' own store, which is fetched with them.
import { type PageEvents, stopAll } from "../../bridge/events";
import type { AppState } from "../../state";

export function subscribeBattery(state: AppState, events: PageEvents): () => void {
  return stopAll([
    events.on("battery-recorder", (s) => {
      // The live samples belong to the recording in the status: a new one starts with none.
      const before = state.recorder.peek()?.session?.id;
      if (s.session && s.session.id !== before) state.samples.reset([]);
      state.recorder.value = s;
    }),
    events.on("battery-sample", (s) => {
      // Only the recording shown, and only a sample newer than the last: late or repeated events
      // cannot reorder the live line.
      if (state.recorder.peek()?.session?.id !== s.session_id) return;
      const last = state.samples.peek().at(-1);
      if (last !== undefined && s.sample.t <= last.t) return;
      state.samples.push(s.sample);
    }),
  ]);
}
