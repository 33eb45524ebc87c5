// Light or dark: the stored choice in the browser, the system's preference, then the settings.
import { effect } from "@preact/signals";
import { setTheme as sendTheme } from "./bridge/commands";
import { hasBridge } from "./bridge";
import type { AppState, Theme } from "./state";

const storageKey = "corvane.theme";

export function initialTheme(): Theme {
  if (!hasBridge()) {
    try {
      const stored = localStorage.getItem(storageKey);
      if (stored === "light" || stored === "dark") return stored;
    } catch {
      // No storage: the system decides.
    }
  }
  const dark = typeof matchMedia === "function" && matchMedia("(prefers-color-scheme: dark)").matches;
  return dark ? "dark" : "light";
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
  else {
    try {
      localStorage.setItem(storageKey, theme);
    } catch {
      // Nowhere to keep it: it lasts for this page.
    }
  }
}
