import { render } from "preact";
import { afterEach, describe, expect, it } from "vitest";
import { run } from "../../bridge/decode";
import type { KeyDataDocument, Layout } from "../../bridge/generated";
import type { ConnectionSnapshot, DeviceInfo } from "../../bridge/payloads";
import { keyDataDocument } from "../../bridge/payloads";
import { createAppState, type AppState, AppContext } from "../../state";
import { FakeBridge, fixture, Rejection, settle } from "../../testing/fake";
import { layout as layoutDecoder } from "../../bridge/payloads";
import { LayoutView } from "./LayoutView";
import {
  aliases,
  indexKeyData,
  type KeyRecordView,
  keyRecords,
  layoutKeyOf,
  lookupKey,
  modifierPrefix,
  osChoice,
  privateLayoutError,
  signInReason,
} from "./records";
import { layoutStore } from "./store";
import { startShell } from "../../startup";

function decoded<T>(value: T | string): T {
  if (typeof value === "string") throw new Error(value);
  return value;
}

const layout: Layout = decoded(run(layoutDecoder)(fixture("layout_sample")));
const keyData: KeyDataDocument = decoded(run(keyDataDocument)(fixture("key_data_layout")));
const index = indexKeyData(keyData);
const layers = layout.revision.layers;

function records(shown: number, patch: { typeColors?: boolean; os?: "osx" | "win" | "linux" | "others" } = {}): KeyRecordView[] {
  return keyRecords({ layers, shown, index, keyCount: 16, os: patch.os ?? "linux", typeColors: patch.typeColors ?? true, geometry: "pellion" });
}

const glyphOf = (r: KeyRecordView | undefined) => r?.glyph?.name.codePointAt(0);

describe("key records", () => {
  // [layer, key, legend, hold, category, transparent]
  const rows: Array<[number, number, string, string, string | null, boolean]> = [
    [0, 0, "A", "", null, false],
    [0, 1, "Ctrl", "", "modifier", false],
    [0, 2, "A", "Shift", "magic", false],
    [0, 3, "MO 1", "", null, false],
    [0, 4, "OSL 2", "", null, false],
    [0, 5, "Macro", "", "macro", false],
    [0, 7, "Ctrl+Shift+B", "", null, false],
    [0, 8, "C+S+A+B", "", null, false],
    [0, 9, "<i>Hi</i>", "", "custom", false],
    [2, 3, "🙂", "", null, false],
    [0, 13, "Spark", "", null, false],
    [0, 14, "Gui", "", "modifier", false],
    [0, 15, "", "", null, false],
    // Layer 1: held open by key 3's MO 1, which shows its own legend, faded keys show layer 0's.
    [1, 3, "MO 1", "", "disabled", false],
    [1, 0, "A", "", null, true],
    [1, 1, "Ctrl", "", null, true],
    // Layer 2 is reached by a one-shot key, which holds nothing open.
    [2, 4, "A", "", null, false],
    [2, 1, "Ctrl", "", null, true],
  ];
  it.each(rows)("layer %i key %i shows %j / %j as %s", (layer, key, legend, hold, category, transparent) => {
    const r = records(layer)[key];
    expect([r?.legend, r?.hold, r?.category, r?.transparent]).toEqual([legend, hold, category, transparent]);
  });

  it.each([
    [6, 0xe948, "nimb"],
    [10, 0xe928, null],
    [11, 0xe929, null],
    [12, 0xe94f, "modifier"],
  ])("key %i draws glyph %i as %s", (key, cp, category) => {
    const r = records(0)[key];
    expect([glyphOf(r), r?.legend, r?.category]).toEqual([cp, "", category]);
  });

  it("keys beyond a layer's keys, and layers beyond the layout's, are empty", () => {
    expect(records(2)[10]).toMatchObject({ legend: "", category: null, transparent: false });
    expect(records(7).every((r) => r.legend === "" && r.category === null)).toBe(true);
  });

  it("with colours off no key has a kind, the held-open key included", () => {
    expect(records(0, { typeColors: false }).some((r) => r.category !== null)).toBe(false);
    expect(records(1, { typeColors: false })[3]?.category).toBe(null);
  });

  it("takes the key's colour over the layer's", () => {
    expect([records(0)[0]?.aurel, records(0)[15]?.aurel, records(1)[0]?.aurel]).toEqual(["#1f75fe", "#ff0000", ""]);
  });

  it.each([
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X) Windows-ish", "osx", "A (Mac)"],
    ["Mozilla/5.0 (Windows NT 10.0; Win64)", "win", "A (Win)"],
    ["Mozilla/5.0 (X11; Linux x86_64)", "linux", "A"],
    ["Mozilla/5.0 (Plan 9)", "others", "A"],
  ])("%s chooses %s labels", (ua, os, legend) => {
    const choice = osChoice(ua);
    expect(choice).toBe(os);
    expect(records(0, { os: choice })[0]?.legend).toBe(legend);
  });

  it("names modifier kinds long for up to two and short for more", () => {
    const none = { leftCtrl: false, leftShift: false, leftAlt: false, leftGui: false, rightCtrl: false, rightShift: false, rightAlt: false, rightGui: false };
    expect(modifierPrefix({ ...none, leftGui: true, rightGui: true })).toBe("Cmd+");
    expect(modifierPrefix({ ...none, rightAlt: true, leftCtrl: true })).toBe("Ctrl+Alt+");
    expect(modifierPrefix({ ...none, leftCtrl: true, leftShift: true, leftAlt: true, rightGui: true })).toBe("C+S+A+G+");
    expect(modifierPrefix(none)).toBe("");
  });

  it("finds a code under its older name, with all 274 aliases", () => {
    expect(aliases().size).toBe(274);
    expect(aliases().get("KC_LEFT_GUI")).toBe("KC_LGUI");
    expect(lookupKey(index, "KC_LEFT_GUI")?.label).toBe("Gui");
    expect(lookupKey(index, "KC_NOWHERE")).toBeUndefined();
  });

  it("draws the sample on a Pellion without a layout, and nothing on other boards", () => {
    const sample = keyRecords({ layers: null, shown: 0, index, keyCount: 52, os: "linux", typeColors: true, geometry: "pellion" });
    expect([sample[0]?.legend, sample[12]?.legend, sample[12]?.hold, sample[25]?.hold, sample[50]?.hold, sample[51]?.legend]).toEqual(["=", "Esc", "Ctrl", "L1", "L2", "Alt"]);
    const blank = keyRecords({ layers: null, shown: 0, index, keyCount: 42, os: "linux", typeColors: true, geometry: "fennic-qv" });
    expect(blank.every((r) => r.legend === "" && r.hold === "")).toBe(true);
  });

  it.each([
    [null, "The layout on this keyboard is private. Sign in to Vexa to use it with Corvane."],
    [{ name: "ada" }, "This layout is private, and the Vexa account you're signed in with (ada) can't see it. Sign in with the account that owns it."],
    [{ name: "" }, "This layout is private, and the Vexa account you're signed in with can't see it. Sign in with the account that owns it."],
  ])("sign-in reason for %j", (account, text) => {
    expect(signInReason(account)).toBe(text);
  });

  it.each([
    ["SkelmirQv", "skelmir-qv"],
    ["WirelessPellion", "pellion"],
    ["Quarrender", "quarrender"],
  ] as const)("a %s asks for the geometry %s", (model, geometry) => {
    expect(layoutKeyOf(true, model, { layout_id: "L", revision_id: "R" })?.geometry).toBe(geometry);
  });
});

// The page on the fake bridge.
const device = (model: DeviceInfo["model"]): DeviceInfo => ({ ...(fixture("device_usb") as DeviceInfo), model });

function ready(model: DeviceInfo["model"], revision = "r9"): ConnectionSnapshot {
  return {
    status: "Ready",
    device: device(model),
    handshake: { layout_id: "Ab3Xy", revision_id: revision, protocol_version: 1 },
    layer: 0,
    error: null,
    trrs: null,
  };
}

let cleanups: Array<() => void> = [];
afterEach(() => {
  for (const c of cleanups.splice(0)) c();
  delete window.__CORVANE__;
});

async function mountPage(fake: FakeBridge, connection: ConnectionSnapshot): Promise<{ state: AppState; root: HTMLElement }> {
  fake.install();
  const state = createAppState("light");
  state.metadata.value = keyData;
  state.keyTypeColors.value = true;
  state.connection.value = connection;
  const root = document.createElement("div");
  document.body.append(root);
  render(
    <AppContext.Provider value={state}>
      <LayoutView />
    </AppContext.Provider>,
    root,
  );
  cleanups.push(() => {
    render(null, root);
    root.remove();
  });
  await settle();
  return { state, root };
}

describe("the layout page", () => {
  it("an unknown model asks for nothing and draws nothing", async () => {
    const fake = new FakeBridge({ get_layout: fixture("layout_sample") });
    const { root } = await mountPage(fake, { ...ready("Pellion"), device: { ...device("Pellion"), model: null } });
    expect(fake.sent("get_layout")).toBe(0);
    expect(root.querySelector("svg.keyboard")).toBeNull();
  });

  it("draws the layout, the keys held down and asks again for a new revision and a new account", async () => {
    const fake = new FakeBridge({ get_layout: fixture("layout_sample") });
    const { state, root } = await mountPage(fake, ready("Pellion"));
    expect(fake.calls.find((c) => c.cmd === "get_layout")?.args).toEqual({ layoutId: "Ab3Xy", revisionId: "r9", geometry: "pellion" });
    expect(root.querySelector("h1")?.textContent).toBe("Sample layout");
    expect(root.querySelector('[data-index="1"]')?.getAttribute("class")).toBe("key has-aurel modifier");
    state.session.value = {
      device: device("Pellion"), handshake: null, protocolVersion: null, layer: 0, held: new Set([2]), battery: null,
      trrs: null, radio: null, freeze: null, pairingFailed: false, smartToggles: 0, smartTriggers: 0,
    };
    await settle();
    expect(root.querySelector('[data-index="2"]')?.getAttribute("class")).toContain("is-pressed");
    expect(fake.sent("get_layout")).toBe(1);
    state.vexaAccount.value = { name: "ada" };
    await settle();
    expect(fake.sent("get_layout")).toBe(2);
    state.session.value = null;
    state.connection.value = ready("Pellion", "r10");
    await settle();
    expect(fake.calls.at(-1)?.args).toMatchObject({ revisionId: "r10" });
  });

  it("draws keyboard texts as text and pictures only as images of data addresses", async () => {
    const fake = new FakeBridge({ get_layout: fixture("layout_sample"), get_key_icon: '<svg xmlns="http://www.w3.org/2000/svg"><script>alert(1)</script></svg>' });
    const { state, root } = await mountPage(fake, ready("Pellion"));
    expect(root.querySelector('[data-index="9"] .key-legend')?.textContent).toBe("<i>Hi</i>");
    expect(root.querySelector(".keyboard i, .keyboard script")).toBeNull();
    expect(fake.calls.filter((c) => c.cmd === "get_key_icon").map((c) => c.args)).toEqual([{ icon: "star", theme: "light" }]);
    const href = () => root.querySelector('[data-index="13"] image.key-picture')?.getAttribute("href");
    expect(href()).toMatch(/^data:image\/svg\+xml,/);
    fake.emit("key-icon-updated", { icon: "star", theme: "light", svg: "<svg>new</svg>" });
    await settle();
    expect(href()).toBe(`data:image/svg+xml,${encodeURIComponent("<svg>new</svg>")}`);
    state.theme.value = "dark";
    await settle();
    expect(fake.sent("get_key_icon")).toBe(2);
  });

  it("shows the key data's failure above the board", async () => {
    const fake = new FakeBridge({ get_metadata: new Rejection("offline"), get_layout: fixture("layout_sample") });
    const { state, root } = await mountPage(fake, ready("Pellion"));
    state.metadata.value = null;
    await startShell(state);
    await settle();
    expect(root.querySelector(".note.note-alert")?.textContent).toBe("Legends unavailable: command get_metadata failed: offline");
    expect(root.querySelector('[data-index="0"] .key-legend')).toBeNull();
  });

  it("marks the chip of a previewed layer apart from the keyboard's", async () => {
    const fake = new FakeBridge({ get_layout: fixture("layout_sample") });
    const { state, root } = await mountPage(fake, ready("Pellion"));
    const chips = () => [...root.querySelectorAll(".layer-chips .chip")];
    const marks = () => chips().map((c) => [c.getAttribute("class"), c.getAttribute("aria-pressed")]);
    expect(marks()).toEqual([["chip", "true"], ["chip", "false"], ["chip", "false"]]);
    (chips()[1] as HTMLButtonElement).click();
    await settle();
    expect(marks()).toEqual([["chip", "true"], ["chip is-previewed", "false"], ["chip", "false"]]);
    expect(layoutStore(state).shown.value).toBe(1);
  });

  it("shows a failure as an alert until dismissed, and the private layout as the sign-in panel", async () => {
    const fake = new FakeBridge({ get_layout: new Rejection("the service is down") });
    const { state, root } = await mountPage(fake, ready("Pellion"));
    expect(root.querySelector(".notice.is-alert[role=alert]")?.textContent).toBe("Couldn't get this layout from Vexa: the service is downDismiss");
    expect(root.querySelector('[data-index="0"] .key-legend')?.textContent).toBe("=");
    (root.querySelector(".notice button") as HTMLButtonElement).click();
    await settle();
    expect(root.querySelector(".notice")).toBeNull();
    fake.answers.get_layout = new Rejection(privateLayoutError);
    fake.answers.vexa_sign_in = new Rejection("That code has expired.");
    state.vexaAccount.value = { name: "ada" };
    await settle();
    expect(root.querySelector(".vexa-sign-in-reason")?.textContent).toContain("(ada)");
    (root.querySelector(".vexa-sign-in button") as HTMLButtonElement).click();
    await settle();
    const input = root.querySelector<HTMLInputElement>("input[aria-label='Vexa sign-in code']");
    expect(input?.getAttribute("autocomplete")).toBe("off");
    (root.querySelector(".vexa-sign-in-form") as HTMLFormElement).requestSubmit();
    await settle();
    expect(root.querySelector(".vexa-sign-in-error")?.textContent).toBe("command vexa_sign_in failed: That code has expired.");
  });
});
