// The corner notices' state: a keyboard's freeze waiting for its report to be saved or sent, and a
// radio firmware on offer.
import * as cmd from "./bridge/commands";
import { type PageEvents, stopAll } from "./bridge/events";
import { localClock, localDate, localStamp, localZone } from "./format";
import type { AppState } from "./state";

export function subscribeNotices(state: AppState, events: PageEvents): () => void {
  return stopAll([
    events.on("freeze-notice", (n) => {
      state.freezeNotice.value = n;
    }),
    events.on("radio-offer", (o) => {
      state.radioOffer.value = o;
      void cmd.lastRadioOffer().then((last) => {
        if (last !== undefined) state.radioOffer.value = last;
      });
    }),
  ]);
}

// The local time of a freeze report: "YYYY-MM-DD HH:MM:SS +HH:MM" and "YYYY-MM-DD-HHMMSS".
export function reportStamps(at: Date): { written: string; stamp: string } {
  return {
    written: `${localStamp(at)} ${localZone(at)}`,
    stamp: `${localDate(at)}-${localClock(at).replaceAll(":", "")}`,
  };
}
