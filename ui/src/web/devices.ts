// Keyboards as the browser's HID interface shows them: which devices are keyboards, their models,
// names and ids.
import type { DeviceInfo, KeyboardModel } from "../bridge/payloads";

export const vendorId = 0x2e8b;
export const usagePage = 0xff60;
// What the chooser offers: the maker's vendor interface only.
export const pairFilters: HIDDeviceFilter[] = [{ vendorId, usagePage }];

const productModels: Record<number, KeyboardModel> = {
  0x1307: "SkelmirQv", 0x2010: "SkelmirQv", 0x2020: "SkelmirQv", 0x2030: "SkelmirQv",
  0x4974: "SkelmirQv", 0x4975: "SkelmirQv", 0x4976: "SkelmirQv",
  0x6060: "FennicQv", 0xc6ce: "FennicQv", 0xc6cf: "FennicQv",
  0x1969: "Quarrender", 0x1972: "Quarrender",
  0x1977: "Pellion",
  0x1978: "WirelessPellion",
};

export function modelOf(vid: number, pid: number): KeyboardModel | null {
  return vid === vendorId ? (productModels[pid] ?? null) : null;
}

// The shape of a device the table needs: what the browser's HIDDevice carries.
export type HidLike = Pick<HIDDevice, "vendorId" | "productId" | "productName" | "collections">;

// A device is a keyboard when the maker and product are known and one of its collections is the
// vendor interface (a keyboard can grant its other interfaces too).
export function isKeyboard(d: HidLike): boolean {
  return modelOf(d.vendorId, d.productId) !== null && d.collections.some((c) => c.usagePage === usagePage);
}

const hex4 = (n: number) => n.toString(16).padStart(4, "0");

export function baseId(d: HidLike): string {
  return `webhid:${hex4(d.vendorId)}:${hex4(d.productId)}`;
}

export function nameOf(d: HidLike, model: KeyboardModel): string {
  if (model === "WirelessPellion") return "Wireless Pellion";
  return d.productName.trim() === "" ? "Norvik keyboard" : d.productName;
}

export function recordOf(d: HidLike, id: string): DeviceInfo {
  const model = modelOf(d.vendorId, d.productId);
  return {
    id,
    model,
    kind: "Keyboard",
    friendly_name: model ? nameOf(d, model) : d.productName,
    vid: d.vendorId,
    pid: d.productId,
    serial: null,
    port: null,
    transport: "Usb",
    presence: "Connected",
    battery: { keyboard: null, left: null, right: null, left_charging: null, right_charging: null, charge_unstable: false },
    bond: null,
  };
}

// Ids for device objects. An object keeps its id while the page lives; a second keyboard of one
// model gets ":2", a third ":3", the lowest number no listed keyboard holds.
export class DeviceIds<D extends HidLike> {
  private readonly ids = new Map<D, string>();

  idOf(d: D, listed: Iterable<D>): string {
    const known = this.ids.get(d);
    if (known) return known;
    const base = baseId(d);
    const held = new Set<string>();
    for (const other of listed) {
      const id = this.ids.get(other);
      if (id && other !== d) held.add(id);
    }
    let id = base;
    for (let n = 2; held.has(id); n++) id = `${base}:${n}`;
    this.ids.set(d, id);
    return id;
  }
}
