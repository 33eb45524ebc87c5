import { render } from "preact";
import { App, installShellKeys } from "./App";
import { hasBridge } from "./bridge";
import { installExternalLinks } from "./bridge/links";
import { installRouter } from "./router";
import { installFailureHandler, installNavigation, startShell } from "./startup";
import { createAppState } from "./state";
import { applyTheme, initialTheme } from "./theme";
import "./styles.css";

installFailureHandler();
const state = createAppState(initialTheme());
if (hasBridge()) installExternalLinks();
installRouter();
const root = document.getElementById("app");
if (root) {
  // The page's static first frame gives way to the live shell within this task.
  root.replaceChildren();
  render(<App state={state} />, root);
}
applyTheme(state);
installShellKeys(state);
installNavigation(state);
// The start-up reads go out once the first frame is under way: their answers each re-render the
// shell, and taken before that frame they only hold it back. A hidden page (started minimized) gets
// no frame, so it sends them at once or when it is hidden; a late timer is the last resort.
let started = false;
const start = () => {
  if (started) return;
  started = true;
  void startShell(state).finally(() => {
    // Tests and benchmarks wait for the start-up reads to settle.
    document.documentElement.dataset["ready"] = "true";
  });
};
if (document.hidden) start();
requestAnimationFrame(() => setTimeout(start, 0));
document.addEventListener("visibilitychange", start, { once: true });
setTimeout(start, 1000);
