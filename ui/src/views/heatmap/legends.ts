// The names and legends the heat map shows on its keys, from the live layout view's layout: per
// layer its title and, per key, what the live layout draws there.
import type { LayoutStore } from "../layout/store";
import { keyRecords, type OsChoice } from "../layout/records";
import type { HeatLayout } from "./store";

export function heatLayoutOf(store: LayoutStore, os: OsChoice): HeatLayout | null {
  const layout = store.layout.value;
  const geometry = store.geometry.value;
  if (!layout || !geometry) return null;
  const layers = layout.revision.layers;
  const index = store.index.value;
  const views = layers.map((_, shown) =>
    keyRecords({ layers, shown, index, keyCount: geometry.keys.length, os, typeColors: false, geometry: geometry.slug }),
  );
  return {
    titles: layers.map((l, i) => l.title || `Layer ${i}`),
    names: views.map((keys) => keys.map((k) => k.legend || k.hold || null)),
    views,
  };
}
