import { afterEach, describe, expect, it, vi } from "vitest";
import { FakeBridge, fixture, Rejection, settle } from "../testing/fake";
import * as c from "./commands";
import { any, arr, bool, obj, opt, run, str } from "./decode";
import { type EventHandlers, eventDecoders, listenAll, PageEvents, stopAll } from "./events";
import type { Commands } from "./generated";
import { pinWindow } from "./operations";
import * as p from "./payloads";
import projectFile from "../../../CMakeLists.txt?raw";

// An object of a fixture, for building expected values from it.
function objectOf(v: unknown): Record<string, unknown> {
  if (typeof v !== "object" || v === null) throw new Error("an object fixture");
  return Object.fromEntries(Object.entries(v));
}

afterEach(() => {
  delete window.__CORVANE__;
  vi.restoreAllMocks();
});

describe("decoders", () => {
  // The native writers' own JSON (tests/fixtures/payloads, written and checked by a native test),
  // decoded and compared with what the page must hold: the same record, in the same native form.
  const same: Array<[string, (v: unknown) => unknown]> = [
    ["device_usb", run(p.deviceInfo)],
    ["device_ble", run(p.deviceInfo)],
    ["device_bootloader", run(p.deviceInfo)],
    ["log_entry", run(p.logEntry)],
    ["connection_ready", run(p.connectionSnapshot)],
    ["connection_failed", run(p.connectionSnapshot)],
    ["newer_revision", run(p.newerRevision)],
    ["radio_offer", run(p.radioOffer)],
    ["app_list", run(arr(p.appInfo))],
    ["flash_flashing", run(p.flashSnapshot)],
    ["flash_update_failed", run(p.flashSnapshot)],
    ["flash_update_cancelled", run(p.flashSnapshot)],
    ["flash_progress", run(p.flashProgress)],
    ["heatmap_record", run(p.heatmapRecord)],
    ["freeze_notice", run(p.freezeNotice)],
    ["startup_state", run(p.startupState)],
    ["pin_key_bond", run(p.pinKey)],
    ["update_info", run(p.updateInfo)],
    ["download_progress", run(p.downloadProgress)],
  ];
  for (const [name, decode] of same) {
    it(`reads ${name} as the native side wrote it`, () => expect(decode(fixture(name))).toEqual(fixture(name)));
  }

  // A summary's optionals the native side leaves out are read as null.
  const session = {
    ...objectOf(fixture("session")),
    endedAt: null,
    lastRightSoc: null,
    firstRightSoc: null,
  };
  const written = objectOf(objectOf(fixture("battery_sample")).sample);
  const sample = {
    ...written,
    left: { ...objectOf(written.left), ttf_min: null },
    right: { soc: null, voltage_mv: null, current_ma: null, temp_cdeg: null, tte_min: null, ttf_min: null,
      chg_status: null, chg_error: null, chg_sensor: null, source: "esb", charging: null, vbus: null },
  };
  const filled: Array<[string, (v: unknown) => unknown, unknown]> = [
    ["settings", run(p.settings), { ...objectOf(fixture("settings")), pinned: { pid: 6505, layout_id: "Ab3Xy", bond: null } }],
    ["session", run(p.session), session],
    ["battery_sample", run(p.sampleEvent), { session_id: "19c0a5e3f2a", sample }],
    ["session_list", run(arr(p.sessionListing)), [{ session, stats: objectOf(objectOf(fixture("session_list"))[0]).stats }]],
    ["session_detail", run(p.sessionDetail), { session, samples: [expect.objectContaining({ errors: [] }), sample] }],
    ["recorder_live", run(p.liveState), { status: { session, recording: true, error: null }, samples: [expect.objectContaining({ errors: [] }), sample] }],
    ["device_events", run(arr(p.deviceEvent)), [
      { kind: "Connected", data: { ...objectOf(fixture("device_usb")), model: "WirelessPellion", battery: expect.objectContaining({ left_charging: true }) } },
      { kind: "Disconnected", data: "usb:0" },
    ]],
    ["key_data_document", run(p.keyDataDocument), expect.objectContaining({ categories: [{ id: 2, code: "letters", name: "Letters" }] })],
  ];
  for (const [name, decode, expected] of filled) {
    it(`reads ${name} into the page's record`, () => expect(decode(fixture(name))).toEqual(expected));
  }

  it("reads a chip's byte progress and refuses another form", () => {
    const sent = { Transfer: [{ Nrf: "Right" }, { phase: "Writing", bytes: 4096, total: 8192 }] };
    expect(run(p.updateEvent)(sent)).toEqual({
      kind: "Transfer",
      data: [{ Nrf: "Right" }, { phase: "Writing", bytes: 4096, total: 8192 }],
    });
    expect(typeof run(p.updateEvent)({ Transfer: { phase: "Writing", bytes: 1, total: 2 } })).toBe("string");
  });

  it("reads the recorder's status with its session summary", () => {
    const status = run(p.recorderStatus)(fixture("recorder_status"));
    expect(status).toMatchObject({ recording: false, error: "Keyboard disconnected" });
    expect(status).toHaveProperty("session.id", "19c0a5e3f2a");
    expect(status).toHaveProperty("session.note", null);
    expect(run(p.liveState)({ status: fixture("recorder_status"), samples: [] })).toHaveProperty("status.session.sampleCount", 420);
  });

  it("reads a radio offer whose release has no notes", () => {
    expect(run(p.radioOffer)(withKey("radio_offer", "notes", null))).toEqual({
      device_id: "ble:0", version: "2.1.0", notes: null, needs_cable: true,
    });
  });

  it("reads every connection event form", () => {
    const events = fixture("connection_events");
    if (!Array.isArray(events)) throw new Error("fixture is a list");
    const kinds = events.map((e) => {
      const out = run(p.connectionEvent)(e);
      if (typeof out === "string") throw new Error(out);
      return out.kind;
    });
    expect(kinds).toEqual([
      "Handshake", "ProtocolVersion", "LayerChanged", "Key", "SmartLayerToggle", "SmartLayerTrigger",
      "PairingFailed", "Telemetry", "RadioInfo", "FreezeRecord", "Closed", "Closed", "Closed", "Closed",
    ]);
    expect(run(p.connectionEvent)(events[13])).toEqual({
      kind: "Closed",
      data: { reason: { kind: "Failed", data: { AccessDenied: "no permission on /dev/hidraw3" } } },
    });
  });

  function withKey(name: string, key: string, value: unknown): unknown {
    const v = fixture(name);
    if (typeof v !== "object" || v === null) throw new Error("object fixture");
    return { ...v, [key]: value };
  }

  const wrong: Array<[string, unknown, (v: unknown) => unknown, string]> = [
    ["text for a number", withKey("device_usb", "pid", "6505"), run(p.deviceInfo), "pid: invalid type: string, expected a number"],
    ["u16 out of range", withKey("device_usb", "vid", 65536), run(p.deviceInfo), "vid: invalid value: 65536, expected u16"],
    ["negative", withKey("device_usb", "pid", -1), run(p.deviceInfo), "pid: invalid value: -1, expected u16"],
    ["unknown model", withKey("device_usb", "model", "Cube"), run(p.deviceInfo), 'model: unknown variant "Cube", expected one of SkelmirQv, FennicQv, Quarrender, Pellion, WirelessPellion'],
    ["two variant keys", withKey("device_usb", "kind", { Bootloader: "Halfkay", Keyboard: 1 }), run(p.deviceInfo), "kind: expected one variant key, found 2"],
    ["missing required", withKey("connection_ready", "status", undefined), run(p.connectionSnapshot), "status: invalid type: undefined, expected a string"],
    ["unit variant with data missing", "Key", run(p.connectionEvent), 'variant "Key" needs its data'],
    ["u8 layer", { LayerChanged: 256 }, run(p.connectionEvent), "LayerChanged: invalid value: 256, expected u8"],
  ];
  for (const [name, value, decode, complaint] of wrong) {
    it(`refuses ${name}`, () => expect(decode(value)).toBe(complaint));
  }

  it("reads optionals as null whether null or absent, and ignores extra keys", () => {
    const v = withKey("log_entry", "extra", 1);
    if (typeof v !== "object" || v === null) throw new Error("object");
    const { detail: _, ...noDetail } = v as Record<string, unknown>;
    expect(run(p.logEntry)(noDetail)).toMatchObject({ detail: null, seq: 7 });
    expect(run(p.logEntry)(noDetail)).not.toHaveProperty("extra");
  });
});

describe("command wrappers", () => {
  it("wraps every command of the native table with a failure destination", () => {
    const names: Array<keyof Commands> = [
      "get_settings", "app_version", "list_devices", "get_active_app", "battery_import", "flash_start",
    ];
    expect(Object.keys(c.commandRouting)).toHaveLength(60);
    for (const n of names) expect(c.commandRouting[n]).toBeDefined();
    // The native table's names, which a native test checks against the same file.
    expect(Object.keys(c.commandRouting).sort()).toEqual(fixture("command_names"));
  });

  it("routes read failures to the console and action failures to the caller", async () => {
    const fake = new FakeBridge({
      list_devices: new Rejection("watch stopped"),
      flash_start: new Rejection("A flash is already running."),
      get_connection: { status: 3 },
    }).install();
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    expect(await c.listDevices()).toBeUndefined();
    expect(await c.flashStart("usb:1", false)).toEqual({
      ok: false,
      error: "command flash_start failed: A flash is already running.",
    });
    expect(await c.getConnection()).toBeUndefined();
    expect(errors.mock.calls.map((x) => x[0])).toEqual([
      "command list_devices failed: watch stopped",
      "command get_connection returned an unexpected payload: status: invalid type: number, expected a string",
    ]);
    expect(fake.sent("flash_start")).toBe(1);
  });

  it("builds argument objects key by key", async () => {
    const fake = new FakeBridge({ set_pinned: fixture("settings"), put_heatmap: null }).install();
    await c.setPinned({ pid: 5, layout_id: "abc", bond: null });
    await c.setPinned({ pid: 0, layout_id: "", bond: "ff" });
    await c.setPinned(null);
    await c.putHeatmap("L", "R", { enabled: true, heatmap: { layers: [[1, 2]] } });
    expect(fake.calls.map((x) => x.args)).toEqual([
      { pinned: { pid: 5, layout_id: "abc" } },
      { pinned: { pid: 0, layout_id: "", bond: "ff" } },
      fixture("unpin_args"),
      { layoutId: "L", revisionId: "R", record: { enabled: true, heatmap: { layers: [[1, 2]] } } },
    ]);
  });

  // Replies the native side may give as null: a cancel or a missing record is no failure.
  const nullable: Array<[string, keyof Commands, () => Promise<unknown>, unknown]> = [
    ["a cancelled import", "battery_import", c.batteryImport, { ok: true, value: null }],
    ["an unknown recording", "battery_session", () => c.batterySession("gone"), null],
    ["no account", "vexa_account", c.vexaAccount, null],
    ["no pending update", "get_pending_update", c.getPendingUpdate, null],
  ];
  for (const [name, command, call, expected] of nullable) {
    it(`reads ${name} as null`, async () => {
      new FakeBridge({ [command]: null }).install();
      const errors = vi.spyOn(console, "error").mockImplementation(() => {});
      expect(await call()).toEqual(expected);
      expect(errors).not.toHaveBeenCalled();
    });
  }

  it("types each wrapper's decoder by the command's reply", () => {
    // Never called: the compiler refuses each line that is marked.
    const refused = [
      // @ts-expect-error battery_import may answer null, which this decoder refuses
      () => c.act("battery_import", {}, p.session),
      // @ts-expect-error battery_stop answers the recorder's status, not the settings
      () => c.read("battery_stop", {}, p.settings),
      // @ts-expect-error set_theme answers the settings, which the page reads checked
      () => c.read("set_theme", { theme: "dark" }, any),
      // @ts-expect-error the reply's key is a number, not a text
      () => c.read("battery_stop", {}, obj({ session: opt(str), recording: bool, error: opt(str) })),
    ];
    expect(refused).toHaveLength(4);
  });

  it("reads the verified file a debug build answers to install_update", async () => {
    new FakeBridge({ install_update: { artifact: "/home/u/.cache/updates/Corvane.AppImage" } }).install();
    expect(await c.installUpdate()).toEqual({ ok: true, value: { artifact: "/home/u/.cache/updates/Corvane.AppImage" } });
  });

  it("sends nothing without the bridge, and answers the desktop-only actions", async () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    expect(await c.listDevices()).toBeUndefined();
    expect(await c.flashStart("usb:0", true)).toEqual({ ok: false, error: "Flashing needs the desktop app." });
    expect(await c.vexaSignIn("x")).toEqual({ ok: false, error: "Signing in needs the desktop app." });
    expect(await c.checkForUpdate()).toEqual({ ok: false, error: "no backend" });
    expect(await c.installUpdate()).toEqual({ ok: false, error: "no backend to ask" });
    // The version the build gave the page: the project's, as the top CMakeLists.txt writes it.
    expect(await c.appVersionText()).toBe(/^project\(corvane VERSION (\S+)/m.exec(projectFile)?.[1]);
    expect(errors).not.toHaveBeenCalled();
  });
});

describe("events", () => {
  function handlers(seen: string[]): EventHandlers {
    const h: Partial<EventHandlers> = {};
    for (const name of Object.keys(eventDecoders) as Array<keyof EventHandlers>) {
      Object.assign(h, { [name]: (x: unknown) => seen.push(`${name} ${JSON.stringify(x)}`) });
    }
    return h as EventHandlers;
  }

  it("drops a missing or unreadable payload with its text and handles the next", async () => {
    const fake = new FakeBridge().install();
    const seen: string[] = [];
    await listenAll(handlers(seen));
    expect(fake.log.filter((l) => l.startsWith("listen"))).toHaveLength(20);
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    fake.emitRaw("pinned", { event: "pinned", id: 1 });
    fake.emit("pinned", { pid: "1", layout_id: "a" });
    fake.emit("pinned", { pid: 1, layout_id: "a" });
    fake.emit("device-event", { Disconnected: "usb:4" });
    expect(errors.mock.calls.map((x) => x[0])).toEqual([
      'event pinned has no payload: {"event":"pinned","id":1}',
      "event pinned has an unexpected payload: pid: invalid type: string, expected a number",
    ]);
    expect(seen).toEqual([
      'pinned {"pid":1,"layout_id":"a","bond":null}',
      'device-event {"kind":"Disconnected","data":"usb:4"}',
    ]);
  });

  it("hands an event to its listeners in the order they subscribed, until each unsubscribes", async () => {
    const fake = new FakeBridge().install();
    const events = new PageEvents();
    const seen: string[] = [];
    const first = events.on("pinned", (pin) => seen.push(`first ${pin?.pid ?? null}`));
    const again = (pin: unknown) => seen.push(`again ${pin === null ? "none" : "pin"}`);
    const second = stopAll([events.on("pinned", again), events.on("pinned", again)]);
    await events.listen();
    expect(fake.log.filter((l) => l.startsWith("listen"))).toHaveLength(20);
    fake.emit("pinned", { pid: 1, layout_id: "a" });
    first();
    fake.emit("pinned", null);
    second();
    fake.emit("pinned", null);
    expect(seen).toEqual(["first 1", "again pin", "again pin", "again none", "again none"]);
  });

  it("subscribes nothing without the bridge", async () => {
    const seen: string[] = [];
    await listenAll(handlers(seen));
    expect(seen).toEqual([]);
  });
});

describe("pinWindow", () => {
  const cases: Array<[string, () => { setAlwaysOnTop?: unknown }, string | null]> = [
    ["no window", () => { throw new Error("gone"); }, "no current window: gone"],
    [
      "unreadable property",
      () => Object.defineProperty({}, "setAlwaysOnTop", { get: () => { throw new Error("denied"); } }),
      "window has no setAlwaysOnTop: denied",
    ],
    ["not a function", () => ({ setAlwaysOnTop: 3 }), "window.setAlwaysOnTop is not callable"],
    ["rejected", () => ({ setAlwaysOnTop: () => Promise.reject(new Error("refused")) }), "could not pin the window: refused"],
    ["pinned", () => ({ setAlwaysOnTop: () => Promise.resolve() }), null],
  ];
  for (const [name, handle, text] of cases) {
    it(name, async () => {
      const errors = vi.spyOn(console, "error").mockImplementation(() => {});
      expect(await pinWindow(true, handle)).toBe(text === null);
      expect(errors.mock.calls.map((x) => x[0])).toEqual(text === null ? [] : [text]);
    });
  }

  it("without the desktop app there is no window to pin", async () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    expect(await pinWindow(true)).toBe(false);
    expect(errors.mock.calls.map((x) => x[0])).toEqual(["no current window: the page runs without the desktop app"]);
  });

  it("goes through the window command", async () => {
    const fake = new FakeBridge({ "plugin:window|set_always_on_top": null }).install();
    expect(await pinWindow(false)).toBe(true);
    expect(fake.calls).toEqual([{ cmd: "plugin:window|set_always_on_top", args: { value: false } }]);
    await settle();
  });
});
