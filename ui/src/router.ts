// The client-side router over the window's history: one path signal, same-origin link clicks and
// "popstate" move it.
import { signal } from "@preact/signals";

export const path = signal(typeof location === "undefined" ? "/" : normalise(location.pathname));
export const historyState = signal<unknown>(null);

// The window opens the page as "/index.html"; that is the keyboards list.
export function normalise(p: string): string {
  if (p === "" || p === "/index.html") return "/";
  return p.length > 1 && p.endsWith("/") ? p.slice(0, -1) : p;
}

export interface NavigateOptions {
  replace?: boolean;
  state?: unknown;
  noscroll?: boolean;
}

export function navigate(to: string, options: NavigateOptions = {}): void {
  const url = new URL(to, location.href);
  const next = normalise(url.pathname);
  const state = options.state ?? null;
  if (options.replace) history.replaceState(state, "", url.pathname + url.search + url.hash);
  else history.pushState(state, "", url.pathname + url.search + url.hash);
  historyState.value = state;
  path.value = next;
  if (!options.noscroll) window.scrollTo?.(0, 0);
}

// Follows the window's history and intercepts clicks on the page's own links.
export function installRouter(target: Window = window): () => void {
  const onPop = (e: PopStateEvent) => {
    historyState.value = e.state as unknown;
    path.value = normalise(target.location.pathname);
  };
  const onClick = (e: MouseEvent) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey || e.altKey) return;
    const link = e.target instanceof Element ? e.target.closest("a") : null;
    if (!link || !link.hasAttribute("href")) return;
    if (link.hasAttribute("download") || (link.getAttribute("rel") ?? "").split(/\s+/).includes("external")) return;
    if (link.target && link.target !== "_self") return;
    if (link.hasAttribute("disabled") || link.getAttribute("aria-disabled") === "true") {
      e.preventDefault();
      return;
    }
    const url = new URL(link.href, target.location.href);
    if (url.origin !== target.location.origin) return;
    e.preventDefault();
    const rawState = link.getAttribute("state");
    let state: unknown = null;
    if (rawState !== null) {
      try {
        state = JSON.parse(rawState) as unknown;
      } catch {
        state = rawState;
      }
    }
    navigate(url.pathname + url.search + url.hash, {
      replace: link.hasAttribute("replace"),
      state,
      noscroll: link.hasAttribute("data-noscroll"),
    });
  };
  target.addEventListener("popstate", onPop);
  target.document.addEventListener("click", onClick);
  path.value = normalise(target.location.pathname);
  return () => {
    target.removeEventListener("popstate", onPop);
    target.document.removeEventListener("click", onClick);
  };
}
