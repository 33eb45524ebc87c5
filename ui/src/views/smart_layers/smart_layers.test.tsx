import { signal } from "@preact/signals";
import { render } from "preact";
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { AppInfo, Layout } from "../../bridge/generated";
import { startShell } from "../../startup";
import { AppContext, createAppState, type AppState } from "../../state";
import { FakeBridge, fixture, settle } from "../../testing/fake";
import { usePageScaffolding } from "../../testing/page";
import { filterApps, filterLayers, initials, layerLabel, layerList, readSource, sourceKey } from "./logic";
import { SmartLayersView } from "./SmartLayers";

const installed = fixture("app_list") as AppInfo[];
const app = (id: string, name: string): AppInfo => ({ id, name, icon: null, startup_wm_class: null });

function layout(titles: string[]): Layout {
  const base = { hashId: null, builtIn: null, color: null, keys: [] };
  return {
    revision: { layers: titles.map((title, position) => ({ ...base, position, title })) },
  } as unknown as Layout;
}

// The view is drawn on its own, without the router, so the address is left as it is.
const scaffold = usePageScaffolding({ resetPath: false });

async function mount(fake: FakeBridge | null, titles: string[] = ["Base", "Symbols", "Numbers"]) {
  fake?.install();
  const state = createAppState("light");
  await startShell(state);
  const root = scaffold.renderRoot(
    <AppContext.Provider value={state}>
      <SmartLayersView layout={signal(layout(titles))} />
    </AppContext.Provider>,
  );
  await settle();
  return { state, root };
}

function desktop(extra: Record<string, unknown> = {}): FakeBridge {
  return new FakeBridge({
    get_settings: fixture("settings"),
    list_apps: installed,
    list_running_apps: [app("org.example.Terminal", "Terminal")],
    get_active_app: { app: null, tracking: { Active: { backend: "X11" } } },
    ...extra,
  });
}

const q = (root: HTMLElement, sel: string) => root.querySelector<HTMLElement>(sel);
const texts = (root: HTMLElement, sel: string) => [...root.querySelectorAll<HTMLElement>(sel)].map((e) => e.textContent);
const dropdowns = (root: HTMLElement) => [...root.querySelectorAll<HTMLButtonElement>(".smart-dropdown > .select-button")];

async function click(el: HTMLElement | null | undefined) {
  el?.click();
  await settle();
}

// Each test starts with the browser's storage empty.
beforeEach(() => {
  localStorage.clear();
});

describe("page rules", () => {
  it("filters, initials, labels and the stored source", () => {
    const apps = [app("org.example.Terminal", "Terminal"), app("x.termite", "Shell"), app("org.example.Viewer", "Viewer")];
    const rows: Array<[string, string[]]> = [
      ["   ", ["Terminal", "Shell", "Viewer"]],
      [" TERM ", ["Terminal", "Shell"]],
      ["view", ["Viewer"]],
      ["zzz", []],
    ];
    for (const [filter, names] of rows) expect(filterApps(apps, filter).map((a) => a.name), filter).toEqual(names);
    // Layers match by title only, never by their index.
    expect(filterLayers(layerList(layout(["Base", "Symbols", ""])), "2").map((l) => l.title)).toEqual(["Layer 2"]);
    expect(filterLayers(layerList(layout(["Base", "Symbols"])), "1")).toEqual([]);

    const names: Array<[string, string]> = [["Visual Studio Code", "VS"], ["xterm", "X"], ["  ", "?"], ["élan vital", "ÉV"]];
    for (const [name, want] of names) expect(initials(name), name).toBe(want);

    const layers = layerList(layout(["Base", "", "", "Symbols"]));
    expect(layerLabel(null, layers)).toBe("Select layer");
    expect(layerLabel(3, layers)).toBe("Symbols 3");
    expect(layerLabel(1, layers)).toBe("Layer 1 1");
    expect(layerLabel(9, layers)).toBe("Layer 9");

    const stored: Array<[string | null, string]> = [["running", "Running"], ["Running", "Installed"], [null, "Installed"], ["x", "Installed"]];
    for (const [value, want] of stored) {
      expect(readSource({ getItem: (k) => (k === sourceKey ? value : null) })).toBe(want);
    }
    expect(readSource({ getItem: () => { throw new Error("denied"); } })).toBe("Installed");
  });
});

describe("smart layers page", () => {
  it("links the chosen layer and application, keeping the layer", async () => {
    const fake = desktop({
      link_smart_layer: (args: Record<string, unknown> | undefined) => ({
        ...(fixture("settings") as object),
        smart_layers: { enabled: true, links: [{ layer: args?.layer, app: args?.app, name: args?.name }] },
      }),
    });
    const { root } = await mount(fake, ["Base", "", "", "Symbols"]);
    const [layerButton, appButton] = dropdowns(root);
    expect(texts(root, ".smart-link")).toEqual(["Layer 2EEditorUnlink"]);

    await click(layerButton);
    expect(q(root, ".smart-filter")).toBeNull(); // four layers: no filter field
    expect(texts(root, ".smart-option")).toEqual(["0Base", "1Layer 1", "2Layer 2", "3Symbols"]);
    await click([...root.querySelectorAll<HTMLElement>(".smart-option")][1]);
    expect(layerButton?.textContent).toBe("Layer 1 1");

    const connect = [...root.querySelectorAll<HTMLButtonElement>("button")].find((b) => b.textContent === "Connect");
    expect(connect?.disabled).toBe(true);
    await click(appButton);
    expect(q(root, ".smart-filter")?.getAttribute("placeholder")).toBe("Filter applications");
    expect(texts(root, ".smart-option .smart-option-name")).toEqual(["Viewer", "xterm"]);
    const viewer = q(root, ".smart-option img.app-icon") as HTMLImageElement;
    expect(viewer.getAttribute("loading")).toBe("lazy");
    expect(viewer.src).toContain("viewer.png");
    expect(q(root, ".smart-option .app-icon-initials")?.textContent).toBe("X");
    await click(q(root, ".smart-option"));
    expect(appButton?.textContent).toBe("Viewer");
    expect(connect?.disabled).toBe(false);

    await click(connect);
    expect(fake.calls.find((c) => c.cmd === "link_smart_layer")?.args).toEqual({ layer: 1, app: "org.example.Viewer", name: "Viewer" });
    expect(appButton?.textContent).toBe("Select Program");
    expect(layerButton?.textContent).toBe("Layer 1 1");
    expect(connect?.disabled).toBe(true);
    expect(texts(root, ".smart-link .badge")).toEqual(["Layer 1"]);
    expect((q(root, ".switch") as HTMLInputElement).checked).toBe(true);
  });

  it("offers a layer filter from seven layers on", async () => {
    const { root } = await mount(desktop(), ["a", "b", "c", "d", "e", "f", "Gaming"]);
    await click(dropdowns(root)[0]);
    const filter = q(root, ".smart-filter") as HTMLInputElement;
    expect(filter.placeholder).toBe("Filter layers");
    filter.value = " gam ";
    filter.dispatchEvent(new Event("input"));
    await settle();
    expect(texts(root, ".smart-option")).toEqual(["6Gaming"]);
  });

  it("draws from the running applications and refreshes them when the menu opens", async () => {
    localStorage.setItem(sourceKey, "running");
    const fake = desktop();
    const { root } = await mount(fake);
    expect(fake.sent("list_running_apps")).toBe(1);
    await click(dropdowns(root)[1]);
    expect(fake.sent("list_running_apps")).toBe(2);
    expect(texts(root, ".smart-source button")).toEqual(["Installed", "Running"]);
    expect(q(root, ".smart-source [aria-pressed=true]")?.textContent).toBe("Running");
    expect(texts(root, ".smart-option .smart-option-name")).toEqual(["Terminal"]);

    await click([...root.querySelectorAll<HTMLElement>(".smart-source button")][0]);
    expect(localStorage.getItem(sourceKey)).toBe("installed");
    expect(texts(root, ".smart-option .smart-option-name")).toEqual(["Viewer", "xterm"]);
    const filter = q(root, ".smart-filter") as HTMLInputElement;
    filter.value = "nothing like it";
    filter.dispatchEvent(new Event("input"));
    await settle();
    expect(q(root, ".smart-empty")?.textContent).toBe("Nothing matches that.");
  });

  it("turns Running off for the visit when the desktop cannot list open windows", async () => {
    localStorage.setItem(sourceKey, "running");
    const { root } = await mount(desktop({ list_running_apps: null }));
    await click(dropdowns(root)[1]);
    const running = [...root.querySelectorAll<HTMLButtonElement>(".smart-source button")][1];
    expect(running?.disabled).toBe(true);
    expect(running?.title).toBe("Not available on this system yet");
    expect(q(root, ".smart-empty")?.textContent).toBe("No running applications found.");
    expect(localStorage.getItem(sourceKey)).toBe("running");
  });

  it("marks the focused application's link; a focus event outlives an older reply", async () => {
    const links = [
      { layer: 3, app: "org.example.Viewer", name: "Viewer" },
      { layer: 9, app: "gone.app", name: null },
    ];
    const fake = desktop({
      get_settings: { ...(fixture("settings") as object), smart_layers: { enabled: true, links } },
      get_active_app: { app: "gone.app", tracking: { Unavailable: { reason: "no way to tell" } } },
    });
    fake.holding.add("get_active_app");
    fake.install();
    const state: AppState = createAppState("light");
    const started = startShell(state);
    await settle();
    fake.emit("active-app", { ActiveChanged: "org.example.Viewer" });
    fake.release("get_active_app");
    await started;
    expect(state.activeApp.value).toBe("org.example.Viewer");
    expect(state.tracking.value).toEqual({ Unavailable: { reason: "no way to tell" } });

    const root = document.createElement("div");
    document.body.append(root);
    render(
      <AppContext.Provider value={state}>
        <SmartLayersView layout={signal(layout(["Base", "Symbols", "Numbers", "Gaming"]))} />
      </AppContext.Provider>,
      root,
    );
    scaffold.cleanup(() => render(null, root));
    await settle();
    expect(texts(root, ".smart-link .badge")).toEqual(["Gaming", "Layer 9"]);
    expect(texts(root, ".smart-link .smart-option-name")).toEqual(["Viewer", "gone.app"]);
    expect(texts(root, ".smart-link .app-icon-initials")).toEqual(["G"]);
    expect(texts(root, ".smart-link.is-active .smart-option-name")).toEqual(["Viewer"]);
    expect(texts(root, ".status-alert p")).toEqual(["Active app tracking unavailable", "no way to tell"]);

    await click([...root.querySelectorAll<HTMLButtonElement>(".smart-link button")][1]);
    expect(fake.calls.find((c) => c.cmd === "unlink_smart_layer")?.args).toEqual({ app: "gone.app" });
  });

  it("sends nothing without the desktop bridge", async () => {
    localStorage.setItem(sourceKey, "running");
    const { root } = await mount(null);
    // Nothing here can follow the focused window: the page says so instead of waiting for ever.
    expect(texts(root, ".status .status-title")).toEqual(["Smart layers need the desktop app."]);
    expect((q(root, ".smart-enable input") as HTMLInputElement).disabled).toBe(true);
    expect(q(root, ".smart-none")?.textContent).toBe("No linked layers");
    await click(dropdowns(root)[1]);
    expect(q(root, ".smart-empty")?.textContent).toBe("Looking for running applications…");
    await click(dropdowns(root)[0]);
    expect(q(root, ".smart-menu")).not.toBeNull();
    document.body.dispatchEvent(new MouseEvent("mousedown", { bubbles: true }));
    await settle();
    expect(q(root, ".smart-menu")).toBeNull();
  });
});
