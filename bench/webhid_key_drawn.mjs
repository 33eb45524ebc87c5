// Input reports of a keyboard reached over the browser's HID interface to the key drawn in its new
// state on the live layout page: the built page without the desktop app under `vite preview`, in
// Debian's Chromium, the keyboard the stand-in of ui/page-tests/fake_hid.js. The keyboard sends
// BENCH_REPORTS reports (default 1000) at 100 per second, key 23 of the Pellion pressed and let go
// in turn; each report's time runs from its hand-over to the page to the first animation frame after
// the key's cap took or lost the pressed class. p50/p99 in the page's clock; the frame goal is 16 ms.
//
// Run: node bench/webhid_key_drawn.mjs <built dist>   (from the repository, after the ui is built)
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";

const ui = fileURLToPath(new URL("../ui/", import.meta.url));
const { chromium } = createRequire(ui)("playwright-core");
const { keyboards, load, openPage, pairAndConnect, startPreview } = await import(new URL("../ui/page-tests/browser_harness.mjs", import.meta.url).href);

const [dist = `${ui}dist`] = process.argv.slice(2);
const reports = Number(process.env.BENCH_REPORTS ?? 1000);

const { child, base } = await startPreview(dist);
const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: ["--no-sandbox"], headless: true });
try {
  const { page } = await openPage(browser, base, { devices: [keyboards.wirelessPellion] });
  await load(page, base);
  await pairAndConnect(page);
  await page.waitForSelector(".key[data-index='23']");
  const times = await page.evaluate(
    (count) =>
      new Promise((resolve) => {
        const key = document.querySelector(".key[data-index='23']");
        const sentAt = [];
        const drawn = [];
        let shown = key.classList.contains("is-pressed");
        let changes = 0;
        let done = 0;
        new MutationObserver(() => {
          const now = key.classList.contains("is-pressed");
          if (now === shown) return;
          shown = now;
          const n = changes++;
          requestAnimationFrame(() => {
            drawn[n] = performance.now() - sentAt[n];
            if (++done === count) resolve(drawn);
          });
        }).observe(key, { attributes: true, attributeFilter: ["class"] });
        let i = 0;
        const timer = setInterval(() => {
          if (i === count) return clearInterval(timer);
          sentAt[i] = performance.now();
          window.__fakeHid.input("wp", [i % 2 === 0 ? 6 : 7, 4, 4]);
          i++;
        }, 10);
      }),
    reports,
  );
  const sorted = [...times].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.round(q * (sorted.length - 1)))];
  console.log(`${times.length} reports at 100/s, report to key drawn: p50 ${at(0.5).toFixed(1)} ms, p99 ${at(0.99).toFixed(1)} ms, max ${at(1).toFixed(1)} ms (goal p99 < 16 ms)`);
} finally {
  await browser.close();
  child.kill();
}
