import { afterEach, expect, it, vi } from "vitest";
import { FakeBridge, Rejection } from "../testing/fake";
import * as c from "./commands";

afterEach(() => {
  delete window.__CORVANE__;
  vi.restoreAllMocks();
});

// Each wrapper with sample arguments, keyed by the command it sends.
const calls: Record<string, () => Promise<unknown>> = {
  get_settings: c.getSettings, set_theme: () => c.setTheme("dark"), set_pinned: () => c.setPinned(null),
  set_update_check: () => c.setUpdateCheck(true), set_key_type_colors: () => c.setKeyTypeColors(true),
  set_start_minimized: () => c.setStartMinimized(true), set_tray: () => c.setTray(true), clear_app_data: c.clearAppData,
  get_logs: c.getLogs, copy_logs: () => c.copyLogs("a", "b"), save_logs: () => c.saveLogs("f", "a", "b"),
  list_devices: c.listDevices, connect_device: () => c.connectDevice("usb:0"), disconnect_device: c.disconnectDevice,
  get_connection: c.getConnection, vexa_account: c.vexaAccount, vexa_sign_in: () => c.vexaSignIn("p"),
  vexa_sign_out: c.vexaSignOut, set_vexa_staging: () => c.setVexaStaging(true), get_layout: () => c.getLayout("l", "r", "g"),
  get_metadata: c.getMetadata, get_key_icon: () => c.getKeyIcon("i", "dark"), flash_check_vexa: c.flashCheckVexa,
  flash_prepare_file: () => c.flashPrepareFile("/f.bin"), flash_prepare_vexa: () => c.flashPrepareVexa("latestForConnected"),
  flash_prepare_radio: c.flashPrepareRadio, flash_start: () => c.flashStart("usb:1", false), flash_cancel: c.flashCancel,
  flash_hold: () => c.flashHold("usb:1"), flash_reset: c.flashReset, get_flash: c.getFlash, get_radio_offer: c.getRadioOffer,
  last_radio_offer: c.lastRadioOffer, dismiss_radio_offer: () => c.dismissRadioOffer("1.0"), battery_start: c.batteryStart,
  battery_stop: c.batteryStop, battery_live: c.batteryLive, battery_session: () => c.batterySession("s"),
  battery_sessions: c.batterySessions, battery_delete: () => c.batteryDelete("s"), battery_export: () => c.batteryExport("s", true),
  battery_import: c.batteryImport, get_heatmap: () => c.getHeatmap("l", "r"),
  put_heatmap: () => c.putHeatmap("l", "r", { enabled: false, heatmap: { layers: [] } }), get_freeze_notice: c.getFreezeNotice,
  save_freeze_report: () => c.saveFreezeReport("w", "s"), send_freeze_report: () => c.sendFreezeReport("w", "s"),
  app_version: c.appVersionText, check_for_update: c.checkForUpdate, get_pending_update: c.getPendingUpdate,
  install_update: c.installUpdate, take_flash_link: c.takeFlashLink, set_start_at_login: () => c.setStartAtLogin(true),
  get_startup: c.getStartup, list_apps: c.listApps, list_running_apps: c.listRunningApps, get_active_app: c.getActiveApp,
  link_smart_layer: () => c.linkSmartLayer(1, "a", "A"), unlink_smart_layer: () => c.unlinkSmartLayer("a"),
  set_smart_layers_enabled: () => c.setSmartLayersEnabled(true),
};

it("sends each command once and routes its failure to the console or the caller", async () => {
  expect(Object.keys(calls).sort()).toEqual(Object.keys(c.commandRouting).sort());
  for (const [name, call] of Object.entries(calls)) {
    const fake = new FakeBridge({ [name]: new Rejection("broken") }).install();
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    const result = await call();
    const text = `command ${name} failed: broken`;
    expect([name, fake.calls.map((x) => x.cmd)]).toEqual([name, [name]]);
    if (c.commandRouting[name] === "console") {
      expect([name, result, errors.mock.calls.map((x) => x[0])]).toEqual([name, undefined, [text]]);
    } else {
      expect([name, result, errors.mock.calls.length]).toEqual([name, { ok: false, error: text }, 0]);
    }
    vi.restoreAllMocks();
  }
});
