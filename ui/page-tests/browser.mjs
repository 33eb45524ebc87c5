// The built interface as a web page, without the desktop app, in Debian's Chromium: served by
// `vite preview` on 127.0.0.1, keyboards reached through a stand-in for the browser's HID interface
// (fake_hid.js) and the service answered by the test (page.route). Pairing, connecting, a keyboard
// that never answers, the browser's refusals, disconnecting, reloads, the host's fallback for deep
// addresses, the page's failures in its own log, what needs the desktop app saying so, and no
// serious or critical accessibility finding.
// Run: node page-tests/browser.mjs <dist> <out>   (BROWSER_CASES=<regex> runs the matching cases)
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { chromium } from "playwright-core";
import {
  axeClean,
  check,
  failures,
  follow,
  keyboards,
  layoutQuery,
  load,
  logRows,
  openPage,
  pair,
  pairAndConnect,
  payload,
  startPreview,
  svgPicture,
  text,
  vexa,
} from "./browser_harness.mjs";

const [dist = "dist", out = "page-out"] = process.argv.slice(2);
mkdirSync(out, { recursive: true });

export const cases = [];
const test = (name, run) => cases.push({ name, run });

test("no HID: the splash", async ({ browser, base }) => {
  const { context, page } = await openPage(browser, base, { devices: null });
  await load(page, base);
  check("a browser without HID shows the splash", (await text(page, ".splash-status")) === "This browser cannot reach keyboards · Try Chrome");
  const link = page.getByRole("link", { name: "Which browsers support WebHID" });
  check("it links to the browsers that have HID", (await link.getAttribute("href")) === "https://caniuse.com/webhid");
  await context.close();
});

test("a cancelled chooser and a pairing without a click", async ({ browser, base }) => {
  const { context, page, errors } = await openPage(browser, base);
  await load(page, base);
  await page.evaluate(() => (window.__fakeHid.chooser = "cancel"));
  await page.getByRole("button", { name: "Pair a keyboard" }).click();
  await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
  check("a cancelled chooser lists nothing", (await page.locator(".board").count()) === 0 && errors.length === 0, errors.join("; "));
  await context.close();
  // A fresh page whose pair button a script presses, with no user action behind it.
  const unasked = await openPage(browser, base);
  await unasked.context.addInitScript(() => {
    new MutationObserver((_, observer) => {
      // Pressed once the page has started, so the page itself is what asks.
      const button = document.querySelector(".pair-button");
      if (!button || document.documentElement.dataset.ready !== "true") return;
      observer.disconnect();
      button.click();
    }).observe(document, { childList: true, subtree: true, attributes: true });
  });
  await load(unasked.page, base);
  await unasked.page.waitForFunction(() => window.__fakeHid !== undefined);
  await unasked.page.waitForFunction(() => window.__fakeHid.refusals > 0, null, { timeout: 5000 }).catch(() => {});
  const said = unasked.errors.find((e) => e.startsWith("could not pair a keyboard"));
  check("a pairing without a click is refused", said === "could not pair a keyboard: Must be handling a user gesture to show a permission request.", String(said));
  check("and nothing is listed", (await unasked.page.locator(".board").count()) === 0);
  await unasked.page.locator(".logs-button").click();
  const logged = await logRows(unasked.page);
  check("the refusal is in the page's log", JSON.stringify(logged) === JSON.stringify([["Couldn't pair a keyboard", "Must be handling a user gesture to show a permission request.", false]]), JSON.stringify(logged));
  await unasked.context.close();
});

// The heat map of the keyboard's layout revision, recording from the start.
const heatKey = "corvane.heatmap.aBcD1.x9Yz";
const recording = { [heatKey]: JSON.stringify({ enabled: true, heatmap: { layers: [] } }) };
const storedHeat = (page) => page.evaluate((k) => JSON.parse(localStorage.getItem(k) ?? "null"), heatKey);
// Waits for the heat map's save of `layer`'s count of key `index` to reach `count`.
const heatReaches = (page, layer, index, count) =>
  page
    .waitForFunction(
      ([k, l, i, n]) => JSON.parse(localStorage.getItem(k) ?? "null")?.heatmap.layers[l]?.[i] === n,
      [heatKey, layer, index, count],
      { timeout: 5000 },
    )
    .then(() => true, () => false);

test("pair, connect, a layer change and a key press", async ({ browser, base }) => {
  const { context, page, errors } = await openPage(browser, base, { devices: [keyboards.wirelessPellion, keyboards.mouse], storage: recording });
  await load(page, base);
  await pair(page);
  const card = page.locator('.board[data-id="webhid:2e8b:1978"]');
  check("the paired keyboard has its card", (await card.locator(".board-name").textContent()) === "Wireless Pellion");
  check("only the keyboard is listed", (await page.locator(".board").count()) === 1);
  check("the pair button now offers another", (await page.getByRole("button", { name: "Pair another keyboard" }).count()) === 1);
  await card.locator("button.btn-primary").click();
  await page.waitForFunction(() => location.pathname === "/layout");
  const fake = await page.evaluate(() => window.__fakeHid);
  const [opening] = fake.sent;
  check("the opening report is 32 zero bytes on report 0", opening?.reportId === 0 && opening.bytes.length === 32 && opening.bytes.every((b) => b === 0), JSON.stringify(opening));
  check("the keyboard got the answers its layout message asks for", fake.answersOk.wp === true, JSON.stringify(fake.sent));
  // Layer 2, then the key at row 4, column 4 (index 23 of the Pellion) held down.
  await page.evaluate(() => window.__fakeHid.input("wp", [5, 2]));
  await page.evaluate(() => window.__fakeHid.input("wp", [6, 4, 4]));
  const pressed = await page.waitForSelector(".key.is-pressed", { timeout: 5000 }).then(() => true, () => false);
  check("a key press shows on the board", pressed);
  check("the press counts on the layer the keyboard changed to", await heatReaches(page, 2, 23, 1), JSON.stringify(await storedHeat(page)));
  await page.evaluate(() => window.__fakeHid.input("wp", [7, 4, 4]));
  const released = await page.waitForSelector(".key.is-pressed", { state: "detached", timeout: 5000 }).then(() => true, () => false);
  check("the key let go shows", released);
  check("no page error", errors.length === 0, errors.join("; "));
  await context.close();
});

// Whether the page closed the keyboard `key`, read after the page has run what the last clock step
// started (a message through a channel comes after every promise already settled, and the page's
// clock does not hold it back).
const closedNow = (page, key) =>
  page.evaluate(async (k) => {
    for (let i = 0; i < 3; i++) {
      await new Promise((r) => {
        const c = new MessageChannel();
        c.port1.onmessage = r;
        c.port2.postMessage(0);
      });
    }
    return window.__fakeHid.closed.includes(k);
  }, key);

test("a keyboard that never answers", async ({ browser, base }) => {
  const { context, page } = await openPage(browser, base, { devices: [keyboards.silent], clock: true });
  await load(page, base);
  await pair(page);
  // From here the page's time moves only by the steps below.
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
  await page.locator("button.btn-primary", { hasText: "Connect" }).click();
  await page.getByText("Connecting · Waiting for the keyboard").waitFor();
  await page.clock.runFor(4999);
  check("is still open just before 5 s", !(await closedNow(page, "mute")));
  await page.clock.runFor(1);
  const closed = await page.waitForFunction(() => window.__fakeHid.closed.includes("mute"), null, { timeout: 5000 }).then(() => true, () => false);
  check("is closed after 5 s", closed);
  const detail = await text(page, ".status-alert .status-detail");
  check("its failure is shown", detail === "The keyboard did not answer. Enable Practiq in Vexa, then flash the layout again.", String(detail));
  check("its card offers another try", (await page.getByRole("button", { name: "Retry" }).count()) === 1);
  await page.clock.resume();
  await page.locator(".board-note button", { hasText: "logs" }).click();
  const logged = await logRows(page);
  const want = [["The connection to Pellion failed", "The keyboard did not answer. Enable Practiq in Vexa, then flash the layout again.", true]];
  check("its card's logs link opens the page's log at the failure", JSON.stringify(logged) === JSON.stringify(want), JSON.stringify(logged));
  await context.close();
});

test("a keyboard that answered stays connected", async ({ browser, base }) => {
  const { context, page, errors } = await openPage(browser, base, { clock: true });
  await load(page, base);
  await pairAndConnect(page);
  await page.clock.runFor(6000);
  check("is still open at 6 s", !(await closedNow(page, "wp")));
  check("and still connected", !(await page.getByRole("button", { name: "Disconnect" }).isDisabled()));
  check("no page error", errors.length === 0, errors.join("; "));
  await context.close();
});

test("open() refused", async ({ browser, base }) => {
  // Three keyboards of one model, each refused its own way: ids ":2" and ":3" keep them apart.
  const refusals = [
    ["a text", "NotAllowedError: the device is claimed", "NotAllowedError: the device is claimed", "webhid:2e8b:1977"],
    ["an Error", { error: "Failed to open the device." }, "Failed to open the device.", "webhid:2e8b:1977:2"],
    ["another value", 7, "the browser refused the device", "webhid:2e8b:1977:3"],
  ];
  const devices = refusals.map(([, openError], i) => ({ key: `p${i}`, vendorId: 0x2e8b, productId: 0x1977, productName: "Pellion", openError }));
  const { context, page } = await openPage(browser, base, { devices });
  await load(page, base);
  await pair(page);
  for (let i = 1; i < devices.length; i++) {
    await page.getByRole("button", { name: "Pair another keyboard" }).click();
    await page.waitForFunction((n) => document.querySelectorAll(".board").length === n, i + 1);
  }
  for (const [kind, , want, id] of refusals) {
    await page.locator(`.board[data-id="${id}"] button.btn-primary`).click();
    await page.waitForFunction((w) => document.querySelector(".status-alert .status-detail")?.textContent === w, want, { timeout: 5000 }).catch(() => {});
    const detail = await text(page, ".status-alert .status-detail");
    check(`open() rejecting with ${kind} shows the browser's text`, detail === want, `${id}: ${detail}`);
  }
  check("the refused keyboards stay listed", (await page.locator(".board").count()) === 3);
  await page.locator('.board[data-id="webhid:2e8b:1977:3"] .board-note button', { hasText: "logs" }).click();
  const logged = await logRows(page);
  const want = refusals.map(([, , text], i) => ["The connection to Pellion failed", text, i === 2]);
  check("each refusal is in the page's log, the card's link aimed at its own", JSON.stringify(logged) === JSON.stringify(want), JSON.stringify(logged));
  await context.close();
});

test("disconnect, reload, heat counts", async ({ browser, base }) => {
  const { context, page } = await openPage(browser, base, { storage: recording });
  await load(page, base);
  await pairAndConnect(page);
  for (let i = 0; i < 3; i++) {
    await page.evaluate(() => window.__fakeHid.input("wp", [6, 4, 4]));
    await page.evaluate(() => window.__fakeHid.input("wp", [7, 4, 4]));
  }
  check("heat counts are stored under the layout and revision", await heatReaches(page, 0, 23, 3), JSON.stringify(await storedHeat(page)));
  await page.getByRole("button", { name: "Disconnect" }).click();
  await page.waitForFunction(() => window.__fakeHid.closed.includes("wp"));
  check("disconnect ends the session and closes the keyboard", await page.getByRole("button", { name: "Disconnect" }).isDisabled());
  await load(page, base);
  check("a reload lists the granted keyboard without asking", (await page.locator('.board[data-id="webhid:2e8b:1978"]').count()) === 1);
  await page.locator("button.btn-primary", { hasText: "Connect" }).click();
  await page.waitForFunction(() => location.pathname === "/layout");
  await page.evaluate(() => window.__fakeHid.input("wp", [6, 4, 4]));
  check("the heat counts survive the reload and go on", await heatReaches(page, 0, 23, 4), JSON.stringify(await storedHeat(page)));
  // Unplugged while connected: the browser's "disconnect" ends the session and the card goes.
  await page.evaluate(() => window.__fakeHid.unplug("wp"));
  const gone = await page.waitForFunction(() => document.querySelectorAll(".board").length === 0 && location.pathname === "/", null, { timeout: 5000 }).then(() => true, () => false);
  check("an unplugged keyboard ends the session and leaves the list", gone && (await page.getByRole("button", { name: "Disconnect" }).isDisabled()));
  await context.close();
});

test("the layout, key data and pictures from the service", async ({ browser, base }) => {
  const { context, page, errors, asked } = await openPage(browser, base);
  await load(page, base);
  await pairAndConnect(page);
  await page.waitForFunction(() => document.querySelector(".page-board h1")?.textContent === "Sample layout", null, { timeout: 5000 }).catch(() => {});
  check("the handshake loads /layout with the keyboard's layout", (await text(page, ".page-board h1")) === "Sample layout");
  const post = asked.find((a) => a.url === vexa.graphql);
  const body = JSON.parse(post?.body ?? "null");
  check("the layout is asked for with the shared getLayout text", post?.method === "POST" && body?.query === layoutQuery && body.operationName === "getLayout");
  check("of the keyboard's layout and revision", JSON.stringify(body?.variables) === JSON.stringify({ geometry: "pellion", hashId: "aBcD1", revisionId: "x9Yz" }), JSON.stringify(body?.variables));
  check("with no account token", asked.every((a) => !("authorization" in a.headers)) && post?.headers["content-type"] === "application/json");
  check("the key data comes from the configurator's site", asked.some((a) => a.url === vexa.startupData), asked.map((a) => a.url).join(" "));
  const picture = await page.waitForSelector('[data-index="13"] image.key-picture', { timeout: 5000 }).then((e) => e.getAttribute("href"), () => null);
  check("a key picture shows as an image of its data address", picture === `data:image/svg+xml,${encodeURIComponent(svgPicture)}`, String(picture));
  const cached = await page.evaluate((u) => caches.open("corvane-key-icons").then((c) => c.match(u)).then((r) => r?.text() ?? null), vexa.icon("star", "light"));
  check("and is kept in Cache storage", cached === svgPicture);
  check("no page error", errors.length === 0, errors.join("; "));
  await context.close();
});

test("the service's failures", async ({ browser, base }) => {
  const layout = { data: { layout: payload("layout_sample") } };
  // [what, the service's answers, local storage, the address asked, what the page shows]
  const rows = [
    ["a refused service route", { [vexa.graphql]: "refuse" }, {}, vexa.graphql, vexa.unreachable],
    ["the private answer", { [vexa.graphql]: { errors: [{ message: "PrivateLayout: not shared" }] } }, {}, vexa.graphql, vexa.private],
    ["staging on", { [vexa.graphql]: "refuse", [vexa.stagingGraphql]: layout }, { "corvane.vexa-staging": "true" }, vexa.stagingGraphql, null],
    ["a non-SVG picture", { [vexa.icon("star", "light")]: "<!doctype html><p>gone</p>" }, {}, vexa.graphql, null],
    ["the key data refused", { [vexa.startupData]: "refuse" }, {}, vexa.graphql, null],
  ];
  // What a failure leaves in the page's own log, as [message, detail].
  const logged = {
    "a refused service route": [["Couldn't load the layout from Vexa", `layout aBcD1, revision x9Yz: ${vexa.unreachable}`]],
    "the key data refused": [["Couldn't load the keycode list from Vexa", vexa.unreachable]],
  };
  for (const [what, answers, storage, address, shown] of rows) {
    const { context, page, asked } = await openPage(browser, base, { answers, storage });
    await load(page, base);
    await pairAndConnect(page);
    if (shown === null) await page.waitForFunction(() => document.querySelector(".page-board h1")?.textContent === "Sample layout", null, { timeout: 5000 }).catch(() => {});
    else await page.waitForSelector(".page-board .notice-detail", { timeout: 5000 }).catch(() => {});
    check(`${what}: the layout is asked of ${address}`, asked.filter((a) => a.url.endsWith("/graphql")).map((a) => a.url).join(" ") === address);
    if (shown !== null) {
      const detail = await text(page, ".page-board .notice-detail");
      check(`${what}: the page says so`, detail === shown, String(detail));
    } else {
      check(`${what}: the layout shows`, (await text(page, ".page-board h1")) === "Sample layout");
    }
    if (what in logged) {
      await page.locator(".logs-button").click();
      const rows = (await logRows(page)).map(([message, detail]) => [message, detail]);
      check(`${what}: the failure is in the page's log`, JSON.stringify(rows) === JSON.stringify(logged[what]), JSON.stringify(rows));
    }
    if (what === "a non-SVG picture") {
      // The picture's reply has arrived; a few frames later the page has read it and refused it.
      await page.waitForFunction((u) => performance.getEntriesByName(u).length > 0, vexa.icon("star", "light"), { timeout: 5000 }).catch(() => {});
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => requestAnimationFrame(r)))));
      check(`${what}: the key keeps its text legend`, (await page.locator('[data-index="13"] image').count()) === 0 && (await text(page, '[data-index="13"] .key-legend')) === "Spark");
    }
    await context.close();
  }
});

test("a file dropped on the flash view", async ({ browser, base }) => {
  const { context, page, errors } = await openPage(browser, base);
  await load(page, base, "/flash");
  await page.waitForSelector(".flash");
  // A drop the page leaves alone is the browser's: it opens the file in place of the page.
  const taken = await page.evaluate(() => {
    const data = new DataTransfer();
    data.items.add(new File(["firmware"], "layout.bin"));
    const target = document.querySelector(".flash h1");
    return ["dragenter", "dragover", "drop"].map((type) => {
      const e = new DragEvent(type, { dataTransfer: data, bubbles: true, cancelable: true });
      target.dispatchEvent(e);
      return `${type} ${e.defaultPrevented}`;
    });
  });
  check("the page takes the drag and the drop", taken.slice(1).join() === "dragover true,drop true", taken.join());
  check("and says that flashing needs the desktop app", (await text(page, ".flash .hero.is-alert p")) === "Flashing needs the desktop app.");
  check("with no link to a log that has nothing on it", (await page.locator(".flash .hero.is-alert button").count()) === 0);
  check("no page error", errors.length === 0, errors.join("; "));
  await context.close();
});

// The system's theme switched, and the page wearing it.
async function wear(page, theme) {
  await page.emulateMedia({ colorScheme: theme });
  await page.waitForFunction((t) => document.documentElement.dataset.theme === t, theme);
}

// A disabled control's look: its opacity, and whether a pointer over it leaves its colours alone.
async function disabledLook(page, control) {
  const read = () => control.evaluate((b) => ["backgroundColor", "boxShadow", "color"].map((k) => getComputedStyle(b)[k]).join(" | "));
  await page.mouse.move(0, 0);
  const before = await read();
  const opacity = await control.evaluate((b) => Number(getComputedStyle(b).opacity));
  const box = await control.boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  const over = await read();
  await page.mouse.move(0, 0);
  return { opacity, still: before === over, detail: `opacity ${opacity}; ${before} → ${over}` };
}

test("the battery view in a browser", async ({ browser, base }) => {
  const { context, page } = await openPage(browser, base);
  await load(page, base, "/battery");
  const start = page.getByRole("button", { name: "Start recording" });
  for (const theme of ["light", "dark"]) {
    await wear(page, theme);
    const look = await disabledLook(page, start);
    check(`"Start recording" looks disabled (${theme})`, (await start.isDisabled()) && look.opacity <= 0.6 && look.still, look.detail);
  }
  await follow(page, "/battery/sessions");
  const importing = page.getByRole("button", { name: "Import JSON" });
  await importing.waitFor();
  const why = await importing.evaluate((b) => document.getElementById(b.getAttribute("aria-describedby") ?? "")?.textContent ?? null);
  check('"Import JSON" is greyed out and says why', (await importing.isDisabled()) && why === "Importing sessions needs the desktop app.", String(why));
  await context.close();
});

test("controls that need the desktop app say so", async ({ browser, base }) => {
  const { context, page } = await openPage(browser, base);
  await load(page, base);
  await pair(page);
  const auto = page.locator(".board .auto");
  check('"Connect automatically" says why it is greyed out', (await auto.locator("input").isDisabled()) && (await auto.getAttribute("title")) === "Connecting automatically needs the desktop app.");
  const pin = page.locator(".topbar-end .icon-button").first();
  check("the pin button says why it is greyed out", (await pin.isDisabled()) && (await pin.getAttribute("title")) === "Keeping the window in front needs the desktop app.", String(await pin.getAttribute("title")));
  for (const theme of ["light", "dark"]) {
    await wear(page, theme);
    const look = await disabledLook(page, pin);
    check(`the pin button looks disabled (${theme})`, look.opacity <= 0.6 && look.still, look.detail);
  }
  await page.locator(".board button.btn-primary").click();
  await page.waitForFunction(() => window.__fakeHid.sent.length >= 3 && location.pathname === "/layout");
  // The configurator's page of the keyboard's layout, in a new tab.
  const editor = `${new URL(vexa.startupData).origin}/pellion/layouts/aBcD1/x9Yz/0`;
  const tab = context.waitForEvent("page", { timeout: 5000 }).catch(() => null);
  const asked = context.waitForEvent("request", { predicate: (r) => r.url() === editor, timeout: 5000 }).then((r) => r.isNavigationRequest(), () => false);
  await page.getByRole("button", { name: "Edit" }).click({ timeout: 5000 }).catch(() => {});
  const [opened, navigated] = await Promise.all([tab, asked]);
  check('"Edit ↗" opens the layout in the configurator in a new tab', opened !== null && opened !== page && navigated && page.url().endsWith("/layout"));
  await context.close();
});

test("deep addresses and accessibility", async ({ browser, base }) => {
  const { context, page } = await openPage(browser, base);
  await load(page, base, "/battery/sessions/7");
  check('"/battery/sessions/7" loads the page', (await page.locator("#app .topbar").count()) === 1);
  // No stored theme: the page follows the system's, switched here without reloading.
  for (const theme of ["light", "dark"]) {
    await page.emulateMedia({ colorScheme: theme });
    for (const route of ["/", "/layout"]) {
      await follow(page, route);
      await page.waitForFunction((r) => location.pathname === r, route);
      await page.waitForSelector(route === "/" ? ".pair-button" : ".page-board");
      await axeClean(page, `${route} (${theme})`);
      await page.screenshot({ path: join(out, `browser${route === "/" ? "-home" : route.replaceAll("/", "-")}-${theme}.png`) });
    }
  }
  await context.close();
});

const only = process.env.BROWSER_CASES ? new RegExp(process.env.BROWSER_CASES) : null;
const { child, base } = await startPreview(dist);
const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: ["--no-sandbox"], headless: true });
try {
  for (const c of cases) {
    if (only && !only.test(c.name)) continue;
    try {
      await c.run({ browser, base });
    } catch (e) {
      check(c.name, false, e instanceof Error ? e.message.split("\n")[0] : String(e));
    }
  }
} finally {
  await browser.close();
  child.kill();
}
if (failures.length) {
  console.log(`${failures.length} failed`);
  process.exit(1);
}
