import { signal } from "@preact/signals";
import { render } from "preact";
import { afterEach, describe, expect, it, vi } from "vitest";
// Every key of every model, written out flat.
import flatBoards from "./boards.flat.json";
import { Board, type KeyView, LayerBar, rotation } from "./Board";
import { colourCount, colourName } from "./colours";
import { modelGeometry, viewBox } from "./geometry";
import { codePoints, legendSize, mainBases, holdBases, textWidth } from "./text";

afterEach(() => {
  document.body.innerHTML = "";
});

// Written out key by key from the model drawings: "x y w h" or "x y w h angle ox oy".
const pellion = `
0 .5|1 .5|2 .25|3 0|4 .25|5 .5|0 1.5|1 1.5|2 1.25|3 1|4 1.25|5 1.5|0 2.5|1 2.5|2 2.25|3 2|4 2.25|5 2.5|
0 3.5|1 3.5|2 3.25|3 3|4 3.25|5 3.5|5.5 4.6 1 1 30 5.5 4.6|6.5 4.6 1 1.5 30 5.5 4.6|
10 .5|11 .25|12 0|13 .25|14 .5|15 .5|10 1.5|11 1.25|12 1|13 1.25|14 1.5|15 1.5|10 2.5|11 2.25|12 2|13 2.25|14 2.5|15 2.5|
10 3.5|11 3.25|12 3|13 3.25|14 3.5|15 3.5|8.5 4.6 1 1.5 -30 10.5 4.6|9.5 4.6 1 1 -30 10.5 4.6`;

const fennic = Array.from({ length: 36 }, (_, i) => `${i % 12} ${Math.floor(i / 12)}`)
  .concat(["0 3", "1 3", "2 3", "3 3", "4 3", "5 3 2 1", "7 3", "8 3", "9 3", "10 3", "11 3"])
  .join("|");

// The keys that differ from a plain grid, by index.
const skelmirSamples: Record<number, string> = {
  0: "0 .375 1.5 1", 6: "6.5 .25", 7: "0 1.375 1.5 1", 13: "6.5 1.25 1 1.5", 19: "5.5 2.25", 26: "6.5 2.75 1 1.5",
  27: "0.5 4.375", 31: "4.5 4.125", 32: "6 5 1 1 20 6 5", 35: "5 6 1 2 20 6 5", 37: "7 7 1 1 20 6 5",
  38: "9.5 .25", 44: "15.5 .375 1.5 1", 45: "9.5 1.25 1 1.5", 51: "15.5 1.375 1.5 1", 52: "10.5 2.25",
  58: "9.5 2.75 1 1.5", 64: "15.5 3.375 1.5 1", 65: "11.5 4.125", 69: "15.5 4.375", 70: "9 5 1 1 -20 11 5",
  75: "11 6 1 2 -20 11 5",
};
const quarrenderSamples: Record<number, string> = {
  0: "0 .375", 6: "6 .25", 20: "6 2.25", 26: "5 3.25", 31: "4 4.125", 32: "6.25 4 2 1 20 6.25 4",
  35: "8.25 5 1 1.5 20 6.25 4", 36: "11 .25", 42: "17 .375", 57: "12 3.25", 62: "17 3.375", 63: "13 4.125",
  67: "17 4.375", 68: "9.75 4 2 1 -20 11.75 4", 71: "10.75 5 1 1.5 -20 11.75 4",
};

function parse(entry: string) {
  const [x, y, w = 1, h = 1, angle = 0, ox = 0, oy = 0] = entry.trim().split(/\s+/).map(Number);
  return { x, y, w, h, angle, ox, oy };
}

function flat(g: ReturnType<typeof modelGeometry>) {
  return (g?.keys ?? []).map((k) => ({ x: k.x, y: k.y, w: k.w, h: k.h, angle: k.angle, ox: k.ox, oy: k.oy }));
}

describe("geometry", () => {
  it("Pellion and Fennic QV key by key", () => {
    expect(flat(modelGeometry("Pellion"))).toEqual(pellion.split("|").map(parse));
    expect(modelGeometry("WirelessPellion")).toBe(modelGeometry("Pellion"));
    expect(flat(modelGeometry("FennicQv"))).toEqual(fennic.split("|").map(parse));
  });

  const tables: Array<[string, number, number, boolean, Record<number, string>]> = [
    ["SkelmirQv", 76, 38, true, skelmirSamples],
    ["Quarrender", 72, 36, true, quarrenderSamples],
  ];
  for (const [model, count, left, split, samples] of tables) {
    it(`${model}: ${count} keys, ${left} on the left`, () => {
      const g = modelGeometry(model);
      expect([g?.keys.length, g?.leftKeys, g?.split]).toEqual([count, left, split]);
      const keys = flat(g);
      for (const [i, entry] of Object.entries(samples)) expect([i, keys[Number(i)]]).toEqual([i, parse(entry)]);
    });
  }

  it("view boxes and rotations in hundredths", () => {
    const box = (m: string) => {
      const g = modelGeometry(m);
      return g ? viewBox(g) : null;
    };
    expect(box("Pellion")).toBe("-12 -12 1624 713.9");
    expect(box("FennicQv")).toBe("-12 -12 1224 424");
    expect(box("Cube")).toBeNull();
    const g = modelGeometry("Pellion");
    expect(g?.keys[24] && rotation(g.keys[24])).toBe("rotate(30 550 460)");
    expect(g?.keys[0] && rotation(g.keys[0])).toBeUndefined();
  });
});

describe("legend sizes", () => {
  const wide = 1000;
  const cases: Array<[string, string, boolean, number, number, string[]]> = [
    ["2 characters", "Fn", false, wide, 26, ["Fn"]],
    ["3 characters", "Esc", false, wide, 20, ["Esc"]],
    ["7 characters", "Shift_L", false, wide, 20, ["Shift_L"]],
    ["8 characters", "Function", false, wide, 15, ["Function"]],
    ["code points, not units", "👍👍", false, wide, 26, ["👍👍"]],
    ["shrinks to the cap", "MMMMMMMM", false, 82, 82 / 7.36, ["MMMMMMMM"]],
    ["wraps when that is larger", "Caps Lock", true, 82, 20, ["Caps", "Lock"]],
  ];
  for (const [name, text, multi, width, size, lines] of cases) {
    it(name, () => {
      const l = legendSize(text, null, width, multi, 82, mainBases);
      expect(l.size).toBeCloseTo(size, 6);
      expect(l.lines).toEqual(lines);
    });
  }

  it("keeps one line when wrapping gains nothing", () => {
    expect(legendSize("abcdefgh abcdefgh", null, 1000, true, 1000, mainBases).lines).toEqual(["abcdefgh abcdefgh"]);
  });

  it("hold legends and glyphs", () => {
    expect(legendSize("Hold", null, wide, false, 40, holdBases).size).toBe(16);
    const g = legendSize("", { name: "vol", text: "Up" }, 82, false, 82, mainBases);
    expect([g.size, g.captionSize]).toEqual([(4 / 3) * 26, (4 / 3) * 26 * 0.55]);
  });

  it("widths come from the table", () => {
    expect(textWidth("")).toBe(0.1);
    expect(textWidth("il mM@ A0x")).toBeCloseTo(0.3 * 2 + 0.37 * 2 + 0.83 + 0.92 * 2 + 0.62 * 2 + 0.53, 9);
    expect(textWidth("한")).toBe(1.1);
    expect(codePoints("👍a")).toBe(2);
  });
});

describe("colour names", () => {
  const cases: Array<[string, string]> = [
    ["#1f75fe", "BLUE"], ["ffffff", "WHITE"], ["teal", "TEAL"], ["#019ed2", "PACIFIC BLUE"], ["#123", "#123"],
  ];
  for (const [colour, name] of cases) it(`${colour} is ${name}`, () => expect(colourName(colour)).toBe(name));
  it("has 81 entries", () => expect(colourCount).toBe(81));
});

describe("board", () => {
  const view = (patch: Partial<KeyView>): KeyView => ({
    legend: "A", glyph: null, hold: "", holdGlyph: null, picture: null, aurel: "", transparent: false, category: null, ...patch,
  });

  it("draws classes per key and follows one key's press", async () => {
    const held = signal<ReadonlySet<number>>(new Set());
    const keys = [view({ aurel: "#ff0000", category: "modifier" }), view({ transparent: true, picture: "<svg/>" })];
    const root = document.createElement("div");
    document.body.append(root);
    render(
      <Board geometry={modelGeometry("Pellion")} keys={keys} held={held} mode="heatmap" heat={[0.7, 0.1, 0.6]} status={{ battery: null, trrs: true }} />,
      root,
    );
    const svg = root.querySelector("svg");
    expect(svg?.getAttribute("class")).toBe("keyboard is-heatmap");
    expect(svg?.querySelectorAll(".key")).toHaveLength(52);
    const key = (i: number) => root.querySelector(`[data-index="${i}"]`);
    expect(key(0)?.getAttribute("class")).toBe("key has-aurel modifier is-heated is-warm");
    expect(key(1)?.getAttribute("class")).toBe("key transparent is-heated");
    expect(key(2)?.getAttribute("class")).toBe("key is-heated is-warm");
    expect(key(1)?.querySelector("image")?.getAttribute("href")).toBe("data:image/svg+xml,%3Csvg%2F%3E");
    expect(key(2)?.querySelector("text")).toBeNull();
    expect(root.querySelector(".status-link")?.getAttribute("class")).toBe("status-link is-cabled");
    // A press is laid out while its event is handled, so the engine paints it in the next frame
    // instead of at a later display refresh; drawing the board asks for no layout.
    const laidOut: Element[] = [];
    const box = vi.spyOn(Element.prototype, "getBoundingClientRect").mockImplementation(function (this: Element) {
      laidOut.push(this);
      return new DOMRect();
    });
    held.value = new Set([1]);
    await new Promise((r) => setTimeout(r, 0));
    expect(key(1)?.getAttribute("class")).toBe("key transparent is-pressed is-heated");
    expect(laidOut).toEqual([key(1)]);
    held.value = new Set();
    await new Promise((r) => setTimeout(r, 0));
    expect(laidOut).toEqual([key(1), key(1)]);
    box.mockRestore();
    expect(root.querySelectorAll(".key-column")[0]?.getAttribute("style")).toBe("--column: 0;");
  });

  // A layer colour comes with or without its number sign; both draw the same.
  it.each(["#ffffff", "ffffff"])("names and draws the layer's colour %s in the layer bar", (colour) => {
    const root = document.createElement("div");
    document.body.append(root);
    render(<LayerBar layers={[{ title: "Base", colour }, { title: "Fn", colour: "" }]} keyboardLayer={1} preview={0} mode="layout" />, root);
    expect(root.querySelector(".aurel-name")?.textContent).toBe("WHITE");
    expect(root.querySelector<HTMLElement>(".aurel-swatch")?.style.background).toBe("#ffffff");
    expect(root.querySelectorAll(".chip")[1]?.textContent).toBe("1 Fn, keyboard is on this layer");
  });

  it.each(["#ff0000", "ff0000"])("lights a key in the layer colour %s", (aurel) => {
    const root = document.createElement("div");
    document.body.append(root);
    render(<Board geometry={modelGeometry("Pellion")} keys={[view({ aurel })]} held={signal(new Set())} mode="layout" status={{ battery: null, trrs: true }} />, root);
    expect(root.querySelector<SVGElement>('[data-index="0"]')?.style.getPropertyValue("--key-aurel")).toBe("#ff0000");
  });
});

describe("every key of every model", () => {
  const models: Array<[string, { left: number; keys: string[] }]> = [
    ["SkelmirQv", flatBoards.SkelmirQv],
    ["FennicQv", flatBoards.FennicQv],
    ["Quarrender", flatBoards.Quarrender],
    ["Pellion", flatBoards.Pellion],
    ["WirelessPellion", flatBoards.Pellion],
  ];
  for (const [model, table] of models) {
    it(`${model}: the geometry and the drawn caps, key by key`, () => {
      const g = modelGeometry(model);
      expect([g?.keys.length, g?.leftKeys]).toEqual([table.keys.length, table.left]);
      expect(flat(g)).toEqual(table.keys.map(parse));
      const root = document.createElement("div");
      document.body.append(root);
      const views = table.keys.map((_, i): KeyView => ({
        legend: `K${i}`, glyph: null, hold: "", holdGlyph: null, picture: null, aurel: "", transparent: false, category: null,
      }));
      render(<Board geometry={g} keys={views} held={signal(new Set<number>())} mode="layout" />, root);
      const drawn = [...root.querySelectorAll<SVGGElement>(".key")].sort(
        (a, b) => Number(a.dataset["index"]) - Number(b.dataset["index"]),
      );
      const hundred = (n: number) => String(Math.round(n * 10000) / 100);
      expect(
        drawn.map((k) => {
          const cap = k.querySelector(".key-cap");
          const attrs = ["x", "y", "width", "height"].map((a) => cap?.getAttribute(a));
          return [k.dataset["index"], ...attrs, k.getAttribute("transform"), k.querySelector(".key-legend")?.textContent];
        }),
      ).toEqual(
        table.keys.map((entry, i) => {
          const k = parse(entry);
          const turn = k.angle ? `rotate(${k.angle} ${hundred(k.ox ?? 0)} ${hundred(k.oy ?? 0)})` : null;
          return [String(i), hundred(k.x ?? 0), hundred(k.y ?? 0), hundred(k.w), hundred(k.h), turn, `K${i}`];
        }),
      );
    });
  }
});
