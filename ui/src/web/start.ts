// The page without the desktop app: keyboards over the browser's HID interface.
import { useLocalKeyboards } from "../connection";
import type { AppState } from "../state";
import { WebKeyboards } from "./webhid";

export async function startWebHid(state: AppState, hid: HID): Promise<WebKeyboards> {
  const keyboards = new WebKeyboards(state, hid);
  useLocalKeyboards(keyboards);
  await keyboards.start();
  return keyboards;
}
