// The page without the desktop app: keyboards over the browser's HID interface.
import { local } from "../connection";
import type { AppState } from "../state";
import { WebKeyboards } from "./webhid";

export async function startWebHid(state: AppState, hid: HID): Promise<WebKeyboards> {
  const keyboards = new WebKeyboards(state, hid);
  local.keyboards = keyboards;
  await keyboards.start();
  return keyboards;
}
