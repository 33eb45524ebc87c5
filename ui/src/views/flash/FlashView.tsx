// The flash view: picks the firmware (a file chosen or dropped, a layout from Vexa, the latest radio
// firmware), shows what will be written, guides the keyboard into reset mode, follows the run and
// ends on the result or a failure with one action. The native side does the work; this view asks
// for it and shows the flash state it reports.
import { signal } from "@preact/signals";
import { useEffect, useRef } from "preact/hooks";
import { configurator } from "../../../../data/vexa/origins.json";
import { hasBridge } from "../../bridge";
import * as cmd from "../../bridge/commands";
import type { DeviceInfo, FlashSnapshot, NewerRevision } from "../../bridge/generated";
import { pickFiles } from "../../bridge/operations";
import { navigate } from "../../router";
import type { AppState } from "../../state";
import { useApp } from "../../state";
import { linkText, parseFlashLink } from "./flash_link";
import { flashBusy } from "./store";
import {
  acceptedExtensions,
  actionLabel,
  describeFirmware,
  doneText,
  failureOf,
  type FailureAction,
  filterName,
  hintOf,
  newerNotice,
  resetPicture,
  resetTexts,
  type Screen,
  screenOf,
  screenTitle,
  stepperOf,
  writingOf,
} from "./logic";
import "./flash.css";

// The layout link's placeholder: the configurator's address and an ellipsis.
export const linkPlaceholder = `${configurator}/…`;
// The maker's help page on the udev rules.
export const linuxHelp = "https://norvik.app/help/linux-udev";

// The view's own state, one per application state.
function createFlashUi() {
  return {
    newer: signal<NewerRevision | null>(null),
    preparing: signal<"file" | "vexa" | "radio" | null>(null),
    // A command's failure, for the alert hero.
    failure: signal<string | null>(null),
    radioFailure: signal<string | null>(null),
    linkMode: signal(false),
    linkText: signal(""),
    // The highest percentage the bar has shown in this run.
    mark: { value: 0 },
    // The bootloader flash has begun writing.
    wrote: { value: false },
    heldFor: { value: null as string | null },
    linksSeen: { value: 0 },
  };
}
type FlashUi = ReturnType<typeof createFlashUi>;
const uis = new WeakMap<AppState, FlashUi>();
export function flashUi(state: AppState): FlashUi {
  let ui = uis.get(state);
  if (!ui) uis.set(state, (ui = createFlashUi()));
  return ui;
}

export function chosenKeyboard(state: AppState): DeviceInfo | null {
  const id = state.flashChoice.value;
  const picked = id !== null ? state.devices.value.get(id) : undefined;
  if (picked) return picked;
  const s = state.connection.value;
  if (s.status !== "Disconnected" && s.device) return s.device;
  // A keyboard in reset mode is never connected: when it is the only one there, it is the one to flash.
  const waiting = [...state.devices.value.values()].filter((d) => d.kind !== "Keyboard");
  return waiting.length === 1 && waiting[0] ? waiting[0] : null;
}

// The model of the keyboard a run is under way on, when the state names it.
function flashedModel(snapshot: FlashSnapshot | null): DeviceInfo["model"] {
  const s = snapshot?.state;
  if (!s || typeof s === "string") return null;
  if ("WaitingForBootloader" in s) return s.WaitingForBootloader.target.model;
  if ("Updating" in s) return s.Updating.device.model;
  return null;
}

// A reply or event replaces the stored state only when it is the newer snapshot.
function store(state: AppState, snapshot: FlashSnapshot | undefined | void): void {
  if (!snapshot) return;
  const now = state.flash.peek();
  if (!now || snapshot.revision >= now.revision) state.flash.value = snapshot;
}

async function refresh(state: AppState): Promise<void> {
  store(state, await cmd.getFlash());
}

async function prepared(state: AppState, result: { ok: boolean; error?: string } | undefined): Promise<boolean> {
  const ui = flashUi(state);
  if (result && !result.ok) ui.failure.value = result.error ?? null;
  if (result?.ok) ui.failure.value = null;
  await refresh(state);
  return !!result?.ok;
}

export async function prepareFile(state: AppState, path: string): Promise<void> {
  const ui = flashUi(state);
  ui.preparing.value = "file";
  try {
    await prepared(state, await cmd.flashPrepareFile(path));
  } finally {
    ui.preparing.value = null;
  }
}

async function prepareVexa(state: AppState, source: cmd.VexaSource): Promise<void> {
  const ui = flashUi(state);
  ui.preparing.value = "vexa";
  try {
    if (await prepared(state, await cmd.flashPrepareVexa(source))) ui.newer.value = null;
  } finally {
    ui.preparing.value = null;
  }
}

async function prepareRadio(state: AppState): Promise<void> {
  const ui = flashUi(state);
  ui.preparing.value = "radio";
  ui.radioFailure.value = null;
  try {
    const result = await cmd.flashPrepareRadio();
    if (result && !result.ok) ui.radioFailure.value = result.error;
    await refresh(state);
  } finally {
    ui.preparing.value = null;
  }
}

async function chooseFile(state: AppState): Promise<void> {
  const extensions = acceptedExtensions(chosenKeyboard(state));
  const picked = await pickFiles("Select firmware file", false, false, filterName(extensions), extensions);
  // Without the desktop app there is no file dialog and nothing to flash with.
  if (!picked) {
    flashUi(state).failure.value = cmd.desktopFlash;
    return;
  }
  if (!picked.ok) {
    flashUi(state).failure.value = picked.error;
    return;
  }
  const path = Array.isArray(picked.value) ? picked.value[0] : picked.value;
  if (path) await prepareFile(state, path);
}

async function start(state: AppState, force: boolean): Promise<void> {
  const ui = flashUi(state);
  const chosen = chosenKeyboard(state);
  if (!chosen) return;
  // Each flash starts its bar from nothing.
  ui.mark.value = 0;
  ui.wrote.value = false;
  state.flashProgress.value = null;
  const result = await cmd.flashStart(chosen.id, force);
  if (!result) return;
  if (!result.ok) ui.failure.value = result.error;
  else {
    ui.failure.value = null;
    store(state, result.value);
  }
}

async function failureAction(state: AppState, action: FailureAction): Promise<void> {
  switch (action) {
    case "force":
      return start(state, true);
    case "retry":
      // Back to the prepared firmware, ready to be written again.
      store(state, await cmd.flashCancel());
      return;
    case "close":
      store(state, await cmd.flashReset());
      return;
    case "choose":
      store(state, await cmd.flashReset());
      return chooseFile(state);
  }
}

// Takes over the pending flash link: a keyboard must be chosen, and a running flash keeps its firmware.
function takeLinks(state: AppState, chosen: DeviceInfo | null): void {
  const ui = flashUi(state);
  const links = state.links.value;
  if (links.length <= ui.linksSeen.value || !chosen) return;
  const link = links[links.length - 1] ?? "";
  ui.linksSeen.value = links.length;
  if (flashBusy(state)) {
    console.info("flash link ignored: a flash is running");
    return;
  }
  const parsed = parseFlashLink(link);
  if ("error" in parsed) {
    console.error(parsed.error.text);
    return;
  }
  void prepareVexa(state, { link: { pid: chosen.pid, link: linkText(parsed.ok) } });
}

function Stepper(props: { screen: Screen; snapshot: FlashSnapshot | null; chosen: DeviceInfo | null }) {
  const { labels, current, failed } = stepperOf(props.screen, props.snapshot, props.chosen);
  return (
    <div class="steps-bar">
      <ol class="stepper" aria-label="Steps">
        {labels.map((label, i) => {
          const cls = i < current ? "is-done" : i === current ? (failed ? "is-failed" : "is-current") : "";
          return (
            <li key={label} class={`step ${cls}`.trim()} aria-current={i === current && !failed ? "step" : undefined}>
              <span class="step-mark" aria-hidden="true">
                {i < current ? "✓" : i === current && failed ? "!" : String(i + 1)}
              </span>
              <span class="step-label">{label}</span>
            </li>
          );
        })}
      </ol>
      <p class="stepper-compact">
        Step {current + 1} of {labels.length}: {labels[current]}
      </p>
    </div>
  );
}

function NewerNotice(props: { newer: NewerRevision; onFlash: () => void; busy: boolean }) {
  return (
    <p class="notice">
      {newerNotice(props.newer.title, props.newer.created_at)}{" "}
      <button type="button" class="btn btn-primary btn-small" disabled={props.busy} onClick={props.onFlash}>
        Flash it
      </button>
    </p>
  );
}

function Choices(props: { state: AppState; chosen: DeviceInfo | null }) {
  const { state, chosen } = props;
  const ui = flashUi(state);
  const busy = ui.preparing.value !== null;
  const radioOffered = chosen?.model === "WirelessPellion";
  return (
    <div class="flash-choices">
      <button type="button" class="btn way-file" disabled={busy} onClick={() => void chooseFile(state)}>
        Choose a file
      </button>
      <p class="flash-or">or</p>
      {ui.linkMode.value ? (
        <form
          class="flash-link-form"
          onSubmit={(e) => {
            e.preventDefault();
            const url = ui.linkText.value.trim();
            if (url) void prepareVexa(state, { url });
          }}
        >
          <label for="flash-link-input">Vexa layout link</label>
          <input
            id="flash-link-input"
            class="input"
            type="url"
            placeholder={linkPlaceholder}
            value={ui.linkText.value}
            onInput={(e) => (ui.linkText.value = e.currentTarget.value)}
          />
          <button type="submit" class="btn btn-primary btn-small" disabled={busy}>
            Get firmware
          </button>
        </form>
      ) : (
        <button type="button" class="text-button" onClick={() => (ui.linkMode.value = true)}>
          Use a layout link instead
        </button>
      )}
      {state.vexaStaging.value && <span class="badge">Vexa staging on</span>}
      {ui.preparing.value === "vexa" && (
        <p class="flash-wait" role="status">
          <span class="spinner" aria-hidden="true" />
          Getting the firmware from Vexa…
        </p>
      )}
      {radioOffered && (
        <button
          type="button"
          class="text-button radio-fetch"
          disabled={busy}
          onClick={() => void prepareRadio(state)}
        >
          {ui.preparing.value === "radio" ? (
            <>
              <span class="spinner" aria-hidden="true" />
              Getting the latest radio firmware…
            </>
          ) : (
            "Get the latest radio firmware"
          )}
        </button>
      )}
      <p class="flash-hint">{hintOf(chosen)}</p>
    </div>
  );
}

export function FlashView() {
  const state = useApp();
  const ui = flashUi(state);
  const chosen = chosenKeyboard(state);
  const snapshot = state.flash.value;
  const { screen, longWait } = screenOf(snapshot, chosen !== null);
  const firmware = snapshot?.firmware ?? null;
  const running = flashBusy(state);

  // Holding the chosen keyboard, then asking Vexa for a newer revision of its layout. The hold closes
  // the live connection, so the keyboard stays chosen by its id.
  useEffect(() => {
    if (!chosen || running || ui.heldFor.value === chosen.id) return;
    ui.heldFor.value = chosen.id;
    state.flashChoice.value = chosen.id;
    ui.newer.value = null;
    void cmd.flashHold(chosen.id).then(async (held) => {
      if (held && !held.ok) console.error(held.error);
      const newer = await cmd.flashCheckVexa();
      if (newer?.ok) ui.newer.value = newer.value;
      else if (newer) console.error(newer.error);
    });
  }, [chosen?.id]);

  useEffect(() => takeLinks(state, chosen), [state.links.value, chosen?.id]);

  // Leaving the view with nothing under way lets the keyboard go.
  useEffect(
    () => () => {
      if (ui.heldFor.value === null || flashBusy(state)) return;
      ui.heldFor.value = null;
      state.flashChoice.value = null;
      void cmd.flashHold(null);
    },
    [],
  );

  // A drop hands over the first path, while nothing is being written. One made on another view,
  // before this one opened, is not taken.
  const dropped = state.droppedPaths.value;
  const before = useRef(state.droppedPaths.peek());
  useEffect(() => {
    if (!dropped) return;
    state.droppedPaths.value = null;
    if (dropped === before.current) return;
    const first = dropped[0];
    if (first === undefined || running) return;
    void prepareFile(state, first);
  }, [dropped]);

  // In a browser a file dropped here would replace the page, and a page has nothing to flash it with:
  // the view takes the drop and says so.
  useEffect(() => {
    if (hasBridge()) return;
    const files = (e: DragEvent) => e.dataTransfer?.types.includes("Files") ?? false;
    const over = (e: DragEvent) => {
      if (files(e)) e.preventDefault();
    };
    const drop = (e: DragEvent) => {
      if (!files(e)) return;
      e.preventDefault();
      ui.failure.value = cmd.desktopFlash;
    };
    window.addEventListener("dragover", over);
    window.addEventListener("drop", drop);
    return () => {
      window.removeEventListener("dragover", over);
      window.removeEventListener("drop", drop);
    };
  }, []);

  // The radio notice's "Update".
  const offer = state.radioUpdate.value;
  useEffect(() => {
    if (!offer) return;
    state.radioUpdate.value = null;
    if (!running) void prepareRadio(state);
  }, [offer]);

  const writing = writingOf(snapshot, state.flashProgress.value);
  if (screen === 5) {
    if (writing.percent > ui.mark.value) ui.mark.value = writing.percent;
    if (snapshot && typeof snapshot.state !== "string" && "Flashing" in snapshot.state) ui.wrote.value = true;
  }
  if (screen <= 2) {
    ui.mark.value = 0;
    ui.wrote.value = false;
  }
  const model = flashedModel(snapshot) ?? chosen?.model ?? null;
  const failure = screen === 7 ? failureOf(snapshot, model, ui.wrote.value) : null;
  const title = screenTitle(screen, snapshot, chosen, failure);
  const dark = state.theme.value === "dark";
  const radio = !!firmware && "Radio" in firmware.source;
  const connectedByCable = chosen?.transport === "Usb" && state.devices.value.has(chosen.id);

  return (
    <section class="page flash" data-screen={screen} aria-labelledby="flash-title">
      {state.dragPaths.value !== null && (
        <div class="drop-veil" role="status">
          <p>Drop to flash this file</p>
        </div>
      )}
      {screen !== 0 && <Stepper screen={screen} snapshot={snapshot} chosen={chosen} />}
      {ui.failure.value !== null && (
        <div class="hero is-alert" role="alert">
          <p>{ui.failure.value}</p>
          {/* In a browser every flash command is refused for want of the desktop app, which the
              sentence says in full: the log has nothing more on it. */}
          {hasBridge() && (
            <button type="button" class="text-button" onClick={() => (state.logsOpen.value = true)}>
              Open logs
            </button>
          )}
        </div>
      )}
      {ui.radioFailure.value !== null && (
        <p class="notice is-alert" role="alert">
          <strong>Couldn't get the radio firmware: </strong>
          {ui.radioFailure.value}
        </p>
      )}
      {ui.newer.value && screen === 1 && (
        <NewerNotice
          newer={ui.newer.value}
          busy={ui.preparing.value !== null}
          onFlash={() => void prepareVexa(state, "latestForConnected")}
        />
      )}
      <header class="page-header">
        <h1 class="flash-title" id="flash-title">
          {title}
        </h1>
      </header>
      {screen === 0 && (
        <>
          <p>Pick the keyboard you want to flash from the keyboards list.</p>
          <button type="button" class="btn btn-primary" onClick={() => navigate("/")}>
            Back to keyboards
          </button>
        </>
      )}
      {(screen === 1 || screen === 2) && (
        <p class={`hero-note${connectedByCable ? "" : " is-alert"}`}>
          Connect the keyboard with the USB cable and connect both halves with their cable.
        </p>
      )}
      {screen === 1 && <Choices state={state} chosen={chosen} />}
      {screen === 2 && firmware && (
        <>
          <FirmwareLine firmware={firmware} />
          <div class="flash-actions">
            <button type="button" class="btn btn-primary flash-now" onClick={() => void start(state, false)}>
              Flash now
            </button>
            <button type="button" class="text-button flash-other" onClick={() => void chooseFile(state)}>
              Choose another file
            </button>
          </div>
        </>
      )}
      {screen === 3 && (
        <>
          <img class="reset-picture" src={resetPicture(model, dark)} width={320} height={200} alt="" />
          <p class="reset-text">{resetTexts[model ?? "other"]}</p>
          <p class="status-line" aria-live="polite">
            {longWait ? "Waiting for the reset button, for up to a minute" : "Waiting for the reset button"}
          </p>
          <CancelButton state={state} />
        </>
      )}
      {screen === 4 && (
        <>
          <p class="reset-text">
            {radio
              ? "Your keyboard is restarting in reset mode. The radio firmware update starts on its own."
              : "Your keyboard is restarting in reset mode. Flashing starts on its own."}
          </p>
          <CancelButton state={state} />
        </>
      )}
      {screen === 5 && (
        <>
          <p>Please don't disconnect the keyboard until it's done.</p>
          <div
            class="bar"
            role="progressbar"
            aria-label="Progress"
            aria-valuemin={0}
            aria-valuemax={100}
            aria-valuenow={ui.mark.value}
          >
            <div class="bar-fill" style={{ width: `${ui.mark.value}%` }} />
          </div>
          <p class="status-line" aria-live="polite">
            {writing.status}
          </p>
        </>
      )}
      {screen === 6 && (
        <>
          <p class="done-text">{doneText(snapshot)}</p>
          <button
            type="button"
            class="btn btn-primary flash-again"
            onClick={() => void cmd.flashReset().then((s) => store(state, s))}
          >
            Flash again
          </button>
        </>
      )}
      {screen === 7 && failure && (
        <>
          <p class="failure-text">
            {failure.linuxHelp ? (
              <>
                {failure.text}{" "}
                <a href={linuxHelp} target="_blank" rel="noreferrer">
                  How to set up Linux
                </a>
              </>
            ) : (
              failure.text
            )}
          </p>
          <button
            type="button"
            class="btn btn-primary failure-action"
            data-action={failure.action}
            onClick={() => void failureAction(state, failure.action)}
          >
            {actionLabel(failure.action)}
          </button>
        </>
      )}
    </section>
  );
}

function FirmwareLine(props: { firmware: NonNullable<FlashSnapshot["firmware"]> }) {
  const { name, text } = describeFirmware(props.firmware);
  return (
    <p class="flash-file">
      {name !== null && (
        <>
          <strong>{name}</strong>.{" "}
        </>
      )}
      {text}
    </p>
  );
}

function CancelButton(props: { state: AppState }) {
  return (
    <button
      type="button"
      class="btn flash-cancel"
      onClick={() => void cmd.flashCancel().then((s) => store(props.state, s))}
    >
      Cancel
    </button>
  );
}
