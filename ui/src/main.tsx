import { render } from "preact";
import { App } from "./App";
import { hasBridge } from "./bridge";
import { installExternalLinks } from "./bridge/links";
import "./styles.css";

if (hasBridge()) installExternalLinks();

const root = document.getElementById("app");
if (root) render(<App />, root);
