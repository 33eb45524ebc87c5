// The built interface in Debian's Chromium with a fake desktop bridge: two keyboards, connecting,
// every route, history, the dialog's focus trap, Escape, keyboard-only use of the keyboards view,
// the corner notices side by side, a 640 × 480 window, and no serious or critical accessibility
// finding on any route in either theme at 960 and 640 px; then every model's board drawn in a page.
// Screenshots go to the output folder.
// Run: node page-tests/pages.mjs <dist> <out> [groups]
import { AxeBuilder } from "@axe-core/playwright";
import { createServer } from "node:http";
import { createRequire } from "node:module";
import { execFileSync } from "node:child_process";
import { copyFileSync, mkdirSync, readFileSync, existsSync, writeFileSync } from "node:fs";
import { extname, join } from "node:path";
import { chromium } from "playwright-core";
import { build as esbuild } from "esbuild";
import { check, failures, follow } from "./browser_harness.mjs";

const [dist = "dist", out = "page-out", only = ""] = process.argv.slice(2);
// An optional third argument names the groups to run ("shell", "views", "settings-boards-flash"),
// comma-separated; without it every group runs.
const groups = ["shell", "views", "settings-boards-flash"];
const wanted = (group) => only === "" || only.split(",").includes(group);
if (only !== "" && !only.split(",").every((g) => groups.includes(g))) {
  console.error(`unknown group in "${only}"; groups: ${groups.join(", ")}`);
  process.exit(2);
}
mkdirSync(out, { recursive: true });
const fixtures = new URL("../../tests/fixtures/payloads/", import.meta.url);
const fixture = (name) => JSON.parse(readFileSync(new URL(`${name}.json`, fixtures), "utf8"));

const types = { ".html": "text/html", ".mjs": "text/javascript", ".js": "text/javascript", ".css": "text/css", ".png": "image/png", ".ico": "image/vnd.microsoft.icon" };
Object.assign(types, { ".woff": "font/woff", ".woff2": "font/woff2", ".txt": "text/plain" });
const server = createServer((req, res) => {
  const path = decodeURIComponent(new URL(req.url, "http://x").pathname);
  let file = path.startsWith("/__boards/") ? join(out, "board-page", path.slice(10)) : join(dist, path);
  if (!existsSync(file) || path === "/") file = join(dist, "index.html");
  res.writeHead(200, { "content-type": types[extname(file)] ?? "application/octet-stream" });
  res.end(readFileSync(file));
});
await new Promise((r) => server.listen(0, "127.0.0.1", r));
const base = `http://127.0.0.1:${server.address().port}`;

const usbWireless = { ...fixture("device_usb"), id: "usb:3", model: "WirelessPellion", serial: "Wp7Lk/2Rt" };
const devices = [fixture("device_ble"), fixture("device_usb"), usbWireless];
const ready = fixture("connection_ready");

function fakeBridge({ devices, settings, ready, connectedAtStart = false, heatLayers = [], layout, keyData, notices = {}, apps = [], battery = null, replies = {} }) {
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
    get_freeze_notice: () => null,
    get_radio_offer: () => null,
    last_radio_offer: () => notices.radio ?? null,
    list_apps: () => apps,
    list_running_apps: () => apps.slice(1),
    get_active_app: () => ({ app: apps[0]?.id ?? null, tracking: { Unavailable: { reason: "this desktop session offers no way to report the focused window" } } }),
  };
  // Further commands answering one fixed reply each.
  for (const [cmd, reply] of Object.entries(replies)) answers[cmd] = () => reply;
  if (battery) {
    answers.battery_live = () => ({ status: battery.status, samples: battery.samples });
    answers.battery_sessions = () => battery.sessions;
    answers.battery_session = (args) =>
      args?.id === battery.status.session.id ? { session: battery.status.session, samples: battery.samples } : null;
  }
  if (layout) {
    answers.get_layout = () => layout;
    answers.get_metadata = () => keyData;
  }
  // The update's lookup and install answer when the test lets them go.
  const update = { version: "2.2.0", currentVersion: "2.1.1", notes: "## Fixes\n\n- Faster pairing ([details](https://example.com/2.2.0))" };
  const held = { get_pending_update: { value: update }, install_update: { error: "signature mismatch" } };
  window.__held = [];
  // The newest held reply goes: the settings page asks for the pending update each time it opens,
  // and those replies stay held.
  window.__release = () => window.__held.pop()?.();
  window.__CORVANE__ = {
    core: {
      invoke: (cmd, args) => {
        const hold = held[cmd];
        if (hold)
          return new Promise((resolve, reject) => window.__held.push(() => ("error" in hold ? reject(hold.error) : resolve(hold.value))));
        return answers[cmd] ? Promise.resolve(answers[cmd](args)) : Promise.reject(`${cmd} is not available in this build`);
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

// Waits until `condition` (run in the page with `arg`) holds, for a generous while: the page answers
// keys, clicks and history moves on its next frames, and its dialogs take the focus once painted. A
// page that never gets there is not an error here; the check that reads the page next fails by name.
async function until(page, condition, arg) {
  try {
    await page.waitForFunction(condition, arg, { timeout: 60000 });
  } catch (e) {
    if (e?.name !== "TimeoutError") throw e;
  }
}

// The update dialog by keyboard only: the focus enters it in every state, stays inside on Tab and
// returns to "See what's new" when it closes.
async function updateDialog(page) {
  await follow(page, "/settings");
  await page.waitForSelector(".update-band");
  await page.focus("body");
  for (let i = 0; i < 30 && (await focused(page)) !== "See what's new"; i++) await page.keyboard.press("Tab");
  check("the update band is reachable by keyboard", (await focused(page)) === "See what's new");
  const state = async (name, want) => {
    await until(page, (want) => {
      const box = document.querySelector("[role=dialog]");
      const title = box && document.getElementById(box.getAttribute("aria-labelledby") ?? "");
      return !!box && box.contains(document.activeElement) && title?.textContent === want;
    }, want);
    const got = await dialogFocus(page);
    check(`update dialog ${name}: named, focus inside`, got.inside && got.name === want, JSON.stringify(got));
  };
  const tabsStayInside = async (name) => {
    for (let i = 0; i < 5; i++) await page.keyboard.press(i % 2 ? "Shift+Tab" : "Tab");
    check(`update dialog ${name}: Tab stays inside`, (await dialogFocus(page)).inside);
  };
  const backOnBand = async (name) => {
    await page.waitForSelector(".update-modal", { state: "detached" });
    await until(page, () => document.activeElement?.textContent === "See what's new");
    check(`update dialog ${name}: focus returns`, (await focused(page)) === "See what's new", await focused(page));
  };

  await page.keyboard.press("Enter");
  await page.waitForSelector(".update-modal");
  await state("looking", "Looking up the release…");
  await tabsStayInside("looking");
  await page.evaluate(() => window.__release());
  await page.waitForSelector(".update-modal .button-primary");
  await state("available", "Corvane 2.2.0 is available");
  await until(page, () => document.activeElement?.textContent === "Not now");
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
  await until(page, () => !!document.querySelector(".update-notes")?.checkVisibility());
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
  await until(page, () => document.activeElement?.textContent === "Close");
  check("update dialog failed: focus on Close", (await focused(page)) === "Close");
  await page.keyboard.press("Enter");
  await backOnBand("closed after a failure");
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


const routes = [
  ["/", null], ["/layout", "Live layout"], ["/heatmap", "Training heat map"], ["/flash", "Flash new firmware"],
  ["/smart-layers", null], ["/settings", "Settings"], ["/battery", "Battery telemetry"],
  ["/battery/sessions", "Battery telemetry"], ["/battery/sessions/x1", "Battery telemetry"],
  ["/battery/stats", "Battery telemetry"], ["/elsewhere", "Not found"],
];
const notices = {
  freeze: { device_id: "usb:0", freezes: 2 },
  radio: { device_id: "ble:0", needs_cable: false, version: "1.4.0", notes: "" },
};

// axe-core is put into each page once, before its scripts, and run on the page as it stands; only
// failures are collected.
const axeSource = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");
async function axeClean(page, name) {
  const violations = await page.evaluate(async () => (await window.axe.run(document, { resultTypes: ["violations"] })).violations);
  const bad = violations.filter((v) => v.impact === "serious" || v.impact === "critical");
  check(`no serious accessibility finding: ${name}`, bad.length === 0, bad.map((v) => `${v.id}: ${v.nodes.map((n) => n.target).join(" ")}`).join("; "));
}

// Tabs from the top of the page until focus comes round again; answers whether every visible,
// enabled control of `scope` was reached, naming those that were not.
async function walkByKeyboard(page, scope) {
  await page.evaluate(() => {
    document.querySelectorAll("[data-walk]").forEach((e) => e.removeAttribute("data-walk"));
    document.activeElement?.blur?.();
  });
  const reached = new Set();
  for (let i = 0; i < 80; i++) {
    await page.keyboard.press("Tab");
    const id = await page.evaluate((n) => {
      const e = document.activeElement;
      if (!e || e === document.body) return null;
      if (!e.dataset.walk) e.dataset.walk = String(n);
      return e.dataset.walk;
    }, i);
    if (id !== null && reached.has(id)) break;
    if (id !== null) reached.add(id);
  }
  return page.evaluate((sel) => {
    const controls = [...document.querySelectorAll(`${sel} :is(a[href], button, input, select, textarea)`)].filter((e) => {
      const r = e.getBoundingClientRect();
      return !e.disabled && e.getAttribute("aria-disabled") !== "true" && r.width > 0 && r.height > 0;
    });
    return controls.filter((e) => !e.dataset.walk).map((e) => e.getAttribute("aria-label") || e.textContent?.trim() || e.outerHTML.slice(0, 60));
  }, scope);
}

// Every control of the top bar lies inside the window, on one row.
async function topBarFits(page, width) {
  return page.evaluate((w) => {
    const bar = document.querySelector(".topbar").getBoundingClientRect();
    const out = [...document.querySelectorAll(".topbar :is(a, button)")]
      .filter((e) => {
        const r = e.getBoundingClientRect();
        return r.left < 0 || r.right > w || r.top < bar.top || r.bottom > bar.bottom;
      })
      .map((e) => e.textContent?.trim() || e.getAttribute("title"));
    return { out, oneRow: bar.height <= 47 };
  }, width);
}

// The words of a paragraph that end a line although the next word would have fit after them: a
// sentence broken by hand rather than by the width of its box.
async function shortLines(page, selector) {
  return page.evaluate((sel) => {
    const p = document.querySelector(sel);
    const words = [];
    const walk = document.createTreeWalker(p, NodeFilter.SHOW_TEXT);
    for (let n = walk.nextNode(); n; n = walk.nextNode())
      for (const m of n.data.matchAll(/\S+/g)) {
        const range = document.createRange();
        range.setStart(n, m.index);
        range.setEnd(n, m.index + m[0].length);
        const r = range.getBoundingClientRect();
        words.push({ word: m[0], top: r.top, left: r.left, right: r.right });
      }
    const style = getComputedStyle(p);
    const edge = p.getBoundingClientRect().right - parseFloat(style.paddingRight);
    const pen = document.createElement("canvas").getContext("2d");
    pen.font = style.font;
    const space = pen.measureText(" ").width;
    return words
      .filter((w, i) => i + 1 < words.length && words[i + 1].top > w.top + 1 && w.right + space + (words[i + 1].right - words[i + 1].left) <= edge)
      .map((w) => w.word);
  }, selector);
}

// The top bar after scrolling the view to its end at the default window size: still at the top of
// the window and the topmost thing there.
async function topBarAfterScroll(page) {
  return page.evaluate(() => {
    scrollTo(0, document.documentElement.scrollHeight);
    const bar = document.querySelector(".topbar");
    const r = bar.getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return { scrolled: scrollY, top: r.top, onTop: bar.contains(hit) };
  });
}

const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: ["--no-sandbox"], headless: true });
const newContext = async (viewport) => {
  const context = await browser.newContext({ viewport });
  await context.addInitScript({ content: axeSource });
  return context;
};
try {
  if (wanted("shell")) {
  for (const theme of ["light", "dark"]) {
    const context = await newContext({ width: 960, height: 680 });
    const page = await context.newPage();
    page.on("pageerror", (e) => check(`no page error (${theme})`, false, e.message));
    const prompt = theme === "light";
    const settings = { ...fixture("settings"), theme, update_check: prompt ? null : true };
    await page.addInitScript(fakeBridge, { devices, settings, ready, notices });
    await page.goto(`${base}/`);
    await page.waitForSelector("html[data-ready=true]");
    check(`theme ${theme}`, (await page.getAttribute("html", "data-theme")) === theme);
    // The page's sheets bring both fonts: a key glyph and the text font load from /fonts.
    const fonts = await page.evaluate(async () => {
      await Promise.allSettled([document.fonts.load("16px vexa", "\ue928"), document.fonts.load("16px Inter", "Corvane")]);
      return [...document.fonts].filter((f) => f.status === "loaded").map((f) => f.family.replaceAll('"', ""));
    });
    check(`fonts loaded (${theme})`, fonts.includes("vexa") && fonts.includes("Inter"), fonts.join(", "));
    for (const width of [960, 640]) {
      const tag = `${theme} ${width}`;
      await page.setViewportSize({ width, height: width === 640 ? 480 : 680 });
      if (prompt && width === 960) {
        // The update prompt: focus starts on its first action, stays inside, and its buttons work
        // from the keyboard.
        await page.waitForSelector(".update-prompt");
        await axeClean(page, `update prompt (${tag})`);
        const broken = await shortLines(page, ".update-prompt .modal-body");
        check("the update prompt's sentence breaks only at the box's edge", broken.length === 0, broken.join(", "));
        await page.screenshot({ path: join(out, "update-prompt.png") });
        await until(page, () => document.activeElement?.textContent === "Check automatically");
        const first = await page.evaluate(() => document.activeElement?.textContent);
        check("dialog focus starts on its first action", first === "Check automatically", first);
        const seen = new Set();
        for (let i = 0; i < 4; i++) {
          await page.keyboard.press("Tab");
          seen.add(await page.evaluate(() => (document.activeElement?.closest(".update-prompt") ? document.activeElement.textContent : "outside")));
        }
        check("Tab stays in the dialog and reaches both buttons", [...seen].sort().join("|") === "Check automatically|Not now", [...seen].join("|"));
        await page.keyboard.press("Shift+Tab");
        check("Shift+Tab stays in the dialog", await page.evaluate(() => !!document.activeElement?.closest(".update-prompt")));
        while ((await page.evaluate(() => document.activeElement?.textContent)) !== "Not now") await page.keyboard.press("Tab");
        await page.keyboard.press("Enter");
        await page.waitForSelector(".update-prompt", { state: "detached" });
      }
      await follow(page, "/");
      await until(page, () => document.querySelectorAll(".board").length === 2);
      await page.screenshot({ path: join(out, `keyboards-${theme}-${width}.png`) });
      const cards = await page.locator(".board").count();
      check(`two cards (${tag})`, cards === 2, String(cards));
      check(`one card holds both links (${tag})`, (await page.locator(".board").first().locator(".link-kind").textContent()) === "BluetoothUSB");
      const fits = await topBarFits(page, width);
      check(`the top bar fits on one row (${tag})`, fits.out.length === 0 && fits.oneRow, fits.out.join(", "));
      const glyphs = await page.evaluate(() =>
        [...document.querySelectorAll(".glyph")].filter((g) => {
          const r = g.getBoundingClientRect();
          return r.width < 8 || r.height < 8 || getComputedStyle(g).maskImage === "none";
        }).map((g) => g.className),
      );
      check(`glyphs are drawn (${tag})`, glyphs.length === 0, glyphs.join(", "));

      // Keyboard only: every control of the top bar and of the keyboards view, then Connect.
      const missed = await walkByKeyboard(page, ":is(.topbar, .keyboards)");
      check(`keyboard reaches every control (${tag})`, missed.length === 0, missed.join(", "));
      if (width === 960) {
        await page.evaluate(() => document.activeElement?.blur?.());
        let label = "";
        for (let i = 0; i < 40 && label !== "Connect"; i++) {
          await page.keyboard.press("Tab");
          label = await page.evaluate(() => document.activeElement?.textContent ?? "");
        }
        check(`Connect reachable by keyboard (${tag})`, label === "Connect");
        const before = await page.evaluate(() => document.querySelector(".boards").getBoundingClientRect().top);
        await page.keyboard.press("Enter");
        await page.waitForSelector(".btn.is-done");
        await until(page, () => document.querySelector(".status-title")?.textContent === "Connected to Pellion");
        check(`connected (${tag})`, (await page.locator(".status-title").textContent()) === "Connected to Pellion");
        const after = await page.evaluate(() => document.querySelector(".boards").getBoundingClientRect().top);
        check(`the cards stay put on connect (${tag})`, before === after, `${before} → ${after}`);
        await page.screenshot({ path: join(out, `keyboards-connected-${theme}-${width}.png`) });
        const spilled = await page.evaluate(() =>
          [...document.querySelectorAll(".board")].flatMap((card) => {
            const style = getComputedStyle(card);
            const edge = card.getBoundingClientRect().right - parseFloat(style.paddingRight) - parseFloat(style.borderRightWidth);
            return [...card.querySelectorAll(".board-actions > *")].filter((e) => e.getBoundingClientRect().right > edge + 0.5).map((e) => e.textContent.trim());
          }),
        );
        check(`the cards' actions stay inside their cards once connected (${tag})`, spilled.length === 0, spilled.join(", "));
      }

      for (const [route, heading] of routes) {
        await follow(page, route);
        // The view has arrived (a view fetched on first use shows a busy placeholder until then) and,
        // where it has one, its heading is the route's.
        await until(page, (heading) => {
          const view = document.querySelector("main.view");
          if (!view?.firstElementChild || view.querySelector(":scope > [aria-busy=true]")) return false;
          return heading === null || document.querySelector(".page-header h1")?.textContent === heading;
        }, heading);
        if (heading !== null) {
          const h = await page.locator(".page-header h1").textContent();
          check(`route ${route} (${tag})`, h === heading, h ?? "");
        }
        await axeClean(page, `${route} (${tag})`);
      }
      await page.screenshot({ path: join(out, `not-found-${theme}-${width}.png`) });
      if (prompt && width === 960) {
        await page.goBack();
        await until(page, () => document.querySelector(".battery-tab.is-active")?.textContent === "Stats");
        check("popstate", (await page.locator(".battery-tab.is-active").textContent()) === "Stats");
      }
      await page.click(".topbar-end .icon-button:nth-of-type(2)");
      await page.waitForSelector(".sheet.logs");
      await axeClean(page, `log sheet (${tag})`);
      await page.keyboard.press("Escape");
      await until(page, () => !document.querySelector(".sheet.logs"));
      check(`Escape closes the log sheet (${tag})`, (await page.locator(".sheet.logs").count()) === 0);
    }

    // Both corner notices at once in the smallest window: one above the other, inside the window,
    // each reachable from the keyboard.
    await follow(page, "/");
    await page.evaluate(() => window.__emit("freeze-notice", { device_id: "usb:0", freezes: 2 }));
    await page.evaluate(() => window.__emit("radio-offer", null));
    await page.waitForSelector(".freeze-notice");
    await page.waitForSelector(".radio-notice");
    const boxes = await page.evaluate(() =>
      [".freeze-notice", ".radio-notice"].map((s) => {
        const r = document.querySelector(s).getBoundingClientRect();
        return { top: r.top, bottom: r.bottom, left: r.left, right: r.right };
      }),
    );
    const [freeze, radio] = boxes;
    check(`both notices visible, freeze first (${theme})`, freeze.bottom <= radio.top && freeze.top >= 0 && radio.bottom <= 480 && radio.right <= 640, JSON.stringify(boxes));
    const missed = await walkByKeyboard(page, ".corner-notices");
    check(`keyboard reaches the notices' buttons (${theme})`, missed.length === 0, missed.join(", "));
    await axeClean(page, `notices (${theme})`);
    await page.screenshot({ path: join(out, `notices-${theme}-640.png`) });
    await page.setViewportSize({ width: 960, height: 680 });
    if (theme === "dark") await updateDialog(page);
    await context.close();
  }
  }

  if (wanted("views")) {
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
    });
    await follow(page, "/heatmap");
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
    // At the default window size the introduction dims the whole window, the summary column too.
    await page.setViewportSize({ width: 960, height: 680 });
    const cover = await page.evaluate(() => {
      const veil = document.querySelector(".heat-intro");
      const r = veil.getBoundingClientRect();
      const rank = document.querySelector(".heat-rank").getBoundingClientRect();
      const hit = document.elementFromPoint(rank.right - 4, rank.top + rank.height / 2);
      const rgb = (c) => c.match(/[\d.]+/g).map(Number);
      const [br, bg, bb, ba = 1] = rgb(getComputedStyle(veil).backgroundColor);
      const seen = (c) => rgb(c).slice(0, 3).map((v, i) => ba * [br, bg, bb][i] + (1 - ba) * v);
      const lum = ([r, g, b]) =>
        [r, g, b].map((v) => ((v /= 255) <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4)).reduce((a, v, i) => a + v * [0.2126, 0.7152, 0.0722][i], 0);
      const probe = document.createElement("i");
      probe.style.color = "var(--bg)";
      document.body.append(probe);
      const ground = lum(rgb(getComputedStyle(probe).color));
      probe.remove();
      const text = lum(seen(getComputedStyle(document.documentElement).color));
      return {
        window: r.left === 0 && r.top === 0 && r.width === innerWidth && r.height === innerHeight,
        summary: veil.contains(hit) || hit === veil,
        textContrast: (Math.max(text, ground) + 0.05) / (Math.min(text, ground) + 0.05),
      };
    });
    check(`the heat map's introduction covers the window (${theme})`, cover.window && cover.summary, JSON.stringify(cover));
    // Over a dark page the dimming shows as the text fading toward the page's background.
    if (theme === "dark") check("the introduction dims the dark page's text under 3:1", cover.textContrast < 3, cover.textContrast.toFixed(2));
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

  // Smart layers and the battery views, each from its own chunk.
  for (const theme of ["light", "dark"]) {
    const context = await newContext({ width: 1100, height: 760 });
    const page = await context.newPage();
    page.on("pageerror", (e) => check(`no page error on the smart layers and battery views (${theme})`, false, e.message));
    const settings = { ...fixture("settings"), theme, update_check: false };
    await page.addInitScript(fakeBridge, { devices, settings, ready, apps: fixture("app_list"), battery: batteryData() });
    await page.goto(`${base}/`);
    await page.waitForSelector("html[data-ready=true]");

    await follow(page, "/smart-layers");
    await page.waitForSelector(".smart-title");
    await page.locator(".smart-dropdown .select-button").nth(1).click();
    const options = await page.locator(".smart-option .smart-option-name").allTextContents();
    check(`smart layers lists the applications (${theme})`, options.join() === "Viewer,xterm", options.join());
    check(`smart layers says tracking is unavailable (${theme})`,
      (await page.locator(".status-alert .status-title").textContent()) === "Active app tracking unavailable");
    await page.screenshot({ path: join(out, `smart-layers-${theme}.png`) });
    await axeClean(page, `smart layers (${theme})`);

    for (const [route, selector, name] of [
      [`/battery/sessions/${fixture("recorder_status").session.id}`, ".battery-charts svg", "battery-session"],
      ["/battery/sessions", ".battery-session", "battery-sessions"],
      ["/battery/stats", ".battery-table", "battery-stats"],
      ["/battery", ".battery-recorder", "battery-live"],
      ["/battery/sessions/gone", ".battery-hint", "battery-session-missing"],
    ]) {
      await follow(page, route);
      await page.waitForSelector(selector);
      if (name === "battery-session") {
        // At the default window size two charts share a row; their tick labels stay at the
        // interface's smallest text size, and the top bar stays in view when the page is scrolled.
        await page.setViewportSize({ width: 960, height: 680 });
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
        const ticks = await page.evaluate(() => {
          const charts = [...document.querySelectorAll(".battery-chart")].map((c) => Math.round(c.getBoundingClientRect().top));
          const sizes = [...document.querySelectorAll(".battery-axis")].map((t) => parseFloat(getComputedStyle(t).fontSize) * t.getScreenCTM().a);
          return { perRow: charts.filter((t) => t === charts[0]).length, smallest: Math.min(...sizes) };
        });
        check(`battery charts: two in a row, tick labels at 11 px (${theme})`, ticks.perRow === 2 && ticks.smallest >= 10.95, JSON.stringify(ticks));
        await page.locator(".battery-charts").screenshot({ path: join(out, `battery-charts-960-${theme}.png`) });
        const batteryBar = await topBarAfterScroll(page);
        check(`the top bar stays in view on the scrolled battery session (${theme})`, batteryBar.scrolled > 0 && batteryBar.top === 0 && batteryBar.onTop, JSON.stringify(batteryBar));
        await page.screenshot({ path: join(out, `battery-session-scrolled-${theme}.png`) });
        await page.evaluate(() => scrollTo(0, 0));
        await page.setViewportSize({ width: 1100, height: 760 });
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
          } catch {
            drawn = false;
          }
          check(`battery chart ${i + 1} is well-formed and draws (${theme})`, drawn);
        });
      }
      if (name === "battery-session-missing") {
        const hint = await page.locator(".battery-hint").textContent();
        check(`battery: a session that is gone says so (${theme})`, hint === "Session not found.", hint ?? "");
      }
      await page.screenshot({ path: join(out, `${name}-${theme}.png`), fullPage: true });
      await axeClean(page, `${name} (${theme})`);
    }
    await context.close();
  }
  }

  if (wanted("settings-boards-flash")) {
  // The settings page, its clearing question, and the log sheet with entries of every level: the
  // flag of problems that came while it was closed, the filter, the full-width sheet.
  for (const theme of ["light", "dark"]) {
    const context = await newContext({ width: 1100, height: 760 });
    const page = await context.newPage();
    page.on("pageerror", (e) => check(`no page error on settings and logs (${theme})`, false, e.message));
    const settings = { ...fixture("settings"), theme, update_check: false, vexa_staging: true };
    const started = Date.now() - 40 * 60 * 1000;
    const log = (seq, level, target, message, detail = null) => ({ ...fixture("log_entry"), seq, at_ms: started + seq * 61000, level, target, message, detail });
    const entries = [
      log(1, "Info", "corvane::app", "Corvane started"),
      log(2, "Debug", "dorn_core::hid", "Opened the keyboard's interface"),
      log(3, "Info", "corvane::keyboard", "Pellion connected"),
      log(4, "Warn", "dorn_ble::monitor", "The adapter went away", "org.bluez.Error.NotReady"),
      log(5, "Error", "corvane_lib::flash", "Couldn't write the firmware", "the keyboard stopped answering after block 12"),
    ];
    const replies = {
      app_version: "2.1.1", get_pending_update: null, get_startup: fixture("startup_state"),
      vexa_account: { name: "Ada" }, get_logs: { started_ms: started, entries },
    };
    await page.addInitScript(fakeBridge, { devices, settings, ready, replies });
    await page.goto(`${base}/settings`);
    await page.waitForSelector("html[data-ready=true]");
    await page.waitForSelector(".settings-page .identity-version:text('Version 2.1.1')");
    const groups = await page.locator(".settings-group").evaluateAll((all) => all.map((g) => g.id).join());
    check(`settings groups (${theme})`, groups === "settings-about,settings-appearance,settings-startup,settings-vexa,settings-battery,settings-testing,settings-data", groups);
    const switches = await page.locator("#settings-startup .switch").evaluateAll((all) => all.map((s) => s.checked).join());
    check(`settings start-up switches (${theme})`, switches === "true,false,true,false", switches);
    await page.screenshot({ path: join(out, `settings-${theme}.png`), fullPage: true });
    await page.setViewportSize({ width: 960, height: 680 });
    const settingsBar = await topBarAfterScroll(page);
    check(`the top bar stays in view on the scrolled settings (${theme})`, settingsBar.scrolled > 0 && settingsBar.top === 0 && settingsBar.onTop, JSON.stringify(settingsBar));
    await page.screenshot({ path: join(out, `settings-scrolled-${theme}.png`) });
    await page.evaluate(() => scrollTo(0, 0));
    await page.setViewportSize({ width: 1100, height: 760 });
    await axeClean(page, `settings (${theme})`);
    await page.click(".danger-row .btn-danger");
    await page.waitForSelector(".danger-row.is-confirming");
    check(`settings clear list (${theme})`, (await page.locator(".clear-confirm li").count()) === 5);
    await page.screenshot({ path: join(out, `settings-clear-${theme}.png`), fullPage: true });
    await axeClean(page, `settings clearing (${theme})`);
    await page.click(".clear-actions >> text=Cancel");

    await page.evaluate((e) => window.__emit("log-entry", e), log(6, "Warn", "cvn_transport::native::ble", "Pairing took longer than usual"));
    await page.waitForSelector(".logs-button[title='Logs, new problems']");
    await page.click(".logs-button");
    await page.waitForSelector(".sheet.logs #log-entry-6");
    const since = await page.locator(".sheet-since").textContent();
    check(`the log sheet's since line (${theme})`, /^Since Corvane started (today at \d\d:\d\d|on \d{4}-\d\d-\d\d at \d\d:\d\d) · 6 entries$/.test(since ?? ""), since ?? "");
    check(`opening the sheet lowers the flag (${theme})`, (await page.getAttribute(".logs-button", "title")) === "Logs");
    const topics = await page.locator(".sheet.logs .entry .topic").allTextContents();
    check(`log topics (${theme})`, topics.join() === "App,Keyboard,Keyboard,Bluetooth,Update,Bluetooth", topics.join());
    await page.screenshot({ path: join(out, `logs-${theme}.png`) });
    await axeClean(page, `log sheet with entries (${theme})`);
    await page.click(".sheet.logs .filter >> text=Problems");
    check(`the problems filter (${theme})`, (await page.locator(".sheet.logs .entry").count()) === 3);
    await page.click(".sheet.logs [aria-label='Expand logs']");
    await page.waitForSelector(".sheet.logs.is-full");
    check(`the full sheet shows the long labels (${theme})`, (await page.locator(".copy-logs").textContent()) === "Copy all");
    await page.screenshot({ path: join(out, `logs-full-${theme}.png`) });
    await axeClean(page, `full log sheet (${theme})`);
    await page.keyboard.press("Escape");
    check(`Escape closes the sheet with entries (${theme})`, (await page.locator(".sheet.logs").count()) === 0);
    await context.close();
  }

  // Every model's board, drawn by the interface's drawing code, in the engine: one cap per key of
  // the flat table, each with an area, no two unturned caps on top of each other, every legend
  // inside its cap.
  const boardDist = join(out, "board-page");
  mkdirSync(boardDist, { recursive: true });
  const here = (p) => new URL(p, import.meta.url).pathname;
  await esbuild({
    entryPoints: [here("./board-page/main.tsx")],
    bundle: true,
    format: "esm",
    outdir: boardDist,
    jsx: "automatic",
    jsxImportSource: "preact",
    // The fonts are served beside the page, never bundled.
    external: ["/fonts/*"],
    logLevel: "error",
  });
  copyFileSync(here("./board-page/index.html"), join(boardDist, "index.html"));
  const flat = JSON.parse(readFileSync(here("../src/drawing/boards.flat.json"), "utf8"));
  const context = await newContext({ width: 1100, height: 800 });
  const page = await context.newPage();
  page.on("pageerror", (e) => check("no page error (boards)", false, e.message));
  await page.goto(`${base}/__boards/index.html`);
  await page.waitForSelector("html[data-ready=true]");
  for (const theme of ["light", "dark"]) {
    await page.evaluate((t) => (document.documentElement.dataset.theme = t), theme);
    for (const model of ["SkelmirQv", "FennicQv", "Quarrender", "Pellion"]) {
      const found = await page.evaluate((m) => {
        const keys = [...document.querySelectorAll(`[data-model=${m}] .key`)];
        const box = (e) => e.getBoundingClientRect();
        const caps = keys.map((k) => ({ k, r: box(k.querySelector(".key-cap")), turned: k.hasAttribute("transform") }));
        const empty = caps.filter((c) => c.r.width < 10 || c.r.height < 10).length;
        let overlaps = 0;
        const flatCaps = caps.filter((c) => !c.turned);
        for (let i = 0; i < flatCaps.length; i++)
          for (let j = i + 1; j < flatCaps.length; j++) {
            const a = flatCaps[i].r;
            const b = flatCaps[j].r;
            const w = Math.min(a.right, b.right) - Math.max(a.left, b.left);
            const h = Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top);
            if (w > 1 && h > 1) overlaps++;
          }
        const spills = flatCaps.filter(({ k, r }) =>
          [...k.querySelectorAll("text")].some((t) => {
            const l = box(t);
            return l.left < r.left - 0.5 || l.right > r.right + 0.5 || l.top < r.top - 0.5 || l.bottom > r.bottom + 0.5;
          }),
        ).length;
        return { keys: keys.length, empty, overlaps, spills };
      }, model);
      check(`${model} drawn whole (${theme})`, found.keys === flat[model].keys.length && found.empty === 0 && found.overlaps === 0 && found.spills === 0, JSON.stringify(found));
    }
    await axeClean(page, `boards (${theme})`);
    await page.screenshot({ path: join(out, `boards-${theme}.png`), fullPage: true });
  }
  await context.close();

  // The flash view through a whole flash from scripted native events: choosing (1), a dropped file
  // under the veil, prepared (2), the reset wait (3), writing (5), done (6); then a refused
  // downgrade (7) whose "Install anyway" starts again with force.
  {
    const flashBridge = ({ settings, ready, snapshots }) => {
      const listeners = new Map();
      let seq = 0;
      let flash = snapshots.choosing;
      window.__calls = [];
      window.__emit = (name, payload) => {
        if (name === "flash-state") flash = payload;
        listeners.get(name)?.({ event: name, id: ++seq, payload });
      };
      const answers = {
        get_settings: () => settings,
        list_devices: () => [ready.device],
        get_connection: () => ready,
        get_flash: () => flash,
        flash_hold: () => null,
        flash_check_vexa: () => null,
        take_flash_link: () => null,
        get_logs: () => ({ started_ms: 0, entries: [] }),
        flash_prepare_file: () => {
          flash = snapshots.prepared;
          return snapshots.prepared.firmware;
        },
        flash_start: () => flash,
        flash_reset: () => (flash = snapshots.choosing),
      };
      window.__CORVANE__ = {
        core: {
          invoke: (cmd, args) => {
            window.__calls.push({ cmd, args });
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
    };
    const prepared = { state: "SelectingFirmware", firmware: fixture("firmware_file"), revision: 2 };
    const snapshots = { choosing: { state: "SelectingFirmware", firmware: null, revision: 1 }, prepared };
    const waiting = { ...fixture("flash_waiting"), firmware: prepared.firmware, revision: 3 };
    const writing = { ...fixture("flash_flashing"), firmware: prepared.firmware, revision: 4 };
    const done = { state: "Complete", firmware: prepared.firmware, revision: 5 };
    const run = fixture("flash_update_failed").state.UpdateFailed.run;
    const downgrade = {
      state: { UpdateFailed: { run, failure: { kind: "Downgrade", half: null, message: "older" } } },
      firmware: prepared.firmware,
      revision: 6,
    };
    const dropped = "/tmp/flash tests/skelmir qv 100%.hex";
    for (const theme of ["light", "dark"]) {
      const context = await newContext({ width: 960, height: 680 });
      const page = await context.newPage();
      page.on("pageerror", (e) => check(`no page error on the flash view (${theme})`, false, e.message));
      const settings = { ...fixture("settings"), theme, update_check: false };
      await page.addInitScript(flashBridge, { settings, ready, snapshots });
      await page.goto(`${base}/`);
      await page.waitForSelector("html[data-ready=true]");
      await follow(page, "/flash");
      const screen = async (n, title, shot) => {
        await page.waitForSelector(`.page.flash[data-screen='${n}']`);
        const got = await page.locator(".flash-title").textContent();
        check(`flash screen ${n} (${theme})`, got === title, got ?? "");
        await page.screenshot({ path: join(out, `flash-${shot}-${theme}.png`) });
        await axeClean(page, `flash ${shot} (${theme})`);
      };
      const emit = (name, payload) => page.evaluate(([n, v]) => window.__emit(n, v), [name, payload]);
      await screen(1, "Flash new firmware", "1-choose");

      await emit("drag-enter", { paths: [dropped] });
      await page.waitForSelector(".drop-veil");
      check(`the veil's text (${theme})`, (await page.locator(".drop-veil").textContent()) === "Drop to flash this file");
      await page.screenshot({ path: join(out, `flash-veil-${theme}.png`) });
      await axeClean(page, `flash veil (${theme})`);
      await emit("drag-drop", { paths: [dropped, "/tmp/other.bin"] });
      await screen(2, "Flash this file", "2-prepared");
      check(`the veil is gone after the drop (${theme})`, (await page.locator(".drop-veil").count()) === 0);
      const asked = await page.evaluate(() => window.__calls.filter((c) => c.cmd === "flash_prepare_file").map((c) => c.args));
      check(`the dropped path is prepared (${theme})`, JSON.stringify(asked) === JSON.stringify([{ path: dropped }]), JSON.stringify(asked));

      await page.click(".flash-now");
      await emit("flash-state", waiting);
      await screen(3, "Press your keyboard's reset button", "3-reset");
      const picture = await page.locator(".reset-picture").evaluate((img) => ({ src: img.getAttribute("src"), w: img.naturalWidth }));
      check(`the reset picture loads (${theme})`, picture.w > 0 && picture.src === `/reset/pellion${theme === "dark" ? "-dark" : ""}.png`, JSON.stringify(picture));
      await emit("flash-state", writing);
      await emit("flash-progress", { phase: "Writing", bytes: 49152, total: 65536 });
      await screen(5, "Flashing firmware", "5-writing");
      check(`the bar's value (${theme})`, (await page.getAttribute(".bar[role=progressbar]", "aria-valuenow")) === "75");
      await emit("flash-state", done);
      await screen(6, "Flash complete", "6-done");

      await emit("flash-state", downgrade);
      await screen(7, "Your keyboard has a newer version", "7-downgrade");
      await page.click("button.failure-action[data-action=force]");
      await page.waitForFunction(() => window.__calls.filter((c) => c.cmd === "flash_start").length === 2);
      const starts = await page.evaluate(() => window.__calls.filter((c) => c.cmd === "flash_start").map((c) => c.args.force));
      check(`"Install anyway" starts with force (${theme})`, JSON.stringify(starts) === "[false,true]", JSON.stringify(starts));
      await context.close();
    }
  }
  }
} finally {
  await browser.close();
  server.close();
}
if (failures.length) {
  console.log(`${failures.length} failed`);
  process.exit(1);
}
