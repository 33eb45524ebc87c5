// The SVG picture of a board with per-key classes, the layer bar under it and the halves' status.
import { type ReadonlySignal, useComputed } from "@preact/signals";
import { useLayoutEffect, useRef } from "preact/hooks";
import type { Battery } from "../bridge/payloads";
import { halfText, halvesOf } from "../halves";
import { colourName, cssColour } from "./colours";
import { fixed, type KeyRecord, type ModelGeometry, viewBox } from "./geometry";
import { type Glyph, holdBases, legendHeight, legendSize, mainBases } from "./text";

// What one key shows, as the layout view decides it.
export interface KeyView {
  legend: string;
  glyph: Glyph | null;
  hold: string;
  holdGlyph: Glyph | null;
  picture: string | null; // SVG text
  aurel: string; // LED colour, empty for none
  transparent: boolean;
  category: string | null;
}

export type Mode = "layout" | "heatmap";

export function keyClass(view: KeyView | undefined, pressed: boolean, mode: Mode, heat: number): string {
  let c = "key";
  if (view?.aurel) c += " has-aurel";
  if (view?.category) c += ` ${view.category}`;
  if (view?.transparent) c += " transparent";
  if (pressed) c += " is-pressed";
  if (mode === "heatmap") {
    if (heat > 0) c += " is-heated";
    if (heat >= 0.6) c += " is-warm";
  }
  return c;
}

export function rotation(k: KeyRecord): string | undefined {
  if (k.rotation === 2 || k.angle === 0) return undefined;
  return `rotate(${fixed(k.angle)} ${fixed(k.ox * 100)} ${fixed(k.oy * 100)})`;
}

interface Placed {
  size: number;
  lines: string[];
  top: number; // first baseline
  glyph: Glyph | null;
  captionSize?: number;
}

// Sizes and places the main and hold legends inside the cap.
export function capLayout(view: KeyView, w: number, h: number): { main: Placed | null; hold: Placed | null } {
  const freeW = w * 100 - 18;
  const freeH = h * 100 - 18;
  const hasHold = view.hold !== "" || view.holdGlyph !== null;
  const hasMain = view.legend !== "" || view.glyph !== null;
  const mainH = hasHold ? (freeH - 8) / 2 : freeH;
  const main = hasMain ? legendSize(view.legend, view.glyph, freeW, true, mainH, mainBases) : null;
  const hold = hasHold ? legendSize(view.hold, view.holdGlyph, freeW, false, freeH, holdBases) : null;
  const mh = main ? legendHeight(main, view.glyph !== null) : 0;
  const hh = hold ? legendHeight(hold, view.holdGlyph !== null) : 0;
  const gap = main && hold ? 14 : 0;
  const scale = main && hold ? Math.min(1, (freeH - 14) / (mh + hh)) : 1;
  const total = (mh + hh) * scale + gap;
  const top = 9 + (freeH - total) / 2;
  const place = (l: typeof main, at: number, glyph: Glyph | null): Placed | null =>
    l ? { size: fixed(l.size * scale), lines: l.lines, top: fixed(at + l.size * scale * 0.7275), glyph, ...(l.captionSize !== undefined ? { captionSize: fixed(l.captionSize * scale) } : {}) } : null;
  return { main: place(main, top, view.glyph), hold: place(hold, top + mh * scale + gap, view.holdGlyph) };
}

function Legend(props: { placed: Placed; cx: number; y0: number; hold: boolean }) {
  const { placed, cx, y0, hold } = props;
  if (placed.glyph) {
    return (
      <g>
        <text class={hold ? "key-icon key-icon-hold" : "key-icon"} font-family="vexa" text-anchor="middle" x={cx} y={fixed(y0 + placed.top)} font-size={placed.size}>
          {placed.glyph.name}
        </text>
        {placed.captionSize !== undefined && (
          <text class={hold ? "key-legend key-legend-hold" : "key-legend"} text-anchor="middle" x={cx} y={fixed(y0 + placed.top + placed.captionSize * 1.0275)} font-size={placed.captionSize}>
            {placed.lines[0]}
          </text>
        )}
      </g>
    );
  }
  return (
    <text class={hold ? "key-legend key-legend-hold" : "key-legend"} text-anchor="middle" x={cx} y={fixed(y0 + placed.top)} font-size={placed.size}>
      {placed.lines.map((line, i) => (
        <tspan key={i} x={cx} dy={i === 0 ? 0 : fixed(placed.size * 1.15)}>
          {line}
        </tspan>
      ))}
    </text>
  );
}

// The heat map's extras on a key: the cap's fill under the legends and the key's spoken label.
export interface HeatKeyExtras {
  fills: Array<string | null>;
  labels: string[];
}

function Key(props: { index: number; record: KeyRecord; view: KeyView | undefined; held: ReadonlySignal<ReadonlySet<number>>; mode: Mode; heat: number; extras?: HeatKeyExtras | undefined }) {
  const { record: k, view, index } = props;
  // Each key follows only its own held state.
  const pressed = useComputed(() => props.held.value.has(index));
  const down = pressed.value;
  const cap = useRef<SVGGElement>(null);
  const shownDown = useRef(down);
  useLayoutEffect(() => {
    if (shownDown.current === down) return;
    shownDown.current = down;
    // WebKitGTK leaves a change of style alone until its next display refresh, up to a frame later,
    // unless something asks for layout first. Asking for the cap's box here, while the event is still
    // being handled, has the press painted in the frame that follows it.
    cap.current?.getBoundingClientRect();
  }, [down]);
  const x = fixed(k.x * 100);
  const y = fixed(k.y * 100);
  const w = fixed(k.w * 100);
  const h = fixed(k.h * 100);
  const layout = view ? capLayout(view, k.w, k.h) : { main: null, hold: null };
  const cx = fixed(x + w / 2);
  return (
    <g
      ref={cap}
      class={keyClass(view, down, props.mode, props.heat)}
      style={view?.aurel ? { "--key-aurel": cssColour(view.aurel) } : undefined}
      transform={rotation(k)}
      data-index={index}
      {...(props.extras ? { role: "img", "aria-label": props.extras.labels[index] ?? "" } : {})}
    >
      <rect class="key-cap" x={x} y={y} width={w} height={h} rx={10} />
      {props.extras?.fills[index] && <rect class="heat-fill" x={x} y={y} width={w} height={h} rx={10} style={{ fill: props.extras.fills[index] ?? undefined }} />}
      {layout.main && <Legend placed={layout.main} cx={cx} y0={y} hold={false} />}
      {layout.hold && <Legend placed={layout.hold} cx={cx} y0={y} hold={true} />}
      {view?.picture && (
        <image class="key-picture" x={fixed(x + 9)} y={fixed(y + 9)} width={fixed(w - 18)} height={fixed(h - 18)} href={`data:image/svg+xml,${encodeURIComponent(view.picture)}`} />
      )}
    </g>
  );
}

// Keys grouped by their column (x in hundredths of a unit), numbered from the left.
export function columnsOf(keys: KeyRecord[]): number[][] {
  const xs = [...new Set(keys.map((k) => Math.round(k.x * 100)))].sort((a, b) => a - b);
  return xs.map((x) => keys.flatMap((k, i) => (Math.round(k.x * 100) === x ? [i] : [])));
}

export function Board(props: {
  geometry: ModelGeometry | null;
  keys: KeyView[];
  held: ReadonlySignal<ReadonlySet<number>>;
  mode: Mode;
  heat?: number[];
  revealing?: boolean;
  status?: { battery: Battery | null; trrs: boolean | null };
  heatKeys?: HeatKeyExtras;
}) {
  const g = props.geometry;
  if (!g) return null;
  const cls = `keyboard${props.mode === "heatmap" ? " is-heatmap" : ""}${props.revealing ? " is-revealing" : ""}`;
  const box = viewBox(g);
  return (
    <svg class={cls} viewBox={box} role={props.heatKeys ? "group" : "img"} aria-label={`${g.name} keyboard`} xmlns="http://www.w3.org/2000/svg">
      {g.split && props.status && <HalvesStatus geometry={g} battery={props.status.battery} trrs={props.status.trrs} />}
      {columnsOf(g.keys).map((column, n) => (
        <g key={n} class="key-column" style={{ "--column": String(n) }}>
          {column.map((i) => {
            const record = g.keys[i];
            return record ? <Key key={i} index={i} record={record} view={props.keys[i]} held={props.held} mode={props.mode} heat={props.heat?.[i] ?? 0} extras={props.heatKeys} /> : null;
          })}
        </g>
      ))}
    </svg>
  );
}

// Battery of each half and the link between them, drawn above the gap between the halves.
export function HalvesStatus(props: { geometry: ModelGeometry; battery: Battery | null; trrs: boolean | null }) {
  const left = props.geometry.keys.slice(0, props.geometry.leftKeys);
  const right = props.geometry.keys.slice(props.geometry.leftKeys);
  const leftEdge = Math.max(...left.map((k) => k.x + k.w)) * 100;
  const rightEdge = Math.min(...right.map((k) => k.x)) * 100;
  const cx = fixed((leftEdge + rightEdge) / 2);
  const halves = halvesOf(props.battery);
  return (
    <g class="board-status">
      {halves.map((h) => {
        const t = halfText(h);
        const x = h.side === "left" ? fixed(leftEdge - 200) : h.side === "right" ? fixed(rightEdge + 200) : cx;
        const anchor = h.side === "left" ? "start" : h.side === "right" ? "end" : "middle";
        return (
          <text key={h.side} class={`status-batt${t.low ? " is-low" : ""}`} x={x} y={20} text-anchor={anchor} aria-label={t.label}>
            {t.text}
          </text>
        );
      })}
      {props.trrs !== null && (
        <g class={`status-link ${props.trrs ? "is-cabled" : "is-wireless"}`}>
          <title>{props.trrs ? "Halves linked by cable" : "Halves linked wirelessly"}</title>
          <line class="link-line" x1={fixed(leftEdge + 20)} y1={60} x2={fixed(rightEdge - 20)} y2={60} />
          <circle class="link-badge" cx={cx} cy={60} r={14} />
        </g>
      )}
    </g>
  );
}

export interface LayerChip {
  title: string;
  colour: string;
}

export function LayerBar(props: { layers: LayerChip[]; keyboardLayer: number | null; preview: number; mode: Mode; onPick?: (i: number) => void }) {
  const colour = props.layers[props.preview]?.colour ?? "";
  return (
    <div class="layer-bar">
      <div role="group" aria-label="Layers" class="layer-chips">
        {props.layers.map((l, i) => (
          <button key={i} type="button" class={`chip${i === props.preview && i !== props.keyboardLayer ? " is-previewed" : ""}`} aria-pressed={i === props.keyboardLayer} onClick={() => props.onPick?.(i)}>
            <span class="chip-index">{i}</span> {l.title}
            {i === props.keyboardLayer && (
              <>
                <span class="chip-live" title="The keyboard is on this layer" aria-hidden="true" />
                <span class="sr-only">, keyboard is on this layer</span>
              </>
            )}
          </button>
        ))}
      </div>
      <div class="layer-bar-end">
        {props.mode === "layout" && colour !== "" && (
          <span class="aurel-label">
            This layer glows: <span class="aurel-swatch" style={{ background: cssColour(colour) }} /> <span class="aurel-name">{colourName(colour)}</span>
          </span>
        )}
      </div>
    </div>
  );
}
