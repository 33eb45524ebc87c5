// Each model's key list as matrix positions: a key's index is its place in the list, the order the
// keyboard's layouts and the heat map count keys in.
import type { ConnectionEvent, KeyboardModel } from "../bridge/payloads";
import type { HidMessage } from "./codec";

export interface MatrixKey {
  row: number;
  col: number;
}

// Builds a key list from runs of matrix positions.
class KeyRuns {
  readonly keys: MatrixKey[] = [];
  row(r: number, first: number, last: number): this {
    for (let c = first; c <= last; c++) this.keys.push({ row: r, col: c });
    return this;
  }
  col(c: number, first: number, last: number): this {
    for (let r = first; r <= last; r++) this.keys.push({ row: r, col: c });
    return this;
  }
  key(r: number, c: number): this {
    this.keys.push({ row: r, col: c });
    return this;
  }
}

const skelmir = new KeyRuns()
  .col(0, 0, 6).col(1, 0, 6).col(2, 0, 5).col(3, 0, 6).col(4, 0, 4)
  .key(5, 5).key(6, 5).key(4, 5).key(3, 5).key(2, 5).key(1, 5)
  .col(0, 7, 13).col(1, 7, 13).col(2, 8, 13).col(3, 7, 13).col(4, 9, 13)
  .key(7, 5).key(8, 5).key(9, 5).key(12, 5).key(11, 5).key(10, 5).keys;

const fennic = new KeyRuns()
  .row(0, 0, 5).row(4, 0, 5).row(1, 0, 5).row(5, 0, 5).row(2, 0, 5).row(6, 0, 5)
  .row(3, 0, 2).row(7, 3, 5).row(7, 0, 2).row(3, 3, 4).keys;

const quarrender = new KeyRuns()
  .row(0, 0, 6).row(1, 0, 6).row(2, 0, 6).row(3, 0, 5).row(4, 0, 4).key(5, 3).row(5, 0, 2)
  .row(6, 0, 6).row(7, 0, 6).row(8, 0, 6).row(9, 1, 6).row(10, 2, 6).row(11, 3, 6).keys;

const pellion = new KeyRuns()
  .row(0, 1, 6).row(1, 1, 6).row(2, 1, 6).row(3, 1, 5).key(4, 4).row(5, 0, 1)
  .row(6, 0, 5).row(7, 0, 5).row(8, 0, 5).key(10, 2).row(9, 1, 5).row(11, 5, 6).keys;

export const keyLists: Record<KeyboardModel, readonly MatrixKey[]> = {
  SkelmirQv: skelmir,
  FennicQv: fennic,
  Quarrender: quarrender,
  Pellion: pellion,
  WirelessPellion: pellion,
};

function keyIndex(keys: readonly MatrixKey[], row: number, col: number): number | null {
  const i = keys.findIndex((k) => k.row === row && k.col === col);
  return i < 0 ? null : i;
}

function versionText(major: number, minor: number, revision: number): string {
  return `${major}.${minor}.${revision}`;
}

// At most one connection event for one message; the others give none.
export function sessionEventFromMessage(m: HidMessage, keys: readonly MatrixKey[]): ConnectionEvent | null {
  switch (m.kind) {
    case "Layout":
      return { kind: "Handshake", data: { layout_id: m.layout_id, revision_id: m.revision_id, protocol_version: null } };
    case "ProtocolVersion":
      return { kind: "ProtocolVersion", data: m.version };
    case "Layer":
      return { kind: "LayerChanged", data: m.layer };
    case "Key": {
      const index = keyIndex(keys, m.row, m.col);
      return index === null ? null : { kind: "Key", data: { index, pressed: m.pressed } };
    }
    case "SmartLayerToggle":
    case "SmartLayerTrigger":
    case "PairingFailed":
      return { kind: m.kind };
    case "BatteryTelemetry": {
      const b = m.battery;
      const battery = {
        keyboard: null,
        left: b.left_level,
        right: b.right_level,
        left_charging: b.left_charging,
        right_charging: b.right_charging,
        charge_unstable: b.charger_stability === 1 || b.charger_stability === 2,
      };
      return { kind: "Telemetry", data: { battery, trrs: b.trrs } };
    }
    case "RadioInfo": {
      const { left, right } = m.radio;
      return {
        kind: "RadioInfo",
        data: {
          left: left ? { version: versionText(left.major, left.minor, left.revision), hash: left.hash, confirmed: left.confirmed } : null,
          right: right ? { tag: right.tag, confirmed: right.confirmed } : null,
        },
      };
    }
    default:
      return null;
  }
}
