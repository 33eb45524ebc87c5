// What each key of a layer shows: its legends, glyphs, picture, LED colour and kind, worked out
// from the layout, the key data of the configurator and the keys' code aliases.
import type { KeyData, KeyDataDocument, KeyStep, Layer, Modifiers, VexaKey } from "../../bridge/generated";
import type { KeyboardModel } from "../../bridge/payloads";
import type { KeyView } from "../../drawing/Board";
import type { Glyph } from "../../drawing/text";
import aliasText from "../../../../data/vexa/key_aliases.json?raw";
import { glyphText } from "./glyphs";

export type OsChoice = "osx" | "win" | "linux" | "others";

// Which system's labels to show, from the browser's user-agent text; "Mac" wins over "Win".
export function osChoice(userAgent: string): OsChoice {
  if (userAgent.includes("Mac")) return "osx";
  if (userAgent.includes("Win")) return "win";
  if (userAgent.includes("Linux") || userAgent.includes("X11")) return "linux";
  return "others";
}

// The layout a connection asks for: null while there is none to ask for.
export interface LayoutKey {
  layoutId: string;
  revisionId: string;
  geometry: string;
}

const geometrySlugs: Record<KeyboardModel, string> = {
  SkelmirQv: "skelmir-qv",
  FennicQv: "fennic-qv",
  Quarrender: "quarrender",
  Pellion: "pellion",
  WirelessPellion: "pellion",
};

export function layoutKeyOf(
  open: boolean,
  model: KeyboardModel | null | undefined,
  handshake: { layout_id: string; revision_id: string } | null | undefined,
): LayoutKey | null {
  if (!open || !handshake || !model) return null;
  const geometry = geometrySlugs[model];
  if (geometry === undefined) return null;
  return { layoutId: handshake.layout_id, revisionId: handshake.revision_id, geometry };
}

export function sameKey(a: LayoutKey | null, b: LayoutKey | null): boolean {
  return a === b || (a !== null && b !== null && a.layoutId === b.layoutId && a.revisionId === b.revisionId && a.geometry === b.geometry);
}

// The newer key-code names mapped to the older names the key data may list them under.
let aliasCache: ReadonlyMap<string, string> | null = null;
export function aliases(): ReadonlyMap<string, string> {
  if (!aliasCache) {
    const parsed: unknown = JSON.parse(aliasText);
    const map = new Map<string, string>();
    if (parsed && typeof parsed === "object") {
      for (const [k, v] of Object.entries(parsed)) if (typeof v === "string") map.set(k, v);
    }
    aliasCache = map;
  }
  return aliasCache;
}

export interface KeyIndex {
  byCode: ReadonlyMap<string, KeyData>;
  categories: ReadonlyMap<number, string>;
}

// Built once per key-data reply.
export function indexKeyData(doc: KeyDataDocument): KeyIndex {
  const byCode = new Map<string, KeyData>();
  for (const k of doc.keys) if (!byCode.has(k.code)) byCode.set(k.code, k);
  const categories = new Map<number, string>();
  for (const c of doc.categories) if (!categories.has(c.id)) categories.set(c.id, c.name);
  return { byCode, categories };
}

// A code's key data: under its own name, else under its older name.
export function lookupKey(index: KeyIndex | null, code: string): KeyData | undefined {
  if (!index) return undefined;
  const direct = index.byCode.get(code);
  if (direct) return direct;
  const older = aliases().get(code);
  return older === undefined ? undefined : index.byCode.get(older);
}

function categoryName(index: KeyIndex | null, code: string): string | undefined {
  const data = lookupKey(index, code);
  return data ? index?.categories.get(data.key_category_id) : undefined;
}

export type Category = "disabled" | "magic" | "modifier" | "macro" | "nimb" | "custom";

// One key as the board draws it, with the picture's name for the view to fetch.
export interface KeyRecordView extends KeyView {
  icon: string | null;
}

export function emptyKey(): KeyRecordView {
  return { legend: "", glyph: null, hold: "", holdGlyph: null, picture: null, icon: null, aurel: "", transparent: false, category: null };
}

const nonEmpty = (s: string | null | undefined): s is string => typeof s === "string" && s !== "";

// Modifier kinds in their order, with the long and short names.
const kinds: Array<[keyof Modifiers, keyof Modifiers, string, string]> = [
  ["leftCtrl", "rightCtrl", "Ctrl", "C"],
  ["leftShift", "rightShift", "Shift", "S"],
  ["leftAlt", "rightAlt", "Alt", "A"],
  ["leftGui", "rightGui", "Cmd", "G"],
];

// "Ctrl+Shift+" for one or two kinds, "C+S+A+" for more; empty for none.
export function modifierPrefix(m: Modifiers | null | undefined): string {
  if (!m) return "";
  const set = kinds.filter(([l, r]) => m[l] || m[r]);
  if (set.length === 0) return "";
  const names = set.map(([, , long, short]) => (set.length <= 2 ? long : short));
  return `${names.join("+")}+`;
}

interface ActionLegend {
  text: string;
  glyph: Glyph | null;
}

// The legend of one action: its label for the chosen system, layer number and modifiers.
export function actionLegend(step: KeyStep, index: KeyIndex | null, os: OsChoice, isTap: boolean): ActionLegend {
  const prefix = modifierPrefix(step.modifiers);
  const layer = step.layer !== null && step.layer !== undefined ? String(step.layer) : "";
  if (isTap && step.macro) return { text: `${prefix}Macro`, glyph: null };
  const data = lookupKey(index, step.code);
  let label = "";
  if (data) {
    const chosen = data.os?.[os]?.label;
    const other = data.os?.others?.label;
    label = nonEmpty(chosen) ? chosen : nonEmpty(other) ? other : data.label;
  }
  const glyph = data ? glyphText(data.glyph) : undefined;
  if (glyph !== undefined) {
    const caption = `${prefix}${layer}`;
    return { text: "", glyph: caption === "" ? { name: glyph } : { name: glyph, text: caption } };
  }
  const withLayer = layer === "" ? label : `${label} ${layer}`;
  return { text: `${prefix}${withLayer}`, glyph: null };
}

const actionsOf = (k: VexaKey): Array<[KeyStep, boolean]> =>
  ([
    [k.tap, true],
    [k.hold, false],
    [k.doubleTap, false],
    [k.tapHold, false],
  ] as Array<[KeyStep | null | undefined, boolean]>).flatMap(([s, tap]) => (s ? [[s, tap] as [KeyStep, boolean]] : []));

// Legends of a key: a picture name, then the emoji, the custom label or the actions' labels.
function legendsOf(key: VexaKey, index: KeyIndex | null, os: OsChoice): Pick<KeyRecordView, "legend" | "glyph" | "hold" | "holdGlyph" | "icon"> {
  const out = { legend: "", glyph: null as Glyph | null, hold: "", holdGlyph: null as Glyph | null, icon: nonEmpty(key.icon) ? key.icon : null };
  if (nonEmpty(key.emoji)) return { ...out, legend: key.emoji };
  if (nonEmpty(key.customLabel)) return { ...out, legend: key.customLabel };
  const first = actionsOf(key)[0];
  if (first) {
    const main = actionLegend(first[0], index, os, first[1]);
    out.legend = main.text;
    out.glyph = main.glyph;
  }
  if (key.tap && key.hold) {
    const hold = actionLegend(key.hold, index, os, false);
    out.hold = hold.text;
    out.holdGlyph = hold.glyph;
  }
  return out;
}

export function isTransparent(key: VexaKey): boolean {
  if (key.tap?.macro) return false;
  return actionsOf(key).every(([s]) => s.code === "KC_TRANSPARENT");
}

// Whether `key` (on a lower layer) holds `layer` open.
function holdsLayer(key: VexaKey, layer: number, index: KeyIndex | null): boolean {
  return actionsOf(key).some(([s]) => {
    if (s.layer !== layer || s.code === "OSL") return false;
    const data = lookupKey(index, s.code);
    return data !== undefined && data.code !== "OSL" && data.params?.layer === "forwardLayers";
  });
}

export function categoryOf(key: VexaKey, index: KeyIndex | null): Category | null {
  const { tap, hold, doubleTap, tapHold } = key;
  if (tap && (hold || doubleTap || tapHold)) return "magic";
  const isModifier = (s: KeyStep | null | undefined) => !!s && categoryName(index, s.code) === "modifier";
  if (!hold && !doubleTap && tap && isModifier(tap)) return "modifier";
  if (!tap) {
    const first = hold ?? doubleTap ?? tapHold;
    if (isModifier(first)) return "modifier";
  }
  if (tap?.macro) return "macro";
  if (tap && categoryName(index, tap.code) === "nimb") return "nimb";
  if (nonEmpty(key.customLabel)) return "custom";
  return null;
}

export interface RecordInputs {
  layers: Layer[] | null; // null: no layout loaded
  shown: number;
  index: KeyIndex | null;
  keyCount: number;
  os: OsChoice;
  typeColors: boolean;
  geometry: string | null; // the board's geometry slug
}

// Legends of keys 0-51 of a Pellion while no layout is loaded: [tap, hold].
const pellionSample: Array<[string, string]> = [
  ["=", ""], ["1", ""], ["2", ""], ["3", ""], ["4", ""], ["5", ""],
  ["Tab", ""], ["Q", ""], ["W", ""], ["E", ""], ["R", ""], ["T", ""],
  ["Esc", "Ctrl"], ["A", ""], ["S", ""], ["D", ""], ["F", ""], ["G", ""],
  ["Shift", ""], ["Z", ""], ["X", ""], ["C", ""], ["V", ""], ["B", ""],
  ["Ctrl", ""], ["Space", "L1"],
  ["6", ""], ["7", ""], ["8", ""], ["9", ""], ["0", ""], ["-", ""],
  ["Y", ""], ["U", ""], ["I", ""], ["O", ""], ["P", ""], ["Bksp", ""],
  ["H", ""], ["J", ""], ["K", ""], ["L", ""], [";", ""], ["'", ""],
  ["N", ""], ["M", ""], [",", ""], [".", ""], ["/", ""], ["Shift", ""],
  ["Enter", "L2"], ["Alt", ""],
];

// One record per key of the board's geometry, for the shown layer.
export function keyRecords(input: RecordInputs): KeyRecordView[] {
  const { layers, shown, index, keyCount, os } = input;
  if (!layers) {
    return Array.from({ length: keyCount }, (_, i) => {
      const sample = input.geometry === "pellion" ? pellionSample[i] : undefined;
      return sample ? { ...emptyKey(), legend: sample[0], hold: sample[1] } : emptyKey();
    });
  }
  const layer = layers[shown];
  const base = layers[0];
  return Array.from({ length: keyCount }, (_, i) => {
    const key = layer?.keys[i];
    if (!layer || !key) return emptyKey();
    const aurel = nonEmpty(key.aurelColor) ? key.aurelColor : layer.color ?? "";
    let record: KeyRecordView | null = null;
    for (let lower = 0; lower < shown && !record; lower++) {
      const below = layers[lower]?.keys[i];
      if (below && holdsLayer(below, shown, index)) {
        record = { ...emptyKey(), ...legendsOf(below, index, os), aurel, category: "disabled" };
      }
    }
    if (!record && isTransparent(key)) {
      const from = base?.keys[i];
      record = { ...emptyKey(), ...(from ? legendsOf(from, index, os) : {}), aurel, transparent: true };
    }
    if (!record) record = { ...emptyKey(), ...legendsOf(key, index, os), aurel, category: categoryOf(key, index) };
    if (!input.typeColors) record.category = null;
    return record;
  });
}

// The sign-in panel's reason, by the signed-in account.
export function signInReason(account: { name: string } | null): string {
  if (!account) return "The layout on this keyboard is private. Sign in to Vexa to use it with Corvane.";
  if (account.name !== "")
    return `This layout is private, and the Vexa account you're signed in with (${account.name}) can't see it. Sign in with the account that owns it.`;
  return "This layout is private, and the Vexa account you're signed in with can't see it. Sign in with the account that owns it.";
}

export const privateLayoutError = "This layout is private. Sign in to Vexa to see its legends.";
