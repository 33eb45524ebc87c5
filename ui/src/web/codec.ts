// The keyboard's 32-byte HID messages, read and written in the page as the desktop's codec does:
// byte 0 the message type, then the payload, zero fill; numbers little-endian.

export const messageSize = 32;
const terminator = 0xfe;

export interface Answer {
  type: number;
  payload: number[];
}

export interface BatteryFields {
  left_level: number | null;
  left_charging: boolean | null;
  right_level: number | null;
  right_charging: boolean | null;
  trrs: boolean | null;
  // Body byte 28: 0xFF none, 0..2 named, any other value kept as it is.
  charger_stability: number | null;
}

export interface RadioFields {
  left: { major: number; minor: number; revision: number; build: number; hash: number[]; confirmed: boolean } | null;
  right: { tag: number[]; confirmed: boolean } | null;
}

// The messages the page acts on carry their fields; the others only their type.
export type HidMessage =
  | { kind: "Layout"; layout_id: string; revision_id: string }
  | { kind: "PairingCode" }
  | { kind: "PairingFailed" }
  | { kind: "Layer"; layer: number }
  | { kind: "Key"; col: number; row: number; pressed: boolean }
  | { kind: "SmartLayerToggle" }
  | { kind: "SmartLayerTrigger" }
  | { kind: "BatteryTelemetry"; battery: BatteryFields }
  | { kind: "RadioInfo"; radio: RadioFields }
  | { kind: "ProtocolVersion"; version: number }
  | { kind: "Other"; type: number };

export interface Decoded {
  message: HidMessage | null;
  answers: Answer[];
}

// Types whose payload is every byte after the type byte; the others stop at the first 0xFE.
const fullPayload = new Set([13, 14, 15, 17, 18, 19, 20, 21, 0xff]);

const le16 = (m: Uint8Array, at: number) => (m[at] ?? 0) | ((m[at + 1] ?? 0) << 8);
const le32 = (m: Uint8Array, at: number) => (le16(m, at) + le16(m, at + 2) * 0x10000) >>> 0;

// A versioned body: body byte k is message byte 3 + k, present only inside the declared length and
// inside what arrived.
function bodyOf(m: Uint8Array) {
  const len = m[2] ?? 0;
  const byte = (k: number): number | null => (k + 1 <= len && 3 + k + 1 <= m.length ? (m[3 + k] ?? null) : null);
  return byte;
}

function decodeBattery(m: Uint8Array): BatteryFields {
  const byte = bodyOf(m);
  const level = (k: number) => {
    const b = byte(k);
    return b !== null && b <= 100 ? b : null;
  };
  const charging = (k: number) => {
    const b = byte(k);
    return b !== null && b & 0x80 ? (b & 1) !== 0 : null;
  };
  const trrs = byte(26);
  const stability = byte(28);
  return {
    left_level: level(0),
    left_charging: charging(1),
    right_level: level(3),
    right_charging: charging(4),
    trrs: trrs === 0 ? false : trrs === 1 ? true : null,
    charger_stability: stability === null || stability === 0xff ? null : stability,
  };
}

function decodeRadio(m: Uint8Array): RadioFields {
  const flags = m[2] ?? 0;
  return {
    left:
      flags & 0x01
        ? {
            major: m[3] ?? 0,
            minor: m[4] ?? 0,
            revision: le16(m, 5),
            build: le32(m, 7),
            hash: [...m.subarray(11, 19)],
            confirmed: (flags & 0x02) !== 0,
          }
        : null,
    right: flags & 0x04 ? { tag: [...m.subarray(19, 27)], confirmed: (flags & 0x08) !== 0 } : null,
  };
}

const utf8 = new TextDecoder("utf-8", { fatal: false });

// One message as received, without report id. Never throws: input that matches no rule gives no
// message and no answers.
export function decodeMessage(bytes: Uint8Array): Decoded {
  const out: Decoded = { message: null, answers: [] };
  if (bytes.length === 0) return out;
  const t = bytes[0] ?? 0;
  let m = bytes;
  if (t === 0xfe) m = bytes.subarray(0, Math.min(bytes.length, 2));
  else if (!fullPayload.has(t)) {
    const end = bytes.indexOf(terminator, 1);
    if (end >= 0) m = bytes.subarray(0, end);
  }
  const n = m.length;
  const versioned = n >= 3 && m[1] === 1;
  switch (t) {
    case 0: {
      if (n < 2) break;
      const text = utf8.decode(m.subarray(1));
      const slash = text.indexOf("/");
      if (slash < 0) break;
      out.message = { kind: "Layout", layout_id: text.slice(0, slash), revision_id: text.slice(slash + 1) };
      out.answers.push({ type: 1, payload: [0, 0, 0, 0, 0, 0] }, { type: 0xfe, payload: [] });
      break;
    }
    case 1:
      out.message = { kind: "PairingCode" };
      if (n >= 7) out.answers.push({ type: 2, payload: [...m.subarray(1, 7)] });
      break;
    case 3:
      out.message = { kind: "PairingFailed" };
      break;
    case 2:
    case 4:
      out.message = { kind: "Other", type: t };
      break;
    case 5:
      if (n >= 2) out.message = { kind: "Layer", layer: m[1] ?? 0 };
      break;
    case 6:
    case 7:
      if (n >= 3) out.message = { kind: "Key", col: m[1] ?? 0, row: m[2] ?? 0, pressed: t === 6 };
      break;
    case 9:
      out.message = { kind: "SmartLayerToggle" };
      break;
    case 10:
      out.message = { kind: "SmartLayerTrigger" };
      break;
    case 13:
      if (versioned) out.message = { kind: "BatteryTelemetry", battery: decodeBattery(m) };
      break;
    case 14:
    case 15:
      if (versioned) out.message = { kind: "Other", type: t };
      break;
    case 17:
    case 20:
      // A record chunk carries at most 24 data bytes.
      if (n >= 32 && (t === 17 || (m[7] ?? 0) <= 24)) out.message = { kind: "Other", type: t };
      break;
    case 18:
      if (n < 2) break;
      if (m[1] !== 1) out.message = { kind: "RadioInfo", radio: { left: null, right: null } };
      else if (n >= 27) out.message = { kind: "RadioInfo", radio: decodeRadio(m) };
      break;
    case 19:
      if (n >= 11) out.message = { kind: "Other", type: t };
      break;
    case 21:
    case 0xff:
      if (n >= 2) out.message = { kind: "Other", type: t };
      break;
    case 0xfd:
    case 0xfe:
      if (n >= 2) out.message = { kind: "ProtocolVersion", version: m[1] ?? 0 };
      break;
    default:
      break;
  }
  return out;
}

// The 32 message bytes: type, the first 31 payload bytes, zero fill. Sent as output report 0.
export function encodeMessage(type: number, payload: ArrayLike<number> = []): Uint8Array<ArrayBuffer> {
  const msg = new Uint8Array(messageSize);
  msg[0] = type;
  const n = Math.min(payload.length, messageSize - 1);
  for (let i = 0; i < n; i++) msg[1 + i] = payload[i] ?? 0;
  return msg;
}
