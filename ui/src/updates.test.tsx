import { beforeAll, describe, expect, it, vi } from "vitest";
import { loadMarkdown } from "./releaseNotes";
import { navigate } from "./router";
import { startShell } from "./startup";
import { createAppState, type AppState } from "./state";
import { FakeBridge, fixture, Rejection, settle } from "./testing/fake";
import { usePageScaffolding } from "./testing/page";
import { openUpdateDialog } from "./updates";

const page = usePageScaffolding();
const found = { version: "2.2.0", currentVersion: "2.1.1", notes: "## Fixes\n\n- Faster pairing" };

function desktop(extra: Record<string, unknown> = {}): FakeBridge {
  return new FakeBridge({
    get_settings: { ...(fixture("settings") as object), update_check: true },
    list_devices: [],
    get_connection: fixture("connection_failed"),
    get_logs: { started_ms: 1, entries: [] },
    check_for_update: found,
    ...extra,
  });
}

// The shell on the settings page, with the band the start-up check filled.
async function onSettings(fake?: FakeBridge): Promise<{ state: AppState; root: HTMLElement }> {
  fake?.install();
  const state = createAppState("light");
  const root = page.mountApp(state);
  await startShell(state);
  navigate("/settings");
  // The settings view is a chunk of its own, read once up front (below).
  await vi.waitFor(() => expect(root.querySelector(".settings-page")).not.toBeNull());
  if (!fake) state.pendingUpdate.value = found;
  await settle();
  return { state, root };
}

function band(root: HTMLElement): HTMLButtonElement {
  const button = root.querySelector<HTMLButtonElement>(".update-band button");
  if (!button) throw new Error("no update band");
  return button;
}

// The dialog's name, as a screen reader gives it, and whether the focus is inside the dialog.
function dialog(root: HTMLElement): { name: string | null; focused: boolean } {
  const box = root.querySelector<HTMLElement>("[role=dialog]");
  const label = box?.getAttribute("aria-labelledby");
  const title = label ? document.getElementById(label) : null;
  return { name: title?.textContent ?? null, focused: !!box && box.contains(document.activeElement) };
}

// The notes' reader is fetched once up front, so the dialog draws them in its first frame.
beforeAll(async () => {
  await loadMarkdown();
  await import("./views/settings/SettingsPage");
});

describe("update dialog", () => {
  it("the band tells of the update the start-up check found", async () => {
    const { root } = await onSettings(desktop());
    expect(root.querySelector(".update-band-title")?.textContent).toBe("Corvane 2.2.0 is ready to install");
    expect(root.querySelector(".update-band .page-note")?.textContent).toBe("You're on 2.1.1. Installing restarts Corvane.");
    expect(band(root).textContent).toBe("See what's new");
  });

  // What the release lookup answers, and what the dialog then shows.
  const lookups: Array<[string, FakeBridge | undefined, string, string | null]> = [
    ["a pending update", desktop({ get_pending_update: found }), "Corvane 2.2.0 is available", null],
    ["none pending", desktop({ get_pending_update: null }), "Update failed", "no update is pending"],
    [
      "a build without the command",
      desktop(),
      "Update failed",
      "command get_pending_update failed: get_pending_update is not available in this build",
    ],
    ["a browser", undefined, "Update failed", "no backend to ask"],
  ];
  for (const [name, fake, title, error] of lookups) {
    it(`looks up the release: ${name}`, async () => {
      const { root } = await onSettings(fake);
      band(root).click();
      await settle();
      expect(dialog(root)).toEqual({ name: title, focused: true });
      expect(root.querySelector(".update-modal .freeze-error")?.textContent ?? null).toBe(error);
      if (error === null) {
        expect(root.querySelector(".update-modal .modal-body")?.textContent).toBe("You have 2.1.1");
        expect(root.querySelector(".update-modal h4")?.textContent).toBe("Fixes");
      }
      // Closing gives the focus back to the band's button.
      const closer = [...root.querySelectorAll<HTMLButtonElement>(".update-modal .modal-actions button")].find(
        (b) => b.textContent === "Not now" || b.textContent === "Close",
      );
      closer?.click();
      await settle();
      expect(root.querySelector(".update-modal")).toBeNull();
      expect(document.activeElement).toBe(band(root));
    });
  }

  it("while looking the dialog is named and holds the focus", async () => {
    const fake = desktop({ get_pending_update: found });
    fake.holding.add("get_pending_update");
    const { root } = await onSettings(fake);
    band(root).click();
    await settle();
    expect(dialog(root)).toEqual({ name: "Looking up the release…", focused: true });
    fake.release("get_pending_update", true);
    await settle();
    expect(dialog(root)).toEqual({ name: "Corvane 2.2.0 is available", focused: true });
    expect(document.activeElement?.textContent).toBe("Not now");
  });

  // What the install answers (or the progress it reports), and what the dialog then shows.
  type Step = { progress: unknown } | "answer";
  const installs: Array<[string, unknown, Step[], string, string]> = [
    ["before any progress", { artifact: "/x" }, [], "Updating", "Starting the download…"],
    ["half way", { artifact: "/x" }, [{ progress: { downloaded: 125, total: 250 } }], "Updating", "Downloading · 50%"],
    ["no total", { artifact: "/x" }, [{ progress: { downloaded: 125, total: null } }], "Updating", "Downloading…"],
    [
      "all of it",
      { artifact: "/x" },
      [{ progress: { downloaded: 100, total: 250 } }, { progress: { downloaded: 250, total: 250 } }],
      "Downloaded",
      "Corvane will restart when this finishes.",
    ],
    ["a debug build", { artifact: "/home/u/.cache/corvane/updates/corvane_2.2.0_amd64.deb" }, ["answer"], "Downloaded", "/home/u/.cache/corvane/updates/corvane_2.2.0_amd64.deb"],
    ["a bad signature", new Rejection("signature mismatch"), ["answer"], "Update failed", "command install_update failed: signature mismatch"],
  ];
  for (const [name, answer, steps, title, text] of installs) {
    it(`installs: ${name}`, async () => {
      const fake = desktop({ get_pending_update: found, install_update: answer });
      fake.holding.add("install_update");
      const { root } = await onSettings(fake);
      band(root).click();
      await settle();
      root.querySelector<HTMLButtonElement>(".update-modal .button-primary")?.click();
      await settle();
      for (const step of steps) {
        if (step === "answer") fake.release("install_update");
        else fake.emit("update-progress", step.progress);
        await settle();
      }
      expect(fake.sent("install_update")).toBe(1);
      expect(dialog(root)).toEqual({ name: title, focused: true });
      const shown = root.querySelector(".update-modal .progress-label, .update-modal .update-path, .update-modal .modal-body:last-of-type");
      expect(shown?.textContent).toBe(text);
    });
  }

  it("in a small window the notes wait behind their toggle", async () => {
    const { root } = await onSettings(desktop({ get_pending_update: found }));
    band(root).click();
    await settle();
    const toggle = root.querySelector<HTMLButtonElement>(".notes-toggle");
    const rows: Array<[string, string, boolean]> = [];
    for (let i = 0; i < 3; i++) {
      rows.push([toggle?.textContent ?? "", toggle?.getAttribute("aria-expanded") ?? "", !!root.querySelector(".update-modal.notes-shown")]);
      toggle?.click();
      await settle(1);
    }
    expect(rows).toEqual([
      ["Release notes", "false", false],
      ["Hide release notes", "true", true],
      ["Release notes", "false", false],
    ]);
    expect(toggle?.getAttribute("aria-controls")).toBe("update-notes");
  });

  it("a closed dialog stays closed when the lookup answers late", async () => {
    const fake = desktop({ get_pending_update: found });
    fake.holding.add("get_pending_update");
    const { state, root } = await onSettings(fake);
    const asked = openUpdateDialog(state);
    state.update.value = { kind: "closed" };
    fake.release("get_pending_update", true);
    await asked;
    await settle(1);
    expect(root.querySelector(".update-modal")).toBeNull();
  });

  it("Tab stays inside the dialog", async () => {
    const { root } = await onSettings(desktop({ get_pending_update: new Rejection("offline") }));
    band(root).click();
    await settle();
    const seen: string[] = [];
    for (let i = 0; i < 3; i++) {
      document.dispatchEvent(new KeyboardEvent("keydown", { key: "Tab", bubbles: true, cancelable: true }));
      seen.push(document.activeElement?.textContent ?? "");
    }
    expect(seen).toEqual(["Close", "Close", "Close"]);
  });
});
