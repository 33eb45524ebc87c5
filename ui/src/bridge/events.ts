// One subscription per native event, each with the decoder of its payload. The page makes them all
// at start, before it asks for the state they update, and hands each payload to the features that
// listen for that event (PageEvents).
import { any, boxed, type Decoder, opt } from "./decode";
import { type EventName, hasBridge, listenEvent } from "./index";
import * as p from "./payloads";

export interface EventHandlers {
  "device-event": (e: p.DeviceEvent) => void;
  "connection-event": (e: p.ConnectionEvent) => void;
  pinned: (pin: p.PinKey | null) => void;
  "flash-state": (s: p.FlashSnapshot) => void;
  "flash-progress": (s: p.FlashProgress) => void;
  "flash-update-progress": (e: ReturnType<typeof p.updateEvent>) => void;
  "drag-enter": (d: p.DragPayload) => void;
  "drag-over": (d: p.DragPayload) => void;
  "drag-leave": (d: p.DragPayload | null) => void;
  "drag-drop": (d: p.DragPayload) => void;
  "active-app": (e: ReturnType<typeof p.appEvent>) => void;
  "log-entry": (e: p.LogEntry) => void;
  "smart-layers": (s: p.SmartLayers) => void;
  "battery-recorder": (s: p.RecorderStatus) => void;
  "battery-sample": (s: p.BatterySampleEvent) => void;
  "flash-link": () => void;
  "open-live-view": () => void;
  "update-progress": (d: p.DownloadProgress) => void;
  "freeze-notice": (n: p.FreezeNotice | null) => void;
  "radio-offer": (o: p.RadioOffer | null) => void;
}

type Decoders = { [K in keyof EventHandlers]: Decoder<Parameters<EventHandlers[K]>[0]> };

export const eventDecoders: Decoders = {
  "device-event": p.deviceEvent,
  "connection-event": p.connectionEvent,
  pinned: opt(p.pinKey),
  "flash-state": p.flashSnapshot,
  "flash-progress": p.flashProgress,
  "flash-update-progress": p.updateEvent,
  "drag-enter": p.dragPayload,
  "drag-over": p.dragPayload,
  "drag-leave": opt(p.dragPayload),
  "drag-drop": p.dragPayload,
  "active-app": p.appEvent,
  "log-entry": p.logEntry,
  "smart-layers": p.smartLayers,
  "battery-recorder": p.recorderStatus,
  "battery-sample": p.sampleEvent,
  "flash-link": (v, at) => {
    any(v, at);
  },
  "open-live-view": (v, at) => {
    any(v, at);
  },
  "update-progress": p.downloadProgress,
  "freeze-notice": opt(p.freezeNotice),
  "radio-offer": opt(p.radioOffer),
};

async function listenOne<K extends keyof EventHandlers>(name: K, handlers: EventHandlers): Promise<void> {
  const decoder = eventDecoders[name] as Decoder<Parameters<EventHandlers[K]>[0]>;
  const handler = handlers[name] as (payload: Parameters<EventHandlers[K]>[0]) => void;
  await listenEvent(name satisfies EventName, boxed(decoder), (box) => handler(box.value));
}

// Subscribes every event; resolves once each subscription is settled (made or failed).
export async function listenAll(handlers: EventHandlers): Promise<void> {
  if (!hasBridge()) return;
  const names = Object.keys(eventDecoders) as Array<keyof EventHandlers>;
  await Promise.all(names.map((name) => listenOne(name, handlers)));
}

type Listener = (payload: never) => void;

// The page's listeners of the native events: each feature subscribes to the events it needs and is
// given its unsubscribe. An event's listeners hear it in the order they subscribed, so where two
// features act on one event, the order of their subscriptions is the order of their effects.
export class PageEvents {
  private readonly listeners = new Map<keyof EventHandlers, Listener[]>();

  on<K extends keyof EventHandlers>(name: K, listener: EventHandlers[K]): () => void {
    // Each subscription is an entry of its own: a function subscribed twice is heard twice, and each
    // unsubscribe takes away one.
    const entry: Listener = (payload) => (listener as Listener)(payload);
    this.listeners.set(name, [...(this.listeners.get(name) ?? []), entry]);
    return () => this.listeners.set(name, (this.listeners.get(name) ?? []).filter((l) => l !== entry));
  }

  // Subscribes every native event once; resolves once each subscription is settled.
  listen(): Promise<void> {
    const handlers: Partial<Record<keyof EventHandlers, (payload: never) => void>> = {};
    for (const name of Object.keys(eventDecoders) as Array<keyof EventHandlers>) {
      handlers[name] = (payload) => {
        for (const listener of this.listeners.get(name) ?? []) listener(payload);
      };
    }
    return listenAll(handlers as EventHandlers);
  }
}

// One unsubscribe for a feature's several.
export function stopAll(stops: ReadonlyArray<() => void>): () => void {
  return () => {
    for (const stop of stops) stop();
  };
}

// The picture loader's own subscription.
export function listenKeyIcons(handler: (u: { icon: string; theme: string; svg: string }) => void): Promise<void> {
  return listenEvent("key-icon-updated", boxed(p.keyIconUpdate), (box) => handler(box.value));
}
