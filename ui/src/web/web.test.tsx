import { afterEach, describe, expect, it, vi } from "vitest";
import messages from "../../../tests/fixtures/hid/messages.json";
import keyListFixture from "../../../tests/fixtures/hid/key_lists.json";
import origins from "../../../data/vexa/origins.json";
import redirects from "../../public/_redirects?raw";
import { App } from "../App";
import type { KeyboardModel } from "../bridge/payloads";
import { navigate } from "../router";
import { createAppState, disconnected } from "../state";
import { settle } from "../testing/fake";
import { usePageScaffolding } from "../testing/page";
import { decodeMessage, encodeMessage, type HidMessage } from "./codec";
import { DeviceIds, type HidLike, isKeyboard, modelOf, recordOf } from "./devices";
import { keyLists, sessionEventFromMessage } from "./keys";
import { browserErrorText } from "./webhid";
import "./BrowserKeyboards";

const bytesOf = (hex: string) => Uint8Array.from(hex === "" ? [] : hex.split(" ").map((h) => parseInt(h, 16)));

// The message in the fixture's form: its variant with the fields the page reads.
function described(m: HidMessage | null): unknown {
  if (!m) return null;
  switch (m.kind) {
    case "Layout":
      return { Layout: { layout_id: m.layout_id, revision_id: m.revision_id } };
    case "Layer":
      return { Layer: { layer: m.layer } };
    case "Key":
      return { Key: { col: m.col, row: m.row, pressed: m.pressed } };
    case "ProtocolVersion":
      return { ProtocolVersion: { version: m.version } };
    case "BatteryTelemetry":
      return { BatteryTelemetry: m.battery };
    case "RadioInfo": {
      const { left, right } = m.radio;
      return {
        RadioInfo: {
          left: left && { version: `${left.major}.${left.minor}.${left.revision}`, confirmed: left.confirmed },
          right: right && { confirmed: right.confirmed },
        },
      };
    }
    case "Other":
      return { Other: { type: m.type } };
    default:
      return { [m.kind]: {} };
  }
}

const hex = (b: ArrayLike<number>) => [...Array.from(b)].map((x) => x.toString(16).padStart(2, "0")).join(" ");

describe("keyboard messages", () => {
  it.each(messages.decode.map((v) => [v.note, v] as const))("decodes %s", (_note, v) => {
    const { message, answers } = decodeMessage(bytesOf(v.bytes));
    expect(described(message)).toEqual(v.message);
    expect(answers.map((a) => ({ type: a.type, payload: hex(a.payload) }))).toEqual(v.answers);
  });

  it.each(messages.encode.map((v) => [v.note, v] as const))("encodes %s", (_note, v) => {
    expect(hex(encodeMessage(v.type, bytesOf(v.payload)))).toBe(v.message);
  });

  it("keeps each model's matrix positions in the key list's order", () => {
    for (const [model, keys] of Object.entries(keyListFixture)) {
      expect(keyLists[model as KeyboardModel].map((k) => [k.row, k.col]), model).toEqual(keys);
    }
    expect(keyLists.WirelessPellion).toBe(keyLists.Pellion);
  });

  it("turns a key's matrix position into its index and leaves unknown positions out", () => {
    const keys = keyLists.Pellion;
    const key = (row: number, col: number) => sessionEventFromMessage({ kind: "Key", row, col, pressed: true }, keys);
    expect(key(4, 4)).toEqual({ kind: "Key", data: { index: 23, pressed: true } });
    expect(key(4, 0)).toBeNull();
    expect(sessionEventFromMessage({ kind: "Other", type: 21 }, keys)).toBeNull();
  });
});

function hidDevice(productId: number, productName = "Keyboard", vendorId = 0x2e8b, pages = [0xff60]): HidLike {
  return { vendorId, productId, productName, collections: pages.map((usagePage) => ({ usagePage })) };
}

describe("keyboards over the browser's HID", () => {
  it.each<[string, HidLike, string | null, KeyboardModel | null, string | null]>([
    ["a Wireless Pellion", hidDevice(0x1978, "Pellion BT"), "webhid:2e8b:1978", "WirelessPellion", "Wireless Pellion"],
    ["a Skelmir QV", hidDevice(0x4975, "Skelmir QV"), "webhid:2e8b:4975", "SkelmirQv", "Skelmir QV"],
    ["a keyboard without a product name", hidDevice(0xc6ce, ""), "webhid:2e8b:c6ce", "FennicQv", "Norvik keyboard"],
    ["an unknown product", hidDevice(0x1979), null, null, null],
    ["another vendor", hidDevice(0x1978, "Pellion", 0x1234), null, null, null],
    ["the keyboard's other interface", hidDevice(0x1977, "Pellion", 0x2e8b, [0x0001]), null, "Pellion", null],
  ])("lists %s", (_name, d, id, model, name) => {
    expect(modelOf(d.vendorId, d.productId)).toBe(model);
    expect(isKeyboard(d)).toBe(id !== null);
    if (id === null) return;
    const record = recordOf(d, new DeviceIds<HidLike>().idOf(d, []));
    expect([record.id, record.model, record.friendly_name, record.kind]).toEqual([id, model, name, "Keyboard"]);
  });

  it("numbers a second and third keyboard of one model, and each keeps its id", () => {
    const ids = new DeviceIds<HidLike>();
    const [a, b, c] = [hidDevice(0x1977), hidDevice(0x1977), hidDevice(0x1977)] as [HidLike, HidLike, HidLike];
    expect(ids.idOf(a, [])).toBe("webhid:2e8b:1977");
    expect(ids.idOf(b, [a])).toBe("webhid:2e8b:1977:2");
    expect(ids.idOf(c, [a, b])).toBe("webhid:2e8b:1977:3");
    expect(ids.idOf(a, [b, c])).toBe("webhid:2e8b:1977");
    // Once the first is gone, a newcomer takes its free id.
    expect(ids.idOf(hidDevice(0x1977), [b, c])).toBe("webhid:2e8b:1977");
  });

  it.each<[string, unknown, string]>([
    ["a text", "NotAllowedError: the device is busy", "NotAllowedError: the device is busy"],
    ["an Error", new DOMException("Failed to open the device.", "InvalidStateError"), "Failed to open the device."],
    ["another value", 42, "the browser refused the device"],
  ])("shows the browser's refusal given as %s", (_kind, thrown, text) => {
    expect(browserErrorText(thrown)).toBe(text);
  });
});

describe("the keyboards view in a browser", () => {
  // After the page's own teardown, which unmounts the view that listens to the stand-in.
  afterEach(() => Reflect.deleteProperty(navigator, "hid"));
  const scaffold = usePageScaffolding();

  function mount() {
    const state = createAppState("light");
    return { state, root: scaffold.mountApp(state) };
  }

  it("sends a browser without HID to one that has it", async () => {
    const { root } = mount();
    await settle();
    expect(root.querySelector(".splash-status")?.textContent).toBe("This browser cannot reach keyboards · Try Chrome");
    const link = root.querySelector<HTMLAnchorElement>(".splash a");
    expect(link?.textContent).toBe("Which browsers support WebHID");
    expect(link?.href).toBe("https://caniuse.com/webhid");
    expect(root.querySelector(".pair-button")).toBeNull();
  });

  it("offers pairing, then another, and waits for a keyboard being connected", async () => {
    Object.defineProperty(navigator, "hid", { value: {}, configurable: true });
    const { state, root } = mount();
    await settle();
    expect(root.querySelector(".pair-button")?.textContent).toBe("Pair a keyboard");
    const record = recordOf(hidDevice(0x1978), "webhid:2e8b:1978");
    state.devices.value = new Map([[record.id, record]]);
    state.connection.value = { ...disconnected, status: "Connecting", device: record };
    await settle();
    expect(root.querySelector(".pair-button")?.textContent).toBe("Pair another keyboard");
    expect(root.querySelector(".status-title")?.textContent).toBe("Connecting · Waiting for the keyboard");
  });

  it("greys out the window pin, saying why, and opens the editor in a new tab", async () => {
    const { state, root } = mount();
    const record = recordOf(hidDevice(0x1977), "webhid:2e8b:1977");
    state.connection.value = {
      ...disconnected,
      status: "Ready",
      device: record,
      handshake: { layout_id: "Ab3Xy", revision_id: "r9", protocol_version: null },
    };
    await settle();
    expect(root.querySelector(".tab[href='/layout']")?.hasAttribute("disabled")).toBe(false);
    const pin = root.querySelector<HTMLButtonElement>(".topbar-end .icon-button");
    expect([pin?.title, pin?.disabled]).toEqual(["Keeping the window in front needs the desktop app.", true]);
    const open = vi.spyOn(window, "open").mockImplementation(() => null);
    const edit = root.querySelector<HTMLButtonElement>(".tab-external");
    expect(edit?.disabled).toBe(false);
    edit?.click();
    expect(open.mock.calls).toEqual([[`${origins.configurator}/pellion/layouts/Ab3Xy/r9/0`, "_blank", "noopener,noreferrer"]]);
    open.mockRestore();
  });

  it("refuses a firmware file with the flash refusal", async () => {
    const { state, root } = mount();
    const record = recordOf(hidDevice(0x1977), "webhid:2e8b:1977");
    state.connection.value = { ...disconnected, status: "Connecting", device: record };
    navigate("/flash");
    await vi.waitFor(() => expect(root.querySelector(".way-file")).not.toBeNull(), { timeout: 10000 });
    root.querySelector<HTMLButtonElement>(".way-file")?.click();
    await settle();
    expect(root.querySelector(".hero.is-alert p")?.textContent).toBe("Flashing needs the desktop app.");
  });

  it("does not offer a battery recording, which the desktop app keeps", async () => {
    const { state, root } = mount();
    const record = recordOf(hidDevice(0x1978), "webhid:2e8b:1978");
    state.connection.value = { ...disconnected, status: "Ready", device: record };
    navigate("/battery");
    const start = () => [...root.querySelectorAll<HTMLButtonElement>(".battery-recorder button")].find((b) => b.textContent === "Start recording");
    await vi.waitFor(() => expect(start()).toBeDefined(), { timeout: 10000 });
    expect(start()?.disabled).toBe(true);
    expect([...root.querySelectorAll(".battery-recorder .battery-hint")].map((p) => p.textContent)).toEqual([
      "Battery recording needs the desktop app.",
    ]);
  });

  it("has the host serve the page for every address", () => {
    const rules = redirects.trim().split("\n");
    expect(rules).toEqual(["/* /index.html 200"]);
  });
});
