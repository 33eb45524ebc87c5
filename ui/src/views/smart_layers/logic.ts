// What the smart layers page computes from its lists: the layer entries, the filters, the labels,
// initials for applications without a picture, and where the application picker draws from.
import type { AppInfo, Layout } from "../../bridge/generated";

export type Source = "Installed" | "Running";

export const sourceKey = "corvane.smart-layers.source";

export interface LayerEntry {
  index: number;
  title: string;
}

// One entry per layer of the shown revision, in layout order; an untitled layer is "Layer {index}".
export function layerList(layout: Layout | null): LayerEntry[] {
  if (!layout) return [];
  return layout.revision.layers.slice(0, 256).map((layer, index) => ({ index, title: layer.title || `Layer ${index}` }));
}

// The filter as matched: trimmed of white space at both ends and lower-cased; empty keeps all.
export function filterTerm(text: string): string {
  return text.trim().toLowerCase();
}

export function filterApps(apps: readonly AppInfo[], text: string): AppInfo[] {
  const term = filterTerm(text);
  if (!term) return [...apps];
  return apps.filter((a) => a.name.toLowerCase().includes(term) || a.id.toLowerCase().includes(term));
}

export function filterLayers(layers: readonly LayerEntry[], text: string): LayerEntry[] {
  const term = filterTerm(text);
  if (!term) return [...layers];
  return layers.filter((l) => l.title.toLowerCase().includes(term));
}

// The first character of the first two words, upper-cased; "?" for a name without words.
export function initials(name: string): string {
  const words = name.split(/\s+/u).filter((w) => w.length > 0);
  if (words.length === 0) return "?";
  return words
    .slice(0, 2)
    .map((w) => (Array.from(w)[0] ?? "").toUpperCase())
    .join("");
}

export function layerLabel(selected: number | null, layers: readonly LayerEntry[]): string {
  if (selected === null) return "Select layer";
  const entry = layers.find((l) => l.index === selected);
  return entry ? `${entry.title} ${entry.index}` : `Layer ${selected}`;
}

// The badge of a linked entry: the layer's title, or "Layer {index}" when the layout has no such layer.
export function linkLayerName(layer: number, layers: readonly LayerEntry[]): string {
  return layers.find((l) => l.index === layer)?.title ?? `Layer ${layer}`;
}

// Installed applications, then the running ones that are not among them.
export function knownApps(installed: readonly AppInfo[], running: readonly AppInfo[] | null): AppInfo[] {
  const ids = new Set(installed.map((a) => a.id));
  return [...installed, ...(running ?? []).filter((a) => !ids.has(a.id))];
}

export function readSource(storage: Pick<Storage, "getItem"> | null): Source {
  try {
    return storage?.getItem(sourceKey) === "running" ? "Running" : "Installed";
  } catch {
    return "Installed";
  }
}

export function writeSource(storage: Pick<Storage, "setItem"> | null, source: Source): void {
  try {
    storage?.setItem(sourceKey, source === "Running" ? "running" : "installed");
  } catch {
    // A page without storage still switches for this visit.
  }
}

// The text shown in place of an empty application list.
export function emptyAppsText(loading: boolean, filter: string, source: Source): string {
  if (loading) return "Looking for running applications…";
  if (filterTerm(filter)) return "Nothing matches that.";
  return source === "Running" ? "No running applications found." : "No installed applications found.";
}
