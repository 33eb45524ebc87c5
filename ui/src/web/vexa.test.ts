import { describe, expect, it } from "vitest";
import sharedQuery from "../../../data/vexa/get_layout.graphql?raw";
import origins from "../../../data/vexa/origins.json";
import { configuratorOrigin } from "../App";
import { fixture } from "../testing/fake";
import { signInCodePage } from "../views/layout/LayoutView";
import { keyIconCache, keyIconUrl, layoutQuery, unreachableText, webVexa } from "./vexa";

// A page cannot sign in, so it says where signing in is possible.
const privateInBrowser = "This layout is private. Signing in needs the desktop app.";

async function sha256(text: string): Promise<string> {
  const digest = await crypto.subtle.digest("SHA-256", new TextEncoder().encode(text));
  return [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, "0")).join("");
}

type Answer = Response | Error;
interface Sent {
  url: string;
  init: RequestInit | undefined;
}

// The service as the page sees it: each address answers what its route says; anything else is
// refused the way a browser refuses a cross-origin request.
function service(routes: Record<string, () => Answer>) {
  const sent: Sent[] = [];
  const fetcher = (input: RequestInfo | URL, init?: RequestInit): Promise<Response> => {
    const url = String(input);
    sent.push({ url, init });
    const route = routes[url];
    const answer = route ? route() : new TypeError("Failed to fetch");
    return answer instanceof Error ? Promise.reject(answer) : Promise.resolve(answer);
  };
  return { sent, fetcher };
}

class MemoryCache {
  readonly entries = new Map<string, string>();
  match(request: RequestInfo | URL): Promise<Response | undefined> {
    const text = this.entries.get(String(request));
    return Promise.resolve(text === undefined ? undefined : new Response(text));
  }
  async put(request: RequestInfo | URL, response: Response): Promise<void> {
    this.entries.set(String(request), await response.text());
  }
}

function memoryCaches() {
  const cache = new MemoryCache();
  const opened: string[] = [];
  const storage = {
    open: (name: string) => {
      opened.push(name);
      return Promise.resolve(cache);
    },
  } as unknown as CacheStorage;
  return { cache, opened, storage };
}

const json = (value: unknown, status = 200) => () =>
  new Response(JSON.stringify(value), { status, headers: { "content-type": "application/json" } });
const graphql = `${origins.production}/graphql`;
const stagingGraphql = `${origins.staging}/graphql`;
const ask = { layoutId: "Ab3Xy", revisionId: "7Qz", geometry: "pellion" };

describe("the service called from the page", () => {
  it("sends the shared getLayout text without a token and reads the layout", async () => {
    const { sent, fetcher } = service({ [graphql]: json({ data: { layout: fixture("layout_sample") } }) });
    const reply = await webVexa({ fetch: fetcher, caches: () => undefined }).layout(ask, false);
    expect(reply.ok && reply.value.title).toBe("Sample layout");
    expect(sent.map((s) => [s.url, s.init?.method])).toEqual([[graphql, "POST"]]);
    const init = sent[0]?.init;
    expect(init?.headers).toEqual({ "content-type": "application/json" });
    const body = JSON.parse(String(init?.body)) as Record<string, unknown>;
    expect(body).toEqual({ operationName: "getLayout", query: sharedQuery, variables: { geometry: "pellion", hashId: "Ab3Xy", revisionId: "7Qz" } });
    // The text the native client sends, byte for byte (its size and hash pinned there too).
    expect(new TextEncoder().encode(layoutQuery).length).toBe(1228);
    expect(await sha256(layoutQuery)).toBe("fd1176f0f2d32a2c2dd2448f984447a003c87c90b33980786735c9e1e610591e");
  });

  // [what, staging, the service's answers, the page's failure]
  const failures: Array<[string, boolean, Record<string, () => Answer>, string]> = [
    ["a private layout, its layout dropped", false, { [graphql]: json({ data: { layout: fixture("layout_sample") }, errors: [{ message: "x PrivateLayout y" }] }) }, privateInBrowser],
    ["a private layout on staging", true, { [stagingGraphql]: json({ errors: [{ message: "PrivateLayout" }] }) }, privateInBrowser],
    ["a refused request", false, {}, unreachableText],
    ["staging on leaves production alone", true, { [graphql]: json({ data: { layout: fixture("layout_sample") } }) }, unreachableText],
    ["another status", false, { [graphql]: json({ data: { layout: fixture("layout_sample") } }, 500) }, unreachableText],
    ["other errors", false, { [graphql]: json({ errors: [{ message: "a" }, { message: "b" }] }) }, unreachableText],
    ["no layout", false, { [graphql]: json({ data: { layout: null } }) }, unreachableText],
    ["a body that is not JSON", false, { [graphql]: () => new Response("<html>") }, unreachableText],
  ];
  it.each(failures)("%s", async (_what, staging, routes, text) => {
    const { fetcher } = service(routes);
    expect(await webVexa({ fetch: fetcher, caches: () => undefined }).layout(ask, staging)).toEqual({ ok: false, error: text });
  });

  it("reads the key data of the configurator's site, members left out read as their defaults", async () => {
    const url = `${origins.configurator}/corvane-startup-data.json?release=1.3.7-web`;
    const { sent, fetcher } = service({ [url]: json({ keys: [{ code: "KC_A", label: "A", extra: 1 }], categories: [{ id: 2, name: "Basic" }] }) });
    const reply = await webVexa({ fetch: fetcher, caches: () => undefined }).metadata();
    expect(sent.map((s) => s.url)).toEqual([url]);
    expect(reply.ok && reply.value.categories).toEqual([{ id: 2, code: "", name: "Basic" }]);
    expect(reply.ok && reply.value.keys[0]).toMatchObject({ code: "KC_A", label: "A", glyph: null, key_category_id: 0, tap: false, doubleTap: false });
    const refused = service({});
    expect(await webVexa({ fetch: refused.fetcher, caches: () => undefined }).metadata()).toEqual({ ok: false, error: unreachableText });
  });

  it("keeps key pictures in Cache storage and takes only SVG text", async () => {
    const svg = '<svg xmlns="http://www.w3.org/2000/svg"/>';
    const { cache, opened, storage } = memoryCaches();
    const { sent, fetcher } = service({
      [keyIconUrl("a/b", "dark")]: () => new Response("<html>not found</html>"),
      [keyIconUrl("a/b", "light")]: () => new Response(svg),
      [keyIconUrl("page", "light")]: () => new Response("<!doctype html><svg/>"),
    });
    const vexa = webVexa({ fetch: fetcher, caches: () => storage });
    expect(keyIconUrl("a/b", "light")).toBe(`${origins.assets}/a%2Fb-light.svg`);
    // A dark picture the service lacks falls back to the light one; only SVG text is kept.
    expect(await vexa.keyIcon("a/b", "dark")).toEqual({ ok: true, value: svg });
    expect([...cache.entries.keys()]).toEqual([keyIconUrl("a/b", "light")]);
    expect(opened).toEqual([keyIconCache]);
    const fetched = sent.length;
    expect(await vexa.keyIcon("a/b", "light")).toEqual({ ok: true, value: svg });
    expect(sent.length).toBe(fetched);
    expect(await vexa.keyIcon("page", "light")).toEqual({ ok: false, error: "not an SVG" });
    expect(cache.entries.has(keyIconUrl("page", "light"))).toBe(false);
    // Without Cache storage the picture is fetched all the same.
    expect(await webVexa({ fetch: fetcher, caches: () => undefined }).keyIcon("a/b", "light")).toEqual({ ok: true, value: svg });
  });

  it("names the configurator's site by the build's one value", () => {
    expect(configuratorOrigin).toBe(origins.configurator);
    expect(signInCodePage.startsWith(`${origins.configurator}/`)).toBe(true);
  });
});
