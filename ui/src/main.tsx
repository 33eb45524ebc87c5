import { render } from "preact";
import { App, installShellKeys } from "./App";
import { hasBridge } from "./bridge";
import { installExternalLinks } from "./bridge/links";
import { installRouter } from "./router";
import { installNavigation } from "./navigation";
import { installFailureHandler, startShell } from "./startup";
import { createAppState } from "./state";
import { applyTheme, initialTheme } from "./theme";
import { installHeatmap } from "./views/heatmap/store";
import "./styles.css";

installFailureHandler();
const state = createAppState(initialTheme());
if (hasBridge()) installExternalLinks();
installRouter();
applyTheme(state);
installShellKeys(state);
installNavigation(state);
installHeatmap(state);
// The first frame is the page's own static shell, so the start-up reads need not wait for a frame.
// Without the desktop app, a browser that offers HID reaches keyboards itself.
const hid = hasBridge() ? null : navigator.hid;
// The page's static first frame gives way to the live shell in a task of its own, after the start-up
// reads have gone out: the native side answers them while the page renders.
const rendered = new Promise<void>((resolve) => {
  setTimeout(() => {
    const root = document.getElementById("app");
    if (root) {
      root.replaceChildren();
      render(<App state={state} />, root);
    }
    resolve();
  }, 0);
});
void Promise.allSettled([
  startShell(state),
  hid && import("./web/start").then((m) => m.startWebHid(state, hid)),
  rendered,
]).finally(() => {
  // Tests and benchmarks wait for the start-up reads to settle and the shell to be drawn.
  document.documentElement.dataset["ready"] = "true";
});
