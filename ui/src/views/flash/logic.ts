// What the flash view shows, worked out from the native flash state and the chosen keyboard: the
// screen, the wait, the progress and its status text, the stepper, the failure's texts and action,
// the accepted file extensions and the hints.
import type {
  DeviceInfo,
  FirmwareDescriptor,
  FlashProgress,
  FlashSnapshot,
  FlashState,
  Half,
  KeyboardModel,
  UpdateFailure,
  UpdatePhase,
  UpdatePhaseValue,
  UpdatePlan,
  UpdateRun,
  UpdateStep,
} from "../../bridge/generated";

export type Screen = 0 | 1 | 2 | 3 | 4 | 5 | 6 | 7;

export const flashModelNames: Record<KeyboardModel, string> = {
  SkelmirQv: "Skelmir QV",
  FennicQv: "Fennic QV",
  Quarrender: "Quarrender",
  Pellion: "Pellion",
  WirelessPellion: "Wireless Pellion",
};

export function runOf(state: FlashState): UpdateRun | null {
  if (typeof state === "string") return null;
  if ("Updating" in state) return state.Updating.run;
  if ("Updated" in state) return state.Updated.run;
  if ("UpdateFailed" in state) return state.UpdateFailed.run;
  return null;
}

export function isRadio(firmware: FirmwareDescriptor | null | undefined): boolean {
  return !!firmware && "Radio" in firmware.source;
}

export interface ScreenOf {
  screen: Screen;
  // Waiting for reset mode: the user presses nothing, the keyboard restarts by itself (screen 4).
  selfReset: boolean;
  // The wait for the reset button lasts up to a minute.
  longWait: boolean;
}

// The screen for a flash state. A run waiting for the bootloader over Bluetooth has asked the
// keyboard to restart into reset mode itself; a cable run waiting for the bridge needs the reset
// button, for as long as the bridge is awaited.
export function screenOf(snapshot: FlashSnapshot | null, chosen: boolean): ScreenOf {
  const plain = (screen: Screen): ScreenOf => ({ screen, selfReset: false, longWait: false });
  const state = snapshot?.state ?? "SelectingFirmware";
  if (state === "SelectingFirmware") {
    if (!chosen) return plain(0);
    return plain(snapshot?.firmware ? 2 : 1);
  }
  if (state === "Complete") return plain(6);
  if ("WaitingForBootloader" in state) return plain(3);
  if ("Flashing" in state) return plain(5);
  if ("Updated" in state) return plain(6);
  if ("Failed" in state || "UpdateFailed" in state) return plain(7);
  const run = state.Updating.run;
  if (run.wait?.wait === "Bootloader") {
    return run.plan === "CableBundle"
      ? { screen: 3, selfReset: false, longWait: true }
      : { screen: 4, selfReset: true, longWait: false };
  }
  return plain(5);
}

// ---- Progress ----

const phaseOrder: readonly UpdatePhase[] = [
  "Connecting", "Reading", "OpeningSession", "Declaring", "Writing", "Restarting", "WaitingForRight", "Verifying",
  "Confirming", "Confirmed", "Reverting", "WaitingForKeyboard",
];
const weights: Record<UpdatePlan, readonly number[]> = {
  CableBundle: [4, 2, 4, 2, 38, 4, 6, 6, 4, 1, 0, 5],
  BluetoothBundle: [4, 2, 4, 2, 34, 4, 6, 6, 4, 0, 0, 5],
  BluetoothKeyboard: [8, 2, 4, 2, 92, 4, 6, 6, 4, 0, 0, 5],
};

export function phaseName(p: UpdatePhaseValue): UpdatePhase {
  if (typeof p === "string") return p;
  return "Writing" in p ? "Writing" : "Restarting";
}

export function phaseHalf(p: UpdatePhaseValue): Half | null {
  if (typeof p === "string") return null;
  return "Writing" in p ? p.Writing : p.Restarting;
}

// Rounds to the nearest whole number, an exact half away from zero.
export function roundHalfAway(x: number): number {
  return Math.sign(x) * Math.round(Math.abs(x));
}

function fractionOf(p: FlashProgress): number {
  return p.total === 0 ? 0 : Math.min(1, p.bytes / p.total);
}

// The keyboard firmware's transfer (the STM32) has no half; each radio's carries its half.
function writingFraction(run: UpdateRun, step: UpdateStep): number {
  const half = phaseHalf(step.phase);
  if (run.plan === "BluetoothKeyboard" || half === null) {
    const record = run.chips.find((c) => c.chip === "Stm32");
    if (!record) return 0;
    if (record.status === "Done") return 1;
    const f = fractionOf(record.progress);
    switch (record.progress.phase) {
      case "Erasing":
        return 0.1 * f;
      case "Writing":
        return 0.1 + 0.8 * f;
      case "Resetting":
        return 0.9;
      case "Complete":
        return 1;
      case "Starting":
        return 0;
    }
  }
  const record = run.chips.find((c) => typeof c.chip !== "string" && c.chip.Nrf === half);
  if (!record) return 0;
  if (record.status === "Done") return 1;
  return fractionOf(record.progress);
}

export function runPercent(run: UpdateRun): number {
  if (run.outcome !== null) return 100;
  const w = weights[run.plan];
  const weight = (s: UpdateStep) => w[phaseOrder.indexOf(phaseName(s.phase))] ?? 0;
  const total = run.steps.reduce((a, s) => a + weight(s), 0);
  if (total === 0) return 0;
  let done = 0;
  for (const s of run.steps) {
    if (s.status === "Done" || s.status === "Skipped") done += weight(s);
    else if (s.status === "Current" && phaseName(s.phase) === "Writing" && run.chips.length > 0)
      done += weight(s) * writingFraction(run, s);
  }
  return Math.min(100, Math.max(0, roundHalfAway((done / total) * 100)));
}

export function flashPercent(p: FlashProgress): number {
  switch (p.phase) {
    case "Starting":
      return 0;
    case "Erasing":
    case "Writing":
      return p.total === 0 ? 0 : roundHalfAway(Math.min(100, (p.bytes * 100) / p.total));
    case "Resetting":
    case "Complete":
      return 100;
  }
}

const flashPhaseTexts: Record<FlashProgress["phase"], string> = {
  Starting: "Preparing",
  Erasing: "Erasing",
  Writing: "Writing",
  Resetting: "Restarting",
  Complete: "Done",
};
export const flashStatus = (p: FlashProgress): string => flashPhaseTexts[p.phase];

const halfWord = (h: Half | null) => (h === "Right" ? "right" : "left");

export function runStatus(run: UpdateRun): string | null {
  const current = run.steps.find((s) => s.status === "Current");
  if (!current) return null;
  const wait = run.wait?.wait;
  if (run.plan !== "CableBundle" && wait === "Bootloader") return "Restarting the keyboard in reset mode";
  if (wait === "RightHalf") return "Waiting for the right half";
  if (wait === "RightHalfCable") return "Waiting for the right half. Check the cable between the halves.";
  const half = phaseHalf(current.phase);
  switch (phaseName(current.phase)) {
    case "Connecting":
    case "Reading":
    case "OpeningSession":
    case "Declaring":
      return "Getting ready";
    case "Writing": {
      const keyboard = run.chips.find((c) => c.chip === "Stm32");
      if (keyboard?.status === "Running") {
        const phase = keyboard.progress.phase;
        if (phase === "Erasing") return "Erasing the keyboard firmware";
        if (phase === "Writing") return "Writing the keyboard firmware";
        if (phase === "Resetting" || phase === "Complete") return "Checking the keyboard firmware";
      }
      return run.plan === "BluetoothKeyboard"
        ? "Updating the keyboard firmware"
        : `Updating the ${halfWord(half)} half's radio firmware`;
    }
    case "Restarting":
      return `Restarting the ${halfWord(half)} half`;
    case "WaitingForRight":
      return "Restarting the right half";
    case "Verifying":
      return "Checking both halves";
    case "Confirming":
    case "Confirmed":
      return "Saving the update on both halves";
    case "Reverting":
      return "Putting the previous radio firmware back";
    case "WaitingForKeyboard":
      return "Restarting your keyboard";
  }
}

// The bar's value and the status line while writing: an update run's, else the last byte progress.
export function writingOf(snapshot: FlashSnapshot | null, last: FlashProgress | null): { percent: number; status: string } {
  const state = snapshot?.state;
  const run = state ? runOf(state) : null;
  if (run) return { percent: runPercent(run), status: runStatus(run) ?? "" };
  const progress =
    last ?? (state && typeof state !== "string" && "Flashing" in state ? state.Flashing.progress : null);
  if (!progress) return { percent: 0, status: flashPhaseTexts.Starting };
  return { percent: flashPercent(progress), status: flashStatus(progress) };
}

// ---- The stepper ----

export interface Stepper {
  labels: string[];
  current: number;
  failed: boolean;
}

// Whether this flash passes through reset mode: a keyboard flashed through its bootloader that is not
// already in reset mode; a cable update (the keyboard enters the updater's bootloader); an update over
// Bluetooth only once it waits for reset mode.
export function passesReset(snapshot: FlashSnapshot | null, chosen: DeviceInfo | null): boolean {
  const state = snapshot?.state ?? "SelectingFirmware";
  if (typeof state !== "string" && "WaitingForBootloader" in state) return true;
  const run = runOf(state);
  if (run) return run.plan === "CableBundle" || run.wait?.wait === "Bootloader";
  if (snapshot?.firmware?.format === "Bundle") return chosen?.transport === "Usb";
  return chosen !== null && chosen.kind === "Keyboard";
}

export function stepperOf(screen: Screen, snapshot: FlashSnapshot | null, chosen: DeviceInfo | null): Stepper {
  const update = (snapshot && runOf(snapshot.state) !== null) || snapshot?.firmware?.format === "Bundle";
  const labels = [isRadio(snapshot?.firmware) ? "Radio firmware" : "Firmware"];
  if (passesReset(snapshot, chosen)) labels.push("Reset");
  labels.push(update ? "Update" : "Flash", "Done");
  const flashStep = labels.length - 2;
  const current = screen <= 2 ? 0 : screen <= 4 ? 1 : screen === 6 ? labels.length - 1 : flashStep;
  return { labels, current, failed: screen === 7 };
}

// ---- Failures ----

export type FailureAction = "choose" | "retry" | "force" | "close";

export interface Failure {
  title: string;
  text: string;
  action: FailureAction;
  // Set for the udev rules' help page link.
  linuxHelp?: boolean;
}

const actionLabels: Record<FailureAction, string> = {
  choose: "Choose another file",
  retry: "Try again",
  force: "Install anyway",
  close: "Close",
};
export const actionLabel = (a: FailureAction): string => actionLabels[a];

const stopped: Failure = {
  title: "The keyboard stopped responding",
  text: "It was disconnected while being written. Check the cables, then try again.",
  action: "retry",
};
const notOpened: Failure = {
  title: "The keyboard could not be opened",
  text: "Set up Norvik's udev rules, then try again.",
  action: "retry",
  linuxHelp: true,
};

function wrongFile(model: string): Failure {
  return {
    title: "This file won't work on your keyboard",
    text: `It's made for another keyboard, or it's damaged. Choose a file for your ${model}.`,
    action: "choose",
  };
}

function updateFailure(failure: UpdateFailure, radio: boolean, model: string): Failure {
  const runTitle = radio ? "The radio firmware update didn't finish" : "The update didn't finish";
  const kind = failure.kind;
  if (typeof kind !== "string") {
    const where = failure.half ? `the ${halfWord(failure.half)} half` : "both halves";
    return {
      title: runTitle,
      text: `It could not be undone on ${where}. Unplug the keyboard and plug it back in, then try again.`,
      action: "retry",
    };
  }
  switch (kind) {
    case "Bundle":
    case "Rejected":
      return wrongFile(model);
    case "NoBootloader":
      return {
        title: "The keyboard did not enter reset mode",
        text: "Press your keyboard's reset button, then try again.",
        action: "retry",
      };
    case "AccessDenied":
      return notOpened;
    case "LowBattery":
      return {
        title: "The batteries are too low to update",
        text: "Charge both halves to at least 30%, then try again.",
        action: "retry",
      };
    case "RadioLinkDown":
      return {
        title: "The right half could not be reached",
        text: "Unplug the cable between the halves, keep both halves close, then try again.",
        action: "retry",
      };
    case "Downgrade":
      return radio
        ? {
            title: "Your keyboard has newer radio firmware",
            text: "This radio firmware is older than the one on your keyboard. Nothing was written.",
            action: "force",
          }
        : {
            title: "Your keyboard has a newer version",
            text: "This file is older than what's on your keyboard. Nothing was written.",
            action: "force",
          };
    case "HalfGone":
      return stopped;
    case "Reverted":
      return {
        title: runTitle,
        text: `Your keyboard is back on its previous ${radio ? "radio firmware" : "firmware"}. Try again.`,
        action: "retry",
      };
    case "NotBackOnUsb":
      return {
        title: "Updated, but the keyboard did not restart",
        text: "Unplug the keyboard and plug it back in.",
        action: "close",
      };
    case "NotReverted":
    case "NotConfirmed":
      return {
        title: runTitle,
        text: "It could not be undone on both halves. Unplug the keyboard and plug it back in, then try again.",
        action: "retry",
      };
    case "Cancelled":
    case "Other":
      return { title: runTitle, text: "Something stopped the update. Try again.", action: "retry" };
  }
}

// The failure screen's texts. `wrote` says whether the bootloader flash had begun writing: a failure
// with a message before that is one that kept the flash from starting.
export function failureOf(snapshot: FlashSnapshot | null, model: KeyboardModel | null, wrote: boolean): Failure | null {
  const state = snapshot?.state;
  if (!state || typeof state === "string") return null;
  const name = model ? flashModelNames[model] : "keyboard";
  if ("UpdateFailed" in state) return updateFailure(state.UpdateFailed.failure, isRadio(snapshot.firmware), name);
  if (!("Failed" in state)) return null;
  const { kind, error } = state.Failed;
  switch (kind) {
    case "WrongFirmware":
      return wrongFile(name);
    case "NoDriver":
      return {
        title: "Windows needs a driver for this keyboard",
        text: "Install Norvik's driver, then try again.",
        action: "retry",
      };
    case "Disconnected":
      return stopped;
    case "AccessDenied":
      return notOpened;
    case "Other":
      if (!wrote && error !== "") return { title: "Flashing couldn't start", text: error, action: "retry" };
      return { title: "Flashing didn't finish", text: "Try again.", action: "retry" };
  }
}

// ---- Files, hints and texts ----

export function acceptedExtensions(chosen: DeviceInfo | null): string[] {
  const model = chosen?.model ?? null;
  if (model === "SkelmirQv") return [0x2010, 0x2020, 0x2030].includes(chosen?.pid ?? -1) ? ["bin"] : ["hex"];
  if (model === "WirelessPellion") return ["bin", "nrvb"];
  return ["bin"];
}

export function filterName(extensions: string[]): string {
  return `Firmware file (${extensions.map((e) => `*.${e}`).join(", ")})`;
}

export function hintOf(chosen: DeviceInfo | null): string {
  if (chosen && chosen.model === null)
    return "Corvane can't tell which keyboard this is. Use a .bin file or layout link made for it.";
  const extensions = acceptedExtensions(chosen);
  if (extensions.includes("nrvb"))
    return "Choose or drop a .bin (keyboard firmware) or .nrvb (radio firmware) file, or paste your layout link from Vexa.";
  return `Choose or drop a ${extensions.map((e) => `.${e}`).join(" or ")} file, or paste your layout link from Vexa.`;
}

const months = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];

// "Mar 7, 2025" from a text that starts with a valid year-month-day date; null otherwise.
export function shortDate(text: string | null | undefined): string | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})/.exec(text ?? "");
  if (!m) return null;
  const [y, mo, d] = [Number(m[1]), Number(m[2]), Number(m[3])];
  const days = new Date(Date.UTC(y, mo, 0)).getUTCDate();
  if (mo < 1 || mo > 12 || d < 1 || d > days) return null;
  return `${months[mo - 1]} ${d}, ${y}`;
}

export function newerNotice(title: string | null, createdAt: string | null): string {
  const date = shortDate(createdAt);
  return `A newer version of ${title || "your layout"} is on Vexa${date ? `, from ${date}` : ""}.`;
}

export function screenTitle(
  screen: Screen,
  snapshot: FlashSnapshot | null,
  chosen: DeviceInfo | null,
  failure: Failure | null,
): string {
  const radio = isRadio(snapshot?.firmware);
  switch (screen) {
    case 0:
      return "No keyboard chosen";
    case 1:
      if (chosen && chosen.kind !== "Keyboard")
        return chosen.model ? `Your ${flashModelNames[chosen.model]} is in reset mode` : "Your keyboard is in reset mode";
      return "Flash new firmware";
    case 2:
      return "Flash this file";
    case 3:
      return "Press your keyboard's reset button";
    case 4:
      return "Waiting for reset mode";
    case 5:
      return radio ? "Updating radio firmware" : "Flashing firmware";
    case 6: {
      if (!radio) return "Flash complete";
      const run = snapshot ? runOf(snapshot.state) : null;
      return run?.outcome === "UpToDate" ? "Radio firmware already up to date" : "Radio firmware updated";
    }
    case 7:
      return failure?.title ?? "Flashing didn't finish";
  }
}

export function doneText(snapshot: FlashSnapshot | null): string {
  const run = snapshot ? runOf(snapshot.state) : null;
  if (!run) return "Your keyboard was successfully flashed and rebooted.";
  if (run.outcome === "UpToDate") return "Radio firmware is already up to date.";
  return isRadio(snapshot?.firmware) ? "Radio firmware flashing was successful." : "The keyboard firmware was updated.";
}

export const resetTexts: Record<KeyboardModel | "other", string> = {
  other: "Press the reset button on your keyboard.",
  WirelessPellion: "Press the reset button on your keyboard.",
  SkelmirQv:
    "You are going to need a paperclip for this: the reset button is on the right half of your keyboard, next to the three LEDs.",
  FennicQv: "You are going to need a paperclip for this: the reset button is at the top left of the back of your keyboard.",
  Quarrender:
    "You are going to need a paperclip for this: the reset button is on the left half of your keyboard, next to the three LEDs.",
  Pellion: "No paperclip needed: the reset button is on the top side of the board, above the fourth key.",
};

const resetSlugs: Record<Exclude<KeyboardModel, "WirelessPellion">, string> = {
  SkelmirQv: "skelmir-qv",
  FennicQv: "fennic-qv",
  Quarrender: "quarrender",
  Pellion: "pellion",
};

export function resetPicture(model: KeyboardModel | null, dark: boolean): string {
  if (model === "WirelessPellion") return "/reset/wireless-pellion.png";
  const slug = model ? resetSlugs[model] : "pellion";
  return `/reset/${slug}${dark ? "-dark" : ""}.png`;
}

// A keyboard image is named with a reminder to check it: its descriptor names no target model, so
// nothing here knows which keyboard the file was made for.
export function describeFirmware(firmware: FirmwareDescriptor): { name: string | null; text: string } {
  if (isRadio(firmware)) return { name: null, text: "Updates the radio firmware on both halves." };
  const name =
    "File" in firmware.source
      ? firmware.source.File.name
      : "Vexa" in firmware.source
        ? `${firmware.source.Vexa.layout_id}/${firmware.source.Vexa.revision_id}`
        : firmware.source.Radio.version;
  return { name, text: "Make sure it's made for this keyboard." };
}
