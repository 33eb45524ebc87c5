// Light or dark: the stored choice in the browser, the system's preference, then the settings.
import { effect } from "@preact/signals";
import { setTheme as sendTheme } from "./bridge/commands";
import { hasBridge } from "./bridge";
import type { AppState, Theme } from "./state";

const storageKey = "corvane.theme";
const desktopKey = "corvane.desktop-theme";

export function initialTheme(): Theme {
  // In the desktop the settings decide, but their answer comes after the first frame: that frame
  // wears the theme they gave last time.
  const stored = readStored(hasBridge() ? desktopKey : storageKey);
  return stored ?? systemTheme();
}

export function systemTheme(): Theme {
  const dark = typeof matchMedia === "function" && matchMedia("(prefers-color-scheme: dark)").matches;
  return dark ? "dark" : "light";
}

// The settings' answer: their theme, or the system's while they hold none.
export function settingsTheme(state: AppState, theme: Theme | null): void {
  state.theme.value = theme ?? systemTheme();
  writeStored(desktopKey, theme);
}

function readStored(key: string): Theme | null {
  try {
    const stored = localStorage.getItem(key);
    if (stored === "light" || stored === "dark") return stored;
  } catch {
    // No storage: the system decides.
  }
  return null;
}

// Without storage the theme lasts for this page (the desktop's next first frame follows the system).
function writeStored(key: string, theme: Theme | null): void {
  try {
    if (theme) localStorage.setItem(key, theme);
    else localStorage.removeItem(key);
  } catch {
    // Nowhere to keep it.
  }
}

export function applyTheme(state: AppState): () => void {
  return effect(() => {
    document.documentElement.dataset["theme"] = state.theme.value;
  });
}

// The user's pick from the settings view.
export function chooseTheme(state: AppState, theme: Theme): void {
  state.theme.value = theme;
  if (hasBridge()) void sendTheme(theme);
  writeStored(hasBridge() ? desktopKey : storageKey, theme);
}
