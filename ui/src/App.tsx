// The shell: the top bar, the routed view area, the corner notices, the update dialogs, the log
// sheet and the polite live region.
import { signal } from "@preact/signals";
import { Component, type ComponentChildren } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import * as cmd from "./bridge/commands";
import { hasBridge } from "./bridge";
import type { Layout } from "./bridge/generated";
import { openExternal, pinWindow } from "./bridge/operations";
import { deviceName, disconnect, modelSlugs } from "./connection";
import { navigate, path } from "./router";
import { checkForUpdates, flashBusy, reportStamps } from "./startup";
import { AppContext, type AppState, useApp } from "./state";
import { lazyView } from "./lazyView";
import type { BatteryRoute } from "./views/battery/BatteryPage";
import { ReleaseNotes } from "./releaseNotes";
import { KeyboardsView } from "./views/Keyboards";

// The configurator's web address, for its editor pages.
export const configuratorOrigin = "https://configure.vexa.app";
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

function TopBar() {
  const state = useApp();
  const layout = state.connection.value.status === "Ready" && state.connection.value.handshake !== null;
  const edit = editAddress(state);
  const pinned = state.windowPinned.value;
  const connected = state.connection.value.status !== "Disconnected";
  return (
    <nav class={`topbar${flashBusy(state) ? " is-locked" : ""}`} aria-label="Views">
      <span class="brand" data-testid="title">
        Corvane
      </span>
      <Tab href="/" label="Keyboards" />
      <Tab href="/layout" label="My Layout" disabled={!layout} />
      <Tab href="/heatmap" label="Train" disabled={!layout} />
      <Tab href="/flash" label="Flash" />
      <Tab href="/smart-layers" label="Smart Layers" />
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
          title={pinned ? "Unpin from front" : "Keep window in front"}
          aria-pressed={pinned}
          onClick={() =>
            void pinWindow(!pinned).then((ok) => {
              if (ok) state.windowPinned.value = !pinned;
            })
          }
        >
          <span aria-hidden="true">⊼</span>
          <span class="sr-only">{pinned ? "Unpin from front" : "Keep window in front"}</span>
        </button>
        <button type="button" class="icon-button" title="Activity log" onClick={() => (state.logsOpen.value = true)}>
          <span aria-hidden="true">≡</span>
          <span class="sr-only">Activity log</span>
        </button>
        <Tab href="/settings" label="Settings" />
        <button type="button" class="tab" disabled={!connected} onClick={() => void disconnect(state)}>
          Disconnect
        </button>
      </div>
    </nav>
  );
}

function Placeholder(props: { title: string }) {
  return (
    <section class="page">
      <header class="page-header">
        <h1>{props.title}</h1>
      </header>
      <p class="page-note">The {props.title} view comes in a later version.</p>
    </section>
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
const noLayout = signal<Layout | null>(null);

const BatteryPage = lazyView(() => import("./views/battery/BatteryPage").then((m) => m.BatteryView));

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

function SmartLayersRoute() {
  return <SmartLayersPage layout={noLayout} />;
}

export function route(p: string): { name: string; view: () => ComponentChildren } {
  const views: Record<string, string> = {
    "/layout": "Live layout",
    "/heatmap": "Training heat map",
    "/settings": "Settings",
    "/flash": "Flash",
  };
  if (p === "/") return { name: "keyboards", view: () => <KeyboardsView /> };
  if (p === "/smart-layers") return { name: "smart-layers", view: () => <SmartLayersRoute /> };
  const title = views[p];
  if (title) return { name: p.slice(1), view: () => <Placeholder title={title} /> };
  const battery = batteryRoute(p);
  if (battery) return { name: p === "/battery" ? "battery" : p.slice(1), view: () => <BatteryPage route={battery} /> };
  return { name: "not found", view: () => <NotFound /> };
}

const focusable =
  "a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex='-1'])";

// Keeps the keyboard focus inside an open dialog.
function Modal(props: { class: string; labelledBy: string; children: ComponentChildren }) {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const box = ref.current;
    if (!box) return;
    const first = box.querySelector<HTMLElement>(".modal-actions button:not([disabled])");
    first?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Tab") return;
      const items = [...box.querySelectorAll<HTMLElement>(focusable)];
      const head = items[0];
      const tail = items[items.length - 1];
      if (!head || !tail) return;
      if (e.shiftKey && document.activeElement === head) {
        e.preventDefault();
        tail.focus();
      } else if (!e.shiftKey && document.activeElement === tail) {
        e.preventDefault();
        head.focus();
      } else if (!box.contains(document.activeElement)) {
        e.preventDefault();
        head.focus();
      }
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, []);
  return (
    <div class="modal-backdrop">
      <div class={props.class} role="dialog" aria-modal="true" aria-labelledby={props.labelledBy} ref={ref}>
        {props.children}
      </div>
    </div>
  );
}

function UpdatePrompt() {
  const state = useApp();
  const answer = (enabled: boolean) => {
    state.update.value = { kind: "closed" };
    void cmd.setUpdateCheck(enabled).then(() => {
      if (enabled) void checkForUpdates(state);
    });
  };
  return (
    <Modal class="modal update-prompt" labelledBy="update-prompt-title">
      <h2 id="update-prompt-title" class="modal-title">
        Keep Corvane up to date?
      </h2>
      <p class="modal-body">
        Corvane can look for a new version each time it starts and tell you when
        <br />
        one is ready. You can change this later in Settings.
      </p>
      <div class="modal-actions">
        <button type="button" class="button button-primary" onClick={() => answer(true)}>
          Check automatically
        </button>
        <button type="button" class="button button-ghost" onClick={() => answer(false)}>
          Not now
        </button>
      </div>
    </Modal>
  );
}

function UpdateModal() {
  const state = useApp();
  const u = state.update.value;
  const close = () => (state.update.value = { kind: "closed" });
  const closeButton = (
    <div class="modal-actions">
      <button type="button" class="button button-ghost" onClick={close}>
        Close
      </button>
    </div>
  );
  let body: ComponentChildren = null;
  switch (u.kind) {
    case "looking":
      body = <p class="modal-body">Looking up the release…</p>;
      break;
    case "available":
      body = (
        <>
          <h2 id="update-modal-title" class="modal-title">
            Corvane {u.info.version} is available
          </h2>
          <p class="modal-body">You have {u.info.currentVersion}</p>
          {u.info.notes.trim() === "" ? (
            <p class="changelog">No release notes for this version.</p>
          ) : (
            <ReleaseNotes text={u.info.notes} />
          )}
          <div class="modal-actions">
            <button type="button" class="button button-ghost" onClick={close}>
              Not now
            </button>
            <button
              type="button"
              class="button button-primary"
              onClick={() => {
                state.update.value = { kind: "downloading", downloaded: null, total: null };
                void cmd.installUpdate().then((r) => {
                  if (r && !r.ok) state.update.value = { kind: "failed", error: r.error };
                  else if (r?.ok && r.value) state.update.value = { kind: "debug", path: r.value.artifact };
                });
              }}
            >
              Install and restart
            </button>
          </div>
        </>
      );
      break;
    case "downloading": {
      const known = u.downloaded !== null && u.total !== null && u.total > 0;
      const percent = known && u.downloaded !== null && u.total ? Math.floor((u.downloaded * 100) / u.total) : 0;
      const label =
        u.downloaded === null ? "Starting the download…" : known ? `Downloading · ${percent}%` : "Downloading…";
      body = (
        <>
          <h2 id="update-modal-title" class="modal-title">
            Updating
          </h2>
          <div
            class={`progress-bar${known ? "" : " is-indeterminate"}`}
            role="progressbar"
            aria-valuemax={100}
            aria-valuenow={known ? percent : undefined}
          >
            <div class="progress-fill" style={known ? { width: `${percent}%` } : undefined} />
          </div>
          <p class="progress-label">{label}</p>
        </>
      );
      break;
    }
    case "downloaded":
      body = (
        <>
          <h2 id="update-modal-title" class="modal-title">
            Downloaded
          </h2>
          <p class="modal-body">Corvane will restart when this finishes.</p>
        </>
      );
      break;
    case "debug":
      body = (
        <>
          <p class="modal-body">
            A debug build stops here rather than replacing itself. The
            <br />
            verified artifact is at:
          </p>
          <p class="update-path">{u.path}</p>
          {closeButton}
        </>
      );
      break;
    case "failed":
      body = (
        <>
          <h2 id="update-modal-title" class="modal-title">
            Update failed
          </h2>
          <p class="modal-body freeze-error">{u.error}</p>
          {closeButton}
        </>
      );
      break;
    default:
      return null;
  }
  return (
    <Modal class="modal update-modal" labelledBy="update-modal-title">
      {body}
    </Modal>
  );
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

function LogSheet() {
  const state = useApp();
  if (!state.logsOpen.value) return null;
  return (
    <aside class="log-sheet" aria-label="Activity log">
      <header class="page-header">
        <h2>Activity log</h2>
        <button type="button" class="icon-button" title="Close" onClick={() => (state.logsOpen.value = false)}>
          ×
        </button>
      </header>
      <p class="page-note">The activity log view comes in a later version.</p>
    </aside>
  );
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
      <FreezeNoticeBox />
      <RadioNotice />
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
