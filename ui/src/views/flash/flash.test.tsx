import { render } from "preact";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { run } from "../../bridge/decode";
import type {
  DeviceInfo,
  FirmwareDescriptor,
  FlashProgress,
  FlashSnapshot,
  FlashState,
  UpdateFailure,
  UpdateRun,
  UpdateStep,
} from "../../bridge/generated";
import * as p from "../../bridge/payloads";
import { startShell } from "../../startup";
import { AppContext, createAppState, type AppState } from "../../state";
import { FakeBridge, fixture, Rejection, settle } from "../../testing/fake";
import { FlashView } from "./FlashView";
import { parseFlashLink } from "./flash_link";
import {
  acceptedExtensions,
  failureOf,
  filterName,
  flashPercent,
  hintOf,
  newerNotice,
  resetPicture,
  runPercent,
  runStatus,
  screenOf,
  screenTitle,
  shortDate,
  stepperOf,
  writingOf,
} from "./logic";
import { applyTransfer } from "./transfer";

const usb = fixture("device_usb") as DeviceInfo;
const bootloader = fixture("device_bootloader") as DeviceInfo;
const wireless: DeviceInfo = { ...usb, id: "usb:3", model: "WirelessPellion" };
const skelmir = (pid: number): DeviceInfo => ({ ...usb, model: "SkelmirQv", pid });
const flashing = fixture("flash_flashing") as FlashSnapshot;
const updateFailed = fixture("flash_update_failed") as FlashSnapshot;
const updating = fixture("flash_updating") as FlashSnapshot;
const waiting = fixture("flash_waiting") as FlashSnapshot;
const fileFirmware = fixture("firmware_file") as FirmwareDescriptor;
const radioFirmware = (fixture("radio_prepare_reply") as { firmware: FirmwareDescriptor }).firmware;

const snap = (state: FlashState, firmware: FirmwareDescriptor | null = null, revision = 1): FlashSnapshot => ({
  state,
  firmware,
  revision,
});
const updatingRun = updating.state as { Updating: { device: DeviceInfo; run: UpdateRun } };
const withRun = (patch: Partial<UpdateRun>, firmware = radioFirmware): FlashSnapshot =>
  snap({ Updating: { device: wireless, run: { ...updatingRun.Updating.run, ...patch } } }, firmware);
const step = (phase: UpdateStep["phase"], status: UpdateStep["status"]): UpdateStep => ({ phase, status });
const progress = (phase: FlashProgress["phase"], bytes: number, total: number): FlashProgress => ({ phase, bytes, total });

describe("native records", () => {
  const rows: Array<[string, (v: unknown) => unknown]> = [
    ["firmware_file", run(p.firmwareDescriptor)],
    ["vexa_prepare_reply", run(p.vexaPrepareReply)],
    ["radio_prepare_reply", run(p.radioPrepareReply)],
    ["flash_waiting", run(p.flashSnapshot)],
    ["flash_updating", run(p.flashSnapshot)],
  ];
  it.each(rows)("reads %s as the native side wrote it", (name, decode) => {
    expect(decode(fixture(name))).toEqual(fixture(name));
  });
});

describe("screens from the flash state", () => {
  const rows: Array<[string, FlashSnapshot | null, boolean, [number, boolean, boolean]]> = [
    ["nothing chosen", null, false, [0, false, false]],
    ["choosing", snap("SelectingFirmware"), true, [1, false, false]],
    ["prepared", snap("SelectingFirmware", fileFirmware), true, [2, false, false]],
    ["prepared, nothing chosen", snap("SelectingFirmware", fileFirmware), false, [0, false, false]],
    ["waiting for the bootloader", waiting, true, [3, false, false]],
    ["cable run waiting for the bridge", updating, true, [3, false, true]],
    ["Bluetooth run waiting for reset mode", withRun({ plan: "BluetoothKeyboard" }), true, [4, true, false]],
    ["Bluetooth run under way", withRun({ plan: "BluetoothBundle", wait: null }), true, [5, false, false]],
    ["bootloader write", flashing, true, [5, false, false]],
    ["complete", snap("Complete"), true, [6, false, false]],
    ["updated", snap({ Updated: { run: { ...updatingRun.Updating.run, outcome: "Flashed" } } }), true, [6, false, false]],
    ["failed", snap({ Failed: { error: "x", kind: "Other" } }), true, [7, false, false]],
    ["update failed", updateFailed, true, [7, false, false]],
  ];
  it.each(rows)("%s", (_, snapshot, chosen, [screen, selfReset, longWait]) => {
    expect(screenOf(snapshot, chosen)).toEqual({ screen, selfReset, longWait });
  });

  it("names the keyboard in reset mode, and the radio results", () => {
    expect(screenTitle(1, null, { ...bootloader, model: "FennicQv" }, null)).toBe("Your Fennic QV is in reset mode");
    expect(screenTitle(1, null, bootloader, null)).toBe("Your keyboard is in reset mode");
    expect(screenTitle(1, null, usb, null)).toBe("Flash new firmware");
    const upToDate = snap({ Updated: { run: { ...updatingRun.Updating.run, outcome: "UpToDate" } } }, radioFirmware);
    expect(screenTitle(6, upToDate, wireless, null)).toBe("Radio firmware already up to date");
    expect(screenTitle(5, upToDate, wireless, null)).toBe("Updating radio firmware");
  });

  it("picks the reset picture by model and theme", () => {
    expect(resetPicture("Quarrender", true)).toBe("/reset/quarrender-dark.png");
    expect(resetPicture("WirelessPellion", true)).toBe("/reset/wireless-pellion.png");
    expect(resetPicture("WirelessPellion", false)).toBe("/reset/wireless-pellion.png");
    expect(resetPicture(null, false)).toBe("/reset/pellion.png");
  });
});

describe("byte progress of an update run", () => {
  it("takes the chip's record, found or appended, and marks it done at Complete", () => {
    const right = { Nrf: "Right" as const };
    const moved = applyTransfer(updateFailed, right, progress("Writing", 9000, 180224));
    const runAfter = (moved.state as { UpdateFailed: { run: UpdateRun } }).UpdateFailed.run;
    expect(runAfter.chips).toHaveLength(2);
    expect(runAfter.chips[1]).toEqual({ chip: right, status: "Running", progress: progress("Writing", 9000, 180224) });

    const appended = applyTransfer(updating, { Nrf: "Left" }, progress("Complete", 0, 0));
    expect((appended.state as { Updating: { run: UpdateRun } }).Updating.run.chips).toEqual([
      { chip: { Nrf: "Left" }, status: "Done", progress: progress("Complete", 0, 0) },
    ]);
    expect(applyTransfer(flashing, "Stm32", progress("Writing", 1, 2))).toBe(flashing);
  });

  it("changes the stored run on \"flash-update-progress\" and leaves the bootloader progress alone", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const fake = new FakeBridge({ get_flash: updating }).install();
    const state = createAppState("light");
    await startShell(state);
    fake.emit("flash-update-progress", { Transfer: ["Stm32", progress("Writing", 10, 100)] });
    const stored = state.flash.peek()?.state as { Updating: { run: UpdateRun } };
    expect(stored.Updating.run.chips).toEqual([{ chip: "Stm32", status: "Running", progress: progress("Writing", 10, 100) }]);
    expect(state.flashProgress.peek()).toBeNull();
    delete window.__CORVANE__;
    vi.restoreAllMocks();
  });
});

describe("percentages", () => {
  const cable = (steps: UpdateStep[], patch: Partial<UpdateRun> = {}) =>
    ({ ...updatingRun.Updating.run, wait: null, steps, ...patch }) as UpdateRun;
  // Weights of the cable plan: Connecting 4, Reading 2, Confirmed 1.
  const rows: Array<[string, UpdateRun, number]> = [
    ["a half goes up", cable([step("Confirmed", "Done"), step("Connecting", "Pending"), step("Reading", "Pending"), step("Confirmed", "Pending")]), 13],
    ["skipped counts whole", cable([step("Confirmed", "Skipped"), step("Reading", "Done"), step("Connecting", "Pending"), step("Confirmed", "Pending")]), 38],
    ["no steps", cable([]), 0],
    ["an outcome is whole", cable([step("Connecting", "Current")], { outcome: "UpToDate" }), 100],
    ["no records: only done steps", cable([step("Connecting", "Done"), step({ Writing: "Left" }, "Current")]), 10],
    [
      "a radio's half of its bytes",
      cable([step("Connecting", "Done"), step({ Writing: "Left" }, "Current"), step("Verifying", "Pending"), step("WaitingForKeyboard", "Pending")], {
        plan: "BluetoothBundle",
        chips: [{ chip: { Nrf: "Left" }, status: "Running", progress: progress("Writing", 50, 100) }],
      }),
      43,
    ],
    [
      "the keyboard firmware by its phase",
      cable([step("Connecting", "Done"), step("Writing", "Current")], {
        plan: "BluetoothKeyboard",
        chips: [{ chip: "Stm32", status: "Running", progress: progress("Writing", 50, 100) }],
      }),
      54,
    ],
    [
      "a done record is whole",
      cable([step("Connecting", "Done"), step("Writing", "Current")], {
        plan: "BluetoothKeyboard",
        chips: [{ chip: "Stm32", status: "Done", progress: progress("Erasing", 0, 100) }],
      }),
      100,
    ],
  ];
  it.each(rows)("update run: %s", (_, r, want) => expect(runPercent(r)).toBe(want));

  const flashRows: Array<[FlashProgress, number]> = [
    [progress("Starting", 5, 10), 0],
    [progress("Writing", 1, 8), 13],
    [progress("Erasing", 3, 8), 38],
    [progress("Writing", 20, 10), 100],
    [progress("Writing", 5, 0), 0],
    [progress("Resetting", 0, 0), 100],
    [progress("Complete", 0, 0), 100],
  ];
  it.each(flashRows)("bootloader write %o gives %i", (pr, want) => expect(flashPercent(pr)).toBe(want));

  it("reads the last byte progress over the state's", () => {
    expect(writingOf(flashing, null)).toEqual({ percent: 6, status: "Writing" });
    expect(writingOf(flashing, progress("Resetting", 0, 0))).toEqual({ percent: 100, status: "Restarting" });
  });
});

describe("status texts", () => {
  const base = { ...updatingRun.Updating.run, wait: null };
  const rows: Array<[string, UpdateRun, string | null]> = [
    ["nothing current", { ...base, steps: [step("Connecting", "Done")] }, null],
    ["Bluetooth reset", { ...base, plan: "BluetoothKeyboard", wait: { wait: "Bootloader", message: "" } }, "Restarting the keyboard in reset mode"],
    ["cable bridge wait", { ...base, wait: { wait: "Bootloader", message: "" } }, "Getting ready"],
    ["right half cable", { ...base, wait: { wait: "RightHalfCable", message: "" } }, "Waiting for the right half. Check the cable between the halves."],
    ["keyboard erase", { ...base, steps: [step({ Writing: "Left" }, "Current")], chips: [{ chip: "Stm32", status: "Running", progress: progress("Erasing", 1, 9) }] }, "Erasing the keyboard firmware"],
    ["right radio", { ...base, steps: [step({ Writing: "Right" }, "Current")] }, "Updating the right half's radio firmware"],
    ["keyboard plan", { ...base, plan: "BluetoothKeyboard", steps: [step("Writing", "Current")] }, "Updating the keyboard firmware"],
    ["restart", { ...base, steps: [step({ Restarting: "Left" }, "Current")] }, "Restarting the left half"],
    ["confirm", { ...base, steps: [step("Confirmed", "Current")] }, "Saving the update on both halves"],
    ["back on USB", { ...base, steps: [step("WaitingForKeyboard", "Current")] }, "Restarting your keyboard"],
  ];
  it.each(rows)("%s", (_, r, want) => expect(runStatus(r)).toBe(want));
});

describe("files and hints", () => {
  const rows: Array<[string, DeviceInfo | null, string, string]> = [
    ["none chosen", null, "Firmware file (*.bin)", "Choose or drop a .bin file, or paste your layout link from Vexa."],
    ["older Skelmir QV", skelmir(0x2020), "Firmware file (*.bin)", "Choose or drop a .bin file, or paste your layout link from Vexa."],
    ["last older Skelmir QV", skelmir(0x2030), "Firmware file (*.bin)", "Choose or drop a .bin file, or paste your layout link from Vexa."],
    ["Skelmir QV", skelmir(0x2040), "Firmware file (*.hex)", "Choose or drop a .hex file, or paste your layout link from Vexa."],
    ["Pellion", usb, "Firmware file (*.bin)", "Choose or drop a .bin file, or paste your layout link from Vexa."],
    [
      "Wireless Pellion",
      wireless,
      "Firmware file (*.bin, *.nrvb)",
      "Choose or drop a .bin (keyboard firmware) or .nrvb (radio firmware) file, or paste your layout link from Vexa.",
    ],
    ["unknown model", bootloader, "Firmware file (*.bin)", "Corvane can't tell which keyboard this is. Use a .bin file or layout link made for it."],
  ];
  it.each(rows)("%s", (_, device, filter, hint) => {
    expect(filterName(acceptedExtensions(device))).toBe(filter);
    expect(hintOf(device)).toBe(hint);
  });
});

describe("failures", () => {
  const failed = (kind: "Disconnected" | "WrongFirmware" | "AccessDenied" | "NoDriver" | "Other", error = "") =>
    snap({ Failed: { error, kind } });
  const updateFail = (kind: UpdateFailure["kind"], half: UpdateFailure["half"] = null, firmware = radioFirmware) =>
    snap({ UpdateFailed: { run: updatingRun.Updating.run, failure: { kind, half, message: "m" } } }, firmware);
  const rows: Array<[string, FlashSnapshot, boolean, string, string, string]> = [
    ["wrong file", failed("WrongFirmware"), true, "This file won't work on your keyboard", "It's made for another keyboard, or it's damaged. Choose a file for your Pellion.", "choose"],
    ["no start", failed("Other", "Choose a firmware file before flashing."), false, "Flashing couldn't start", "Choose a firmware file before flashing.", "retry"],
    ["unfinished", failed("Other", "io"), true, "Flashing didn't finish", "Try again.", "retry"],
    ["gone", failed("Disconnected"), true, "The keyboard stopped responding", "It was disconnected while being written. Check the cables, then try again.", "retry"],
    ["denied", failed("AccessDenied"), true, "The keyboard could not be opened", "Set up Norvik's udev rules, then try again.", "retry"],
    ["low battery", updateFail("LowBattery"), true, "The batteries are too low to update", "Charge both halves to at least 30%, then try again.", "retry"],
    ["radio downgrade", updateFail("Downgrade"), true, "Your keyboard has newer radio firmware", "This radio firmware is older than the one on your keyboard. Nothing was written.", "force"],
    ["downgrade", updateFail("Downgrade", null, fileFirmware), true, "Your keyboard has a newer version", "This file is older than what's on your keyboard. Nothing was written.", "force"],
    ["reverted", updateFail("Reverted"), true, "The radio firmware update didn't finish", "Your keyboard is back on its previous radio firmware. Try again.", "retry"],
    ["not confirmed, no half", updateFail({ NotConfirmed: { halves: ["Left", "Right"] } }), true, "The radio firmware update didn't finish", "It could not be undone on both halves. Unplug the keyboard and plug it back in, then try again.", "retry"],
    ["not reverted, right", updateFail({ NotReverted: { halves: ["Right"] } }, "Right", fileFirmware), true, "The update didn't finish", "It could not be undone on the right half. Unplug the keyboard and plug it back in, then try again.", "retry"],
    ["not back", updateFail("NotBackOnUsb"), true, "Updated, but the keyboard did not restart", "Unplug the keyboard and plug it back in.", "close"],
    ["cancelled", fixture("flash_update_cancelled") as FlashSnapshot, true, "The radio firmware update didn't finish", "Something stopped the update. Try again.", "retry"],
    ["rejected", updateFail("Rejected"), true, "This file won't work on your keyboard", "It's made for another keyboard, or it's damaged. Choose a file for your Pellion.", "choose"],
  ];
  it.each(rows)("%s", (_, s, wrote, title, text, action) => {
    expect(failureOf(s, "Pellion", wrote)).toMatchObject({ title, text, action });
  });
});

describe("stepper", () => {
  const rows: Array<[string, number, FlashSnapshot | null, DeviceInfo | null, string[], number, boolean]> = [
    ["file for a running keyboard", 2, snap("SelectingFirmware", fileFirmware), usb, ["Firmware", "Reset", "Flash", "Done"], 0, false],
    ["keyboard already in reset mode", 5, flashing, bootloader, ["Firmware", "Flash", "Done"], 1, false],
    ["waiting for reset", 3, waiting, usb, ["Firmware", "Reset", "Flash", "Done"], 1, false],
    ["cable radio update", 3, updating, wireless, ["Radio firmware", "Reset", "Update", "Done"], 1, false],
    ["radio bundle chosen over the cable", 2, snap("SelectingFirmware", radioFirmware), wireless, ["Radio firmware", "Reset", "Update", "Done"], 0, false],
    ["radio bundle chosen over Bluetooth", 2, snap("SelectingFirmware", radioFirmware), { ...wireless, transport: "Ble" }, ["Radio firmware", "Update", "Done"], 0, false],
    ["Bluetooth radio update waiting for reset mode", 3, withRun({ plan: "BluetoothBundle", wait: { wait: "Bootloader", message: "" } }), { ...wireless, transport: "Ble" }, ["Radio firmware", "Reset", "Update", "Done"], 1, false],
    ["Bluetooth radio update", 6, withRun({ plan: "BluetoothBundle", wait: null }), { ...wireless, transport: "Ble" }, ["Radio firmware", "Update", "Done"], 2, false],
    ["failed write", 7, updateFailed, wireless, ["Radio firmware", "Update", "Done"], 1, true],
  ];
  it.each(rows)("%s", (_, screen, s, device, labels, current, failedStep) => {
    expect(stepperOf(screen as 0, s, device)).toEqual({ labels, current, failed: failedStep });
  });
});

describe("dates and the newer notice", () => {
  it.each([
    ["2025-03-07T10:00:00Z", "Mar 7, 2025"],
    ["2024-12-31", "Dec 31, 2024"],
    ["2025-02-30", null],
    ["07/03/2025", null],
    ["2025-13-01", null],
  ])("%s", (text, want) => expect(shortDate(text)).toBe(want));
  it("writes the notice with and without a date", () => {
    expect(newerNotice("Home row", "2025-03-07")).toBe("A newer version of Home row is on Vexa, from Mar 7, 2025.");
    expect(newerNotice(null, "soon")).toBe("A newer version of your layout is on Vexa.");
  });
});

describe("flash links", () => {
  const files: Record<string, unknown> = import.meta.glob("../../../../tests/fixtures/flash_links.json", {
    eager: true,
    import: "default",
  });
  const table = files["../../../../tests/fixtures/flash_links.json"] as {
    links: Array<{ link: string; ok?: unknown; error?: { kind: string; key?: string; text: string } }>;
  };
  it.each(table.links.map((r) => [r.link.slice(0, 60), r] as const))("%s", (_, row) => {
    const parsed = parseFlashLink(row.link);
    if (row.ok) expect(parsed).toEqual({ ok: row.ok });
    else expect(parsed).toEqual({ error: row.error });
  });
});

describe("the view", () => {
  let cleanups: Array<() => void> = [];
  beforeEach(() => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    vi.spyOn(console, "info").mockImplementation(() => {});
  });
  afterEach(() => {
    for (const c of cleanups.reverse()) c();
    cleanups = [];
    delete window.__CORVANE__;
    document.body.innerHTML = "";
    vi.restoreAllMocks();
  });

  async function mount(
    answers: Record<string, unknown>,
    before?: (state: AppState) => void,
  ): Promise<{ fake: FakeBridge; state: AppState; root: HTMLElement }> {
    const fake = new FakeBridge({
      list_devices: [usb],
      get_connection: fixture("connection_ready"),
      get_flash: snap("SelectingFirmware"),
      flash_hold: null,
      flash_check_vexa: null,
      take_flash_link: null,
      ...answers,
    }).install();
    const state = createAppState("light");
    await startShell(state);
    before?.(state);
    const root = document.createElement("div");
    document.body.append(root);
    render(
      <AppContext.Provider value={state}>
        <FlashView />
      </AppContext.Provider>,
      root,
    );
    cleanups.push(() => render(null, root));
    await settle();
    return { fake, state, root };
  }
  const title = (root: HTMLElement) => root.querySelector(".flash-title")?.textContent;

  it("holds the keyboard, shows the newer revision and prepares a dropped file", async () => {
    let prepared = false;
    const { fake, root } = await mount({
      flash_check_vexa: { layout_id: "Ab3Xy", revision_id: "r9", created_at: "2025-03-07T09:00:00Z", title: "Home row" },
      flash_prepare_file: () => ((prepared = true), fileFirmware),
      get_flash: () => snap("SelectingFirmware", prepared ? fileFirmware : null, prepared ? 2 : 1),
    });
    expect(fake.calls.slice(-2).map((c) => c.cmd)).toEqual(["flash_hold", "flash_check_vexa"]);
    expect(fake.calls.find((c) => c.cmd === "flash_hold")?.args).toEqual({ deviceId: usb.id });
    expect(title(root)).toBe("Flash new firmware");
    expect(root.querySelector(".notice")?.textContent).toBe("A newer version of Home row is on Vexa, from Mar 7, 2025. Flash it");

    fake.emit("drag-enter", { paths: ["/tmp/a b%.hex"] });
    await settle();
    expect(root.querySelector(".drop-veil")?.textContent).toBe("Drop to flash this file");
    fake.emit("drag-leave", null);
    await settle();
    expect(root.querySelector(".drop-veil")).toBeNull();

    fake.emit("drag-drop", { paths: [] });
    await settle();
    expect(fake.sent("flash_prepare_file")).toBe(0);
    fake.emit("drag-over", { paths: ["/tmp/a b%.hex", "/tmp/second.bin"] });
    fake.emit("drag-drop", { paths: ["/tmp/a b%.hex", "/tmp/second.bin"] });
    await settle();
    expect(root.querySelector(".drop-veil")).toBeNull();
    expect(fake.calls.filter((c) => c.cmd === "flash_prepare_file").map((c) => c.args)).toEqual([{ path: "/tmp/a b%.hex" }]);
    expect(title(root)).toBe("Flash this file");
    // The descriptor names no target model, so the view cannot vouch for the file.
    expect(root.querySelector(".flash-file")?.textContent).toBe("skelmir qv 100%.hex. Make sure it's made for this keyboard.");

    // Leaving the view lets the keyboard go.
    render(null, root);
    await settle();
    expect(fake.calls.at(-1)).toEqual({ cmd: "flash_hold", args: { deviceId: null } });
  });

  // The line under the title for each source of prepared firmware.
  const vexaFirmware = (fixture("vexa_prepare_reply") as { firmware: FirmwareDescriptor }).firmware;
  it.each([
    ["a file", fileFirmware, "skelmir qv 100%.hex. Make sure it's made for this keyboard."],
    ["a Vexa layout, its id before its revision", vexaFirmware, "Ab3Xy/r9. Make sure it's made for this keyboard."],
    ["the radio firmware", radioFirmware, "Updates the radio firmware on both halves."],
  ])("names the prepared firmware from %s", async (_, firmware, line) => {
    const { root } = await mount({ get_flash: snap("SelectingFirmware", firmware) });
    expect(root.querySelector(".flash-file")?.textContent).toBe(line);
  });

  it("follows a run to the failure and installs anyway with force", async () => {
    const { fake, root } = await mount({
      get_flash: snap("SelectingFirmware", fileFirmware),
      flash_start: (args: Record<string, unknown> | undefined) => snap("SelectingFirmware", fileFirmware, args?.["force"] ? 20 : 2),
    });
    // The start's reply comes after the run's next state and is older than it: it is ignored.
    fake.holding.add("flash_start");
    root.querySelector<HTMLButtonElement>(".flash-now")?.click();
    await settle();
    expect(fake.calls.find((c) => c.cmd === "flash_start")?.args).toEqual({ deviceId: usb.id, force: false });
    fake.emit("flash-state", { ...waiting, revision: 3 });
    fake.holding.delete("flash_start");
    fake.release("flash_start");
    await settle();
    expect(title(root)).toBe("Press your keyboard's reset button");
    expect(root.querySelector(".stepper-compact")?.textContent).toBe("Step 2 of 4: Reset");
    expect(root.querySelector(".status-line")?.textContent).toBe("Waiting for the reset button");
    fake.emit("flash-state", { ...flashing, revision: 4 });
    fake.emit("flash-progress", progress("Writing", 32768, 65536));
    await settle();
    expect(root.querySelector(".bar")?.getAttribute("aria-valuenow")).toBe("50");
    // The bar never moves back.
    fake.emit("flash-progress", progress("Erasing", 0, 65536));
    await settle();
    expect(root.querySelector(".bar")?.getAttribute("aria-valuenow")).toBe("50");
    expect(root.querySelector(".status-line")?.textContent).toBe("Erasing");

    fake.emit("flash-state", snap({ UpdateFailed: { run: updatingRun.Updating.run, failure: { kind: "Downgrade", half: null, message: "older" } } }, fileFirmware, 5));
    await settle();
    expect(title(root)).toBe("Your keyboard has a newer version");
    expect(root.querySelector(".step.is-failed .step-mark")?.textContent).toBe("!");
    const action = root.querySelector<HTMLButtonElement>(".failure-action");
    expect(action?.textContent).toBe("Install anyway");
    action?.click();
    await settle();
    expect(fake.calls.filter((c) => c.cmd === "flash_start").map((c) => c.args)).toEqual([
      { deviceId: usb.id, force: false },
      { deviceId: usb.id, force: true },
    ]);
  });

  it("takes the only keyboard in reset mode when none is connected, and no drop made before it opened", async () => {
    const { fake, root, state } = await mount(
      {
        list_devices: [bootloader],
        get_connection: { status: "Disconnected", device: null, handshake: null, layer: null, error: null, trrs: null },
      },
      (s) => (s.droppedPaths.value = ["/tmp/earlier.bin"]),
    );
    expect(fake.sent("flash_prepare_file")).toBe(0);
    expect(state.droppedPaths.peek()).toBeNull();
    expect(title(root)).toBe("Your keyboard is in reset mode");
    expect(fake.calls.find((c) => c.cmd === "flash_hold")?.args).toEqual({ deviceId: bootloader.id });
  });

  const failedWith = (kind: UpdateFailure["kind"]) =>
    snap({ UpdateFailed: { run: updatingRun.Updating.run, failure: { kind, half: null, message: "m" } } }, fileFirmware, 9);
  it.each([
    ["Try again", failedWith("LowBattery"), ["flash_cancel"], 2],
    ["Close", failedWith("NotBackOnUsb"), ["flash_reset"], 1],
    ["Choose another file", failedWith("Rejected"), ["flash_reset", "plugin:dialog|open", "flash_prepare_file"], 2],
  ] as const)("%s on the failure screen", async (label, failure, sent, screenAfter) => {
    let current: FlashSnapshot = failure;
    const { fake, root } = await mount({
      get_flash: () => current,
      flash_cancel: () => (current = snap("SelectingFirmware", fileFirmware, 10)),
      flash_reset: () => (current = snap("SelectingFirmware", null, 10)),
      "plugin:dialog|open": "/tmp/next.bin",
      flash_prepare_file: () => ((current = snap("SelectingFirmware", fileFirmware, 11)), fileFirmware),
    });
    const action = root.querySelector<HTMLButtonElement>(".failure-action");
    expect(action?.textContent).toBe(label);
    const before = fake.calls.length;
    action?.click();
    await settle();
    expect(fake.calls.slice(before).map((c) => c.cmd).filter((c) => c !== "get_flash")).toEqual(sent);
    expect(root.querySelector(".page.flash")?.getAttribute("data-screen")).toBe(String(screenAfter));
  });

  it("links the udev help when the keyboard could not be opened", async () => {
    const { root } = await mount({ get_flash: snap({ Failed: { error: "denied", kind: "AccessDenied" } }) });
    expect(root.querySelector(".failure-text")?.textContent).toBe(
      "Set up Norvik's udev rules, then try again. How to set up Linux",
    );
  });

  it.each([
    ["listed on the cable", [usb], usb, "hero-note"],
    ["on Bluetooth", [fixture("device_ble") as DeviceInfo], fixture("device_ble") as DeviceInfo, "hero-note is-alert"],
    ["connected by cable but gone from the list", [], usb, "hero-note is-alert"],
  ])("the cable note is an alert unless the keyboard is on the cable: %s", async (_, devices, device, cls) => {
    const { root } = await mount({ list_devices: devices, get_connection: { ...(fixture("connection_ready") as object), device } });
    expect(root.querySelector(".page.flash")?.getAttribute("data-screen")).toBe("1");
    expect(root.querySelector(".hero-note")?.className).toBe(cls);
  });

  it("shows a refused preparation in the alert hero", async () => {
    const { fake, root } = await mount({ flash_prepare_file: new Rejection("A flash is already running.") });
    fake.emit("drag-drop", { paths: ["/tmp/x.bin"] });
    await settle();
    expect(root.querySelector(".hero.is-alert[role=alert] p")?.textContent).toBe(
      "command flash_prepare_file failed: A flash is already running.",
    );
  });

  it("prepares a pending link for the keyboard and ignores one while a flash runs", async () => {
    const { fake, state } = await mount({
      flash_prepare_vexa: fixture("vexa_prepare_reply"),
      take_flash_link: "corvane://flash?geometry=pellion&layout=Ab3Xy&revision=r9&x=1",
    });
    await settle();
    expect(fake.calls.find((c) => c.cmd === "flash_prepare_vexa")?.args).toEqual({
      source: { link: { pid: usb.pid, link: "corvane://flash?geometry=pellion&layout=Ab3Xy&revision=r9" } },
    });
    state.flash.value = flashing;
    fake.answers["take_flash_link"] = "corvane://flash?geometry=pellion&layout=Z&revision=z";
    fake.emit("flash-link", null);
    await settle();
    expect(fake.sent("flash_prepare_vexa")).toBe(1);
    expect(console.info).toHaveBeenCalledWith("flash link ignored: a flash is running");
  });
});
