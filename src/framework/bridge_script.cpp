#include "framework/internal.h"

namespace framework::detail {

// Injected at document start into the top frame of pages of the private scheme.
// Defines the global bridge object `window.__CORVANE__`; events arrive through
// `window.__CORVANE_INTERNALS__.dispatch(name, payload)`.
const char* bridge_script() {
  return R"JS((() => {
  "use strict";
  if (window.__CORVANE__) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.corvane;
  if (!handler) return;

  async function invoke(cmd, args) {
    const text = await handler.postMessage(JSON.stringify({ cmd, args: args === undefined ? {} : args }));
    const reply = JSON.parse(text);
    if (reply.ok) return reply.value;
    throw reply.error;
  }

  const listeners = new Map();
  let nextId = 1;
  function listen(event, callback) {
    const id = nextId++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, callback);
    return Promise.resolve(() => {
      const forEvent = listeners.get(event);
      if (forEvent) forEvent.delete(id);
    });
  }
  function dispatch(event, payload) {
    const forEvent = listeners.get(event);
    if (!forEvent) return;
    for (const [id, callback] of Array.from(forEvent)) {
      try {
        callback({ event, id, payload });
      } catch (e) {
        console.error(e);
      }
    }
  }

  const current = Object.freeze({
    label: "main",
    setAlwaysOnTop: (value) => invoke("plugin:window|set_always_on_top", { value: !!value }),
  });

  const bridge = Object.freeze({
    core: Object.freeze({
      invoke,
      convertFileSrc: (path) => "corvane-asset://localhost" + encodeURI(path).replace(/[?#]/g, encodeURIComponent),
    }),
    event: Object.freeze({
      listen,
      emit: (event, payload) => invoke("plugin:event|emit", { event, payload: payload === undefined ? null : payload }),
    }),
    window: Object.freeze({ getCurrentWindow: () => current, getCurrent: () => current }),
    app: Object.freeze({ getVersion: () => invoke("plugin:app|version") }),
    opener: Object.freeze({
      openUrl: (url) => invoke("plugin:opener|open_url", { url: String(url) }),
      revealItemInDir: (path) => invoke("plugin:opener|reveal_item_in_dir", { path: String(path) }),
    }),
    dialog: Object.freeze({ open: (options) => invoke("plugin:dialog|open", { options: options || {} }) }),
  });
  Object.defineProperty(window, "__CORVANE__", { value: bridge, enumerable: false, configurable: false, writable: false });
  Object.defineProperty(window, "__CORVANE_INTERNALS__", { value: Object.freeze({ dispatch }), enumerable: false });

  // Web links meant for a new window open in the system's browser.
  const external = /^(https?:|mailto:|tel:)/i;
  window.addEventListener("click", (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const link = e.target instanceof Element ? e.target.closest("a") : null;
    if (!link || !link.href || !external.test(link.href)) return;
    const base = document.querySelector("base[target]");
    const target = link.target || (base ? base.target : "");
    if (target === "_blank" || e.ctrlKey || e.shiftKey) {
      e.preventDefault();
      bridge.opener.openUrl(link.href).catch((err) => console.error("could not open " + link.href, err));
    }
  });
})();)JS";
}

}  // namespace framework::detail
