// The settings page on the desktop and in a browser: the reads on opening, the switches and what a
// refusal leaves, the update check's states, the groups shown, and clearing the data both ways.
import { beforeAll, describe, expect, it, vi } from "vitest";
import type { UpdateInfo } from "../../bridge/payloads";
import { navigate } from "../../router";
import { createAppState, type AppState } from "../../state";
import { FakeBridge, fixture, Rejection, settle } from "../../testing/fake";
import { usePageScaffolding } from "../../testing/page";
import { page } from "./clear";
import { testingShown } from "./SettingsPage";

// Settings write to the browser's storage in browser mode, so each test starts without it.
const scaffold = usePageScaffolding({ clearStorage: true });
const found: UpdateInfo = fixture("update_info") as UpdateInfo;
const settings = { ...(fixture("settings") as object), update_check: true };

function desktop(extra: Record<string, unknown> = {}): FakeBridge {
  return new FakeBridge({
    app_version: "2.1.1",
    get_pending_update: null,
    get_startup: fixture("startup_state"),
    get_settings: settings,
    ...extra,
  });
}

async function open(fake?: FakeBridge, setup?: (state: AppState) => void): Promise<{ state: AppState; root: HTMLElement }> {
  fake?.install();
  const state = createAppState("light");
  setup?.(state);
  const root = scaffold.mountApp(state);
  navigate("/settings");
  await vi.waitFor(() => expect(root.querySelector(".settings-page")).not.toBeNull());
  await settle();
  return { state, root };
}

const q = <T extends Element = HTMLElement>(root: ParentNode, sel: string) => root.querySelector<T>(sel) as T;
const text = (root: ParentNode, sel: string) => root.querySelector(sel)?.textContent ?? null;
const switches = (root: ParentNode) =>
  [...root.querySelectorAll<HTMLInputElement>("#settings-startup .switch")].map((s) => s.checked);

beforeAll(async () => {
  await import("./SettingsPage");
});

describe("on the desktop", () => {
  it("reads the version, the pending update and the start-up state on opening", async () => {
    const fake = desktop({ get_pending_update: found });
    const { state, root } = await open(fake);
    expect(["app_version", "get_pending_update", "get_startup"].map((c) => fake.sent(c))).toEqual([1, 1, 1]);
    expect(text(root, ".identity-name")).toBe("Corvane");
    expect(text(root, ".identity-version")).toBe("Version 2.1.1");
    expect(state.pendingUpdate.peek()).toEqual(found);
    expect(text(root, ".update-band-title")).toBe(`Corvane ${found.version} is ready to install`);
    // at login and tray from get_startup, the update check from the settings
    expect(switches(root)).toEqual([true, false, true, true]);
    expect([...root.querySelectorAll(".settings-group")].map((s) => s.id)).toEqual([
      "settings-about",
      "settings-appearance",
      "settings-startup",
      "settings-battery",
      // Vitest runs a development build, where the testing group shows.
      ...(import.meta.env.DEV ? ["settings-testing"] : []),
      "settings-data",
    ]);
  });

  it("a failed get_startup leaves the switches off and tells the console", async () => {
    const { root } = await open(desktop({ get_startup: new Rejection("no session bus") }));
    expect(switches(root).slice(0, 3)).toEqual([false, false, false]);
    expect(console.error).toHaveBeenCalledWith(
      "could not read the startup settings: command get_startup failed: no session bus",
    );
  });

  // Each switch, the command it sends, the reply, and the switches after it.
  it.each([
    ["settings-at-login", "set_start_at_login", false, [false, false, true, true]],
    ["settings-at-login", "set_start_at_login", true, [true, false, true, true]],
    ["settings-at-login", "set_start_at_login", new Rejection("read-only home"), [true, false, true, true]],
    ["settings-minimized", "set_start_minimized", { ...settings, start_minimized: true }, [true, true, true, true]],
    ["settings-tray", "set_tray", { ...settings, tray: false }, [true, false, false, true]],
    ["settings-tray", "set_tray", new Rejection("no tray"), [true, false, true, true]],
    ["settings-update-check", "set_update_check", { ...settings, update_check: false }, [true, false, true, false]],
  ])("%s sends %s and shows what is confirmed", async (id, command, reply, after) => {
    const fake = desktop({ [command]: reply });
    const { root } = await open(fake);
    const box = q<HTMLInputElement>(root, `#${id}`);
    const before = box.checked;
    box.click();
    await settle();
    expect(fake.calls.filter((c) => c.cmd === command).map((c) => c.args)).toEqual([{ enabled: !before }]);
    expect(switches(root)).toEqual(after);
  });

  it("the theme, key colours and staging are sent and stored", async () => {
    const fake = desktop({
      set_theme: { ...settings, theme: "dark" },
      set_key_type_colors: { ...settings, key_type_colors: false },
      set_vexa_staging: { ...settings, vexa_staging: false },
    });
    const { state, root } = await open(fake, (s) => {
      s.keyTypeColors.value = true;
      s.vexaStaging.value = true;
    });
    expect(q(root, ".key-preview").classList.contains("colored")).toBe(true);
    [...root.querySelectorAll<HTMLButtonElement>(".choice button")][1]?.click();
    q<HTMLInputElement>(root, "#settings-key-colors").click();
    q<HTMLInputElement>(root, "#settings-staging").click();
    await settle();
    expect(fake.calls.filter((c) => c.cmd.startsWith("set_")).map((c) => [c.cmd, c.args])).toEqual([
      ["set_theme", { theme: "dark" }],
      ["set_key_type_colors", { enabled: false }],
      ["set_vexa_staging", { enabled: false }],
    ]);
    expect([state.theme.peek(), state.keyTypeColors.peek(), state.vexaStaging.peek()]).toEqual(["dark", false, false]);
    expect(q(root, ".key-preview").classList.contains("colored")).toBe(false);
    // Staging is off now, but the group stays until the page is left.
    expect(root.querySelector("#settings-testing")).not.toBeNull();
  });

  it.each([
    // dev build, staging on, bridge → shown
    [false, false, true, false],
    [true, false, true, true],
    [false, true, true, true],
    [true, true, false, false],
  ])("testing group: development %s, staging %s, desktop %s → %s", (dev, staging, bridge, shown) => {
    if (bridge) desktop().install();
    const state = createAppState("light");
    state.vexaStaging.value = staging;
    expect(testingShown(state, dev)).toBe(shown);
  });

  it("signed in: the name, or none, and signing out", async () => {
    const fake = desktop({ vexa_sign_out: null });
    const { state, root } = await open(fake, (s) => (s.vexaAccount.value = { name: "Ada" }));
    expect(text(root, "#settings-vexa .row-label")).toBe("Signed in as Ada");
    state.vexaAccount.value = { name: "" };
    await settle(1);
    expect(text(root, "#settings-vexa .row-label")).toBe("Signed in");
    q<HTMLButtonElement>(root, "#settings-vexa button").click();
    await settle();
    expect(fake.sent("vexa_sign_out")).toBe(1);
    expect(root.querySelector("#settings-vexa")).toBeNull();
  });

  it("a failed sign-out shows the bridge's text once and keeps the account", async () => {
    const fake = desktop({ vexa_sign_out: new Rejection("Couldn't reach Vexa") });
    const { state, root } = await open(fake, (s) => (s.vexaAccount.value = { name: "Ada" }));
    q<HTMLButtonElement>(root, "#settings-vexa button").click();
    await settle();
    expect(text(root, "#settings-vexa .clear-error")).toBe("command vexa_sign_out failed: Couldn't reach Vexa");
    expect(state.vexaAccount.peek()).toEqual({ name: "Ada" });
  });

  // The check's reply, the status line, the button, and what the live region says.
  it.each([
    ["none found", null, "Up to date", "Check for updates", "Corvane is up to date"],
    ["a failure", new Rejection("offline"), "Couldn't check for updates. Check your internet connection and try again.", "Try again", "Couldn't check for updates"],
    ["an update", found, null, null, `Corvane ${found.version} is ready to install`],
  ])("checking for updates: %s", async (_name, reply, status, button, said) => {
    const fake = desktop({ check_for_update: reply });
    fake.holding.add("check_for_update");
    const { state, root } = await open(fake);
    q<HTMLButtonElement>(root, ".check-updates").click();
    await settle(1);
    expect([text(root, ".identity-status.is-checking"), text(root, ".check-updates"), state.announcement.peek()]).toEqual([
      "Checking for updates…",
      "Checking",
      "Checking for updates",
    ]);
    fake.release("check_for_update");
    await settle();
    expect([text(root, ".identity-status"), text(root, ".check-updates"), state.announcement.peek()]).toEqual([status, button, said]);
    expect(root.querySelector(".update-band") !== null).toBe(reply === found);
    if (reply instanceof Rejection) expect(console.error).toHaveBeenCalledWith("command check_for_update failed: offline");
  });

  it("a failed check keeps the update found before", async () => {
    const { state, root } = await open(desktop({ check_for_update: new Rejection("offline") }));
    state.pendingUpdate.value = found;
    await settle(1);
    expect(root.querySelector(".check-updates")).toBeNull();
    expect(text(root, ".update-band-title")).toBe(`Corvane ${found.version} is ready to install`);
  });
});

describe("clearing the application data", () => {
  const listed = (root: ParentNode) => [...root.querySelectorAll(".clear-confirm li")].map((li) => li.textContent);

  it("on the desktop: the list, cancel, and a failure", async () => {
    const fake = desktop({ clear_app_data: new Rejection("settings: Is a directory (os error 21)") });
    fake.holding.add("clear_app_data");
    const { root } = await open(fake);
    const row = () => q(root, ".danger-row");
    q<HTMLButtonElement>(root, ".danger-row .btn-danger").click();
    await settle(1);
    expect(row().className).toBe("rows danger-row is-confirming");
    expect(text(root, ".clear-confirm p")).toBe("This removes from this computer:");
    expect(listed(root)).toEqual([
      "Your settings, including which keyboard connects automatically",
      "Your smart layers",
      "Your typing heatmaps",
      "Your Vexa sign-in",
      "Your battery recordings",
    ]);
    expect(text(root, ".kept")).toBe("Your keyboards, their firmware and your Vexa layouts are not touched.");
    q<HTMLButtonElement>(root, ".clear-actions .btn:not(.btn-danger)").click();
    await settle(1);
    expect(row().className).toBe("rows danger-row");

    q<HTMLButtonElement>(root, ".danger-row .btn-danger").click();
    await settle(1);
    q<HTMLButtonElement>(root, ".clear-actions .btn-danger").click();
    await settle(1);
    expect(q(root, ".clear-actions .btn-danger").className).toBe("btn btn-danger is-solid btn-small is-busy");
    fake.release("clear_app_data");
    await settle();
    expect(fake.sent("clear_app_data")).toBe(1);
    expect([text(root, ".clear-error"), q(root, ".clear-error").getAttribute("role")]).toEqual([
      "Couldn't clear all application data.",
      "alert",
    ]);
    expect(console.error).toHaveBeenCalledWith(
      "could not clear application data: command clear_app_data failed: settings: Is a directory (os error 21)",
    );
    // "Clear…" again asks again.
    q<HTMLButtonElement>(root, ".danger-row .btn-danger").click();
    await settle(1);
    expect(row().className).toBe("rows danger-row is-confirming");
  });

  it("in a browser: only this program's theme, staging switch and heat maps go, then the page reloads", async () => {
    const keys = {
      "corvane.theme": "dark",
      "corvane.heatmap.Ab3Xy.7Qz": "{}",
      "corvane.heatmap.x.y": "{}",
      "corvane.heatmap": "kept: no layout part",
      "corvane.heatmapper": "kept",
      "corvane.smart-layers.source": "running",
      "corvane.vexa-staging": "true",
      "corvane.desktop-theme": "light",
      "other.theme": "kept",
    };
    for (const [k, v] of Object.entries(keys)) localStorage.setItem(k, v);
    const reload = vi.fn();
    page.reload = reload;
    const { root } = await open();
    expect(text(root, ".identity-version")).toBe("Version 2.1.1");
    expect(text(root, ".identity-status")).toBe("Browser version");
    expect(root.querySelector(".check-updates")).toBeNull();
    q<HTMLButtonElement>(root, ".danger-row .btn-danger").click();
    await settle(1);
    expect(text(root, ".clear-confirm p")).toBe("This removes from this browser:");
    expect(listed(root)).toEqual(["Your theme choice", "Your typing heatmaps, saved in this browser"]);
    q<HTMLButtonElement>(root, ".clear-actions .btn-danger").click();
    const left = Object.keys(keys).filter((k) => localStorage.getItem(k) !== null);
    expect(left).toEqual([
      "corvane.heatmap",
      "corvane.heatmapper",
      "corvane.smart-layers.source",
      "corvane.desktop-theme",
      "other.theme",
    ]);
    expect(reload).toHaveBeenCalledTimes(1);
  });
});
