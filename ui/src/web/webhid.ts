// Keyboards over the browser's HID interface, for the page without the desktop app: pairing, the
// granted keyboards, and one live session at a time, whose events the shell applies as it applies
// the desktop's connection events.
import { batch } from "@preact/signals";
import type { CloseReason, ConnectionError, ConnectionEvent, DeviceInfo } from "../bridge/payloads";
import { applyConnectionEvent, applyDeviceEvent, deviceName } from "../connection";
import { logInPage } from "../logs";
import { type AppState, disconnected } from "../state";
import { connectionErrorText } from "../views/Keyboards";
import { countPress, flushHeatmap } from "../views/heatmap/store";
import { decodeMessage, encodeMessage } from "./codec";
import { DeviceIds, isKeyboard, pairFilters, recordOf } from "./devices";
import { keyLists, type MatrixKey, sessionEventFromMessage as messageEvent } from "./keys";

// The keyboard must say which layout it runs within this long of the opening request.
export const answerWaitMs = 5000;

// The log target of the page's keyboard entries: the desktop's, so they share its topic.
const keyboardTarget = "corvane::keyboard";

// The text of whatever the browser threw.
export function browserErrorText(e: unknown): string {
  if (typeof e === "string") return e;
  if (typeof e === "object" && e !== null && "message" in e && typeof e.message === "string") return e.message;
  return "the browser refused the device";
}

interface Session {
  id: string;
  device: HIDDevice;
  record: DeviceInfo;
  keys: readonly MatrixKey[];
  answered: boolean;
  ended: boolean;
  timer: ReturnType<typeof setTimeout> | null;
  onReport: (e: HIDInputReportEvent) => void;
  // Reports are handled one after another: a message's answers go out before the next is read.
  inbox: Promise<void>;
  outbox: Promise<void>;
}

export class WebKeyboards {
  private readonly listed = new Map<string, HIDDevice>();
  private readonly ids = new DeviceIds<HIDDevice>();
  private session: Session | null = null;

  constructor(
    private readonly state: AppState,
    private readonly hid: HID,
  ) {}

  // The keyboards this site may already use, and the browser's plug and unplug events.
  async start(): Promise<void> {
    this.hid.addEventListener("connect", (e) => this.add(e.device));
    this.hid.addEventListener("disconnect", (e) => this.remove(e.device));
    const granted = await this.hid.getDevices();
    for (const d of granted) this.add(d);
  }

  // From the pair button: the browser's chooser. Closing it without a choice changes nothing.
  async pair(): Promise<void> {
    let chosen: HIDDevice[];
    try {
      chosen = await this.hid.requestDevice({ filters: pairFilters });
    } catch (e) {
      const text = browserErrorText(e);
      console.error(`could not pair a keyboard: ${text}`);
      logInPage(this.state, "Warn", keyboardTarget, "Couldn't pair a keyboard", { detail: text });
      return;
    }
    for (const d of chosen) this.add(d);
  }

  private add(d: HIDDevice): void {
    if (!isKeyboard(d) || [...this.listed.values()].includes(d)) return;
    const id = this.ids.idOf(d, this.listed.values());
    this.listed.set(id, d);
    applyDeviceEvent(this.state, { kind: "Connected", data: recordOf(d, id) });
  }

  private remove(d: HIDDevice): void {
    const s = this.session;
    if (s && s.device === d) void this.end(s, { kind: "DeviceLost" });
    for (const [id, listed] of this.listed) {
      if (listed !== d) continue;
      this.listed.delete(id);
      applyDeviceEvent(this.state, { kind: "Disconnected", data: id });
    }
  }

  async connect(id: string): Promise<void> {
    const device = this.listed.get(id);
    const known = this.state.devices.peek().get(id);
    if (!device || !known) {
      this.failBeforeOpen(id, known ?? null, "DeviceNotFound");
      return;
    }
    if (this.session) await this.end(this.session, { kind: "Requested" });
    const { state } = this;
    batch(() => {
      state.attempt.value = { id, phase: "connecting" };
      state.disconnectRequested.value = false;
      state.connection.value = { ...disconnected, status: "Connecting", device: known };
    });
    if (!device.opened) {
      try {
        await device.open();
      } catch (e) {
        this.failBeforeOpen(id, known, { AccessDenied: browserErrorText(e) });
        return;
      }
    }
    const s: Session = {
      id,
      device,
      record: known,
      keys: known.model ? keyLists[known.model] : [],
      answered: false,
      ended: false,
      timer: null,
      onReport: (e) => {
        const bytes = new Uint8Array(e.data.buffer, e.data.byteOffset, e.data.byteLength);
        s.inbox = s.inbox.then(() => this.read(s, bytes));
      },
      inbox: Promise.resolve(),
      outbox: Promise.resolve(),
    };
    this.session = s;
    device.addEventListener("inputreport", s.onReport);
    this.apply({ kind: "Opened", data: known });
    this.send(s, 0, []);
    s.timer = setTimeout(() => {
      if (!s.answered) void this.end(s, { kind: "Failed", data: "PractiqUnavailable" });
    }, answerWaitMs);
  }

  async disconnect(): Promise<void> {
    const { state } = this;
    batch(() => {
      state.disconnectRequested.value = true;
      state.attempt.value = null;
    });
    if (this.session) await this.end(this.session, { kind: "Requested" });
    else state.connection.value = disconnected;
  }

  private failBeforeOpen(id: string, device: DeviceInfo | null, error: ConnectionError): void {
    this.logFailure(id, device, error);
    batch(() => {
      this.state.connection.value = { ...disconnected, device, error };
      this.state.attempt.value = { id, phase: "failed" };
    });
  }

  // The sheet's "Check the logs" finds the entry by the keyboard's id, as it finds the desktop's.
  private logFailure(id: string, device: DeviceInfo | null, error: ConnectionError): void {
    const name = device ? deviceName(device) : "the keyboard";
    logInPage(this.state, "Error", keyboardTarget, `The connection to ${name} failed`, { detail: connectionErrorText(error), device: id });
  }

  // Output report 0: the 32 message bytes. A failed write ends the session.
  private send(s: Session, type: number, payload: number[]): Promise<void> {
    const report = encodeMessage(type, payload);
    s.outbox = s.outbox.then(async () => {
      if (s.ended) return;
      try {
        await s.device.sendReport(0, report);
      } catch (e) {
        void this.end(s, { kind: "Failed", data: { Transport: browserErrorText(e) } });
      }
    });
    return s.outbox;
  }

  private async read(s: Session, bytes: Uint8Array): Promise<void> {
    if (s.ended) return;
    const { message, answers } = decodeMessage(bytes);
    if (answers.length > 0) await Promise.all(answers.map((a) => this.send(s, a.type, a.payload)));
    if (!message || s.ended) return;
    if (message.kind === "Layout") s.answered = true;
    const event = messageEvent(message, s.keys);
    if (event) this.apply(event);
  }

  private async end(s: Session, reason: CloseReason): Promise<void> {
    if (s.ended) return;
    s.ended = true;
    if (s.timer !== null) clearTimeout(s.timer);
    s.device.removeEventListener("inputreport", s.onReport);
    if (this.session === s) this.session = null;
    if (reason.kind === "Failed") this.logFailure(s.id, s.record, reason.data);
    this.apply({ kind: "Closed", data: { reason } });
    try {
      await s.device.close();
    } catch (e) {
      console.error(`could not close the keyboard: ${browserErrorText(e)}`);
    }
  }

  // One event, applied as a "connection-event" from the desktop is, with the connection's
  // snapshot kept here since no desktop holds it.
  private apply(e: ConnectionEvent): void {
    const { state } = this;
    batch(() => {
      if (e.kind === "Closed") flushHeatmap(state.heatmap);
      applyConnectionEvent(state, e);
      const s = state.connection.peek();
      switch (e.kind) {
        case "Handshake":
          state.connection.value = { ...s, status: "Ready", handshake: e.data, error: null };
          if (state.attempt.peek()?.phase === "connecting") state.attempt.value = null;
          break;
        case "ProtocolVersion":
          if (s.handshake) state.connection.value = { ...s, handshake: { ...s.handshake, protocol_version: e.data } };
          break;
        case "LayerChanged":
          state.connection.value = { ...s, layer: e.data };
          break;
        case "Telemetry":
          state.connection.value = { ...s, trrs: e.data.trrs };
          break;
        case "Closed": {
          const r = e.data.reason;
          const error = r.kind === "Failed" ? r.data : null;
          state.connection.value = { ...disconnected, device: s.device, error };
          break;
        }
        default:
          break;
      }
      if (e.kind === "Key" && e.data.pressed) countPress(state, e.data.index);
    });
  }
}
