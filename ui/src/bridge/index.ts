// The one module that talks to the native side. Views call these wrappers and
// never touch the global bridge object. Command names, their arguments and the
// event names are typed by the map generated from the native command table.
import type { Commands, Events } from "./generated";

export type CommandName = keyof Commands;
export type ArgsOf<K extends CommandName> = Commands[K]["args"];
export type ReplyOf<K extends CommandName> = Commands[K]["reply"];
// Events the page subscribes to whose rows the native table does not list yet; each is read from
// its documented JSON form until the map types it.
export type PendingEventName =
  | "device-event" | "connection-event" | "pinned" | "flash-update-progress"
  | "drag-enter" | "drag-over" | "drag-leave" | "drag-drop" | "active-app" | "smart-layers" | "battery-recorder"
  | "battery-sample" | "flash-link" | "open-live-view" | "update-progress" | "freeze-notice" | "radio-offer"
  | "key-icon-updated";
export type EventName = keyof Events | PendingEventName;

export interface EventObject {
  event: string;
  id: number;
  payload?: unknown;
}

export interface NativeBridge {
  core: { invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown> };
  event: { listen(event: string, handler: (e: EventObject) => void): Promise<() => void> };
}

declare global {
  interface Window {
    __CORVANE__?: NativeBridge;
  }
}

export type Result<T> = { ok: true; value: T } | { ok: false; error: string };

export function hasBridge(): boolean {
  return typeof window !== "undefined" && window.__CORVANE__ !== undefined;
}

// An error as one line: a text as it is, an Error's message, anything else as JSON.
export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  try {
    return JSON.stringify(error);
  } catch {
    return String(error);
  }
}

// One command call. `decode` checks the reply's shape and returns its
// complaint as a string when it does not fit.
export async function invokeCommand<K extends CommandName, T>(
  cmd: K,
  args: ArgsOf<K>,
  decode: (value: unknown) => T | string,
): Promise<Result<T> | undefined> {
  const bridge = window.__CORVANE__;
  if (!bridge) return undefined;
  let reply: unknown;
  try {
    reply = await bridge.core.invoke(cmd, args as Record<string, unknown>);
  } catch (error) {
    return { ok: false, error: `command ${cmd} failed: ${errorText(error)}` };
  }
  const decoded = decode(reply);
  if (typeof decoded === "string") {
    return { ok: false, error: `command ${cmd} returned an unexpected payload: ${decoded}` };
  }
  return { ok: true, value: decoded };
}

export async function listenEvent<K extends EventName, T>(
  event: K,
  decode: (value: unknown) => T | string,
  handler: (payload: T) => void,
): Promise<void> {
  const bridge = window.__CORVANE__;
  if (!bridge) return;
  try {
    await bridge.event.listen(event, (e) => {
      if (!("payload" in e)) {
        console.error(`event ${event} has no payload: ${JSON.stringify(e)}`);
        return;
      }
      const decoded = decode(e.payload);
      if (typeof decoded === "string") {
        console.error(`event ${event} has an unexpected payload: ${decoded}`);
        return;
      }
      handler(decoded);
    });
  } catch {
    console.error(`failed to listen for ${event}`);
  }
}

export function decodeText(value: unknown): string | { text: string } {
  return typeof value === "string" ? { text: value } : `invalid type: ${typeof value}, expected a string`;
}

// app_version: the running program's version.
export async function appVersion(): Promise<Result<string> | undefined> {
  const result = await invokeCommand("app_version", {}, decodeText);
  if (!result || !result.ok) return result;
  return { ok: true, value: result.value.text };
}
