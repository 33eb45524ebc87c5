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

const darkQuery = "(prefers-color-scheme: dark)";

export function systemTheme(): Theme {
  const dark = typeof matchMedia === "function" && matchMedia(darkQuery).matches;
  return dark ? "dark" : "light";
}

// Pages whose theme is the system's for now: a change of the system's scheme reaches them.
const followingSystem = new WeakSet<AppState>();

function useSystemTheme(state: AppState): void {
  followingSystem.add(state);
  state.theme.value = systemTheme();
}

// The settings' answer: their theme, or the system's while they hold none (or could not be read).
export function settingsTheme(state: AppState, theme: Theme | null): void {
  if (theme) {
    followingSystem.delete(state);
    state.theme.value = theme;
  } else {
    useSystemTheme(state);
  }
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
  // Until a theme is known to be chosen, the page wears the system's and follows it.
  if (!hasBridge() && readStored(storageKey) === null) followingSystem.add(state);
  if (hasBridge() && readStored(desktopKey) === null) followingSystem.add(state);
  const stop = effect(() => {
    document.documentElement.dataset["theme"] = state.theme.value;
  });
  const query = typeof matchMedia === "function" ? matchMedia(darkQuery) : null;
  const onChange = () => {
    if (followingSystem.has(state)) state.theme.value = systemTheme();
  };
  const listens = typeof query?.addEventListener === "function";
  if (listens) query.addEventListener("change", onChange);
  return () => {
    stop();
    if (listens) query.removeEventListener("change", onChange);
  };
}

// The user's pick from the settings view.
export function chooseTheme(state: AppState, theme: Theme): void {
  followingSystem.delete(state);
  state.theme.value = theme;
  if (hasBridge()) void sendTheme(theme);
  writeStored(hasBridge() ? desktopKey : storageKey, theme);
}
