// The open log sheet under a stream of "log-entry" events, in Debian's Chromium on the built page
// with a fake bridge: the list starts full (5,000 entries kept), then 1,000 entries arrive paced at
// 500 per second, each one dropping the oldest. The sheet draws arrivals together (at the next frame,
// and while they keep coming at most once per its draw gap), so the cost is counted as the browser
// counts it: the main thread's task time (script, style, layout) of the whole stream, less that of
// the same pacing without entries, per entry.
// The sheet follows the stream, so it must end at the end of the list: a change that stops following
// skips the scrolling's layout and paint and would look cheaper than it is.
// Goal: under 1 ms per entry.
// Run: node bench/log_sheet.mjs build/ui/dist   (BENCH_ENTRIES changes the 1,000)
import { createServer } from "node:http";
import { createRequire } from "node:module";
import { existsSync, readFileSync } from "node:fs";
import { extname, join } from "node:path";

const require = createRequire(new URL("../ui/package.json", import.meta.url));
const { chromium } = require("playwright-core");

const dist = process.argv[2] ?? "build/ui/dist";
const count = Number(process.env.BENCH_ENTRIES ?? 1000);
const kept = 5000;

const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css" };
const server = createServer((req, res) => {
  const path = decodeURIComponent(new URL(req.url, "http://x").pathname);
  let file = join(dist, path);
  if (!existsSync(file) || path === "/") file = join(dist, "index.html");
  res.writeHead(200, { "content-type": types[extname(file)] ?? "application/octet-stream" });
  res.end(readFileSync(file));
});
await new Promise((r) => server.listen(0, "127.0.0.1", r));
const base = `http://127.0.0.1:${server.address().port}`;

function fakeBridge({ kept }) {
  const listeners = new Map();
  const targets = ["corvane::keyboard", "dorn_ble::monitor", "corvane_lib::flash", "corvane::app"];
  const levels = ["Info", "Info", "Debug", "Warn", "Info", "Error"];
  window.__entry = (seq) => ({
    seq,
    at_ms: 1765700000000 + seq * 2,
    level: levels[seq % levels.length],
    target: targets[seq % targets.length],
    message: `Report ${seq} from the keyboard session`,
    detail: seq % 7 === 0 ? `detail line of entry ${seq}` : null,
    device: seq % 3 === 0 ? "usb:0" : null,
  });
  let id = 0;
  window.__emit = (name, payload) => listeners.get(name)?.({ event: name, id: ++id, payload });
  const answers = {
    get_settings: () => ({ pinned: null, update_check: false, key_type_colors: false, theme: "light", smart_layers: { enabled: false, links: [] }, known_ble: [], start_minimized: false, vexa_staging: false, dismissed_radio: null, tray: null }),
    list_devices: () => [],
    get_connection: () => ({ status: "Disconnected", device: null, handshake: null, layer: null, error: null, trrs: null }),
    get_logs: () => ({ started_ms: 1765700000000, entries: Array.from({ length: kept }, (_, i) => window.__entry(i + 1)) }),
  };
  window.__CORVANE__ = {
    core: { invoke: (cmd) => (answers[cmd] ? Promise.resolve(answers[cmd]()) : Promise.reject(`${cmd} is not available in this build`)) },
    event: {
      listen: (name, h) => {
        listeners.set(name, h);
        return Promise.resolve(() => {});
      },
    },
  };
}

const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: ["--no-sandbox"], headless: true });
try {
  const page = await (await browser.newContext({ viewport: { width: 1100, height: 760 } })).newPage();
  await page.addInitScript(fakeBridge, { kept });
  await page.goto(`${base}/`);
  await page.waitForSelector("html[data-ready=true]");
  await page.click(".logs-button");
  await page.waitForSelector(`#log-entry-${kept}`);
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Performance.enable");
  const metrics = async () => {
    const { metrics: list } = await cdp.send("Performance.getMetrics");
    const m = Object.fromEntries(list.map((x) => [x.name, x.value]));
    return { task: m.TaskDuration, script: m.ScriptDuration, layout: m.LayoutDuration, style: m.RecalcStyleDuration };
  };
  // Paces `count` steps at 500 per second, emitting an entry per step when asked; then gives the
  // sheet a quarter second (more than it waits between two draws of a stream) and the frame after.
  // The pacing alone waits the same, so both runs count the same idle frames.
  const stream = (emit) =>
    page.evaluate(
      async ({ count, kept, emit }) => {
        const start = performance.now();
        for (let i = 1; i <= count; i++) {
          if (emit) window.__emit("log-entry", window.__entry(kept + i));
          const due = start + i * 2;
          while (performance.now() < due) await new Promise((r) => setTimeout(r, 0));
        }
        await new Promise((r) => setTimeout(r, 250));
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        return {
          last: !!document.getElementById(`log-entry-${kept + count}`),
          rows: document.querySelectorAll(".sheet.logs .entry").length,
          following: (() => {
            const w = document.querySelector(".log-wrap");
            return w.scrollTop + w.clientHeight >= w.scrollHeight - 8;
          })(),
        };
      },
      { count, kept, emit },
    );
  const delta = (a, b) => Object.fromEntries(Object.keys(a).map((k) => [k, (b[k] - a[k]) * 1000]));
  let m0 = await metrics();
  await stream(false);
  const idle = delta(m0, await metrics());
  m0 = await metrics();
  const end = await stream(true);
  const busy = delta(m0, await metrics());
  const per = (k) => ((busy[k] - idle[k]) / count).toFixed(3);
  console.log(
    `log-entry at 500/s, ${kept} kept, ${count} entries: ${per("task")} ms of main-thread work per entry ` +
      `(script ${per("script")}, style ${per("style")}, layout ${per("layout")}); ` +
      `${end.rows} rows shown, the last ${end.last ? "drawn" : "NOT drawn"}, the list ${end.following ? "at its end" : "NOT at its end"}`,
  );
} finally {
  await browser.close();
  server.close();
}
