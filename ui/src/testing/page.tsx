// The scaffolding the page tests share: a clean address and a quiet console before each test, and
// afterwards the test's own teardowns in reverse, no bridge, an empty document and real mocks again.
import { type ComponentChild, render } from "preact";
import { afterEach, beforeEach, vi } from "vitest";
import { App } from "../App";
import { installRouter, path } from "../router";
import type { AppState } from "../state";

export interface PageOptions {
  // Whether each test starts at "/" with the router's signal there too.
  resetPath?: boolean;
  // Whether the browser's storage is emptied after each test.
  clearStorage?: boolean;
}

export interface Page {
  // Registers a teardown; they run after each test, the last registered first.
  cleanup(fn: () => void): void;
  // Runs the teardowns registered so far and empties the document, within a test.
  reset(): void;
  // Renders a tree into a fresh element in the document; it is unmounted after the test.
  renderRoot(tree: ComponentChild): HTMLElement;
  // The whole app on the given state, with the router installed; both go after the test.
  mountApp(state: AppState): HTMLElement;
}

export function usePageScaffolding(options: PageOptions = {}): Page {
  const { resetPath = true, clearStorage = false } = options;
  let cleanups: Array<() => void> = [];
  const runCleanups = () => {
    const pending = cleanups.reverse();
    cleanups = [];
    for (const c of pending) c();
  };

  beforeEach(() => {
    if (resetPath) {
      history.replaceState(null, "", "/");
      path.value = "/";
    }
    vi.spyOn(console, "error").mockImplementation(() => {});
  });

  afterEach(() => {
    runCleanups();
    delete window.__CORVANE__;
    document.body.innerHTML = "";
    if (clearStorage) localStorage.clear();
    vi.restoreAllMocks();
  });

  const cleanup = (fn: () => void) => {
    cleanups.push(fn);
  };
  const renderRoot = (tree: ComponentChild) => {
    const root = document.createElement("div");
    document.body.append(root);
    render(tree, root);
    cleanup(() => render(null, root));
    return root;
  };
  return {
    cleanup,
    reset() {
      runCleanups();
      document.body.innerHTML = "";
    },
    renderRoot,
    mountApp(state) {
      cleanup(installRouter());
      return renderRoot(<App state={state} />);
    },
  };
}
