// Draws the model pictures of the keyboards list (public/boards/{slug}.svg, turned into 288×288 PNGs
// by rsvg-convert) from the same key tables the live drawing uses.
// Run: npx vite-node tools/board-art.ts <out-dir>
import { corners, fixed, modelGeometry } from "../src/drawing/geometry";

declare const process: { argv: string[] };

const out = process.argv[2] ?? "public/boards";
const fs = (await import("node:fs")) as { writeFileSync(p: string, s: string): void; mkdirSync(p: string, o: object): void };
fs.mkdirSync(out, { recursive: true });

for (const model of ["SkelmirQv", "FennicQv", "Quarrender", "Pellion"]) {
  const g = modelGeometry(model);
  if (!g) continue;
  let maxX = 0;
  let maxY = 0;
  for (const k of g.keys) for (const [x, y] of corners(k)) [maxX, maxY] = [Math.max(maxX, x), Math.max(maxY, y)];
  const w = maxX * 100 + 40;
  const h = maxY * 100 + 40;
  const side = Math.max(w, h);
  const dx = (side - w) / 2 + 20;
  const dy = (side - h) / 2 + 20;
  const keys = g.keys
    .map((k, i) => {
      const t = k.rotation === 1 ? ` transform="rotate(${fixed(k.angle)} ${fixed(k.ox * 100)} ${fixed(k.oy * 100)})"` : "";
      const fill = i % 7 === 3 ? "#fcac7e" : "#f6f5f9";
      return `<rect x="${fixed(k.x * 100 + 6)}" y="${fixed(k.y * 100 + 6)}" width="${fixed(k.w * 100 - 12)}" height="${fixed(k.h * 100 - 12)}" rx="14" fill="${fill}" stroke="#3f3f46" stroke-width="6"${t}/>`;
    })
    .join("");
  const svg = `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 ${fixed(side)} ${fixed(side)}" width="288" height="288"><g transform="translate(${fixed(dx)} ${fixed(dy)})">${keys}</g></svg>\n`;
  fs.writeFileSync(`${out}/${g.slug}.svg`, svg);
}
export {};
