// Helpers for driving the built page without the desktop app: `vite preview` on 127.0.0.1, a page
// with the stand-in for the browser's HID interface (fake_hid.js), pairing and connecting a keyboard.
// Service calls leave the page only where a case answers them: a `page.route` of the case is asked
// before this context's refusal of everything off 127.0.0.1. The Vexa service's addresses answer
// with the fixtures unless a case says otherwise (`answers` of openPage). The checks' report and the
// in-page route change serve the desktop pages' tests (pages.mjs) too.
import { AxeBuilder } from "@axe-core/playwright";
import { spawn } from "node:child_process";
import { readFileSync } from "node:fs";
import { createServer } from "node:net";
import { join } from "node:path";
import { fileURLToPath } from "node:url";

const here = fileURLToPath(new URL(".", import.meta.url));
const uiDir = join(here, "..");
const fakeHid = join(here, "fake_hid.js");
const repo = join(uiDir, "..");
const origins = JSON.parse(readFileSync(join(repo, "data/vexa/origins.json"), "utf8"));
export const layoutQuery = readFileSync(join(repo, "data/vexa/get_layout.graphql"), "utf8");
export const payload = (name) => JSON.parse(readFileSync(join(repo, "tests/fixtures/payloads", `${name}.json`), "utf8"));

export const failures = [];
export function check(name, ok, detail = "") {
  console.log(`${process.env.PAGES_TIMES ? `${Math.round(performance.now())} ` : ""}${ok ? "ok" : "FAIL"} ${name}${detail ? `: ${detail}` : ""}`);
  if (!ok) failures.push(name);
}

async function freePort() {
  const server = createServer();
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const { port } = server.address();
  await new Promise((r) => server.close(r));
  return port;
}

// `vite preview` on the built files, answering every unknown address with the page as a static
// host's "/* /index.html 200" rule does.
export async function startPreview(dist) {
  const port = await freePort();
  const vite = join(uiDir, "node_modules", "vite", "bin", "vite.js");
  const child = spawn(process.execPath, [vite, "preview", "--outDir", dist, "--host", "127.0.0.1", "--port", String(port), "--strictPort"], {
    cwd: uiDir,
    stdio: ["ignore", "pipe", "pipe"],
  });
  const base = `http://127.0.0.1:${port}`;
  let output = "";
  child.stdout.on("data", (d) => (output += d));
  child.stderr.on("data", (d) => (output += d));
  for (let i = 0; i < 200; i++) {
    try {
      if ((await fetch(`${base}/`)).ok) return { child, base };
    } catch {
      // not listening yet
    }
    if (child.exitCode !== null) break;
    await new Promise((r) => setTimeout(r, 50));
  }
  child.kill();
  throw new Error(`vite preview did not start: ${output}`);
}

// Keyboards the stand-in offers. `key` names a device for the test; the page never sees it.
export const keyboards = {
  wirelessPellion: { key: "wp", vendorId: 0x2e8b, productId: 0x1978, productName: "Pellion", layout: "aBcD1/x9Yz" },
  silent: { key: "mute", vendorId: 0x2e8b, productId: 0x1977, productName: "Pellion", silent: true },
  mouse: { key: "mouse", vendorId: 0x046d, productId: 0xc077, productName: "Mouse", usagePages: [0x0001] },
};

// The Vexa service as the page reaches it across origins. `answers` replaces the default answer of
// an address (a value is sent as JSON, a text as it is, "refuse" refuses the connection); every
// request the page sends is kept in `asked`.
export const vexa = {
  graphql: `${origins.production}/graphql`,
  stagingGraphql: `${origins.staging}/graphql`,
  startupData: `${origins.configurator}/corvane-startup-data.json?release=1.3.7-web`,
  icon: (name, theme) => `${origins.assets}/${encodeURIComponent(`${name}-${theme}.svg`)}`,
  unreachable: "Vexa cannot be reached from this page. Use the desktop app.",
  private: "This layout is private. Signing in needs the desktop app.",
};
export const svgPicture = '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 8 8"><circle cx="4" cy="4" r="3"/></svg>';

async function serveVexa(context, answers) {
  const asked = [];
  const cors = { "access-control-allow-origin": "*", "access-control-allow-headers": "content-type" };
  const defaults = { [vexa.graphql]: { data: { layout: payload("layout_sample") } }, [vexa.startupData]: payload("key_data_layout") };
  const hosts = [origins.production, origins.staging, origins.assets, origins.configurator];
  await context.route(
    (url) => hosts.some((h) => url.href.startsWith(`${h}/`)),
    async (route) => {
      const request = route.request();
      if (request.method() === "OPTIONS") return route.fulfill({ status: 204, headers: cors });
      const url = request.url();
      asked.push({ url, method: request.method(), headers: await request.allHeaders(), body: request.postData() });
      const answer = url in answers ? answers[url] : url in defaults ? defaults[url] : url.startsWith(`${origins.assets}/`) ? svgPicture : "refuse";
      if (answer === "refuse") return route.abort("connectionrefused");
      const text = typeof answer === "string";
      return route.fulfill({ status: 200, headers: { ...cors, "content-type": text ? "image/svg+xml" : "application/json" }, body: text ? answer : JSON.stringify(answer) });
    },
  );
  return asked;
}

// A page whose navigator has (or, with `devices` null, lacks) the HID stand-in. `storage` is put
// into local storage before the page's scripts run, the first time only.
export async function openPage(browser, base, { devices = [keyboards.wirelessPellion], storage = {}, clock = false, answers = {} } = {}) {
  const context = await browser.newContext({ viewport: { width: 1100, height: 760 } });
  await context.addInitScript(
    ({ devices, storage }) => {
      if (devices) window.__fakeHidConfig = { devices };
      else Reflect.deleteProperty(Navigator.prototype, "hid");
      if (!sessionStorage.getItem("test.storage-set")) {
        for (const [k, v] of Object.entries(storage)) localStorage.setItem(k, v);
        sessionStorage.setItem("test.storage-set", "1");
      }
    },
    { devices, storage },
  );
  if (devices) await context.addInitScript({ path: fakeHid });
  // Nothing leaves for the network unless a case answers it.
  await context.route((url) => !url.href.startsWith(base), (route) => route.abort("blockedbyclient"));
  const asked = await serveVexa(context, answers);
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  page.on("console", (m) => m.type() === "error" && errors.push(m.text()));
  if (clock) await page.clock.install();
  return { context, page, errors, asked };
}

export async function load(page, base, route = "/") {
  await page.goto(`${base}${route}`);
  await page.waitForFunction(() => document.documentElement.dataset.ready === "true");
}

// Pairs the first offered keyboard through the pair button, as a user's click.
export async function pair(page, label = "Pair a keyboard") {
  await page.getByRole("button", { name: label }).click();
  await page.waitForSelector(".boards .board");
}

// Connects the card of `id` and waits for the keyboard's handshake to make the session ready.
export async function pairAndConnect(page, id = "webhid:2e8b:1978") {
  await pair(page);
  await page.locator(`.board[data-id="${id}"] button.btn-primary`).click();
  await page.waitForFunction(() => window.__fakeHid.sent.length >= 3 && location.pathname === "/layout");
}

// A route change inside the page, as a link's click makes it.
export async function follow(page, route) {
  await page.evaluate((r) => {
    const a = document.createElement("a");
    a.href = r;
    document.body.append(a);
    a.click();
    a.remove();
  }, route);
}

// The log sheet's rows as [message, detail, aimed at by the link that opened it], once it has drawn one.
export async function logRows(page) {
  await page.waitForSelector(".sheet.logs .entry", { timeout: 5000 }).catch(() => {});
  return page
    .locator(".sheet.logs .entry")
    .evaluateAll((rows) => rows.map((r) => [r.querySelector(".msg")?.textContent, r.querySelector(".detail")?.textContent ?? null, r.classList.contains("is-target")]));
}

export const text = (page, selector) => page.locator(selector).first().textContent({ timeout: 5000 }).catch(() => null);

export async function axeClean(page, name) {
  const { violations } = await new AxeBuilder({ page }).analyze();
  const bad = violations.filter((v) => v.impact === "serious" || v.impact === "critical");
  check(`no serious accessibility finding: ${name}`, bad.length === 0, bad.map((v) => `${v.id}: ${v.nodes.map((n) => n.target).join(" ")}`).join("; "));
}

