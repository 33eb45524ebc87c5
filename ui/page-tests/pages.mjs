// The built interface in Debian's Chromium with a fake desktop bridge: two keyboards, connecting,
// every route, history, the dialog's focus trap, Escape, keyboard-only use, and no serious or
// critical accessibility finding in either theme. Screenshots go to the output folder.
// Run: node page-tests/pages.mjs <dist> <out>
import { AxeBuilder } from "@axe-core/playwright";
import { createServer } from "node:http";
import { mkdirSync, readFileSync, existsSync } from "node:fs";
import { extname, join } from "node:path";
import { chromium } from "playwright-core";

const [dist = "dist", out = "page-out"] = process.argv.slice(2);
mkdirSync(out, { recursive: true });
const fixtures = new URL("../../tests/fixtures/payloads/", import.meta.url);
const fixture = (name) => JSON.parse(readFileSync(new URL(`${name}.json`, fixtures), "utf8"));

const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".png": "image/png", ".ico": "image/vnd.microsoft.icon" };
Object.assign(types, { ".woff": "font/woff", ".woff2": "font/woff2", ".txt": "text/plain" });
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

function fakeBridge({ devices, settings, ready, connectedAtStart = false, heatLayers = [], layout, keyData }) {
  const listeners = new Map();
  let connected = connectedAtStart || !!layout;
  let seq = 0;
  window.__emit = (name, payload) => listeners.get(name)?.({ event: name, id: ++seq, payload });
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
    get_heatmap: () => ({ enabled: false, heatmap: { layers: heatLayers } }),
    put_heatmap: () => null,
    check_for_update: () => update,
  };
  if (layout) {
    answers.get_layout = () => layout;
    answers.get_metadata = () => keyData;
  }
  // The update's lookup and install answer when the test lets them go.
  const update = { version: "2.2.0", currentVersion: "2.1.1", notes: "## Fixes\n\n- Faster pairing ([details](https://example.com/2.2.0))" };
  const held = { get_pending_update: { value: update }, install_update: { error: "signature mismatch" } };
  window.__held = [];
  window.__release = () => window.__held.shift()?.();
  window.__CORVANE__ = {
    core: {
      invoke: (cmd) => {
        const hold = held[cmd];
        if (hold)
          return new Promise((resolve, reject) => window.__held.push(() => ("error" in hold ? reject(hold.error) : resolve(hold.value))));
        return answers[cmd] ? Promise.resolve(answers[cmd]()) : Promise.reject(`${cmd} is not available in this build`);
      },
    },
    event: {
      listen: (name, h) => {
        listeners.set(name, h);
        return Promise.resolve(() => {});
      },
    },
  };
}

// The dialog's name as a screen reader reads it, and whether the keyboard focus is inside it.
async function dialogFocus(page) {
  return page.evaluate(() => {
    const box = document.querySelector("[role=dialog]");
    const title = box && document.getElementById(box.getAttribute("aria-labelledby") ?? "");
    return { name: title?.textContent ?? null, inside: !!box && box.contains(document.activeElement) };
  });
}

const focused = (page) => page.evaluate(() => document.activeElement?.textContent ?? "");

// The update dialog by keyboard only: the focus enters it in every state, stays inside on Tab and
// returns to "See what's new" when it closes.
async function updateDialog(page) {
  await page.evaluate(() => {
    const a = document.createElement("a");
    a.href = "/settings";
    document.body.append(a);
    a.click();
    a.remove();
  });
  await page.waitForSelector(".update-band");
  await page.focus("body");
  for (let i = 0; i < 30 && (await focused(page)) !== "See what's new"; i++) await page.keyboard.press("Tab");
  check("the update band is reachable by keyboard", (await focused(page)) === "See what's new");
  const state = async (name, want) => {
    const got = await dialogFocus(page);
    check(`update dialog ${name}: named, focus inside`, got.inside && got.name === want, JSON.stringify(got));
  };
  const tabsStayInside = async (name) => {
    for (let i = 0; i < 5; i++) await page.keyboard.press(i % 2 ? "Shift+Tab" : "Tab");
    check(`update dialog ${name}: Tab stays inside`, (await dialogFocus(page)).inside);
  };
  const backOnBand = async (name) => {
    await page.waitForSelector(".update-modal", { state: "detached" });
    check(`update dialog ${name}: focus returns`, (await focused(page)) === "See what's new", await focused(page));
  };

  await page.keyboard.press("Enter");
  await page.waitForSelector(".update-modal");
  await state("looking", "Looking up the release…");
  await tabsStayInside("looking");
  await page.evaluate(() => window.__release());
  await page.waitForSelector(".update-modal .button-primary");
  await state("available", "Corvane 2.2.0 is available");
  check("update dialog: first focus on its first action", (await focused(page)) === "Not now");
  await tabsStayInside("available");
  await page.waitForSelector(".update-modal h4");
  const axe = await new AxeBuilder({ page }).include(".update-modal").analyze();
  const bad = axe.violations.filter((v) => v.impact === "serious" || v.impact === "critical");
  check("update dialog: no serious accessibility finding", bad.length === 0, bad.map((v) => v.id).join("; "));
  await page.screenshot({ path: join(out, "update-available.png") });
  // In the smallest window the notes wait behind their toggle and the actions stay in view.
  const wide = page.viewportSize();
  await page.setViewportSize({ width: 640, height: 480 });
  const small = async () =>
    page.evaluate(() => {
      const inView = (el) => !!el && el.getBoundingClientRect().bottom <= innerHeight;
      return {
        toggle: document.querySelector(".notes-toggle")?.checkVisibility() ?? false,
        notes: document.querySelector(".update-notes")?.checkVisibility() ?? false,
        install: inView(document.querySelector(".update-modal .button-primary")),
      };
    });
  const folded = await small();
  check("update dialog at 640×480: notes folded, actions in view", folded.toggle && !folded.notes && folded.install, JSON.stringify(folded));
  await page.click(".notes-toggle");
  const unfolded = await small();
  check("update dialog at 640×480: the toggle shows the notes", unfolded.notes && (await page.textContent(".notes-toggle")) === "Hide release notes", JSON.stringify(unfolded));
  await page.screenshot({ path: join(out, "update-available-640.png") });
  await page.setViewportSize(wide);
  await page.locator(".update-modal button", { hasText: "Not now" }).focus();
  await page.keyboard.press("Enter");
  await backOnBand("closed with Not now");

  await page.keyboard.press("Enter");
  await page.waitForSelector(".update-modal");
  await page.evaluate(() => window.__release());
  await page.waitForSelector(".update-modal .button-primary");
  await page.keyboard.press("Tab");
  for (let i = 0; i < 6 && (await focused(page)) !== "Install and restart"; i++) await page.keyboard.press("Tab");
  await page.keyboard.press("Enter");
  await page.waitForSelector(".progress-bar");
  await state("downloading", "Updating");
  await page.evaluate(() => window.__emit("update-progress", { downloaded: 50, total: 200 }));
  await page.waitForSelector("text=Downloading · 25%");
  await tabsStayInside("downloading");
  await page.screenshot({ path: join(out, "update-downloading.png") });
  await page.evaluate(() => window.__release());
  await page.waitForSelector(".update-modal .freeze-error");
  await state("failed", "Update failed");
  check("update dialog failed: focus on Close", (await focused(page)) === "Close");
  await page.keyboard.press("Enter");
  await backOnBand("closed after a failure");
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
    const settings = { ...fixture("settings"), theme, update_check: theme === "light" ? null : true };
    await page.addInitScript(fakeBridge, { devices, settings, ready });
    await page.goto(`${base}/`);
    await page.waitForSelector("html[data-ready=true]");
    check(`theme ${theme}`, (await page.getAttribute("html", "data-theme")) === theme);
    // The page's sheets bring both fonts: a key glyph and the text font load from /fonts.
    const fonts = await page.evaluate(async () => {
      await Promise.allSettled([document.fonts.load("16px vexa", "\ue928"), document.fonts.load("16px Inter", "Corvane")]);
      return [...document.fonts].filter((f) => f.status === "loaded").map((f) => f.family.replaceAll('"', ""));
    });
    check(`fonts loaded (${theme})`, fonts.includes("vexa") && fonts.includes("Inter"), fonts.join(", "));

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
        ["/layout", "Live layout"], ["/heatmap", "Training heat map"], ["/flash", "Flash"], ["/smart-layers", "Smart layers"],
        ["/settings", "Settings"], ["/battery", "Battery"], ["/battery/sessions", "Battery sessions"],
        ["/battery/sessions/x1", "Battery session"], ["/battery/stats", "Battery statistics"], ["/elsewhere", "Not found"],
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
      check("popstate", (await page.locator(".page-header h1").textContent()) === "Battery statistics");
      await page.click("button[title='Activity log']");
      await page.keyboard.press("Escape");
      check("Escape closes the log sheet", (await page.locator(".log-sheet").count()) === 0);
    }
    if (theme === "dark") await updateDialog(page);
    await context.close();
  }

  // The heat map, connected from the start, with counts on two layers; in the light theme the update
  // question is open when the page is reached.
  const heatLayers = [Array.from({ length: 52 }, (_, i) => (i * 7) % 13), [0, 0, 40, 3]];
  for (const theme of ["light", "dark"]) {
    const context = await browser.newContext({ viewport: { width: 1100, height: 760 } });
    const page = await context.newPage();
    page.on("pageerror", (e) => check(`no page error on the heat map (${theme})`, false, e.message));
    const settings = { ...fixture("settings"), theme, update_check: theme === "light" ? null : false };
    await page.addInitScript(fakeBridge, { devices, settings, ready, connectedAtStart: true, heatLayers });
    await page.goto(`${base}/`);
    await page.waitForSelector("html[data-ready=true]");
    await page.evaluate(() => {
      window.__typed = [];
      window.addEventListener("keydown", (e) => window.__typed.push(`${e.key}:${e.defaultPrevented}`));
      const a = document.createElement("a");
      a.href = "/heatmap";
      document.body.append(a);
      a.click();
      a.remove();
    });
    await page.waitForSelector(".heat-intro");
    const typed = async (keys) => {
      await page.evaluate(() => (window.__typed = []));
      for (const k of keys) await page.keyboard.press(k);
      return page.evaluate(() => window.__typed.join(" "));
    };
    if (theme === "light") {
      const open = await typed(["ArrowDown", "End"]);
      check("another dialog keeps its keys", open === "ArrowDown:false End:false", open);
      await page.click(".update-prompt >> text=Not now");
    }
    const swallowed = await typed(["Space", "ArrowDown", "ArrowLeft", "PageDown", "Enter"]);
    check(`the heat map swallows typed keys (${theme})`, swallowed === " :true ArrowDown:true ArrowLeft:true PageDown:true Enter:true", swallowed);
    check("the introduction stays open", (await page.locator(".heat-intro").count()) === 1);
    await page.screenshot({ path: join(out, `heatmap-intro-${theme}.png`) });
    let axe = await new AxeBuilder({ page }).analyze();
    let bad = axe.violations.filter((v) => v.impact === "serious" || v.impact === "critical");
    check(`heat map introduction: no serious accessibility finding (${theme})`, bad.length === 0, bad.map((v) => `${v.id}: ${v.nodes.map((n) => n.target).join(" ")}`).join("; "));
    await page.click(".heat-intro >> text=Not now");
    await page.hover(".key[data-index='2']");
    const tip = await page.locator(".heat-tooltip-share").textContent();
    check(`the tooltip's share (${theme})`, /% of all strokes$/.test(tip ?? ""), tip ?? "");
    const heated = await page.locator(".key.is-heated .heat-fill").count();
    check(`heated keys are filled (${theme})`, heated > 0, String(heated));
    check("the total badge", (await page.locator(".heat-total").textContent()) === `${heatLayers.flat().reduce((a, b) => a + b, 0)} strokes`);
    await page.screenshot({ path: join(out, `heatmap-${theme}.png`) });
    axe = await new AxeBuilder({ page }).analyze();
    bad = axe.violations.filter((v) => v.impact === "serious" || v.impact === "critical");
    check(`heat map: no serious accessibility finding (${theme})`, bad.length === 0, bad.map((v) => `${v.id}: ${v.nodes.map((n) => n.target).join(" ")}`).join("; "));
    await context.close();
  }

  // The live layout: the sample layout drawn, a key held down on the keyboard drawn pressed.
  const layout = fixture("layout_sample");
  const keyData = fixture("key_data_layout");
  for (const theme of ["light", "dark"]) {
    const context = await browser.newContext({ viewport: { width: 1100, height: 760 } });
    const page = await context.newPage();
    page.on("pageerror", (e) => check(`no page error on /layout (${theme})`, false, e.message));
    const settings = { ...fixture("settings"), theme, update_check: false, key_type_colors: true };
    await page.addInitScript(fakeBridge, { devices, settings, ready, layout, keyData });
    await page.goto(`${base}/layout`);
    await page.waitForSelector("html[data-ready=true]");
    await page.waitForSelector(".keyboard .key[data-index='0'] .key-legend");
    check(`/layout heading (${theme})`, (await page.locator(".page-header h1").textContent()) === "Sample layout");
    check(`/layout legend (${theme})`, (await page.locator(".key[data-index='0'] .key-legend").textContent()) === "A");
    const modifier = await page.getAttribute(".key[data-index='1']", "class");
    check(`/layout key kinds (${theme})`, modifier === "key has-aurel modifier", modifier ?? "");
    await page.evaluate((device) => {
      window.__emit("connection-event", { Opened: device });
      window.__emit("connection-event", { Key: { index: 2, pressed: true } });
    }, ready.device);
    await page.waitForSelector(".key[data-index='2'].is-pressed");
    check(`/layout pressed key (${theme})`, true);
    await page.screenshot({ path: join(out, `layout-${theme}.png`) });
    const axe = await new AxeBuilder({ page }).analyze();
    const bad = axe.violations.filter((v) => v.impact === "serious" || v.impact === "critical");
    check(`/layout: no serious accessibility finding (${theme})`, bad.length === 0, bad.map((v) => `${v.id}: ${v.nodes.map((n) => n.target).join(" ")}`).join("; "));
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
