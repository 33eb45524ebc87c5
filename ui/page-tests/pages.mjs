// The built interface in Debian's Chromium with a fake desktop bridge: two keyboards, connecting,
// every route, history, the dialog's focus trap, Escape, keyboard-only use, and no serious or
// critical accessibility finding in either theme. Screenshots go to the output folder.
// Run: node page-tests/pages.mjs <dist> <out>
import { AxeBuilder } from "@axe-core/playwright";
import { createServer } from "node:http";
import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync, existsSync, writeFileSync } from "node:fs";
import { extname, join } from "node:path";
import { chromium } from "playwright-core";

const [dist = "dist", out = "page-out"] = process.argv.slice(2);
mkdirSync(out, { recursive: true });
const fixtures = new URL("../../tests/fixtures/payloads/", import.meta.url);
const fixture = (name) => JSON.parse(readFileSync(new URL(`${name}.json`, fixtures), "utf8"));

const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".png": "image/png", ".ico": "image/vnd.microsoft.icon" };
const server = createServer((req, res) => {
  const path = decodeURIComponent(new URL(req.url, "http://x").pathname);
  let file = join(dist, path);
  if (!existsSync(file) || path === "/") file = join(dist, "index.html");
  res.writeHead(200, { "content-type": types[extname(file)] ?? "application/octet-stream" });
  res.end(readFileSync(file));
});
await new Promise((r) => server.listen(0, "127.0.0.1", r));
const base = `http://127.0.0.1:${server.address().port}`;

const usbWireless = { ...fixture("device_usb"), id: "usb:3", model: "WirelessPellion", serial: "Wp7Lk/2Rt" };
const devices = [fixture("device_ble"), fixture("device_usb"), usbWireless];
const ready = fixture("connection_ready");

function fakeBridge({ devices, settings, ready, apps, battery }) {
  const listeners = new Map();
  let connected = false;
  const answers = {
    get_settings: () => settings,
    list_devices: () => devices,
    get_connection: () => (connected ? ready : { status: "Disconnected", device: null, handshake: null, layer: null, error: null, trrs: null }),
    connect_device: () => {
      connected = true;
      return ready;
    },
    set_update_check: () => settings,
    get_logs: () => ({ started_ms: 0, entries: [] }),
    list_apps: () => apps,
    battery_live: () => ({ status: battery.status, samples: battery.samples }),
    battery_sessions: () => battery.sessions,
    battery_session: () => ({ session: battery.status.session, samples: battery.samples }),
    list_running_apps: () => apps.slice(1),
    get_active_app: () => ({ app: apps[0].id, tracking: { Unavailable: { reason: "this desktop session offers no way to report the focused window" } } }),
  };
  window.__CORVANE__ = {
    core: {
      invoke: (cmd) => (answers[cmd] ? Promise.resolve(answers[cmd]()) : Promise.reject(`${cmd} is not available in this build`)),
    },
    event: {
      listen: (name, h) => {
        listeners.set(name, h);
        return Promise.resolve(() => {});
      },
    },
  };
}

// A recording of 40 minutes: the left half draining, the right one charging, with a gap.
function batteryData() {
  const status = fixture("recorder_status");
  const start = status.session.startedAt;
  const samples = Array.from({ length: 80 }, (_, i) => ({
    t: start + i * 30000,
    left: i === 40 ? {} : { soc: 81 - Math.floor(i / 20), voltage_mv: 3950 - i, current_ma: -180 - (i % 5), temp_cdeg: 2500 + (i % 7) * 10 },
    right: { soc: 60 + Math.floor(i / 8), voltage_mv: 3800 + 3 * i, current_ma: 240, temp_cdeg: 2700, chg_status: 9 },
    errors: [],
  }));
  const none = { min: null, max: null, avg: null };
  const half = (cls) => ({
    duration_s: 2370, first_soc: 81, last_soc: 78, soc_delta: -3, soc_rate_per_h: -4.56, voltage: none, current: none, temp: none,
    mah_charged: 0, mah_discharged: 120.5, phase_seconds: [], projected_runtime_h: 21.9, unknown_samples: 1, sample_count: 80, class: cls,
  });
  const sessions = [{ session: status.session, stats: { session_id: status.session.id, duration_s: 2370, left: half("discharge"), right: half("charge") } }];
  return { status, samples, sessions };
}

const failures = [];
function check(name, ok, detail = "") {
  console.log(`${ok ? "ok" : "FAIL"} ${name}${detail ? `: ${detail}` : ""}`);
  if (!ok) failures.push(name);
}

const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: ["--no-sandbox"], headless: true });
try {
  for (const theme of ["light", "dark"]) {
    const context = await browser.newContext({ viewport: { width: 1100, height: 760 } });
    const page = await context.newPage();
    page.on("pageerror", (e) => check(`no page error (${theme})`, false, e.message));
    const settings = { ...fixture("settings"), theme, update_check: theme === "light" ? null : false };
    await page.addInitScript(fakeBridge, { devices, settings, ready, apps: fixture("app_list"), battery: batteryData() });
    await page.goto(`${base}/`);
    await page.waitForSelector("html[data-ready=true]");
    check(`theme ${theme}`, (await page.getAttribute("html", "data-theme")) === theme);

    if (theme === "light") {
      // The update prompt: focus starts on its first action and stays inside.
      await page.waitForSelector(".update-prompt");
      const first = await page.evaluate(() => document.activeElement?.textContent);
      check("dialog focus starts on its first action", first === "Check automatically", first);
      for (let i = 0; i < 3; i++) await page.keyboard.press("Tab");
      const inside = await page.evaluate(() => !!document.activeElement?.closest(".update-prompt"));
      check("focus stays in the dialog", inside);
      await page.click("text=Not now");
    }
    await page.screenshot({ path: join(out, `keyboards-${theme}.png`) });
    const cards = await page.locator(".board").count();
    check(`two cards (${theme})`, cards === 2, String(cards));
    check("one card holds both links", (await page.locator(".board").first().locator(".link-kind").textContent()) === "BluetoothUSB");

    const axe = await new AxeBuilder({ page }).analyze();
    const bad = axe.violations.filter((v) => v.impact === "serious" || v.impact === "critical");
    check(`no serious accessibility finding (${theme})`, bad.length === 0, bad.map((v) => `${v.id}: ${v.nodes.map((n) => n.target).join(" ")}`).join("; "));

    if (theme === "light") {
      // Keyboard only: tab to the first Connect and press Enter.
      await page.focus("body");
      let label = "";
      for (let i = 0; i < 30 && label !== "Connect"; i++) {
        await page.keyboard.press("Tab");
        label = await page.evaluate(() => document.activeElement?.textContent ?? "");
      }
      check("Connect reachable by keyboard", label === "Connect");
      await page.keyboard.press("Enter");
      await page.waitForSelector(".btn.is-done");
      check("connected", (await page.locator(".status-title").textContent()) === "Connected to Pellion");

      const routes = [
        ["/layout", "Live layout"], ["/heatmap", "Training heat map"], ["/flash", "Flash"],
        ["/settings", "Settings"], ["/battery", "Battery telemetry"], ["/battery/sessions", "Battery telemetry"],
        ["/battery/sessions/x1", "Battery telemetry"], ["/battery/stats", "Battery telemetry"], ["/elsewhere", "Not found"],
      ];
      for (const [route, heading] of routes) {
        await page.evaluate((r) => {
          const a = document.createElement("a");
          a.href = r;
          document.body.append(a);
          a.click();
          a.remove();
        }, route);
        const h = await page.locator(".page-header h1").textContent();
        check(`route ${route}`, h === heading, h ?? "");
      }
      await page.screenshot({ path: join(out, "not-found.png") });
      await page.goBack();
      check("popstate", (await page.locator(".battery-tab.is-active").textContent()) === "Stats");
      await page.click("button[title='Activity log']");
      await page.keyboard.press("Escape");
      check("Escape closes the log sheet", (await page.locator(".log-sheet").count()) === 0);
    }

    // The smart layers page, from its own chunk, with the application menu open.
    await page.evaluate(() => {
      const a = document.createElement("a");
      a.href = "/smart-layers";
      document.body.append(a);
      a.click();
      a.remove();
    });
    await page.waitForSelector(".smart-title");
    await page.locator(".smart-dropdown .select-button").nth(1).click();
    const options = await page.locator(".smart-option .smart-option-name").allTextContents();
    check(`smart layers lists the applications (${theme})`, options.join() === "Viewer,xterm", options.join());
    check(`smart layers says tracking is unavailable (${theme})`,
      (await page.locator(".status-alert .status-title").textContent()) === "Active app tracking unavailable");
    await page.screenshot({ path: join(out, `smart-layers-${theme}.png`) });
    const smartAxe = await new AxeBuilder({ page }).analyze();
    const smartBad = smartAxe.violations.filter((v) => v.impact === "serious" || v.impact === "critical");
    check(`smart layers: no serious accessibility finding (${theme})`, smartBad.length === 0,
      smartBad.map((v) => `${v.id}: ${v.nodes.map((n) => n.target).join(" ")}`).join("; "));

    // The battery views, from their own chunk: a session with its charts, and the sessions list.
    for (const [route, selector, name] of [
      [`/battery/sessions/${fixture("recorder_status").session.id}`, ".battery-charts svg", "battery-session"],
      ["/battery/sessions", ".battery-session", "battery-sessions"],
    ]) {
      await page.evaluate((r) => {
        const a = document.createElement("a");
        a.href = r;
        document.body.append(a);
        a.click();
        a.remove();
      }, route);
      await page.waitForSelector(selector);
      if (name === "battery-session") {
        const lines = await page.locator(".battery-line[d^='M']").count();
        check(`battery session: both halves drawn in four charts (${theme})`, lines === 8, String(lines));
        // Each chart as a file of its own: well-formed XML that rsvg-convert draws.
        const charts = await page.locator(".battery-chart svg").evaluateAll((all) =>
          all.map((svg) => new XMLSerializer().serializeToString(svg)));
        const folder = join(out, "battery-charts");
        mkdirSync(folder, { recursive: true });
        charts.forEach((svg, i) => {
          const file = join(folder, `chart-${i + 1}-${theme}.svg`);
          writeFileSync(file, svg);
          let drawn = true;
          try {
            execFileSync("xmllint", ["--noout", file]);
            execFileSync("rsvg-convert", ["-w", "560", "-h", "200", file, "-o", file.replace(/\.svg$/, ".png")]);
          } catch (e) {
            drawn = false;
          }
          check(`battery chart ${i + 1} is well-formed and draws (${theme})`, drawn);
        });
      }
      await page.screenshot({ path: join(out, `${name}-${theme}.png`), fullPage: true });
      const found = await new AxeBuilder({ page }).analyze();
      const serious = found.violations.filter((v) => v.impact === "serious" || v.impact === "critical");
      check(`${name}: no serious accessibility finding (${theme})`, serious.length === 0,
        serious.map((v) => `${v.id}: ${v.nodes.map((n) => n.target).join(" ")}`).join("; "));
    }
    await context.close();
  }
} finally {
  await browser.close();
  server.close();
}
if (failures.length) {
  console.log(`${failures.length} failed`);
  process.exit(1);
}
