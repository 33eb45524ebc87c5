// What "Clear application data" removes, as the page lists it, and the browser's own clearing.
import { browserStagingKey } from "../layout/store";

export const desktopClearList = [
  "Your settings, including which keyboard connects automatically",
  "Your smart layers",
  "Your typing heatmaps",
  "Your Vexa sign-in",
  "Your battery recordings",
];

export const browserClearList = ["Your theme choice", "Your typing heatmaps, saved in this browser"];

// What this program keeps in a browser: the theme, the Vexa staging switch and the heat maps; other
// keys, this program's included, stay.
export function clearedInBrowser(key: string): boolean {
  return key === "corvane.theme" || key === browserStagingKey || key.startsWith("corvane.heatmap.");
}

// Starts the page again; tests put their own in its place.
export const page = { reload: () => window.location.reload() };

// Removes them, then starts the page again.
export function clearBrowserData(storage: Storage, reload: () => void): void {
  const keys: string[] = [];
  for (let i = 0; i < storage.length; i++) {
    const key = storage.key(i);
    if (key !== null && clearedInBrowser(key)) keys.push(key);
  }
  for (const key of keys) storage.removeItem(key);
  reload();
}
