// Fails when the built interface's JavaScript and CSS, each compressed with gzip -9, exceed the budgets:
// one for the first frame (the entry chunk, what it imports statically, the styles in index.html and the
// style sheets it links) and one for everything, views loaded later included.
import { existsSync, readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { gzipSync } from "node:zlib";

const [dist = "dist", firstKb = "40", totalKb = "160"] = process.argv.slice(2);
const gz = (bytes) => gzipSync(bytes, { level: 9 }).length;

const sizes = new Map();
for (const name of readdirSync(dist)) {
  if (/\.(js|css)$/.test(name)) sizes.set(name, gz(readFileSync(join(dist, name))));
}
const page = readFileSync(join(dist, "index.html"), "utf8");
const inline = [...page.matchAll(/<style>([\s\S]*?)<\/style>/g)].map(([, css]) => gz(Buffer.from(css)));

// The first frame: files index.html names, and the closure of their static imports.
const first = new Set();
const pending = [...page.matchAll(/(?:src|href)="\/?([^"/]+\.(?:js|css))"/g)].map(([, name]) => name);
while (pending.length > 0) {
  const name = pending.pop();
  if (first.has(name) || !existsSync(join(dist, name))) continue;
  first.add(name);
  if (!name.endsWith(".js")) continue;
  const code = readFileSync(join(dist, name), "utf8");
  for (const [, dep] of code.matchAll(/(?:^|[;}\s])import\s*(?:[^"'()]*?from\s*)?["']\.\/([^"']+)["']/g)) pending.push(dep);
}

let firstTotal = inline.reduce((a, b) => a + b, 0);
let total = firstTotal;
for (const [name, size] of [...sizes].sort()) {
  const mark = first.has(name) ? " (first frame)" : "";
  console.log(`${name}: ${size} bytes gzip -9${mark}`);
  total += size;
  if (first.has(name)) firstTotal += size;
}
inline.forEach((size, i) => console.log(`index.html style ${i + 1}: ${size} bytes gzip -9 (first frame)`));
const firstBudget = Number(firstKb) * 1024;
const budget = Number(totalKb) * 1024;
console.log(`first frame ${firstTotal} bytes of ${firstBudget}`);
console.log(`total ${total} bytes of ${budget}`);
if (first.size === 0 || firstTotal > firstBudget || total > budget) process.exit(1);
