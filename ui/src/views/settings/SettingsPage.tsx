// The settings page: who we are and whether an update waits, the theme and key colouring, how the
// program starts, the Vexa account, the battery views, the testing switches and starting over.
import type { ComponentChildren } from "preact";
import { useEffect, useState } from "preact/hooks";
import * as cmd from "../../bridge/commands";
import { hasBridge } from "../../bridge";
import type { StartupState } from "../../bridge/payloads";
import { type AppState, type Theme, useApp } from "../../state";
import { chooseTheme } from "../../theme";
import { UpdateBand } from "../../updates";
import { pageVersion } from "../../version";
import { browserClearList, clearBrowserData, desktopClearList, page } from "./clear";
import { makerSite, supportEmail } from "./logs";
import "./settings.css";

type CheckStatus = "none" | "browser" | "checking" | "ok" | "failed";
type ClearFlow = "idle" | "confirming" | "busy" | "failed";

const startupOff: StartupState = { at_login: false, minimized: false, tray: false };

// The testing switches show in development builds, and whenever one is on so it can be turned off.
export function testingShown(state: AppState, dev: boolean = import.meta.env.DEV): boolean {
  return hasBridge() && (dev || state.vexaStaging.value);
}

function Section(props: { id: string; title: string; children: ComponentChildren }) {
  return (
    <section id={props.id} class="settings-group" aria-labelledby={`${props.id}-title`}>
      <h2 id={`${props.id}-title`}>{props.title}</h2>
      {props.children}
    </section>
  );
}

// A row whose whole label toggles its switch.
function SwitchRow(props: { id: string; label: string; hint?: string; checked: boolean; onChange: (on: boolean) => void }) {
  const hint = props.hint === undefined ? undefined : `${props.id}-hint`;
  return (
    <label class="row" for={props.id}>
      <span class="row-text">
        <span class="row-label">{props.label}</span>
        {props.hint !== undefined && (
          <span class="row-hint" id={hint}>
            {props.hint}
          </span>
        )}
      </span>
      <input
        id={props.id}
        type="checkbox"
        class="switch"
        role="switch"
        checked={props.checked}
        aria-describedby={hint}
        onChange={(e) => props.onChange(e.currentTarget.checked)}
      />
    </label>
  );
}

function Icon(props: { d: string }) {
  return (
    <svg class="icon" viewBox="0 0 16 16" width="16" height="16" aria-hidden="true" focusable="false">
      <path d={props.d} fill="none" stroke="currentColor" stroke-width="1.4" stroke-linecap="round" stroke-linejoin="round" />
    </svg>
  );
}

const sun = "M8 5a3 3 0 1 0 0 6 3 3 0 0 0 0-6zM8 1v1.5M8 13.5V15M1 8h1.5M13.5 8H15M3 3l1 1M12 12l1 1M3 13l1-1M12 4l1-1";
const moon = "M13.5 9.5A5.5 5.5 0 0 1 6.5 2.5a5.5 5.5 0 1 0 7 7z";
const envelope = "M2 4h12v8H2zM2 4.5l6 4.5 6-4.5";

function Identity(props: { state: AppState; version: string | null }) {
  const { state } = props;
  const desktop = hasBridge();
  const [status, setStatus] = useState<CheckStatus>(desktop ? "none" : "browser");
  const announce = (text: string) => (state.announcement.value = text);
  const check = async () => {
    setStatus("checking");
    announce("Checking for updates");
    const r = await cmd.checkForUpdate();
    if (!r || !r.ok) {
      if (r) console.error(r.error);
      // What an earlier check found stays.
      setStatus("failed");
      announce("Couldn't check for updates");
      return;
    }
    if (r.value === null) {
      setStatus("ok");
      announce("Corvane is up to date");
      return;
    }
    state.pendingUpdate.value = r.value;
    setStatus("none");
    announce(`Corvane ${r.value.version} is ready to install`);
  };
  const found = state.pendingUpdate.value !== null;
  let line: ComponentChildren = null;
  if (!found && status !== "none") {
    const kind = status === "checking" ? " is-checking" : status === "ok" ? " is-ok" : status === "failed" ? " is-alert" : "";
    line = (
      <p class={`identity-status${kind}`}>
        {status === "checking" && <span class="spinner" aria-hidden="true" />}
        {status === "ok" && <span class="glyph glyph-check" aria-hidden="true" />}
        {status === "checking"
          ? "Checking for updates…"
          : status === "ok"
            ? "Up to date"
            : status === "failed"
              ? "Couldn't check for updates. Check your internet connection and try again."
              : "Browser version"}
      </p>
    );
  }
  return (
    <div class="identity">
      <img class="identity-mark" src="/icon.png" alt="" width="48" height="48" />
      <div class="identity-text">
        <p class="identity-name">Corvane</p>
        <p class="identity-version">{props.version === null ? "" : `Version ${props.version}`}</p>
        {line}
        <p class="identity-links">
          <a href={`mailto:${supportEmail}`}>
            <Icon d={envelope} />
            {supportEmail}
          </a>
          <a href={makerSite} target="_blank" rel="noopener noreferrer">
            {makerSite.replace(/^https:\/\//, "")}
          </a>
        </p>
      </div>
      {desktop && !found && (
        <button type="button" class="btn check-updates" disabled={status === "checking"} onClick={() => void check()}>
          {status === "checking" ? "Checking" : status === "failed" ? "Try again" : "Check for updates"}
        </button>
      )}
      {found && <UpdateBand />}
    </div>
  );
}

function ClearData() {
  const desktop = hasBridge();
  const [flow, setFlow] = useState<ClearFlow>("idle");
  const clear = async () => {
    if (!desktop) {
      clearBrowserData(window.localStorage, page.reload);
      return;
    }
    setFlow("busy");
    // On success the program restarts and no answer comes.
    const r = await cmd.clearAppData();
    if (r && !r.ok) {
      console.error(`could not clear application data: ${r.error}`);
      setFlow("failed");
    }
  };
  const confirming = flow === "confirming" || flow === "busy";
  return (
    <div class={`rows danger-row${confirming ? " is-confirming" : ""}`} aria-busy={flow === "busy"}>
      <div class="row">
        <span class="row-text">
          <span class="row-label">Clear application data</span>
          <span class="row-hint">Start over as if Corvane was just installed.</span>
        </span>
        {!confirming && (
          <button type="button" class="btn btn-danger btn-small" onClick={() => setFlow("confirming")}>
            Clear…
          </button>
        )}
      </div>
      {flow === "failed" && (
        <p class="clear-error" role="alert">
          Couldn't clear all application data.
        </p>
      )}
      {confirming && (
        <div class="clear-confirm">
          <p>This removes from this {desktop ? "computer" : "browser"}:</p>
          <ul>
            {(desktop ? desktopClearList : browserClearList).map((item) => (
              <li key={item}>{item}</li>
            ))}
          </ul>
          <p class="kept">Your keyboards, their firmware and your Vexa layouts are not touched.</p>
          <div class="clear-actions">
            <button type="button" class="btn btn-small" disabled={flow === "busy"} onClick={() => setFlow("idle")}>
              Cancel
            </button>
            <button
              type="button"
              class={`btn btn-danger is-solid btn-small${flow === "busy" ? " is-busy" : ""}`}
              disabled={flow === "busy"}
              onClick={() => void clear()}
            >
              Clear and restart
            </button>
          </div>
        </div>
      )}
    </div>
  );
}

export function SettingsView() {
  const state = useApp();
  const desktop = hasBridge();
  const [version, setVersion] = useState<string | null>(desktop ? null : pageVersion);
  const [startup, setStartup] = useState<StartupState>(startupOff);
  const [updateCheck, setUpdateCheck] = useState(false);
  const [signOutError, setSignOutError] = useState<string | null>(null);
  // A refused change draws the switches again, back to what the native side last confirmed.
  const [, setDrawn] = useState(0);
  const redraw = () => setDrawn((n) => n + 1);

  useEffect(() => {
    if (!desktop) return;
    let live = true;
    void cmd.appVersionText().then((v) => live && v !== undefined && setVersion(v));
    void cmd.getPendingUpdate().then((u) => {
      if (u) state.pendingUpdate.value = u;
    });
    void cmd.getStartup().then((r) => {
      if (!r || !live) return;
      if (r.ok) setStartup(r.value);
      else console.error(`could not read the startup settings: ${r.error}`);
    });
    void cmd.getSettings().then((s) => live && s && setUpdateCheck(s.update_check === true));
    return () => {
      live = false;
    };
  }, []);

  const confirm = (next: Partial<StartupState>) => setStartup((s) => ({ ...s, ...next }));
  const theme = state.theme.value;
  const colored = state.keyTypeColors.value;
  const account = state.vexaAccount.value;

  return (
    <section class="page settings-page">
      <header class="page-header">
        <h1>Settings</h1>
      </header>

      <Section id="settings-about" title="About">
        <Identity state={state} version={version} />
        <p class="about-text">Corvane, a live visual reference for your keyboard layout, right when you need it.</p>
      </Section>

      <Section id="settings-appearance" title="Appearance">
        <div class="rows">
          <div class="row">
            <span class="row-text">
              <span class="row-label" id="settings-theme-label">
                Theme
              </span>
            </span>
            <div class="choice" role="group" aria-labelledby="settings-theme-label">
              {(["light", "dark"] as Theme[]).map((t) => (
                <button
                  key={t}
                  type="button"
                  class={theme === t ? "is-active" : ""}
                  aria-pressed={theme === t}
                  onClick={() => chooseTheme(state, t)}
                >
                  <Icon d={t === "light" ? sun : moon} />
                  {t === "light" ? "Light" : "Dark"}
                </button>
              ))}
            </div>
          </div>
          {desktop && (
            <SwitchRow
              id="settings-key-colors"
              label="Color keys by type"
              hint="Modifiers, dual-function keys and macros each get their own color on your layout."
              checked={colored}
              onChange={(on) =>
                void cmd.setKeyTypeColors(on).then((s) => {
                  if (s) state.keyTypeColors.value = s.key_type_colors === true;
                  else redraw();
                })
              }
            />
          )}
          <div class={`key-preview${colored ? " colored" : ""}`} aria-hidden="true">
            <span class="cap">A</span>
            <span class="cap wide modifier">Shift</span>
            <span class="cap magic">
              Esc<small>Ctrl</small>
            </span>
            <span class="cap wide macro">Macro</span>
          </div>
        </div>
      </Section>

      {desktop && (
        <Section id="settings-startup" title="Startup">
          <div class="rows">
            <SwitchRow
              id="settings-at-login"
              label="Start Corvane when you log in"
              checked={startup.at_login}
              onChange={(on) =>
                void cmd.setStartAtLogin(on).then((r) => {
                  if (r?.ok) return confirm({ at_login: r.value });
                  if (r) console.error(`could not change start at login: ${r.error}`);
                  confirm({});
                })
              }
            />
            <SwitchRow
              id="settings-minimized"
              label="Start minimized"
              hint="The window stays out of the way until you open it."
              checked={startup.minimized}
              onChange={(on) => void cmd.setStartMinimized(on).then((s) => confirm(s ? { minimized: s.start_minimized } : {}))}
            />
            <SwitchRow
              id="settings-tray"
              label="Show in system tray"
              hint="Lists your keyboards and shows the live layer."
              checked={startup.tray}
              onChange={(on) => void cmd.setTray(on).then((s) => confirm(s ? { tray: s.tray ?? true } : {}))}
            />
            <SwitchRow
              id="settings-update-check"
              label="Check for updates on startup"
              checked={updateCheck}
              onChange={(on) =>
                void cmd.setUpdateCheck(on).then((s) => (s ? setUpdateCheck(s.update_check === true) : redraw()))
              }
            />
          </div>
        </Section>
      )}

      {account && (
        <Section id="settings-vexa" title="Vexa">
          <div class="rows">
            <div class="row">
              <span class="row-text">
                <span class="row-label">{account.name ? `Signed in as ${account.name}` : "Signed in"}</span>
                <span class="row-hint">Lets Corvane show your private layouts.</span>
              </span>
              <button
                type="button"
                class="btn btn-small"
                onClick={() =>
                  void cmd.vexaSignOut().then((r) => {
                    if (!r) return;
                    if (r.ok) state.vexaAccount.value = null;
                    setSignOutError(r.ok ? null : r.error);
                  })
                }
              >
                Sign out
              </button>
            </div>
            {signOutError !== null && (
              <p class="clear-error" role="alert">
                {signOutError}
              </p>
            )}
          </div>
        </Section>
      )}

      {desktop && (
        <Section id="settings-battery" title="Battery">
          <div class="rows">
            <div class="row">
              <a href="/battery">Battery telemetry</a>
            </div>
          </div>
        </Section>
      )}

      {testingShown(state) && (
        <Section id="settings-testing" title="Testing">
          <div class="rows">
            <SwitchRow
              id="settings-staging"
              label="Use Vexa staging"
              hint="Layouts production doesn't have are looked up on Vexa staging."
              checked={state.vexaStaging.value}
              onChange={(on) =>
                void cmd.setVexaStaging(on).then((s) => {
                  if (s) state.vexaStaging.value = s.vexa_staging;
                  else redraw();
                })
              }
            />
          </div>
        </Section>
      )}

      <Section id="settings-data" title="Application data">
        <ClearData />
      </Section>
    </section>
  );
}
