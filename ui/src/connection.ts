// The connection store: the device map, the live connection and its session, the pinned keyboard.
import { batch } from "@preact/signals";
import * as cmd from "./bridge/commands";
import { type PageEvents, stopAll } from "./bridge/events";
import type { ConnectionEvent, ConnectionSnapshot, DeviceEvent, DeviceInfo, PinKey } from "./bridge/payloads";
import type { AppState, LiveSession } from "./state";

export const modelNames = {
  SkelmirQv: "Skelmir QV",
  FennicQv: "Fennic QV",
  Quarrender: "Quarrender",
  Pellion: "Pellion",
  WirelessPellion: "Pellion",
} as const;

export const modelSlugs = {
  SkelmirQv: "skelmir-qv",
  FennicQv: "fennic-qv",
  Quarrender: "quarrender",
  Pellion: "pellion",
  WirelessPellion: "pellion",
} as const;

export function isBootloader(d: DeviceInfo): boolean {
  return d.kind !== "Keyboard";
}

export function deviceName(d: DeviceInfo): string {
  if (d.model === "WirelessPellion") return "Wireless Pellion";
  if (d.model) return modelNames[d.model];
  return isBootloader(d) ? "Keyboard" : d.friendly_name;
}

// The other side of a Wireless Pellion listed over both USB and Bluetooth.
export function findTwin(records: Iterable<DeviceInfo>, device: DeviceInfo): DeviceInfo | null {
  const all = [...records].filter((r) => r.id !== device.id);
  all.push(device);
  const usb = all.filter(
    (r) =>
      r.transport === "Usb" &&
      (r.model === "WirelessPellion" || (r.kind !== "Keyboard" && r.kind.Bootloader === "EmberlokV2")),
  );
  const ble = all.filter((r) => r.transport === "Ble" && r.model === "WirelessPellion");
  const [u] = usb;
  const [b] = ble;
  if (usb.length !== 1 || ble.length !== 1 || !u || !b || u.kind !== "Keyboard") return null;
  if (device.id === u.id) return b;
  if (device.id === b.id) return u;
  return null;
}

export function pinKeyOf(d: DeviceInfo): PinKey | null {
  if (d.transport === "Ble") {
    return d.model === "WirelessPellion" && d.bond !== null ? { pid: 0, layout_id: "", bond: d.bond } : null;
  }
  if (d.serial === null) return null;
  const slash = d.serial.indexOf("/");
  const layout = slash < 0 ? d.serial : d.serial.slice(0, slash);
  return layout === "" ? null : { pid: d.pid, layout_id: layout, bond: null };
}

export function matchesPin(d: DeviceInfo, pin: PinKey): boolean {
  const own = pinKeyOf(d);
  if (!own) return false;
  if (own.layout_id !== "" && own.pid === pin.pid && own.layout_id === pin.layout_id) return true;
  return own.bond != null && pin.bond != null && own.bond === pin.bond;
}

export function mergePinKey(old: PinKey, next: PinKey): PinKey {
  const out: PinKey = { ...old };
  if (next.layout_id !== "") {
    out.pid = next.pid;
    out.layout_id = next.layout_id;
  }
  if (next.bond != null) out.bond = next.bond;
  return out;
}

// Asks for the snapshot with a number; a reply older than one already applied is dropped.
export async function askSnapshot(
  state: AppState,
  ask: () => Promise<ConnectionSnapshot | undefined>,
): Promise<"applied" | "stale" | "failed"> {
  const number = ++state.snapshotAsked.value;
  const reply = await ask();
  if (!reply) return "failed";
  if (number < state.snapshotApplied.value) return "stale";
  state.snapshotApplied.value = number;
  applySnapshot(state, reply);
  return "applied";
}

function applySnapshot(state: AppState, s: ConnectionSnapshot): void {
  batch(() => {
    state.connection.value = s;
    // A ready connection ends any attempt; its card now shows "Connected".
    if (state.attempt.value?.phase === "connecting" && s.status === "Ready") state.attempt.value = null;
    if (s.status !== "Disconnected") state.disconnectRequested.value = false;
  });
}

// Keyboards the page reaches itself, without the desktop app (the browser's HID interface).
export interface LocalKeyboards {
  pair(): Promise<void>;
  connect(id: string): Promise<void>;
  disconnect(): Promise<void>;
}

export const local: { keyboards: LocalKeyboards | null } = { keyboards: null };

// Connect or Retry on a card.
export async function connect(state: AppState, id: string): Promise<void> {
  if (local.keyboards) return local.keyboards.connect(id);
  state.attempt.value = { id, phase: "connecting" };
  let failed = false;
  const result = await askSnapshot(state, async () => {
    const reply = await cmd.connectDevice(id);
    if (!reply) failed = true;
    return reply;
  });
  const attempt = state.attempt.value;
  if (attempt?.id !== id || attempt.phase !== "connecting") return;
  if (failed) {
    state.attempt.value = { id, phase: "failed" };
    return;
  }
  if (result === "applied") {
    const s = state.connection.value;
    if (s.error !== null && s.status === "Disconnected") state.attempt.value = { id, phase: "failed" };
    else if (s.status === "Ready") state.attempt.value = null;
  }
}

export async function disconnect(state: AppState): Promise<void> {
  if (local.keyboards) return local.keyboards.disconnect();
  state.disconnectRequested.value = true;
  state.attempt.value = null;
  await askSnapshot(state, cmd.disconnectDevice);
}

export function refreshConnection(state: AppState): Promise<unknown> {
  return askSnapshot(state, cmd.getConnection);
}

function newSession(device: DeviceInfo): LiveSession {
  return {
    device,
    handshake: null,
    protocolVersion: null,
    layer: null,
    held: new Set(),
    battery: null,
    trrs: null,
    radio: null,
    freeze: null,
    pairingFailed: false,
    smartToggles: 0,
    smartTriggers: 0,
  };
}

// The connection's events: the device map, the live session (whose snapshot is read again where an
// event asks for it) and the pinned keyboard.
export function subscribeConnection(state: AppState, events: PageEvents): () => void {
  return stopAll([
    events.on("device-event", (e) => applyDeviceEvent(state, e)),
    events.on("connection-event", (e) => {
      if (applyConnectionEvent(state, e)) void refreshConnection(state);
    }),
    events.on("pinned", (pin) => {
      state.pinned.value = pin;
    }),
  ]);
}

// Applies one connection event; answers whether the snapshot should be read again.
export function applyConnectionEvent(state: AppState, e: ConnectionEvent): boolean {
  const s = state.session.value;
  const update = (patch: Partial<LiveSession>) => {
    if (s) state.session.value = { ...s, ...patch };
  };
  switch (e.kind) {
    case "Opened":
      state.session.value = newSession(e.data);
      break;
    case "Moved":
      update({ device: e.data });
      break;
    case "Handshake":
      update({ handshake: e.data });
      break;
    case "ProtocolVersion":
      update({ protocolVersion: e.data });
      break;
    case "LayerChanged":
      update({ layer: e.data });
      return false;
    case "Key": {
      if (!s) return false;
      const held = new Set(s.held);
      if (e.data.pressed) held.add(e.data.index);
      else held.delete(e.data.index);
      update({ held });
      return false;
    }
    case "SmartLayerToggle":
      update({ smartToggles: (s?.smartToggles ?? 0) + 1 });
      break;
    case "SmartLayerTrigger":
      update({ smartTriggers: (s?.smartTriggers ?? 0) + 1 });
      break;
    case "PairingFailed":
      update({ pairingFailed: true });
      break;
    case "Telemetry":
      update({ battery: e.data.battery, trrs: e.data.trrs });
      break;
    case "RadioInfo":
      update({ radio: e.data });
      break;
    case "FreezeRecord":
      update({ freeze: e.data });
      break;
    case "Closed": {
      const attempt = state.attempt.value;
      // The session ends: no held keys, no layer.
      state.session.value = null;
      if (attempt) {
        // Only the attempt's own failure marks its card; a lost or closed device returns it to idle.
        state.attempt.value = e.data.reason.kind === "Failed" ? { id: attempt.id, phase: "failed" } : null;
      }
      break;
    }
  }
  return true;
}

export function applyDeviceEvent(state: AppState, e: DeviceEvent): void {
  const map = new Map(state.devices.value);
  if (e.kind === "Connected") {
    const before = map.get(e.data.id);
    map.set(e.data.id, e.data);
    batch(() => {
      state.devices.value = new Map([...map.entries()].sort(([a], [b]) => byteOrder(a, b)));
      // A battery or name change sends the whole record again: only an arrival (a new id, or a
      // paired keyboard coming into range) is announced, and only an arrival clears a failure.
      if (before && !(before.presence === "Paired" && e.data.presence !== "Paired")) return;
      state.announcement.value = `${deviceName(e.data)} connected.`;
      clearFailureOf(state, e.data);
    });
    return;
  }
  const known = map.get(e.data);
  if (!known) return;
  map.delete(e.data);
  state.devices.value = map;
  state.announcement.value = `${deviceName(known)} disconnected.`;
}

// The same keyboard under a new record: its id, or its cable's serial and product, or its bond.
export function sameKeyboard(a: DeviceInfo, b: DeviceInfo): boolean {
  if (a.id === b.id) return true;
  if (a.transport !== b.transport) return false;
  if (a.transport === "Usb") return a.serial !== null && a.serial === b.serial && a.pid === b.pid;
  return a.bond !== null && a.bond === b.bond;
}

// A keyboard that comes back is no longer "no longer connected": the failure of its last
// connection and of its card's attempt go; the next connection brings its own state.
function clearFailureOf(state: AppState, arrived: DeviceInfo): void {
  const s = state.connection.value;
  if (s.status === "Disconnected" && s.error !== null && s.device && sameKeyboard(s.device, arrived)) {
    state.connection.value = { ...s, error: null };
  }
  const attempt = state.attempt.value;
  const failedOn = attempt?.phase === "failed" ? state.devices.value.get(attempt.id) ?? s.device : null;
  if (attempt?.phase === "failed" && (attempt.id === arrived.id || (failedOn && sameKeyboard(failedOn, arrived)))) {
    state.attempt.value = null;
  }
}

// Ids order byte-wise, as the native map keeps them.
export function byteOrder(a: string, b: string): number {
  return a < b ? -1 : a > b ? 1 : 0;
}

export function fillDevices(state: AppState, list: DeviceInfo[]): void {
  state.devices.value = new Map([...list].sort((a, b) => byteOrder(a.id, b.id)).map((d) => [d.id, d]));
}

// Checking or unchecking "Connect automatically": the state changes at once; a failed write puts
// the previous pin back.
export async function setPin(state: AppState, pin: PinKey | null): Promise<void> {
  const previous = state.pinned.value;
  state.pinned.value = pin;
  const reply = await cmd.setPinned(pin);
  if (!reply) {
    state.pinned.value = previous;
    return;
  }
  state.pinned.value = reply.pinned;
}
