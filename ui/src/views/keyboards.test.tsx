import { describe, expect, it, vi } from "vitest";
import type { DeviceInfo } from "../bridge/payloads";
import { path } from "../router";
import { startShell } from "../startup";
import { createAppState, type AppState } from "../state";
import { FakeBridge, fixture, Rejection, settle } from "../testing/fake";
import { usePageScaffolding } from "../testing/page";
import { cardsOf } from "./Keyboards";

function device(name: string, patch: Partial<DeviceInfo> = {}): DeviceInfo {
  return { ...(fixture(name) as DeviceInfo), ...patch };
}

const scaffold = usePageScaffolding();

async function mount(fake: FakeBridge): Promise<{ state: AppState; root: HTMLElement }> {
  fake.install();
  const state = createAppState("light");
  const root = scaffold.mountApp(state);
  await startShell(state);
  await settle();
  return { state, root };
}

function desktop(devices: DeviceInfo[], extra: Record<string, unknown> = {}): FakeBridge {
  return new FakeBridge({
    get_settings: fixture("settings"),
    list_devices: devices,
    get_connection: { ...(fixture("connection_failed") as object), error: null },
    ...extra,
  });
}

describe("cards", () => {
  const usbWireless = device("device_usb", { id: "usb:3", model: "WirelessPellion" });
  const cases: Array<[string, DeviceInfo[], string[]]> = [
    ["USB", [device("device_usb")], ["usb"]],
    ["Bluetooth", [device("device_ble")], ["bluetooth"]],
    ["a Wireless Pellion over both links is one card", [device("device_ble"), usbWireless], ["both"]],
    ["paired and away", [device("device_ble", { presence: "Paired" })], ["away"]],
    ["bootloader", [device("device_bootloader")], ["bootloader"]],
  ];
  for (const [name, list, links] of cases) {
    it(`link state: ${name}`, () => {
      const cards = cardsOf(new Map(list.map((d) => [d.id, d])));
      expect(cards.map((c) => c.link)).toEqual(links);
    });
  }

  it("shows both links, the battery and the notes in the list", async () => {
    const usbWirelessPellion = device("device_usb", { id: "usb:3", model: "WirelessPellion" });
    const { root } = await mount(
      desktop([device("device_ble"), usbWirelessPellion, device("device_ble", { id: "ble:1", presence: "Paired", model: null, friendly_name: "Old board" })]),
    );
    const cards = [...root.querySelectorAll(".board")];
    expect(cards).toHaveLength(2);
    expect(root.querySelector(".kb-screen")?.classList.contains("is-many")).toBe(true);
    expect(cards[0]?.querySelector(".link-kind")?.textContent).toBe("BluetoothUSB");
    expect(cards[0]?.querySelector(".link-kind .sep")).not.toBeNull();
    expect([...(cards[0]?.querySelectorAll(".pill") ?? [])].map((p) => [p.getAttribute("aria-label"), p.className])).toEqual([
      ["Left half battery 15%, low", "pill is-low"],
      ["Right half battery 16%, charging", "pill"],
    ]);
    // The charging half shows it, not only in its label.
    expect([...(cards[0]?.querySelectorAll(".pill") ?? [])].map((p) => !!p.querySelector(".glyph-charging"))).toEqual([false, true]);
    // The name is a heading, not a link that goes nowhere; the status keeps its room before any connection.
    expect(cards[0]?.querySelector(".board-link")?.tagName).toBe("H2");
    expect(cards[0]?.querySelector("a")).toBeNull();
    expect(root.querySelector(".kb-screen > .status-slot")).not.toBeNull();
    expect(cards[1]?.className).toBe("board is-away");
    expect(cards[1]?.querySelector(".link-kind")?.textContent).toBe("Bluetooth · not in range");
    expect(cards[1]?.querySelector("#board-ble\\:1-why")?.textContent).toBe("Switch it on or bring it closer.");
  });

  it("a bootloader offers Flash and no automatic connection", async () => {
    const { root } = await mount(desktop([device("device_bootloader")]));
    const card = root.querySelector(".board");
    expect([...(card?.querySelectorAll("button") ?? [])].map((b) => b.textContent)).toEqual(["Flash"]);
    expect(card?.querySelector("input")).toBeNull();
    card?.querySelector("button")?.click();
    expect(path.value).toBe("/flash");
  });

  it("the empty screen looks, or says the lookup failed", async () => {
    const { root } = await mount(desktop([]));
    expect(root.querySelector(".looking")?.textContent).toBe("Looking for compatible keyboards");
    scaffold.reset();
    const failed = await mount(desktop([], { list_devices: new Rejection("no watch") }));
    expect(failed.root.querySelector(".looking.is-alert")?.textContent).toBe("Can't look for keyboards. Restart Corvane.");
  });
});

describe("connecting", () => {
  const button = (root: HTMLElement) => root.querySelector<HTMLButtonElement>(".board-actions .btn");

  it("connects, and a failed attempt offers Retry with the note", async () => {
    const fake = desktop([device("device_usb")], { connect_device: new Rejection("busy") });
    fake.holding.add("connect_device");
    const { root } = await mount(fake);
    expect(button(root)?.textContent).toBe("Connect");
    button(root)?.click();
    await settle();
    expect(button(root)?.textContent).toBe("Connecting…");
    expect(button(root)?.className).toBe("btn btn-primary is-busy");
    fake.release("connect_device");
    await settle();
    expect(button(root)?.textContent).toBe("Retry");
    expect(root.querySelector("#board-usb\\:0-err")?.textContent).toBe("Couldn't connect. Check the logs.");
    fake.answers["connect_device"] = fixture("connection_ready");
    button(root)?.click();
    fake.release("connect_device");
    await settle();
    expect(button(root)?.textContent).toBe("Connected");
    expect(root.querySelector(".status-title")?.textContent).toBe("Connected to Pellion");
    expect(root.querySelector(".status-detail")?.textContent).toBe("Layout Ab3Xy · revision 7Qz");
    expect(fake.calls.filter((c) => c.cmd === "connect_device").map((c) => c.args)).toEqual([{ id: "usb:0" }, { id: "usb:0" }]);
  });

  const closes: Array<[string, unknown, string]> = [
    ["its own failure", { Failed: "Wireless" }, "Retry"],
    ["a lost device returns the card to idle", "DeviceLost", "Connect"],
  ];
  for (const [name, reason, label] of closes) {
    it(`a close during the attempt: ${name}`, async () => {
      const ble = device("device_ble");
      const fake = desktop([ble], { connect_device: { ...(fixture("connection_failed") as object), error: null, status: "Connecting", device: ble } });
      fake.holding.add("connect_device");
      const { root } = await mount(fake);
      button(root)?.click();
      fake.emit("connection-event", { Opened: ble });
      fake.emit("connection-event", { Closed: { reason } });
      await settle();
      fake.release("connect_device");
      await settle();
      expect(button(root)?.textContent).toBe(label);
    });
  }

  it("a stale reply is not a failure", async () => {
    const fake = desktop([device("device_usb")], { connect_device: fixture("connection_failed") });
    fake.holding.add("connect_device");
    const { root, state } = await mount(fake);
    button(root)?.click();
    fake.answers["get_connection"] = fixture("connection_ready");
    fake.emit("connection-event", { Handshake: { layout_id: "Ab3Xy", revision_id: "7Qz", protocol_version: 4 } });
    await settle();
    fake.release("connect_device");
    await settle();
    expect(state.connection.value.status).toBe("Ready");
    expect(button(root)?.textContent).toBe("Connected");
  });
});

describe("automatic connection", () => {
  it("pins, unpins with no value, and puts the pin back when the write fails", async () => {
    const settings = fixture("settings") as Record<string, unknown>;
    const fake = desktop([device("device_usb"), device("device_usb", { id: "usb:2", serial: null })], {
      set_pinned: (args: Record<string, unknown> | undefined) => ({ ...settings, pinned: args?.["pinned"] ?? null }),
    });
    const { root, state } = await mount(fake);
    const boxes = () => [...root.querySelectorAll<HTMLInputElement>(".auto input")];
    expect(boxes().map((b) => [b.checked, b.disabled])).toEqual([[true, false], [false, true]]);
    boxes()[0]?.click();
    await settle();
    expect(state.pinned.value).toBeNull();
    boxes()[0]?.click();
    await settle();
    fake.answers["set_pinned"] = new Rejection("disk full");
    boxes()[0]?.click();
    await settle();
    expect(fake.calls.filter((c) => c.cmd === "set_pinned").map((c) => c.args)).toEqual([
      { pinned: null },
      { pinned: { pid: 6505, layout_id: "Ab3Xy" } },
      { pinned: null },
    ]);
    expect(state.pinned.value).toEqual({ pid: 6505, layout_id: "Ab3Xy", bond: null });
    expect(boxes()[0]?.checked).toBe(true);
  });

  it("announces arrivals and removals by name; an unknown id changes nothing", async () => {
    const fake = desktop([]);
    const { root, state } = await mount(fake);
    fake.emit("device-event", { Connected: fixture("device_ble") });
    await settle(1);
    expect(root.querySelector("[data-testid=announcer]")?.textContent).toBe("Wireless Pellion connected.");
    fake.emit("device-event", { Disconnected: "usb:9" });
    expect(state.devices.value.size).toBe(1);
    fake.emit("device-event", { Disconnected: "ble:0" });
    await settle(1);
    expect(state.devices.value.size).toBe(0);
    expect(root.querySelector("[data-testid=announcer]")?.textContent).toBe("Wireless Pellion disconnected.");
  });

  const returns: Array<[string, Partial<DeviceInfo>]> = [
    ["under its old id", {}],
    ["under a new id", { id: "usb:7" }],
  ];
  for (const [name, patch] of returns) {
    it(`a keyboard plugged back ${name} clears its failure`, async () => {
      const usb = device("device_usb");
      const lost = { status: "Disconnected", device: usb, handshake: null, layer: null, error: "DeviceNotFound", trrs: null };
      const fake = desktop([usb], { get_connection: lost });
      const { root } = await mount(fake);
      expect(root.querySelector(".status-alert .status-detail")?.textContent).toBe("The keyboard is no longer connected.");
      fake.emit("device-event", { Disconnected: "usb:0" });
      fake.emit("device-event", { Connected: device("device_usb", patch) });
      await settle(1);
      expect(root.querySelector(".status-alert")).toBeNull();
      expect(root.querySelector(".board-actions .btn")?.textContent).toBe("Connect");
    });
  }

  it("a battery change is no arrival: announced once, the failure of another keyboard kept", async () => {
    const usb = device("device_usb");
    const lost = { status: "Disconnected", device: usb, handshake: null, layer: null, error: "DeviceNotFound", trrs: null };
    const fake = desktop([], { get_connection: lost });
    const { root } = await mount(fake);
    const announced = () => root.querySelector("[data-testid=announcer]")?.textContent;
    fake.emit("device-event", { Connected: device("device_ble") });
    fake.emit("device-event", { Connected: device("device_usb", { id: "usb:5", model: "FennicQv", serial: "Other/1" }) });
    await settle(1);
    expect(announced()).toBe("Fennic QV connected.");
    const ble = device("device_ble");
    fake.emit("device-event", { Connected: { ...ble, battery: { ...ble.battery, left: 14 } } });
    await settle(1);
    expect(announced()).toBe("Fennic QV connected.");
    expect(root.querySelector(".status-alert .status-detail")?.textContent).toBe("The keyboard is no longer connected.");
    fake.emit("device-event", { Connected: { ...ble, presence: "Paired" } });
    fake.emit("device-event", { Connected: device("device_usb", { id: "usb:5", model: "FennicQv", serial: "Other/1" }) });
    fake.emit("device-event", { Connected: ble });
    await settle(1);
    expect(announced()).toBe("Wireless Pellion connected.");
  });
});

describe("glyphs", () => {
  it("every glyph the view shows is drawn by the style sheet", async () => {
    const styles = (await import("../styles.css?raw")).default;
    const ble = device("device_ble");
    const fake = desktop(
      [device("device_usb"), { ...ble, id: "ble:1", presence: "Paired" }, device("device_bootloader"), ble],
      { connect_device: new Rejection("busy") },
    );
    fake.holding.add("connect_device");
    const { root } = await mount(fake);
    const seen = new Set<string>();
    const collect = () =>
      root.querySelectorAll(".glyph").forEach((g) => g.classList.forEach((c) => c.startsWith("glyph-") && seen.add(c)));
    const usbButton = () => root.querySelector<HTMLButtonElement>(".board[data-id='usb:0'] .board-actions .btn");
    collect();
    usbButton()?.click();
    await settle();
    collect();
    fake.release("connect_device");
    await settle();
    collect();
    fake.answers["connect_device"] = fixture("connection_ready");
    usbButton()?.click();
    fake.release("connect_device");
    await settle();
    collect();
    expect([...seen].sort()).toEqual(
      ["glyph-bolt", "glyph-bt-off", "glyph-charging", "glyph-check", "glyph-plug", "glyph-retry", "glyph-spinner"],
    );
    for (const name of seen) {
      const rules = [...styles.matchAll(new RegExp(`\\.${name}\\b[^{]*\\{([^}]*)\\}`, "g"))].map((m) => m[1] ?? "");
      const drawn = rules.some((r) => /--glyph: url\("data:image\/svg\+xml,|border: 2px solid currentColor/.test(r));
      expect([name, drawn]).toEqual([name, true]);
    }
  });
});
