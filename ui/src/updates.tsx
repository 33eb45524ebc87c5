// The application's own updates: the question at first start, the band that tells of a found
// update, and the dialog that shows its release and installs it.
import type { ComponentChildren } from "preact";
import { useState } from "preact/hooks";
import * as cmd from "./bridge/commands";
import { boxed, opt } from "./bridge/decode";
import type { PageEvents } from "./bridge/events";
import { invokeCommand, type Result } from "./bridge/index";
import { updateInfo, type DownloadProgress, type UpdateInfo } from "./bridge/payloads";
import { Modal } from "./modal";
import { ReleaseNotes } from "./releaseNotes";
import { type AppState, useApp } from "./state";

// Asks the native side to look for an update; one found shows the band.
export async function checkForUpdates(state: AppState): Promise<void> {
  const result = await cmd.checkForUpdate();
  if (!result) return;
  if (!result.ok) {
    console.error(result.error);
    return;
  }
  state.pendingUpdate.value = result.value;
}

// What the native side holds from its last check. Unlike the other reads, its failure is shown in
// the dialog that asked.
async function lookUpRelease(): Promise<Result<UpdateInfo | null>> {
  const result = await invokeCommand("get_pending_update", {}, boxed(opt(updateInfo)));
  if (!result) return { ok: false, error: "no backend to ask" };
  if (!result.ok) return result;
  return { ok: true, value: result.value.value };
}

// Opens the dialog on the release the last check found.
export async function openUpdateDialog(state: AppState): Promise<void> {
  state.update.value = { kind: "looking" };
  const found = await lookUpRelease();
  // Closed while asking: nothing to show.
  if (state.update.peek().kind !== "looking") return;
  if (!found.ok) {
    console.error(found.error);
    state.update.value = { kind: "failed", error: found.error };
    return;
  }
  if (!found.value) {
    // The band that opened the dialog stays, so the focus has its way back; a new check renews it.
    state.update.value = { kind: "failed", error: "no update is pending" };
    return;
  }
  state.pendingUpdate.value = found.value;
  state.update.value = { kind: "available", info: found.value };
}

// "update-progress": the download's bytes so far; a total of 0 counts as unknown.
export function applyUpdateProgress(state: AppState, d: DownloadProgress): void {
  const total = d.total === 0 ? null : d.total;
  if (total !== null && d.downloaded >= total) state.update.value = { kind: "downloaded" };
  else state.update.value = { kind: "downloading", downloaded: d.downloaded, total };
}

export function subscribeUpdates(state: AppState, events: PageEvents): () => void {
  return events.on("update-progress", (d) => applyUpdateProgress(state, d));
}

function install(state: AppState): void {
  state.update.value = { kind: "downloading", downloaded: null, total: null };
  void cmd.installUpdate().then((r) => {
    if (!r) return;
    // A release build restarts without answering; a debug build answers where it left the file.
    if (!r.ok) state.update.value = { kind: "failed", error: r.error };
    else if (r.value) state.update.value = { kind: "debug", path: r.value.artifact };
    else state.update.value = { kind: "downloaded" };
  });
}

export function UpdatePrompt() {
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
        Corvane can look for a new version each time it starts and tell you when one is ready. You can change this later in Settings.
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

function Title(props: { children: ComponentChildren }) {
  return (
    <h2 id="update-modal-title" class="modal-title">
      {props.children}
    </h2>
  );
}

function Progress(props: { downloaded: number | null; total: number | null }) {
  const { downloaded, total } = props;
  const percent = downloaded !== null && total !== null && total > 0 ? Math.floor((downloaded * 100) / total) : null;
  const label = downloaded === null ? "Starting the download…" : percent !== null ? `Downloading · ${percent}%` : "Downloading…";
  return (
    <>
      <div
        class={`progress-bar${percent === null ? " is-indeterminate" : ""}`}
        role="progressbar"
        aria-labelledby="update-progress-label"
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={percent ?? undefined}
      >
        <div class="progress-fill" style={percent !== null ? { width: `${percent}%` } : undefined} />
      </div>
      <p id="update-progress-label" class="progress-label">
        {label}
      </p>
    </>
  );
}

export function UpdateModal() {
  const state = useApp();
  const [notesShown, setNotesShown] = useState(false);
  const u = state.update.value;
  const close = () => (state.update.value = { kind: "closed" });
  const closeButton = (
    <div class="modal-actions">
      <button type="button" class="button button-ghost" onClick={close}>
        Close
      </button>
    </div>
  );
  let body: ComponentChildren;
  switch (u.kind) {
    case "looking":
      body = <Title>Looking up the release…</Title>;
      break;
    case "available":
      body = (
        <>
          <Title>Corvane {u.info.version} is available</Title>
          <p class="modal-body">You have {u.info.currentVersion}</p>
          {/* Shown only where the window is too small for the notes beside everything else. */}
          <button
            type="button"
            class="button button-ghost notes-toggle"
            aria-expanded={notesShown}
            aria-controls="update-notes"
            onClick={() => setNotesShown(!notesShown)}
          >
            {notesShown ? "Hide release notes" : "Release notes"}
          </button>
          <div id="update-notes" class="update-notes">
            {(u.info.notes ?? "").trim() === "" ? (
              <p class="changelog">No release notes for this version.</p>
            ) : (
              <ReleaseNotes text={u.info.notes ?? ""} />
            )}
          </div>
          <div class="modal-actions">
            <button type="button" class="button button-ghost" onClick={close}>
              Not now
            </button>
            <button type="button" class="button button-primary" onClick={() => install(state)}>
              Install and restart
            </button>
          </div>
        </>
      );
      break;
    case "downloading":
      body = (
        <>
          <Title>Updating</Title>
          <Progress downloaded={u.downloaded} total={u.total} />
        </>
      );
      break;
    case "downloaded":
      body = (
        <>
          <Title>Downloaded</Title>
          <p class="modal-body">Corvane will restart when this finishes.</p>
        </>
      );
      break;
    case "debug":
      body = (
        <>
          <Title>Downloaded</Title>
          <p class="modal-body">
            A debug build stops here rather than replacing itself. The verified artifact is at:
          </p>
          <p class="update-path">{u.path}</p>
          {closeButton}
        </>
      );
      break;
    case "failed":
      body = (
        <>
          <Title>Update failed</Title>
          <p class="modal-body freeze-error">{u.error}</p>
          {closeButton}
        </>
      );
      break;
    default:
      return null;
  }
  return (
    <Modal class={`modal update-modal${notesShown ? " notes-shown" : ""}`} labelledBy="update-modal-title">
      {body}
    </Modal>
  );
}

// Tells of the update the last check found, with the way into the dialog.
export function UpdateBand() {
  const state = useApp();
  const found = state.pendingUpdate.value;
  if (!found) return null;
  return (
    <section class="update-band is-new" aria-labelledby="update-band-title">
      <div>
        <h2 id="update-band-title" class="update-band-title">
          Corvane {found.version} is ready to install
        </h2>
        <p class="page-note">You're on {found.currentVersion}. Installing restarts Corvane.</p>
      </div>
      <button
        type="button"
        class="btn btn-primary"
        onClick={(e) => {
          // WebKit leaves a clicked button unfocused; the dialog gives the focus back to it.
          e.currentTarget.focus();
          void openUpdateDialog(state);
        }}
      >
        See what's new
      </button>
    </section>
  );
}
