// One wrapper per native command. Reads and settings changes write their failure to the console
// and give nothing, so the caller's state stays as it was; actions the user started hand the
// failure back to the caller, which shows it.
import type { HeatmapRecord, OpenDialogOptions, PinKey, Theme, VexaSource } from "./generated";
import { arr, bool, boxed, type Decoder, nul, obj, opt, str } from "./decode";
import { type ArgsOf, type CommandName, hasBridge, invokeCommand, type ReplyOf, type Result } from "./index";
import * as p from "./payloads";
import { pageVersion } from "../version";

export type { Result };

// Each wrapper's decoder gives exactly the command's reply as the native table types it: a decoder
// that refuses a value the native side may send (a null, say) or gives another record does not
// compile. Only a reply the table leaves untyped may be read as the wrapper needs it.
type Exactly<K extends CommandName, T> = unknown extends ReplyOf<K> ? unknown : [ReplyOf<K>] extends [T] ? unknown : never;

// A read: the reply, or nothing with the failure on the console.
export async function read<K extends CommandName, T extends ReplyOf<K>>(
  cmd: K,
  args: ArgsOf<K>,
  decoder: Decoder<T> & Exactly<K, T>,
): Promise<T | undefined> {
  const result = await invokeCommand(cmd, args, boxed(decoder));
  if (!result) return undefined;
  if (!result.ok) {
    console.error(result.error);
    return undefined;
  }
  return result.value.value;
}

// An action: the reply or the failure text, for the caller to show.
export async function act<K extends CommandName, T extends ReplyOf<K>>(
  cmd: K,
  args: ArgsOf<K>,
  decoder: Decoder<T> & Exactly<K, T>,
  browser?: string,
): Promise<Result<T> | undefined> {
  if (!hasBridge()) return browser === undefined ? undefined : { ok: false, error: browser };
  const result = await invokeCommand(cmd, args, boxed(decoder));
  if (!result || !result.ok) return result;
  return { ok: true, value: result.value.value };
}

const none = {};
export const desktopFlash = "Flashing needs the desktop app.";
export const desktopSignIn = "Signing in needs the desktop app.";

export const getSettings = () => read("get_settings", none, p.settings);
export const setTheme = (theme: Theme) => read("set_theme", { theme }, p.settings);
export const setPinned = (pin: PinKey | null) => {
  // The bond is sent only when the key has one; removing the pin sends an explicit null, the form the
  // native command reads first (it takes a missing member the same way).
  let pinned: PinKey | null = null;
  if (pin) {
    pinned = { pid: pin.pid, layout_id: pin.layout_id };
    if (pin.bond !== null && pin.bond !== undefined) pinned.bond = pin.bond;
  }
  return read("set_pinned", { pinned }, p.settings);
};
export const setUpdateCheck = (enabled: boolean) => read("set_update_check", { enabled }, p.settings);
export const setKeyTypeColors = (enabled: boolean) => read("set_key_type_colors", { enabled }, p.settings);
export const setStartMinimized = (enabled: boolean) => read("set_start_minimized", { enabled }, p.settings);
export const setTray = (enabled: boolean) => read("set_tray", { enabled }, p.settings);
export const clearAppData = () => act("clear_app_data", none, nul);
export const getLogs = () => read("get_logs", none, p.logSnapshot);
export const copyLogs = (startedAt: string, exportedAt: string) => act("copy_logs", { startedAt, exportedAt }, nul);
export const saveLogs = (fileName: string, startedAt: string, exportedAt: string) =>
  act("save_logs", { fileName, startedAt, exportedAt }, bool);
export const listDevices = () => read("list_devices", none, arr(p.deviceInfo));
export const connectDevice = (id: string) => read("connect_device", { id }, p.connectionSnapshot);
export const disconnectDevice = () => read("disconnect_device", none, p.connectionSnapshot);
export const getConnection = () => read("get_connection", none, p.connectionSnapshot);
export const vexaAccount = () => read("vexa_account", none, opt(p.accountInfo));
export const vexaSignIn = (phrase: string) =>
  act("vexa_sign_in", { phrase }, p.accountInfo, desktopSignIn);
export const vexaSignOut = () => act("vexa_sign_out", none, nul);
export const setVexaStaging = (enabled: boolean) => read("set_vexa_staging", { enabled }, p.settings);
export const getLayout = (layoutId: string, revisionId: string, geometry: string) =>
  act("get_layout", { layoutId, revisionId, geometry }, p.layout);
export const getMetadata = () => read("get_metadata", none, p.keyDataDocument);
export const getKeyIcon = (icon: string, theme: string) => act("get_key_icon", { icon, theme }, str);
export const flashCheckVexa = () => act("flash_check_vexa", none, opt(p.newerRevision));
export const flashPrepareFile = (path: string) => act("flash_prepare_file", { path }, p.firmwareDescriptor, desktopFlash);
export type { VexaSource };
export const flashPrepareVexa = (source: VexaSource) => act("flash_prepare_vexa", { source }, p.vexaPrepareReply, desktopFlash);
export const flashPrepareRadio = () => act("flash_prepare_radio", none, p.radioPrepareReply, desktopFlash);
export const flashStart = (deviceId: string, force: boolean) =>
  act("flash_start", { deviceId, force }, p.flashSnapshot, desktopFlash);
export const flashCancel = () => read("flash_cancel", none, p.flashSnapshot);
export const flashHold = (deviceId: string | null) => act("flash_hold", { deviceId }, nul);
export const flashReset = async () => {
  if (!hasBridge()) return console.error(desktopFlash);
  return read("flash_reset", none, p.flashSnapshot);
};
export const getFlash = () => read("get_flash", none, p.flashSnapshot);
export const getRadioOffer = () => read("get_radio_offer", none, opt(p.radioOffer));
export const lastRadioOffer = () => read("last_radio_offer", none, opt(p.radioOffer));
export const dismissRadioOffer = (version: string) => read("dismiss_radio_offer", { version }, nul);
export const batteryStart = () => act("battery_start", none, p.recorderStatus);
export const batteryStop = () => read("battery_stop", none, p.recorderStatus);
export const batteryLive = () => read("battery_live", none, p.liveState);
export const batterySession = (id: string) => read("battery_session", { id }, opt(p.sessionDetail));
export const batterySessions = () => read("battery_sessions", none, arr(p.sessionListing));
export const batteryDelete = (id: string) => act("battery_delete", { id }, nul);
export const batteryExport = (id: string, csv: boolean) => act("battery_export", { id, csv }, bool);
export const batteryImport = () => act("battery_import", none, opt(p.session));
export const getHeatmap = (layoutId: string, revisionId: string) =>
  read("get_heatmap", { layoutId, revisionId }, p.heatmapRecord);
export const putHeatmap = (layoutId: string, revisionId: string, record: HeatmapRecord) => {
  const heatmap = { layers: record.heatmap.layers };
  return read("put_heatmap", { layoutId, revisionId, record: { enabled: record.enabled, heatmap } }, nul);
};
export const getFreezeNotice = () => read("get_freeze_notice", none, opt(p.freezeNotice));
export const saveFreezeReport = (written: string, stamp: string) =>
  act("save_freeze_report", { written, stamp }, str);
export const sendFreezeReport = (written: string, stamp: string) =>
  act("send_freeze_report", { written, stamp }, str);
// In a browser the page's own version, which the build took from the program's.
export const appVersionText = async () => (hasBridge() ? read("app_version", none, str) : pageVersion);
export const checkForUpdate = () => act("check_for_update", none, opt(p.updateInfo), "no backend");
export const getPendingUpdate = () => read("get_pending_update", none, opt(p.updateInfo));
// A release build restarts without answering; a debug build answers where the verified file is.
export const installUpdate = () =>
  act("install_update", none, opt(obj<{ artifact: string }>({ artifact: str })), "no backend to ask");
export const takeFlashLink = () => read("take_flash_link", none, opt(str));
export const setStartAtLogin = (enabled: boolean) => act("set_start_at_login", { enabled }, bool);
export const getStartup = () => act("get_startup", none, p.startupState);
export const listApps = () => read("list_apps", none, arr(p.appInfo));
export const listRunningApps = () => read("list_running_apps", none, opt(arr(p.appInfo)));
export const getActiveApp = () => read("get_active_app", none, p.activeApp);
export const linkSmartLayer = (layer: number, app: string, name: string) =>
  read("link_smart_layer", { layer, app, name }, p.settings);
export const unlinkSmartLayer = (app: string) => read("unlink_smart_layer", { app }, p.settings);
export const setSmartLayersEnabled = (enabled: boolean) => read("set_smart_layers_enabled", { enabled }, p.settings);
export const getStartupSettings = getStartup;

// Every wrapped command with the wrapper's failure destination, for the routing test.
export const commandRouting: Record<string, "console" | "caller"> = {
  get_settings: "console", set_theme: "console", set_pinned: "console", set_update_check: "console",
  set_key_type_colors: "console", set_start_minimized: "console", set_tray: "console", clear_app_data: "caller",
  get_logs: "console", copy_logs: "caller", save_logs: "caller", list_devices: "console",
  connect_device: "console", disconnect_device: "console", get_connection: "console", vexa_account: "console",
  vexa_sign_in: "caller", vexa_sign_out: "caller", set_vexa_staging: "console", get_layout: "caller",
  get_metadata: "console", get_key_icon: "caller", flash_check_vexa: "caller", flash_prepare_file: "caller",
  flash_prepare_vexa: "caller", flash_prepare_radio: "caller", flash_start: "caller", flash_cancel: "console",
  flash_hold: "caller", flash_reset: "console", get_flash: "console", get_radio_offer: "console",
  last_radio_offer: "console", dismiss_radio_offer: "console", battery_start: "caller", battery_stop: "console",
  battery_live: "console", battery_session: "console", battery_sessions: "console", battery_delete: "caller",
  battery_export: "caller", battery_import: "caller", get_heatmap: "console", put_heatmap: "console",
  get_freeze_notice: "console", save_freeze_report: "caller", send_freeze_report: "caller", app_version: "console",
  check_for_update: "caller", get_pending_update: "console", install_update: "caller", take_flash_link: "console",
  set_start_at_login: "caller", get_startup: "caller", list_apps: "console", list_running_apps: "console",
  get_active_app: "console", link_smart_layer: "console", unlink_smart_layer: "console",
  set_smart_layers_enabled: "console",
};

export { nul, type OpenDialogOptions };
