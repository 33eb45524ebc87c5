#include "framework/desktop.h"

namespace framework::detail {

// Injected at document start into the top frame of pages of the private scheme.
// Defines the global bridge object `window.__CORVANE__` with command invocation
// and event listening, nothing more: everything else the page does with the
// native side is TypeScript in ui/src/bridge/ over these two. Events arrive
// through `window.__CORVANE_INTERNALS__.dispatch(name, payload)`.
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

  const bridge = Object.freeze({
    core: Object.freeze({ invoke }),
    event: Object.freeze({ listen }),
  });
  Object.defineProperty(window, "__CORVANE__", { value: bridge, enumerable: false, configurable: false, writable: false });
  Object.defineProperty(window, "__CORVANE_INTERNALS__", { value: Object.freeze({ dispatch }), enumerable: false });
})();)JS";
}

}  // namespace framework::detail
