// The live layout in a browser: no desktop app, so the layout store calls the service itself.
import { render } from "preact";
import { afterEach, describe, expect, it, vi } from "vitest";
import origins from "../../../data/vexa/origins.json";
import type { ConnectionSnapshot, DeviceInfo } from "../bridge/payloads";
import { createAppState } from "../state";
import { AppContext } from "../state";
import { fixture, settle } from "../testing/fake";
import { LayoutView } from "../views/layout/LayoutView";
import { browserStagingKey } from "../views/layout/store";
import { keyIconUrl, unreachableText } from "./vexa";

// A page cannot sign in, so it says where signing in is possible.
const privateInBrowser = "This layout is private. Signing in needs the desktop app.";

const ready: ConnectionSnapshot = {
  status: "Ready",
  device: { ...(fixture("device_usb") as DeviceInfo), model: "Pellion" },
  handshake: { layout_id: "Ab3Xy", revision_id: "r9", protocol_version: 1 },
  layer: 0,
  error: null,
  trrs: null,
};

const metadataUrl = `${origins.configurator}/corvane-startup-data.json?release=1.3.7-web`;
const answer = (value: unknown) => new Response(typeof value === "string" ? value : JSON.stringify(value));

let cleanups: Array<() => void> = [];
afterEach(() => {
  for (const c of cleanups.splice(0)) c();
  vi.unstubAllGlobals();
});

// The page without a bridge; `routes` answers by address, the rest is refused as a browser would.
async function mountBrowserPage(routes: Map<string, () => unknown>) {
  const sent: string[] = [];
  vi.stubGlobal("fetch", (input: RequestInfo | URL) => {
    const url = String(input);
    sent.push(url);
    const route = routes.get(url);
    return route ? Promise.resolve(answer(route())) : Promise.reject(new TypeError("Failed to fetch"));
  });
  vi.stubGlobal("caches", undefined);
  const state = createAppState("light");
  state.connection.value = ready;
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
  await settle(16);
  return { state, root, sent };
}

describe("the layout page in a browser", () => {
  it("loads the layout, the key data and pictures from the service, and staging from its own address", async () => {
    let layout: unknown = { data: { layout: fixture("layout_sample") } };
    const routes = new Map<string, () => unknown>([
      [`${origins.production}/graphql`, () => layout],
      [`${origins.staging}/graphql`, () => ({ errors: [{ message: "PrivateLayout: not yours" }] })],
      [metadataUrl, () => fixture("key_data_layout")],
      [keyIconUrl("star", "light"), () => "<html>gone</html>"],
    ]);
    const { state, root, sent } = await mountBrowserPage(routes);
    expect(window.__CORVANE__).toBeUndefined();
    expect(root.querySelector("h1")?.textContent).toBe("Sample layout");
    expect(root.querySelector('[data-index="0"] .key-legend')?.textContent).toBe("A");
    // A picture that is not an SVG leaves the key's text legend.
    expect(sent).toContain(keyIconUrl("star", "light"));
    expect(root.querySelector('[data-index="13"] image')).toBeNull();
    expect(root.querySelector('[data-index="13"] .key-legend')?.textContent).toBe("Spark");

    state.vexaStaging.value = true;
    await settle(16);
    expect(sent.at(-1)).toBe(`${origins.staging}/graphql`);
    // Signing in needs the desktop app: the page says why the legends are missing instead.
    expect(root.querySelector(".notice-detail")?.textContent).toBe(privateInBrowser);
    expect(root.querySelector(".vexa-sign-in")).toBeNull();

    state.vexaStaging.value = false;
    layout = null;
    routes.delete(`${origins.production}/graphql`);
    await settle(16);
    expect(root.querySelector(".notice.is-alert")?.textContent).toContain(unreachableText);
  });

  it("takes the staging switch from the site's storage", async () => {
    localStorage.setItem(browserStagingKey, "true");
    cleanups.push(() => localStorage.removeItem(browserStagingKey));
    const { state, sent } = await mountBrowserPage(new Map());
    expect(state.vexaStaging.value).toBe(true);
    expect(sent).toContain(`${origins.staging}/graphql`);
    expect(sent).not.toContain(`${origins.production}/graphql`);
  });

  it("shows a picture the service has as an image of its data address", async () => {
    const svg = '<svg xmlns="http://www.w3.org/2000/svg"><circle r="4"/></svg>';
    const { root } = await mountBrowserPage(
      new Map<string, () => unknown>([
        [`${origins.production}/graphql`, () => ({ data: { layout: fixture("layout_sample") } })],
        [metadataUrl, () => fixture("key_data_layout")],
        [keyIconUrl("star", "light"), () => svg],
      ]),
    );
    expect(root.querySelector('[data-index="13"] image.key-picture')?.getAttribute("href")).toBe(`data:image/svg+xml,${encodeURIComponent(svg)}`);
  });

  it("shows the key data's failure when the service cannot be reached, and asks again on the next connection", async () => {
    const routes = new Map<string, () => unknown>([[`${origins.production}/graphql`, () => ({ data: { layout: fixture("layout_sample") } })]]);
    const { state, root, sent } = await mountBrowserPage(routes);
    expect(root.querySelector(".note.note-alert")?.textContent).toBe(`Legends unavailable: ${unreachableText}`);
    routes.set(metadataUrl, () => fixture("key_data_layout"));
    state.connection.value = { ...ready, status: "Disconnected", handshake: null };
    await settle(16);
    expect(sent.filter((u) => u === metadataUrl)).toHaveLength(1);
    state.connection.value = ready;
    await settle(16);
    expect(sent.filter((u) => u === metadataUrl)).toHaveLength(2);
    expect(root.querySelector(".note.note-alert")).toBeNull();
    expect(root.querySelector('[data-index="0"] .key-legend')?.textContent).toBe("A");
  });
});
