// Fails when the built interface's JavaScript and CSS, each compressed with gzip -9, exceed the budget.
// The styles written into index.html count as CSS.
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { gzipSync } from "node:zlib";

const [dist = "dist", budgetKb = "80"] = process.argv.slice(2);
let total = 0;
for (const name of readdirSync(dist)) {
  if (!/\.(js|css)$/.test(name)) continue;
  const size = gzipSync(readFileSync(join(dist, name)), { level: 9 }).length;
  console.log(`${name}: ${size} bytes gzip -9`);
  total += size;
}
const page = readFileSync(join(dist, "index.html"), "utf8");
for (const [i, [, css]] of [...page.matchAll(/<style>([\s\S]*?)<\/style>/g)].entries()) {
  const size = gzipSync(Buffer.from(css), { level: 9 }).length;
  console.log(`index.html style ${i + 1}: ${size} bytes gzip -9`);
  total += size;
}
const budget = Number(budgetKb) * 1024;
console.log(`total ${total} bytes of ${budget}`);
if (total === 0 || total > budget) process.exit(1);
