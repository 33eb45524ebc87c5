import { beforeEach, describe, expect, it, vi } from "vitest";
import { App, installShellKeys } from "./App";
import { navigate, normalise, path } from "./router";
import { installNavigation } from "./navigation";
import { reportStamps } from "./notices";
import { startShell } from "./startup";
import { createAppState, type AppState } from "./state";
import { applyTheme, chooseTheme, initialTheme } from "./theme";
import { FakeBridge, fixture, Rejection, settle } from "./testing/fake";
import { usePageScaffolding } from "./testing/page";
import firstFrame from "../index.html?raw";

const scaffold = usePageScaffolding({ clearStorage: true });

function mount(fake?: FakeBridge): { state: AppState; root: HTMLElement; started: Promise<void> } {
  fake?.install();
  const state = createAppState(initialTheme());
  const root = scaffold.mountApp(state);
  scaffold.cleanup(applyTheme(state));
  scaffold.cleanup(installNavigation(state));
  scaffold.cleanup(installShellKeys(state));
  return { state, root, started: startShell(state) };
}

function desktop(extra: Record<string, unknown> = {}): FakeBridge {
  return new FakeBridge({
    get_settings: fixture("settings"),
    list_devices: [fixture("device_usb")],
    get_connection: fixture("connection_failed"),
    get_logs: { started_ms: 1, entries: [] },
    ...extra,
  });
}

function setMedia(dark: boolean) {
  window.matchMedia = ((q: string) => ({ matches: dark && q === "(prefers-color-scheme: dark)" })) as typeof window.matchMedia;
}

beforeEach(() => setMedia(false));

describe("start-up", () => {
  // What the page shows before its script runs is the shell's top bar as the script first draws
  // it: the same tabs, labels, titles and icons, the same ones disabled.
  it("the first frame is the shell's top bar", () => {
    const bar = (nav: Element | null | undefined) =>
      [...(nav?.querySelectorAll(".brand, .tab, .icon-button") ?? [])].map((e) => ({
        text: e.textContent?.replace(/\s+/g, " ").trim(),
        title: e.getAttribute("title"),
        disabled: e.hasAttribute("disabled"),
        icon: [...e.querySelectorAll("svg, svg *")].map((part) =>
          [part.tagName.toLowerCase(), ...[...part.attributes].map((a) => `${a.name.toLowerCase()}=${a.value}`).sort()].join(" "),
        ),
      }));
    // Only the body's frame, inert: the head's links are not to be fetched.
    const page = document.createElement("template");
    page.innerHTML = firstFrame.slice(firstFrame.indexOf('<div id="app">'), firstFrame.indexOf("</nav>") + 6);
    const { root } = mount(desktop());
    expect(bar(page.content.querySelector("nav"))).toEqual(bar(root.querySelector("nav")));
  });

  it("subscribes every event before the start-up reads, sent in order", async () => {
    const fake = desktop();
    const { started } = mount(fake);
    await started;
    const listens = fake.log.findIndex((l) => l.startsWith("invoke"));
    expect(fake.log.slice(0, listens).every((l) => l.startsWith("listen"))).toBe(true);
    expect(listens).toBe(20);
    expect(fake.log.slice(listens).map((l) => l.slice("invoke ".length))).toEqual([
      "get_settings", "list_devices", "get_connection", "get_settings", "vexa_account", "get_metadata", "get_flash",
      "get_settings", "get_settings", "get_settings", "list_apps", "get_active_app", "get_logs", "battery_live",
      "take_flash_link", "get_freeze_notice", "get_radio_offer",
    ]);
  });

  it("in a browser sends nothing and shows the splash", async () => {
    const { root, started } = mount();
    await started;
    expect(root.querySelector("[data-testid=title]")?.textContent).toBe("Corvane");
    expect(root.querySelector("[data-testid=status]")?.getAttribute("data-kind")).toBe("browser");
    expect(root.querySelector(".splash .splash-wordmark")?.textContent).toBe("Corvane");
  });

  const updateCases: Array<[string, unknown, { prompt: boolean; checks: number }]> = [
    ["true checks at once", { update_check: true }, { prompt: false, checks: 1 }],
    ["false does nothing", { update_check: false }, { prompt: false, checks: 0 }],
    ["absent asks", { update_check: null }, { prompt: true, checks: 0 }],
    ["a failed read asks", null, { prompt: true, checks: 0 }],
  ];
  for (const [name, patch, want] of updateCases) {
    it(`update check: ${name}`, async () => {
      const settings = patch === null ? new Rejection("disk") : { ...(fixture("settings") as object), ...(patch as object) };
      const fake = desktop({ get_settings: settings, check_for_update: null });
      const { root, started } = mount(fake);
      await started;
      await settle();
      expect(root.querySelector("#update-prompt-title")?.textContent ?? null).toBe(want.prompt ? "Keep Corvane up to date?" : null);
      expect(fake.sent("check_for_update")).toBe(want.checks);
      expect(root.querySelectorAll("#update-prompt-title").length).toBe(want.prompt ? 1 : 0);
    });
  }

  it("the prompt's answers set the check, and focus stays inside the dialog", async () => {
    const fake = desktop({ get_settings: { ...(fixture("settings") as object), update_check: null }, set_update_check: fixture("settings"), check_for_update: null });
    const { root, started } = mount(fake);
    await started;
    await settle();
    const buttons = [...root.querySelectorAll<HTMLButtonElement>(".update-prompt button")];
    expect(document.activeElement).toBe(buttons[0]);
    buttons[1]?.focus();
    document.dispatchEvent(new KeyboardEvent("keydown", { key: "Tab", bubbles: true, cancelable: true }));
    expect(document.activeElement).toBe(buttons[0]);
    buttons[0]?.click();
    await settle();
    expect(fake.calls.find((c) => c.cmd === "set_update_check")?.args).toEqual({ enabled: true });
    expect(fake.sent("check_for_update")).toBe(1);
  });
});

describe("theme", () => {
  const cases: Array<[string, boolean, string | null, unknown, string]> = [
    ["browser: the stored choice wins", false, "dark", undefined, "dark"],
    ["browser: the system when nothing is stored", false, null, undefined, "light"],
    ["browser: a system preferring dark", true, null, undefined, "dark"],
    ["desktop: the settings win", true, null, "light", "light"],
    ["desktop: the system while the settings hold none", true, "light", null, "dark"],
  ];
  for (const [name, dark, stored, setting, want] of cases) {
    it(name, async () => {
      setMedia(dark);
      if (stored) localStorage.setItem("corvane.theme", stored);
      const fake = setting === undefined ? undefined : desktop({ get_settings: { ...(fixture("settings") as object), theme: setting } });
      const { started } = mount(fake);
      await started;
      expect(document.documentElement.dataset["theme"]).toBe(want);
    });
  }

  // The desktop's first frame, before the settings answer, wears the theme they gave last time.
  const desktopCases: Array<[string | null, string | null, string, string, string | null]> = [
    ["dark", null, "dark", "light", null],
    [null, "dark", "light", "dark", "dark"],
    ["light", "dark", "light", "dark", "dark"],
  ];
  for (const [hint, setting, first, final, kept] of desktopCases) {
    it(`desktop: last theme ${hint}, settings ${setting}`, async () => {
      if (hint) localStorage.setItem("corvane.desktop-theme", hint);
      const { started } = mount(desktop({ get_settings: { ...(fixture("settings") as object), theme: setting } }));
      expect(document.documentElement.dataset["theme"]).toBe(first);
      await started;
      expect(document.documentElement.dataset["theme"]).toBe(final);
      expect(localStorage.getItem("corvane.desktop-theme")).toBe(kept);
    });
  }

  it("a pick is sent in the desktop and stored in a browser", async () => {
    const { state } = mount();
    chooseTheme(state, "dark");
    expect(localStorage.getItem("corvane.theme")).toBe("dark");
    const fake = new FakeBridge({ set_theme: fixture("settings") }).install();
    chooseTheme(state, "light");
    await settle();
    expect(fake.calls).toEqual([{ cmd: "set_theme", args: { theme: "light" } }]);
    expect(document.documentElement.dataset["theme"]).toBe("light");
  });
});

describe("routes and top bar", () => {
  const routes: Array<[string, string]> = [
    ["/layout", "Live layout"], ["/heatmap", "Training heat map"], ["/nowhere", "Not found"],
  ];
  it("shows each route's view, and history moves back", async () => {
    const { root } = mount();
    for (const [to, heading] of routes) {
      navigate(to);
      await settle(1);
      expect(root.querySelector(".page-header h1")?.textContent).toBe(heading);
    }
    expect(root.querySelector(".page a[href='/']")?.textContent).toBe("Back to keyboards");
    // A view of its own chunk arrives after its route opens. The modules are read first, so the
    // wait below is for the page and not for the test runner compiling them.
    await Promise.all([
      import("./views/smart_layers/SmartLayers"),
      import("./views/battery/BatteryPage"),
      import("./views/flash/FlashView"),
      import("./views/settings/SettingsPage"),
    ]);
    const arrives = { timeout: 10000 };
    navigate("/flash");
    await vi.waitFor(() => expect(root.querySelector(".page-header h1")?.textContent).toBe("No keyboard chosen"), arrives);
    navigate("/settings");
    await vi.waitFor(() => expect(root.querySelector(".page-header h1")?.textContent).toBe("Settings"), arrives);
    navigate("/smart-layers");
    await vi.waitFor(() => expect(root.querySelector(".smart-title")?.textContent).toBe("Welcome to smart layers"), arrives);
    navigate("/battery/sessions/abc");
    await vi.waitFor(() => expect(root.querySelector(".battery-header h1")?.textContent).toBe("Battery telemetry"), arrives);
    history.replaceState(null, "", "/battery/stats");
    window.dispatchEvent(new PopStateEvent("popstate", { state: null }));
    expect(path.value).toBe("/battery/stats");
  });

  it("reads the page's own file and trailing slashes as their routes", () => {
    expect(["/index.html", "", "/battery/", "/"].map(normalise)).toEqual(["/", "/", "/battery", "/"]);
  });

  it("follows the page's own links with their attributes and leaves disabled tabs alone", async () => {
    const { root } = mount();
    const a = document.createElement("a");
    a.href = "/flash";
    a.setAttribute("replace", "");
    a.setAttribute("state", '{"from":"test"}');
    root.append(a);
    const before = history.length;
    a.click();
    expect(path.value).toBe("/flash");
    expect(history.length).toBe(before);
    expect(history.state).toEqual({ from: "test" });
    const layoutTab = root.querySelector<HTMLAnchorElement>(".topbar a[href='/layout']");
    expect(layoutTab?.getAttribute("aria-disabled")).toBe("true");
    layoutTab?.click();
    expect(path.value).toBe("/flash");
  });

  it("locks the top bar while a flash runs and opens the editor of the live layout", async () => {
    const fake = desktop({
      get_connection: fixture("connection_ready"),
      get_flash: fixture("flash_flashing"),
      "plugin:opener|open_url": null,
    });
    const { root, started } = mount(fake);
    await started;
    await settle();
    expect(root.querySelector(".topbar")?.classList.contains("is-locked")).toBe(true);
    // No tab leaves the view, from the keyboard either.
    expect(root.querySelector(".topbar a[href='/']")?.getAttribute("aria-disabled")).toBe("true");
    root.querySelector<HTMLButtonElement>(".tab-external")?.click();
    await settle();
    expect(fake.calls.find((c) => c.cmd === "plugin:opener|open_url")?.args).toEqual({
      url: "https://configure.vexa.app/pellion/layouts/Ab3Xy/7Qz/0",
    });
  });

  it("Escape closes the log sheet unless a dialog is open", async () => {
    await import("./views/settings/LogSheet");
    const { state, root } = mount();
    state.logsOpen.value = true;
    await vi.waitFor(() => expect(root.querySelector(".sheet.logs")).not.toBeNull());
    document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" }));
    expect(state.logsOpen.value).toBe(false);
    state.logsOpen.value = true;
    state.update.value = { kind: "prompt" };
    await settle(1);
    document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" }));
    expect(state.logsOpen.value).toBe(true);
  });

  it("the window pin keeps its state when the pin fails", async () => {
    const fake = new FakeBridge({ "plugin:window|set_always_on_top": new Rejection("no window") });
    const { state, root } = mount(fake);
    const pin = () => root.querySelector<HTMLButtonElement>(".topbar-end .icon-button");
    pin()?.click();
    await settle();
    expect(state.windowPinned.value).toBe(false);
    expect(pin()?.title).toBe("Keep window in front");
    fake.answers["plugin:window|set_always_on_top"] = null;
    pin()?.click();
    await settle();
    expect(pin()?.title).toBe("Unpin from front");
  });
});

describe("connection events", () => {
  it("reads the snapshot again after every kind but LayerChanged and Key", async () => {
    const fake = desktop();
    const { started } = mount(fake);
    await started;
    const events = fixture("connection_events");
    if (!Array.isArray(events)) throw new Error("list");
    const counts = [{ Opened: fixture("device_usb") }, ...events].map((e) => {
      const before = fake.sent("get_connection");
      fake.emit("connection-event", e);
      return fake.sent("get_connection") - before;
    });
    expect(counts).toEqual([1, 1, 1, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1]);
  });

  it("drops a snapshot older than one applied", async () => {
    const fake = desktop();
    const { state, started } = mount(fake);
    await started;
    fake.holding.add("get_connection");
    fake.answers["get_connection"] = { ...(fixture("connection_ready") as object), status: "Connecting" };
    fake.emit("connection-event", "PairingFailed");
    fake.emit("connection-event", "PairingFailed");
    fake.answers["get_connection"] = fixture("connection_ready");
    fake.release("get_connection", true);
    await settle();
    fake.answers["get_connection"] = { ...(fixture("connection_ready") as object), status: "Connecting" };
    fake.release("get_connection");
    await settle();
    expect(state.connection.value.status).toBe("Ready");
  });
});

describe("navigation", () => {
  function ready(): unknown {
    return fixture("connection_ready");
  }

  it("moves on changes only", async () => {
    const fake = desktop({ take_flash_link: null });
    const { state, started } = mount(fake);
    await started;
    navigate("/settings");
    fake.answers["get_connection"] = ready();
    fake.emit("connection-event", { Opened: fixture("device_usb") });
    await settle();
    expect(path.value).toBe("/layout");
    // once per session: going back to settings stays there
    navigate("/settings");
    fake.emit("connection-event", "SmartLayerTrigger");
    await settle();
    expect(path.value).toBe("/settings");
    // a layer change leaves the page where the user put it
    fake.emit("connection-event", { Opened: fixture("device_usb") });
    state.session.value = { ...(state.session.value ?? { held: new Set() }), layer: 0 } as never;
    fake.emit("connection-event", { LayerChanged: 3 });
    await settle();
    expect(path.value).toBe("/settings");
    // the layout going away
    navigate("/layout");
    fake.answers["get_connection"] = fixture("connection_failed");
    fake.emit("connection-event", { Closed: { reason: "DeviceLost" } });
    await settle();
    expect(path.value).toBe("/");
    // the tray's request, and a flash link
    fake.emit("open-live-view", null);
    await settle();
    expect(path.value).toBe("/layout");
    fake.answers["take_flash_link"] = "corvane://flash?x";
    fake.emit("flash-link", null);
    await settle();
    expect(path.value).toBe("/flash");
    // nothing leaves a running flash
    fake.emit("flash-state", fixture("flash_flashing"));
    fake.emit("open-live-view", null);
    await settle();
    expect(path.value).toBe("/flash");
  });

  it("stays on the keyboards list when a keyboard becomes ready there", async () => {
    const fake = desktop();
    const { started } = mount(fake);
    await started;
    fake.answers["get_connection"] = ready();
    fake.emit("connection-event", { Opened: fixture("device_usb") });
    await settle();
    expect(path.value).toBe("/");
  });
});

describe("freeze report stamps", () => {
  it("writes the local time with its offset", () => {
    // The test run's zone is America/St_Johns (UTC-03:30, -02:30 in summer).
    expect(reportStamps(new Date("2026-07-01T12:00:05Z"))).toEqual({
      written: "2026-07-01 09:30:05 -02:30",
      stamp: "2026-07-01-093005",
    });
    expect(reportStamps(new Date("2026-01-02T03:04:05Z"))).toEqual({
      written: "2026-01-01 23:34:05 -03:30",
      stamp: "2026-01-01-233405",
    });
  });
});

describe("overlays", () => {
  it("the update dialog's states; a total of 0 is unknown", async () => {
    const fake = desktop({ get_settings: { ...(fixture("settings") as object), update_check: false } });
    const { state, root, started } = mount(fake);
    await started;
    state.update.value = { kind: "available", info: { version: "2.2.0", currentVersion: "2.1.1", notes: "" } };
    await settle(1);
    expect(root.querySelector(".update-modal .modal-title")?.textContent).toBe("Corvane 2.2.0 is available");
    expect(root.querySelector(".changelog")?.textContent).toBe("No release notes for this version.");
    const cases: Array<[unknown, string, boolean]> = [
      [{ downloaded: 10, total: 0 }, "Downloading…", true],
      [{ downloaded: 10, total: null }, "Downloading…", true],
      [{ downloaded: 50, total: 200 }, "Downloading · 25%", false],
    ];
    for (const [progress, label, indeterminate] of cases) {
      fake.emit("update-progress", progress);
      await settle(1);
      expect(root.querySelector(".progress-label")?.textContent).toBe(label);
      expect(root.querySelector(".progress-bar")?.classList.contains("is-indeterminate")).toBe(indeterminate);
    }
  });

  it("the freeze notice sends the local stamps and shows a failure", async () => {
    const fake = desktop({ get_freeze_notice: { device_id: "usb:0", freezes: 2 }, save_freeze_report: new Rejection("disk full") });
    const { root, started } = mount(fake);
    await started;
    await settle(1);
    root.querySelector<HTMLButtonElement>(".freeze-notice button")?.click();
    await settle();
    const args = fake.calls.find((c) => c.cmd === "save_freeze_report")?.args;
    expect(String(args?.["written"])).toMatch(/^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d -0[23]:30$/);
    expect(String(args?.["stamp"])).toMatch(/^\d{4}-\d\d-\d\d-\d{6}$/);
    expect(root.querySelector(".freeze-notice .freeze-error")?.textContent).toBe("command save_freeze_report failed: disk full");
  });

  it("Edit is disabled unless both ids are plain", async () => {
    const readyWith = (layout: string) => {
      const r = fixture("connection_ready") as { handshake: object };
      return { ...r, handshake: { ...r.handshake, layout_id: layout } };
    };
    for (const [layout, enabled] of [["Ab3Xy", true], ["../x", false], ["a".repeat(65), false]] as const) {
      const { root, started } = mount(desktop({ get_connection: readyWith(layout) }));
      await started;
      await settle(1);
      expect([layout, root.querySelector<HTMLButtonElement>(".tab-external")?.disabled]).toEqual([layout, !enabled]);
      scaffold.reset();
    }
  });

  it("the radio notice reads the last offer after each event and dismisses by version", async () => {
    const offer = { device_id: "ble:0", needs_cable: false, version: "1.4.0", notes: "" };
    const fake = desktop({ list_devices: [fixture("device_ble")], last_radio_offer: offer, dismiss_radio_offer: null });
    const { root, started } = mount(fake);
    await started;
    fake.emit("radio-offer", null);
    await settle();
    expect(fake.sent("last_radio_offer")).toBe(1);
    expect(root.querySelector("#radio-notice-title")?.textContent).toBe("Radio firmware 1.4.0 is available");
    expect(root.querySelectorAll(".radio-notice p")[1]?.textContent).toBe("For your Wireless Pellion.");
    root.querySelector<HTMLButtonElement>(".radio-notice .button-ghost")?.click();
    await settle();
    expect(fake.calls.find((c) => c.cmd === "dismiss_radio_offer")?.args).toEqual({ version: "1.4.0" });
  });
});

describe("look", () => {
  it("both corner notices stand in one column, the freeze notice first", async () => {
    const offer = { device_id: "usb:0", needs_cable: false, version: "1.4.0", notes: "" };
    const fake = desktop({ get_freeze_notice: { device_id: "usb:0", freezes: 1 }, get_radio_offer: offer });
    const { root, started } = mount(fake);
    await started;
    await settle(1);
    const stack = root.querySelector(".corner-notices");
    expect([...(stack?.children ?? [])].map((c) => c.className)).toEqual(["freeze-notice", "radio-notice"]);
  });

  it("the top bar's icons are drawn and the log sheet's close button is named", async () => {
    await import("./views/settings/LogSheet");
    const { state, root } = mount();
    state.logsOpen.value = true;
    await vi.waitFor(() => expect(root.querySelector(".sheet.logs")).not.toBeNull());
    const icons = [...root.querySelectorAll(".icon-button")];
    expect(icons.map((b) => [b.querySelector("svg") !== null, b.textContent?.replace(/\s/g, "")])).toEqual([
      // The page runs without the desktop app here: the pin says what it needs.
      [true, "Keepingthewindowinfrontneedsthedesktopapp."],
      [true, "Logs"],
      [true, ""],
      [true, ""],
    ]);
    expect([...root.querySelectorAll(".sheet.logs .icon-button")].map((b) => b.getAttribute("aria-label"))).toEqual([
      "Expand logs",
      "Close logs",
    ]);
  });
});
