// The page's reading of a `corvane://flash` link, by the same rules as the native reader: at most
// 512 bytes of UTF-8, scheme "corvane" and host "flash" in any case, the keys `layout`, `geometry`
// and `revision` each at most once, a known geometry and plain ids.
export const geometries = [
  "skelmir-qv", "skelmir-qv-st", "fennic-qv", "quarrender", "pellion", "wireless-pellion", "tarnwick",
] as const;
export type Geometry = (typeof geometries)[number];

export interface FlashLink {
  layout: string;
  revision: string;
  geometry: Geometry;
}

export type FlashLinkErrorKind =
  | "TooLong" | "WrongScheme" | "WrongHost" | "MalformedQuery" | "Missing" | "Repeated" | "UnknownGeometry" | "Invalid";

export interface FlashLinkError {
  kind: FlashLinkErrorKind;
  key?: string;
  text: string;
}

export const maxLinkBytes = 512;
const maxIdBytes = 64;
const idPattern = /^[A-Za-z0-9_-]+$/;

function fail(kind: FlashLinkErrorKind, key?: string): { error: FlashLinkError } {
  const texts: Record<FlashLinkErrorKind, string> = {
    TooLong: `link is longer than ${maxLinkBytes} characters`,
    WrongScheme: "not a corvane:// link",
    WrongHost: "not a corvane://flash link",
    MalformedQuery: "malformed query",
    Missing: `no ${key}`,
    Repeated: `${key} given more than once`,
    UnknownGeometry: "unknown geometry",
    Invalid: `invalid ${key}`,
  };
  return { error: key === undefined ? { kind, text: texts[kind] } : { kind, key, text: texts[kind] } };
}

function checkId(value: string | undefined, key: string): { ok: string } | { error: FlashLinkError } {
  if (value === undefined) return fail("Missing", key);
  if (value.length === 0 || value.length > maxIdBytes || !idPattern.test(value)) return fail("Invalid", key);
  return { ok: value };
}

export function parseFlashLink(link: string): { ok: FlashLink } | { error: FlashLinkError } {
  if (new TextEncoder().encode(link).length > maxLinkBytes) return fail("TooLong");
  const sep = link.indexOf("://");
  if (sep !== 7 || link.slice(0, 7).toLowerCase() !== "corvane") return fail("WrongScheme");
  const rest = link.slice(sep + 3);
  if (rest.includes("#")) return fail("MalformedQuery");
  const q = rest.indexOf("?");
  let host = q < 0 ? rest : rest.slice(0, q);
  const query = q < 0 ? "" : rest.slice(q + 1);
  if (host.endsWith("/")) host = host.slice(0, -1);
  if (host.toLowerCase() !== "flash") return fail("WrongHost");
  const found: Record<string, string | undefined> = {};
  for (const piece of query.split("&")) {
    if (piece === "") continue;
    const eq = piece.indexOf("=");
    if (eq < 0) return fail("MalformedQuery");
    const key = piece.slice(0, eq);
    if (key !== "layout" && key !== "geometry" && key !== "revision") continue;
    if (found[key] !== undefined) return fail("Repeated", key);
    found[key] = piece.slice(eq + 1);
  }
  const geometry = found.geometry;
  if (geometry === undefined) return fail("Missing", "geometry");
  if (!(geometries as readonly string[]).includes(geometry)) return fail("UnknownGeometry");
  const layout = checkId(found.layout, "layout");
  if ("error" in layout) return layout;
  const revision = checkId(found.revision, "revision");
  if ("error" in revision) return revision;
  return { ok: { layout: layout.ok, revision: revision.ok, geometry: geometry as Geometry } };
}

// The link as the native preparation takes it back.
export function linkText(l: FlashLink): string {
  return `corvane://flash?geometry=${l.geometry}&layout=${l.layout}&revision=${l.revision}`;
}
