import { afterEach, expect, it, vi } from "vitest";
import { startShell } from "./startup";
import { createAppState } from "./state";
import { FakeBridge, fixture, Rejection, settle } from "./testing/fake";
import { applyTheme, chooseTheme, initialTheme } from "./theme";

// A system colour scheme that the test can change, as the desktop's setting would.
function systemScheme(dark: boolean): (next: boolean) => void {
  const listeners = new Set<() => void>();
  const media = {
    get matches() {
      return dark;
    },
    addEventListener: (_: string, f: () => void) => listeners.add(f),
    removeEventListener: (_: string, f: () => void) => listeners.delete(f),
  };
  window.matchMedia = ((q: string) => (q === "(prefers-color-scheme: dark)" ? media : { matches: false })) as typeof window.matchMedia;
  return (next) => {
    dark = next;
    for (const f of listeners) f();
  };
}

afterEach(() => {
  delete window.__CORVANE__;
  localStorage.clear();
  vi.restoreAllMocks();
});

const withTheme = (theme: unknown) => ({ ...(fixture("settings") as object), theme });

// Where the theme comes from, and the page's theme before and after the system turns dark.
const cases: Array<[string, Record<string, string>, unknown, string, string]> = [
  ["a browser with nothing stored", {}, undefined, "light", "dark"],
  ["a browser with a stored choice", { "corvane.theme": "light" }, undefined, "light", "light"],
  ["settings without a theme", {}, withTheme(null), "light", "dark"],
  ["settings that fail, after a dark theme last time", { "corvane.desktop-theme": "dark" }, new Rejection("settings unreadable"), "light", "dark"],
  ["settings with a theme", {}, withTheme("light"), "light", "light"],
];
for (const [name, stored, settings, before, after] of cases) {
  it(`the theme with ${name}`, async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const turn = systemScheme(false);
    for (const [k, v] of Object.entries(stored)) localStorage.setItem(k, v);
    if (settings !== undefined) new FakeBridge({ get_settings: settings }).install();
    const state = createAppState(initialTheme());
    const stop = applyTheme(state);
    await startShell(state);
    await settle();
    const seen = [document.documentElement.dataset["theme"]];
    turn(true);
    seen.push(document.documentElement.dataset["theme"]);
    stop();
    expect(seen).toEqual([before, after]);
  });
}

it("a theme the user picks is no longer the system's", () => {
  const turn = systemScheme(false);
  const state = createAppState(initialTheme());
  const stop = applyTheme(state);
  chooseTheme(state, "light");
  turn(true);
  stop();
  expect(document.documentElement.dataset["theme"]).toBe("light");
});
