// The desktop operations the page may call besides the application's commands. They are rows of the
// same native command table, refused unless the allow-list names them.
import { act } from "./commands";
import { nul } from "./decode";
import type { OpenDialogOptions } from "./generated";
import { hasBridge, type Result } from "./index";
import { dialogChoice } from "./payloads";

export const setAlwaysOnTop = (value: boolean) => act("plugin:window|set_always_on_top", { value }, nul);

export const openUrl = (url: string) => act("plugin:opener|open_url", { url }, nul);

export function openDialog(
  options: Partial<OpenDialogOptions> = {},
): Promise<Result<string | string[] | null> | undefined> {
  const full: OpenDialogOptions = {
    title: options.title ?? "",
    multiple: options.multiple ?? false,
    directory: options.directory ?? false,
    filters: options.filters ?? [],
  };
  return act("plugin:dialog|open", { options: full }, dialogChoice);
}

// The calling window as a handle with the pin operation, the way views see it.
export interface WindowHandle {
  setAlwaysOnTop?: unknown;
}

// A page without the desktop app has no window of its own to pin.
export function currentWindow(): WindowHandle {
  if (!hasBridge()) throw new Error("the page runs without the desktop app");
  return { setAlwaysOnTop: (value: boolean) => setAlwaysOnTop(value) };
}

function text(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

// Keeps the window above the others (or not). True when the window took the change; each failure
// is written to the console and leaves the window as it was.
export async function pinWindow(value: boolean, getWindow: () => WindowHandle = currentWindow): Promise<boolean> {
  let handle: WindowHandle;
  try {
    handle = getWindow();
  } catch (error) {
    console.error(`no current window: ${text(error)}`);
    return false;
  }
  let pin: unknown;
  try {
    pin = handle.setAlwaysOnTop;
  } catch (error) {
    console.error(`window has no setAlwaysOnTop: ${text(error)}`);
    return false;
  }
  if (typeof pin !== "function") {
    console.error("window.setAlwaysOnTop is not callable");
    return false;
  }
  try {
    const result: unknown = await pin.call(handle, value);
    if (typeof result === "object" && result !== null && "ok" in result && result.ok === false) {
      const reason = "error" in result ? result.error : "";
      throw new Error(String(reason));
    }
    return true;
  } catch (error) {
    console.error(`could not pin the window: ${text(error)}`);
    return false;
  }
}

// Opens an outside address in the system's handler; a failure is only written to the console. A
// page without the desktop app opens it in a new tab of its browser.
export async function openExternal(url: string): Promise<void> {
  if (!hasBridge()) {
    window.open(url, "_blank", "noopener,noreferrer");
    return;
  }
  const result = await openUrl(url);
  if (result && !result.ok) console.error(`could not open ${url}`);
}

const dialogFailed = "command plugin:dialog|open failed: ";

// The firmware picker of the flash view and the like: the chosen path, or none.
export async function pickFiles(
  title: string,
  multiple: boolean,
  directory: boolean,
  filterName: string,
  extensions: string[],
): Promise<Result<string | string[] | null> | undefined> {
  const result = await openDialog({ title, multiple, directory, filters: [{ name: filterName, extensions }] });
  if (result && !result.ok) {
    // The dialog's own error, without the command's wording around it.
    const error = result.error.startsWith(dialogFailed) ? result.error.slice(dialogFailed.length) : result.error;
    return { ok: false, error: `file picker failed: ${error}` };
  }
  return result;
}
