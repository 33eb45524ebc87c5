// The training heat map: the board coloured by how often each key was pressed while recording, the
// recording controls, the colour scale and a summary of the most used keys, hands and thumbs.
import { effect, useComputed } from "@preact/signals";
import { useEffect, useRef, useState } from "preact/hooks";
import { Board } from "../../drawing/Board";
import { corners, type ModelGeometry, modelGeometry, viewBox } from "../../drawing/geometry";
import { useApp } from "../../state";
import { osChoice } from "../layout/records";
import { layoutStore } from "../layout/store";
import { heatLayoutOf } from "./legends";
import {
  handShares,
  heatFill,
  heatOf,
  keyLabel,
  keyName,
  layerTitle,
  ranking,
  shareText,
  shownCounts,
  strokes,
  sumOf,
  totalOf,
} from "./derive";
import { clearCounts, type HeatmapState, modelKeyCounts, setRecording } from "./store";
import "./heatmap.css";

export const introKey = "corvane.heatmap.intro";

function introSeen(): boolean {
  try {
    return localStorage.getItem(introKey) !== null;
  } catch {
    return false;
  }
}

function rememberIntro(): void {
  try {
    localStorage.setItem(introKey, "seen");
  } catch (error) {
    console.error(`could not remember the heatmap introduction: ${String(error)}`);
  }
}

// Starting a recording from anywhere on the page also means the introduction has done its job.
function startStop(h: HeatmapState, on: boolean): void {
  if (on) rememberIntro();
  setRecording(h, on);
}

const typedKeys = new Set([" ", "Spacebar", "Enter", "Tab", "ArrowUp", "ArrowDown", "ArrowLeft", "ArrowRight", "Home", "End", "PageUp", "PageDown"]);

// While the page is shown, typing on the keyboard being trained neither scrolls the page nor presses
// its buttons; another dialog over the page keeps its keys.
export function installTypingGuard(target: Document = document): () => void {
  const guard = (e: KeyboardEvent) => {
    if (!typedKeys.has(e.key)) return;
    if (target.querySelector(".modal-backdrop:not(.heat-intro)")) return;
    e.preventDefault();
  };
  target.addEventListener("keydown", guard, true);
  target.addEventListener("keyup", guard, true);
  return () => {
    target.removeEventListener("keydown", guard, true);
    target.removeEventListener("keyup", guard, true);
  };
}

function Intro(props: { onStart: () => void; onClose: () => void }) {
  const first = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    first.current?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") props.onClose();
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, []);
  return (
    <div class="modal-backdrop heat-intro">
      <div class="modal" role="dialog" aria-modal="true" aria-labelledby="heat-intro-title">
        <h2 id="heat-intro-title" class="modal-title">
          See which keys you use
        </h2>
        <p class="modal-body">
          Some keys are easier to reach than others. The heatmap shows which keys
          you actually use while you work, so you can shape your layout around how
          you type.
        </p>
        <p class="modal-body">
          Start recording and let it run while you work. Come back in a while to
          see how you did.
        </p>
        <p class="modal-body">
          Each layer has its own counts, so you can tune every layer on its own.
          Counts belong to this layout revision: flashing a new one starts over.
        </p>
        <div class="modal-actions">
          <button type="button" class="button button-ghost" onClick={props.onClose}>
            Not now
          </button>
          <button type="button" class="button button-primary" ref={first} onClick={props.onStart}>
            Start recording
          </button>
        </div>
      </div>
    </div>
  );
}

function Controls(props: { h: HeatmapState; total: number }) {
  const { h } = props;
  const recording = h.enabled.value;
  const asking = h.asking.value;
  return (
    <div class="heatmap-controls">
      <button type="button" class={`button heat-record${recording ? " is-recording" : ""}`} onClick={() => startStop(h, !recording)}>
        <span class="heat-record-label heat-record-start" aria-hidden={recording}>
          Start recording
        </span>
        <span class="heat-record-label heat-record-stop" aria-hidden={!recording}>
          <span class="heat-dot" aria-hidden="true" />
          Stop recording
        </span>
      </button>
      <span class="badge heat-total">{strokes(props.total)}</span>
      <button
        type="button"
        class={`button heat-clear${asking ? " button-danger" : ""}`}
        onClick={() => {
          if (asking) clearCounts(h);
          else h.asking.value = true;
        }}
      >
        {asking ? "Are you sure?" : "Clear"}
      </button>
      <button type="button" class={`button heat-cancel${asking ? "" : " is-idle"}`} onClick={() => (h.asking.value = false)}>
        Cancel
      </button>
    </div>
  );
}

function Chips(props: { h: HeatmapState; count: number }) {
  const { h } = props;
  const layout = h.layout.value;
  const filter = h.filter.value;
  return (
    <div role="group" aria-label="Heatmap layers" class="layer-chips">
      <button type="button" class={`chip${filter === null ? " is-active" : ""}`} aria-pressed={filter === null} onClick={() => (h.filter.value = null)}>
        All layers
      </button>
      {Array.from({ length: props.count }, (_, i) => (
        <button key={i} type="button" class={`chip${filter === i ? " is-active" : ""}`} aria-pressed={filter === i} onClick={() => (h.filter.value = i)}>
          <span class="chip-index">{i}</span> {layerTitle(layout, i)}
        </button>
      ))}
    </div>
  );
}

// Where a key's tooltip sits over the board, as percentages of the drawing.
function tipPlace(g: ModelGeometry, index: number): { left: number; top: number; below: boolean } | null {
  const k = g.keys[index];
  if (!k) return null;
  const [, , w, hgt] = viewBox(g).split(" ").map(Number);
  if (!w || !hgt) return null;
  const pts = corners(k);
  const cx = (pts.reduce((a, [x]) => a + x, 0) / pts.length) * 100;
  const top = Math.min(...pts.map(([, y]) => y)) * 100;
  const bottom = Math.max(...pts.map(([, y]) => y)) * 100;
  const below = top < 150;
  return { left: ((cx + 12) / w) * 100, top: (((below ? bottom : top) + 12) / hgt) * 100, below };
}

function Summary(props: { h: HeatmapState; geometry: ModelGeometry; keys: number; shown: number[]; shareTotal: number }) {
  const { h, geometry, keys, shown, shareTotal } = props;
  const layout = h.layout.value;
  const filter = h.filter.value;
  const ranked = ranking(h.layers.value, filter, keys);
  const top = ranked[0]?.count ?? 0;
  const hands = handShares(shown, geometry);
  const shownLayer = filter ?? 0;
  return (
    <aside class="heat-insights" aria-label="Heatmap summary">
      <h2 class="heat-heading">Most used</h2>
      <ol class="heat-ranking">
        {ranked.map((r) => (
          <li key={`${r.layer}.${r.index}`} class="heat-rank">
            <span class="heat-rank-name">{keyName(layout, filter === null ? r.layer : shownLayer, r.index)}</span>
            {filter === null && <span class="heat-rank-layer">{layerTitle(layout, r.layer)}</span>}
            <span class="heat-rank-share">{shareText(r.count, shareTotal)}</span>
            <span class="heat-rank-count">{r.count}</span>
            <span class="heat-rank-bar" style={{ width: `${top > 0 ? (r.count * 100) / top : 0}%` }} />
          </li>
        ))}
      </ol>
      {hands && (
        <>
          <h2 class="heat-heading">Hands</h2>
          <div class="heat-hands">
            <div class="heat-hands-bar">
              <div class="heat-hands-left" style={{ width: `${shareTotal > 0 ? (hands.left * 100) / shareTotal : 0}%` }} />
            </div>
            <p class="heat-hands-labels">
              <span>
                Left <b>{shareText(hands.left, shareTotal)}</b>
              </span>
              <span>
                Right <b>{shareText(hands.right, shareTotal)}</b>
              </span>
            </p>
          </div>
          <h2 class="heat-heading">Thumbs</h2>
          <p class="heat-thumbs">
            Thumb keys <b>{shareText(hands.thumbs, shareTotal)}</b> of strokes
          </p>
        </>
      )}
    </aside>
  );
}

export function HeatmapView() {
  const state = useApp();
  const h = state.heatmap;
  const [hover, setHover] = useState<number | null>(null);
  const [introClosed, setIntroClosed] = useState(false);
  const none = useComputed(() => new Set<number>());
  useEffect(() => installTypingGuard(), []);
  // Names and legends follow the live layout view's layout.
  useEffect(() => {
    const store = layoutStore(state);
    const os = osChoice(navigator.userAgent);
    return effect(() => {
      h.layout.value = heatLayoutOf(store, os);
    });
  }, []);
  const snapshot = state.connection.value;
  const model = snapshot.device?.model ?? null;
  const geometry = modelGeometry(model);
  const keys = model ? modelKeyCounts[model] : 0;
  if (!geometry || keys === 0 || snapshot.handshake === null) {
    return <p class="page-note">Connect a keyboard to count the keys you press.</p>;
  }
  if (!h.loaded.value) {
    return (
      <p class="note heat-loading" role="status">
        Loading counts…
      </p>
    );
  }
  const layers = h.layers.value;
  const filter = h.filter.value;
  const layout = h.layout.value;
  const total = totalOf(layers);
  const shown = shownCounts(layers, filter, keys);
  // A chosen layer's shares are of that layer's strokes; "All layers" shares are of every stroke.
  const shareTotal = filter === null ? total : sumOf(shown);
  const scale = Math.max(0, ...shown);
  const heat = shown.map((c) => heatOf(c, scale));
  const nameLayer = filter ?? state.session.value?.layer ?? snapshot.layer ?? 0;
  const names = shown.map((_, i) => keyName(layout, nameLayer, i));
  const chipCount = Math.max(layout?.titles.length ?? 0, layers.length, filter === null ? 1 : filter + 1);
  const recording = h.enabled.value;
  const emptyRecording = recording && total === 0;
  const insights = total > 0 || emptyRecording;
  const showIntro = !introClosed && !recording && !introSeen();
  const tip = hover !== null ? tipPlace(geometry, hover) : null;
  const hoverCount = hover !== null ? (shown[hover] ?? 0) : 0;
  return (
    <div class="heatmap-page">
      <div class="layer-bar">
        <Chips h={h} count={chipCount} />
        <div class="layer-bar-end">
          <Controls h={h} total={total} />
        </div>
      </div>
      <div class={`heatmap-body${insights ? " has-insights" : ""}`}>
        <div
          class="heatmap-board"
          onPointerOver={(e) => {
            const index = e.target instanceof Element ? e.target.closest(".key")?.getAttribute("data-index") : null;
            setHover(index === null || index === undefined ? null : Number(index));
          }}
          onPointerLeave={() => setHover(null)}
        >
          <Board
            geometry={geometry}
            keys={layout?.views?.[nameLayer] ?? []}
            held={none}
            mode="heatmap"
            heat={heat}
            heatKeys={{
              fills: heat.map((v) => (v > 0 ? heatFill(v) : null)),
              labels: names.map((n, i) => keyLabel(n, shown[i] ?? 0, shareTotal)),
            }}
          />
          {tip && hover !== null && (
            <div class={`heat-tooltip${tip.below ? " is-below" : ""}`} style={{ left: `${tip.left}%`, top: `${tip.top}%` }} aria-hidden="true">
              <span class="heat-tooltip-key">{names[hover]}</span>
              <span class="heat-tooltip-count">{strokes(hoverCount)}</span>
              <span class="heat-tooltip-share">
                {shareText(hoverCount, shareTotal)} {filter === null ? "of all strokes" : "of this layer"}
              </span>
            </div>
          )}
          <div class="heat-scale" role="img" aria-label="Colour scale from fewer to more strokes">
            <span>Fewer</span>
            <span class="heat-scale-bar" />
            <span>More</span>
          </div>
        </div>
        {emptyRecording ? (
          <aside class="heat-insights" aria-label="Heatmap summary">
            <p class="heat-empty-title">Recording</p>
            <p class="heat-empty-text">Start typing to see which keys you use.</p>
          </aside>
        ) : (
          insights && <Summary h={h} geometry={geometry} keys={keys} shown={shown} shareTotal={shareTotal} />
        )}
      </div>
      {showIntro && (
        <Intro
          onStart={() => {
            setIntroClosed(true);
            startStop(h, true);
          }}
          onClose={() => setIntroClosed(true)}
        />
      )}
    </div>
  );
}
