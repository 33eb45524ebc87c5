// Every model's board drawn by the interface's own drawing code with a legend on every key, for the
// page tests to look at in a real engine. ?theme=dark draws it in the dark theme.
import { signal } from "@preact/signals";
import { render } from "preact";
import { Board, type KeyView } from "../../src/drawing/Board";
import flatBoards from "../../src/drawing/boards.flat.json";
import { modelGeometry } from "../../src/drawing/geometry";
import "../../src/styles.css";

const theme = new URLSearchParams(location.search).get("theme") === "dark" ? "dark" : "light";
document.documentElement.dataset["theme"] = theme;

const legends = ["Esc", "Q", "Shift", "Caps Lock", "Enter", "1", "Space", "Fn", "Backspace", "@"];
function views(count: number): KeyView[] {
  return Array.from({ length: count }, (_, i) => ({
    legend: legends[i % legends.length] ?? "",
    glyph: null,
    hold: i % 5 === 0 ? "Ctrl" : "",
    holdGlyph: null,
    picture: null,
    aurel: "",
    transparent: false,
    category: i % 4 === 1 ? "modifier" : null,
  }));
}

const held = signal<ReadonlySet<number>>(new Set([3]));
const models = ["SkelmirQv", "FennicQv", "Quarrender", "Pellion"] as const;
render(
  <>
    {models.map((m) => (
      <section key={m} class="page" data-model={m} data-keys={flatBoards[m].keys.length}>
        <h1>{modelGeometry(m)?.name}</h1>
        <Board geometry={modelGeometry(m)} keys={views(flatBoards[m].keys.length)} held={held} mode="layout" />
      </section>
    ))}
  </>,
  document.getElementById("boards") as HTMLElement,
);
document.documentElement.dataset["ready"] = "true";
