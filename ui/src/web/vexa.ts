// The Vexa service called by the page itself when no desktop app answers for it: a layout revision,
// the key data and key pictures. The origins and the getLayout text are the ones the native client
// is built with. No account token is ever sent: signing in needs the desktop app, so a private
// layout is reported as private, with where signing in is possible.
import layoutQuery from "../../../data/vexa/get_layout.graphql?raw";
// As text, so that the desktop's first frame, which names the configurator's site, carries none of
// the service's other origins.
import originsText from "../../../data/vexa/origins.json?raw";
import { boxed, type Decoder } from "../bridge/decode";
import type { KeyDataDocument, Layout } from "../bridge/generated";
import type { Result } from "../bridge/index";
import { desktopSignIn } from "../bridge/commands";
import { keyDataDocument, layout as layoutDecoder } from "../bridge/payloads";

const origins = JSON.parse(originsText) as Record<string, unknown>;
function origin(name: string): string {
  const value = origins[name];
  if (typeof value !== "string") throw new Error(`data/vexa/origins.json has no text "${name}"`);
  return value;
}
const production = origin("production");
const stagingOrigin = origin("staging");
const assets = origin("assets");
const configurator = origin("configurator");

export { layoutQuery };
export const unreachableText = "Vexa cannot be reached from this page. Use the desktop app.";
// The page cannot sign in, so it does not ask the user to.
export const privateText = `This layout is private. ${desktopSignIn}`;
export const keyIconCache = "corvane-key-icons";
export const notAnSvg = "not an SVG";
export const startupDataUrl = `${configurator}/corvane-startup-data.json?release=1.3.7-web`;

export interface LayoutAsk {
  layoutId: string;
  revisionId: string;
  geometry: string;
}

// What the layout store asks of the service in a browser.
export interface WebVexa {
  layout(ask: LayoutAsk, staging: boolean): Promise<Result<Layout>>;
  metadata(): Promise<Result<KeyDataDocument>>;
  keyIcon(icon: string, theme: string): Promise<Result<string>>;
}

export interface WebVexaPlace {
  fetch: typeof fetch;
  // Absent where the page may not use Cache storage (an insecure origin, say): pictures are fetched.
  caches: () => CacheStorage | undefined;
}

export function layoutUrl(staging: boolean): string {
  return `${staging ? stagingOrigin : production}/graphql`;
}

// The asset address of one picture: its file name as a single path segment.
export function keyIconUrl(icon: string, candidate: string): string {
  return `${assets}/${encodeURIComponent(`${icon}-${candidate}.svg`)}`;
}

const failed = (error: string): { ok: false; error: string } => ({ ok: false, error });
const unreachable = failed(unreachableText);

function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

// The JSON body of a 2xx reply; a refused request, another status or a body that is not JSON is
// null.
async function getJson(place: WebVexaPlace, url: string, init?: RequestInit): Promise<unknown> {
  try {
    const reply = await place.fetch(url, init);
    if (!reply.ok) return null;
    return (await reply.json()) as unknown;
  } catch {
    return null;
  }
}

function decoded<T>(decoder: Decoder<T>, value: unknown): Result<T> {
  const out = boxed(decoder)(value);
  return typeof out === "string" ? unreachable : { ok: true, value: out.value };
}

async function getLayout(place: WebVexaPlace, ask: LayoutAsk, staging: boolean): Promise<Result<Layout>> {
  const body = JSON.stringify({
    operationName: "getLayout",
    query: layoutQuery,
    variables: { geometry: ask.geometry, hashId: ask.layoutId, revisionId: ask.revisionId },
  });
  const reply = await getJson(place, layoutUrl(staging), {
    method: "POST",
    headers: { "content-type": "application/json" },
    body,
  });
  if (!isRecord(reply)) return unreachable;
  const errors = reply["errors"];
  if (Array.isArray(errors) && errors.length > 0) {
    const isPrivate = errors.some((e) => isRecord(e) && typeof e["message"] === "string" && e["message"].includes("PrivateLayout"));
    return isPrivate ? failed(privateText) : unreachable;
  }
  const data = reply["data"];
  const found = isRecord(data) ? data["layout"] : null;
  if (!isRecord(found)) return unreachable;
  return decoded(layoutDecoder, found);
}

// The key data as the service writes it may leave members out; the desktop reads those as their
// defaults, and so does the page.
const keyDefaults: Record<string, unknown> = {
  code: "",
  label: "",
  key_category_id: 0,
  deleted: false,
  modifiable: false,
  tap: false,
  hold: false,
  doubleTap: false,
  tapHold: false,
};
const categoryDefaults: Record<string, unknown> = { id: 0, code: "", name: "" };

function withDefaults(list: unknown, defaults: Record<string, unknown>): unknown {
  if (list === undefined || list === null) return [];
  if (!Array.isArray(list)) return list;
  return list.map((item: unknown) => {
    if (!isRecord(item)) return item;
    const out = { ...item };
    for (const [k, v] of Object.entries(defaults)) if (out[k] === undefined || out[k] === null) out[k] = v;
    return out;
  });
}

async function getMetadata(place: WebVexaPlace): Promise<Result<KeyDataDocument>> {
  const reply = await getJson(place, startupDataUrl);
  if (!isRecord(reply)) return unreachable;
  return decoded(keyDataDocument, {
    keys: withDefaults(reply["keys"], keyDefaults),
    categories: withDefaults(reply["categories"], categoryDefaults),
  });
}

// A dark picture falls back to the light one.
function candidates(theme: string): string[] | null {
  if (theme === "dark") return ["dark", "light"];
  if (theme === "light") return ["light"];
  return null;
}

async function openIcons(place: WebVexaPlace): Promise<Cache | null> {
  try {
    return (await place.caches()?.open(keyIconCache)) ?? null;
  } catch {
    return null;
  }
}

async function oneIcon(place: WebVexaPlace, cache: Cache | null, url: string): Promise<Result<string>> {
  try {
    const kept = await cache?.match(url);
    if (kept) return { ok: true, value: await kept.text() };
  } catch {
    // An unreadable cache entry is fetched anew.
  }
  let text: string;
  try {
    const reply = await place.fetch(url);
    if (!reply.ok) return unreachable;
    text = await reply.text();
  } catch {
    return unreachable;
  }
  if (!text.startsWith("<svg")) return failed(notAnSvg);
  try {
    await cache?.put(url, new Response(text, { headers: { "content-type": "image/svg+xml" } }));
  } catch {
    // The picture is shown all the same; the next visit fetches it again.
  }
  return { ok: true, value: text };
}

async function getKeyIcon(place: WebVexaPlace, icon: string, theme: string): Promise<Result<string>> {
  const tried = candidates(theme);
  if (!tried) return failed(`no such theme: ${theme}`);
  const cache = await openIcons(place);
  let last: Result<string> = unreachable;
  for (const candidate of tried) {
    last = await oneIcon(place, cache, keyIconUrl(icon, candidate));
    if (last.ok) return last;
  }
  return last;
}

export function webVexa(
  place: WebVexaPlace = { fetch: (...a) => fetch(...a), caches: () => globalThis.caches },
): WebVexa {
  return {
    layout: (ask, staging) => getLayout(place, ask, staging),
    metadata: () => getMetadata(place),
    keyIcon: (icon, theme) => getKeyIcon(place, icon, theme),
  };
}
