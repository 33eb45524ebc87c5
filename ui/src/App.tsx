// The shell: the top bar, the routed view area, the corner notices, the update dialogs, the log
// sheet and the polite live region.
import { Component, type ComponentChildren } from "preact";
import { effect, untracked } from "@preact/signals";
import { useEffect, useState } from "preact/hooks";
import * as cmd from "./bridge/commands";
import { hasBridge } from "./bridge";
import { openExternal, pinWindow } from "./bridge/operations";
import { deviceName, disconnect, modelSlugs } from "./connection";
import { navigate, path } from "./router";
import { AppContext, type AppState, useApp } from "./state";
import { LogIcon, PinIcon } from "./icons";
import { lazyView } from "./lazyView";
import { openLogs, sheetOpened } from "./logs";
import { reportStamps } from "./notices";
import type { BatteryRoute } from "./views/battery/BatteryPage";
import { flashBusy } from "./views/flash/store";
import { KeyboardsView } from "./views/Keyboards";
import { HeatmapRoute } from "./views/heatmap/HeatmapRoute";
import { LayoutRoute } from "./views/layout/lazy";
import { UpdateModal, UpdatePrompt } from "./updates";
import { configurator } from "../../data/vexa/origins.json";

// The configurator's web address, for its editor pages: the build's one value, the native side's too.
export const configuratorOrigin = configurator;
const safeId = /^[A-Za-z0-9_-]{1,64}$/;

export function editAddress(state: AppState): string | null {
  const s = state.connection.value;
  const device = s.device;
  const hs = s.handshake;
  if (!device?.model || !hs || s.status !== "Ready") return null;
  if (!safeId.test(hs.layout_id) || !safeId.test(hs.revision_id)) return null;
  return `${configuratorOrigin}/${modelSlugs[device.model]}/layouts/${hs.layout_id}/${hs.revision_id}/0`;
}

function Tab(props: { href: string; label: string; disabled?: boolean; end?: boolean }) {
  const here = path.value === props.href;
  return (
    <a
      class={`tab${here ? " is-active" : ""}`}
      href={props.href}
      aria-current={here ? "page" : undefined}
      {...(props.disabled ? { disabled: true, "aria-disabled": "true", tabIndex: -1 } : {})}
    >
      {props.label}
    </a>
  );
}

const pinNeedsDesktop = "Keeping the window in front needs the desktop app.";

function TopBar() {
  const state = useApp();
  const layout = state.connection.value.status === "Ready" && state.connection.value.handshake !== null;
  // The editor opens in the system browser, or in a new tab of the browser the page runs in; the pin
  // holds the app's window, which a page does not have.
  const desktop = hasBridge();
  const edit = editAddress(state);
  const pinned = state.windowPinned.value;
  const connected = state.connection.value.status !== "Disconnected";
  // While a flash runs no tab leaves the view, by pointer or by keyboard.
  const locked = flashBusy(state);
  const problems = state.logSheet.newProblems.value;
  const logsLabel = problems ? "Logs, new problems" : "Logs";
  const pinLabel = !desktop ? pinNeedsDesktop : pinned ? "Unpin from front" : "Keep window in front";
  return (
    <nav class={`topbar${locked ? " is-locked" : ""}`} aria-label="Views">
      <span class="brand" data-testid="title">
        Corvane
      </span>
      <Tab href="/" label="Keyboards" disabled={locked} />
      <Tab href="/layout" label="My Layout" disabled={locked || !layout} />
      <Tab href="/heatmap" label="Train" disabled={locked || !layout} />
      <Tab href="/flash" label="Flash" disabled={locked} />
      <Tab href="/smart-layers" label="Smart Layers" disabled={locked} />
      <button
        type="button"
        class="tab tab-external"
        disabled={!edit}
        aria-disabled={edit ? undefined : "true"}
        onClick={() => edit && void openExternal(edit)}
      >
        Edit <span aria-hidden="true">↗</span>
      </button>
      <div class="topbar-end">
        <button
          type="button"
          class={`icon-button${pinned ? " is-on" : ""}`}
          title={pinLabel}
          aria-pressed={pinned}
          disabled={!desktop}
          onClick={() =>
            void pinWindow(!pinned).then((ok) => {
              if (ok) state.windowPinned.value = !pinned;
            })
          }
        >
          <PinIcon />
          <span class="sr-only">{pinLabel}</span>
        </button>
        <button
          type="button"
          class={`icon-button logs-button${problems ? " has-news" : ""}`}
          title={logsLabel}
          aria-expanded={state.logsOpen.value}
          onClick={() => openLogs(state)}
        >
          <LogIcon />
          <span class="sr-only">{logsLabel}</span>
        </button>
        <Tab href="/settings" label="Settings" disabled={locked} />
        <button type="button" class="tab" disabled={!connected} onClick={() => void disconnect(state)}>
          Disconnect
        </button>
      </div>
    </nav>
  );
}

function NotFound() {
  return (
    <section class="page">
      <header class="page-header">
        <h1>Not found</h1>
      </header>
      <a href="/">Back to keyboards</a>
    </section>
  );
}

// One failing view never takes the shell down.
class RouteBoundary extends Component<{ name: string; children: ComponentChildren }, { failed: boolean }> {
  override state = { failed: false };
  override componentDidCatch(error: unknown) {
    console.error(`the ${this.props.name} view failed: ${error instanceof Error ? error.message : String(error)}`);
    this.setState({ failed: true });
  }
  override render() {
    return this.state.failed ? <p class="page-note is-alert">This view stopped working.</p> : this.props.children;
  }
}

const SmartLayersPage = lazyView(() => import("./views/smart_layers/SmartLayers").then((m) => m.SmartLayersView));

const BatteryPage = lazyView(() => import("./views/battery/BatteryPage").then((m) => m.BatteryView));

const SettingsPage = lazyView(() => import("./views/settings/SettingsPage").then((m) => m.SettingsView));

const LogSheetView = lazyView(() => import("./views/settings/LogSheet").then((m) => m.LogSheet), {
  waiting: () => null,
  failed: "The logs could not be loaded.",
});

function batteryRoute(p: string): BatteryRoute | null {
  if (p === "/battery") return { tab: "live" };
  if (p === "/battery/sessions") return { tab: "sessions" };
  if (p === "/battery/stats") return { tab: "stats" };
  const session = /^\/battery\/sessions\/([^/]+)$/.exec(p);
  if (!session?.[1]) return null;
  try {
    return { tab: "session", id: decodeURIComponent(session[1]) };
  } catch {
    return null;
  }
}

// In a browser with HID the page reaches keyboards itself: its own view, fetched only there.
const BrowserKeyboards = lazyView(() => import("./web/BrowserKeyboards").then((m) => m.BrowserKeyboardsView));

function KeyboardsRoute() {
  return !hasBridge() && "hid" in navigator ? <BrowserKeyboards /> : <KeyboardsView />;
}

const FlashPage = lazyView(() => import("./views/flash/FlashView").then((m) => m.FlashView));

function SmartLayersRoute() {
  return <SmartLayersPage />;
}

export function route(p: string): { name: string; view: () => ComponentChildren } {
  if (p === "/") return { name: "keyboards", view: () => <KeyboardsRoute /> };
  if (p === "/heatmap") return { name: "heatmap", view: () => <HeatmapRoute /> };
  if (p === "/layout") return { name: "layout", view: () => <LayoutRoute /> };
  if (p === "/settings") return { name: "settings", view: () => <SettingsPage /> };
  if (p === "/smart-layers") return { name: "smart-layers", view: () => <SmartLayersRoute /> };
  if (p === "/flash") return { name: "flash", view: () => <FlashPage /> };
  const battery = batteryRoute(p);
  if (battery) return { name: p === "/battery" ? "battery" : p.slice(1), view: () => <BatteryPage route={battery} /> };
  return { name: "not found", view: () => <NotFound /> };
}

function FreezeNoticeBox() {
  const state = useApp();
  const [error, setError] = useState<string | null>(null);
  if (!state.freezeNotice.value) return null;
  const send = (which: "save" | "send") => {
    const { written, stamp } = reportStamps(new Date());
    const call = which === "save" ? cmd.saveFreezeReport : cmd.sendFreezeReport;
    void call(written, stamp).then((r) => setError(r && !r.ok ? r.error : null));
  };
  return (
    <aside class="freeze-notice" role="status">
      <p class="freeze-notice-text">Your keyboard experienced an internal error.</p>
      {error !== null && <p class="modal-body freeze-error">{error}</p>}
      <div class="modal-actions">
        <button type="button" class="button button-ghost" onClick={() => send("save")}>
          Save the report
        </button>
        <button type="button" class="button button-primary" onClick={() => send("send")}>
          Send the report
        </button>
      </div>
    </aside>
  );
}

function RadioNotice() {
  const state = useApp();
  const offer = state.radioOffer.value;
  if (!offer) return null;
  const device = state.devices.value.get(offer.device_id);
  const model = device ? deviceName(device) : "keyboard";
  return (
    <aside class="radio-notice" role="status" aria-labelledby="radio-notice-title">
      <h2 id="radio-notice-title">Radio firmware {offer.version} is available</h2>
      <p>Updates the radio firmware on both halves to {offer.version}.</p>
      <p>For your {model}.</p>
      <div class="modal-actions">
        <button type="button" class="button button-ghost" onClick={() => void cmd.dismissRadioOffer(offer.version)}>
          Dismiss
        </button>
        <button
          type="button"
          class="button button-primary"
          onClick={() => {
            state.radioUpdate.value = offer;
            navigate("/flash");
          }}
        >
          Update
        </button>
      </div>
    </aside>
  );
}

// The log sheet, fetched the first time it opens. Opening and closing are applied as they happen
// (an entry arriving right after a close is new at the next opening); the page's root carries
// "logs-open" and "logs-full" while it shows, so the layout can make room for it.
function LogSheet() {
  const state = useApp();
  const open = state.logsOpen.value;
  const full = state.logSheet.full.value;
  useEffect(() => {
    let wasOpen = false;
    return effect(() => {
      const now = state.logsOpen.value;
      untracked(() => {
        if (now || wasOpen) sheetOpened(state, now);
        wasOpen = now;
      });
    });
  }, []);
  useEffect(() => {
    const root = document.documentElement.classList;
    root.toggle("logs-open", open);
    root.toggle("logs-full", open && full);
  }, [open, full]);
  return open ? <LogSheetView /> : null;
}

// Escape closes the log sheet unless a dialog (other than the heat map's introduction) is open.
export function installShellKeys(state: AppState, target: Document = document): () => void {
  const onKey = (e: KeyboardEvent) => {
    if (e.key !== "Escape") return;
    if (target.querySelector(".modal-backdrop:not(.heat-intro)")) return;
    state.logsOpen.value = false;
  };
  target.addEventListener("keydown", onKey);
  return () => target.removeEventListener("keydown", onKey);
}

function Shell() {
  const state = useApp();
  const r = route(path.value);
  const update = state.update.value.kind;
  return (
    <>
      <TopBar />
      <main class="view">
        <RouteBoundary key={path.value} name={r.name}>
          {r.view()}
        </RouteBoundary>
      </main>
      <div class="corner-notices">
        <FreezeNoticeBox />
        <RadioNotice />
      </div>
      {update === "prompt" && <UpdatePrompt />}
      {update !== "prompt" && update !== "closed" && <UpdateModal />}
      <LogSheet />
      <p class="sr-only" aria-live="polite" data-testid="announcer">
        {state.announcement.value}
      </p>
      <p class="sr-only" data-testid="status" data-kind={hasBridge() ? "answer" : "browser"}>
        {hasBridge() ? "Connected to the desktop app." : "Running in a browser."}
      </p>
    </>
  );
}

export function App(props: { state: AppState }) {
  return (
    <AppContext.Provider value={props.state}>
      <Shell />
    </AppContext.Provider>
  );
}
