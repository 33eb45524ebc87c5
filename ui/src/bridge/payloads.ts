// The records the page reads from replies and events. Where the generated map types a record, the
// decoder is checked against it; the others are read from the native JSON forms.
import type {
  BatterySampleEvent,
  ConnectionError,
  ConnectionStatus,
  Handshake,
  ChargePolicy,
  ChipTransfer,
  ChipValue,
  FirmwareDescriptor,
  FirmwareSource,
  FirmwareTarget,
  FlashProgress,
  FlashSnapshot,
  FlashState,
  Half,
  HalfSample,
  Heatmap,
  KeyStep,
  Layer,
  Layout,
  Macro,
  MacroStep,
  Modifiers,
  RadioOffer,
  RadioPrepareReply,
  RecorderLive,
  RevertStep,
  Revision,
  Sample,
  SessionDetail,
  Tag,
  UpdateFailure,
  UpdateFailureKind,
  UpdateInfo,
  UpdatePhaseValue,
  UpdateRun,
  UpdateStep,
  UpdateWaitValue,
  VexaKey,
  VexaPrepareReply,
  WaitNote,
  ActiveApp,
  AppIcon,
  AppInfo,
  Battery,
  Category,
  DeviceInfo,
  DeviceKind,
  FreezeNotice,
  HeatmapRecord,
  KeyData,
  KeyDataDocument,
  Labels,
  LogEntry,
  NewerRevision,
  OsLabels,
  LogSnapshot,
  Params,
  PinKey,
  RecorderStatus,
  Session,
  SessionListEntry,
  SessionAnalysis,
  ValueStats,
  PhaseSeconds,
  ChargerPhase,
  Settings,
  SmartLayers,
  StartupState,
  Tracking,
} from "./generated";
import { arr, bool, type Decoder, literal, nul, num, obj, oneOf, opt, pair, str, tagged, u16, u32, u64, u8 } from "./decode";

export type {
  BatterySampleEvent,
  ConnectionError,
  ConnectionStatus,
  Handshake,
  FirmwareDescriptor,
  FlashProgress,
  FlashSnapshot,
  FlashState,
  Layout,
  RadioOffer,
  RecorderLive,
  Sample,
  SessionDetail,
  UpdateInfo,
  ActiveApp,
  AppIcon,
  AppInfo,
  Battery,
  DeviceInfo,
  FreezeNotice,
  HeatmapRecord,
  KeyDataDocument,
  LogEntry,
  LogSnapshot,
  NewerRevision,
  PinKey,
  RecorderStatus,
  Session,
  SessionListEntry,
  Settings,
  SmartLayers,
  StartupState,
};

export const keyboardModel = literal("SkelmirQv", "FennicQv", "Quarrender", "Pellion", "WirelessPellion");
export type KeyboardModel = ReturnType<typeof keyboardModel>;
const bootloaderKind = literal("Stm32Dfu", "EmberlokStm32", "EmberlokGd32", "EmberlokV2", "Halfkay");

const deviceKindVariant = tagged(["Keyboard"] as const, { Bootloader: bootloaderKind });
const deviceKind: Decoder<DeviceKind> = (v, at) => {
  const k = deviceKindVariant(v, at);
  return k.kind === "Keyboard" ? "Keyboard" : { Bootloader: k.data };
};

export const battery: Decoder<Battery> = obj<Battery>({
  keyboard: opt(u8),
  left: opt(u8),
  right: opt(u8),
  left_charging: opt(bool),
  right_charging: opt(bool),
  charge_unstable: bool,
});

export const deviceInfo: Decoder<DeviceInfo> = obj<DeviceInfo>({
  id: str,
  model: opt(keyboardModel),
  kind: deviceKind,
  friendly_name: str,
  vid: u16,
  pid: u16,
  serial: opt(str),
  port: opt(str),
  transport: literal("Usb", "Ble"),
  presence: literal("Connected", "Nearby", "Paired"),
  battery,
  bond: opt(str),
});

export const pinKey: Decoder<PinKey> = obj<PinKey>({ pid: u16, layout_id: str, bond: opt(str) });

export const smartLayers: Decoder<SmartLayers> = obj<SmartLayers>({
  enabled: bool,
  links: arr(obj({ layer: u8, app: str, name: opt(str) })),
});

export const settings: Decoder<Settings> = obj<Settings>({
  pinned: opt(pinKey),
  update_check: opt(bool),
  key_type_colors: opt(bool),
  theme: opt(literal("light", "dark")),
  smart_layers: smartLayers,
  known_ble: arr(str),
  start_minimized: bool,
  vexa_staging: bool,
  dismissed_radio: opt(str),
  tray: opt(bool),
});

export const logEntry: Decoder<LogEntry> = obj<LogEntry>({
  seq: u64,
  at_ms: u64,
  level: literal("Error", "Warn", "Info", "Debug", "Trace"),
  target: str,
  message: str,
  detail: opt(str),
  device: opt(str),
});

export const logSnapshot: Decoder<LogSnapshot> = obj<LogSnapshot>({ started_ms: u64, entries: arr(logEntry) });

export const startupState: Decoder<StartupState> = obj<StartupState>({ at_login: bool, minimized: bool, tray: bool });

const connectionErrorTag = tagged(
  ["DeviceNotFound", "Unsupported", "Wireless", "WirelessFirmware", "PractiqUnavailable", "PairingFailed"] as const,
  { AccessDenied: str, Transport: str },
);
export const connectionError: Decoder<ConnectionError> = (v, at) => {
  const e = connectionErrorTag(v, at);
  if (!("data" in e)) return e.kind;
  return e.kind === "AccessDenied" ? { AccessDenied: e.data } : { Transport: e.data };
};

export const handshake: Decoder<Handshake> = obj<Handshake>({ layout_id: str, revision_id: str, protocol_version: opt(u8) });
export type ConnectionSnapshot = ConnectionStatus;

export const connectionSnapshot: Decoder<ConnectionStatus> = obj<ConnectionStatus>({
  status: literal("Disconnected", "Connecting", "Ready"),
  device: opt(deviceInfo),
  handshake: opt(handshake),
  layer: opt(u8),
  error: opt(connectionError),
  trrs: opt(bool),
});

const closeReason = tagged(["Requested", "DeviceLost"] as const, { Failed: connectionError });
export type CloseReason = ReturnType<typeof closeReason>;

const bytes = arr(u8);
export interface RadioInfo {
  left: { version: string; hash: number[]; confirmed: boolean } | null;
  right: { tag: number[]; confirmed: boolean } | null;
}
const radioInfo = obj<RadioInfo>({
  left: opt(obj({ version: str, hash: bytes, confirmed: bool })),
  right: opt(obj({ tag: bytes, confirmed: bool })),
});

export const connectionEvent = tagged(["SmartLayerToggle", "SmartLayerTrigger", "PairingFailed"] as const, {
  Opened: deviceInfo,
  Moved: deviceInfo,
  Handshake: handshake,
  ProtocolVersion: u8,
  LayerChanged: u8,
  Key: obj({ index: u16, pressed: bool }),
  Telemetry: obj({ battery, trrs: opt(bool) }),
  RadioInfo: radioInfo,
  FreezeRecord: obj({ unread: bool, freezes: u8 }),
  Closed: obj({ reason: closeReason }),
});
export type ConnectionEvent = ReturnType<typeof connectionEvent>;

export const deviceEvent = tagged([] as const, { Connected: deviceInfo, Disconnected: str });
export type DeviceEvent = ReturnType<typeof deviceEvent>;

export const freezeNotice: Decoder<FreezeNotice> = obj<FreezeNotice>({ device_id: str, freezes: u32 });

export const radioOffer: Decoder<RadioOffer> = obj<RadioOffer>({
  device_id: str,
  needs_cable: bool,
  version: str,
  notes: opt(str),
});

export const updateInfo: Decoder<UpdateInfo> = obj<UpdateInfo>({ version: str, currentVersion: str, notes: opt(str) });

export interface DownloadProgress {
  downloaded: number;
  total: number | null;
}
export const downloadProgress = obj<DownloadProgress>({ downloaded: u64, total: opt(u64) });

const flashPhase = literal("Starting", "Erasing", "Writing", "Resetting", "Complete");
export const flashProgress: Decoder<FlashProgress> = obj<FlashProgress>({ phase: flashPhase, bytes: u64, total: u64 });

// A tagged value rebuilt in the native form: a unit variant as its name, a data variant as an object
// with the one key. Each decoder below names its variants once for the check and once for the form.
const half: Decoder<Half> = literal("Left", "Right");
const chipTag = tagged(["Stm32", "Nrf"] as const, { Nrf: half });
const chipValue: Decoder<ChipValue> = (v, at) => {
  const c = chipTag(v, at);
  return "data" in c ? { Nrf: c.data } : c.kind;
};
const updatePhaseNames = [
  "Connecting", "Reading", "OpeningSession", "Declaring", "Writing", "Restarting", "WaitingForRight", "Verifying",
  "Confirming", "Confirmed", "Reverting", "WaitingForKeyboard",
] as const;
const updatePhaseTag = tagged(updatePhaseNames, { Writing: half, Restarting: half });
const updatePhaseValue: Decoder<UpdatePhaseValue> = (v, at) => {
  const u = updatePhaseTag(v, at);
  if (!("data" in u)) return u.kind;
  return u.kind === "Writing" ? { Writing: u.data } : { Restarting: u.data };
};
const updateWaitNames = [
  "Connecting", "RightRestart", "HalvesRestart", "Confirming", "Bootloader", "RightHalf", "RightHalfCable",
  "KeyboardRestart",
] as const;
const updateWaitTag = tagged(updateWaitNames, { Connecting: half });
const updateWaitValue: Decoder<UpdateWaitValue> = (v, at) => {
  const w = updateWaitTag(v, at);
  return "data" in w ? { Connecting: w.data } : w.kind;
};
const revertTag = tagged(["Unreachable", "Restarting"] as const, { Failed: str });
const revertStep: Decoder<RevertStep> = (v, at) => {
  const r = revertTag(v, at);
  return "data" in r ? { Failed: r.data } : r.kind;
};
const failureNames = [
  "Bundle", "NoBootloader", "AccessDenied", "LowBattery", "RadioLinkDown", "Downgrade", "Rejected", "HalfGone",
  "Reverted", "NotReverted", "NotConfirmed", "NotBackOnUsb", "Cancelled", "Other",
] as const;
const halves = obj<{ halves: Half[] }>({ halves: arr(half) });
const failureTag = tagged(failureNames, { NotReverted: halves, NotConfirmed: halves });
const failureKind: Decoder<UpdateFailureKind> = (v, at) => {
  const f = failureTag(v, at);
  if (!("data" in f)) return f.kind;
  return f.kind === "NotReverted" ? { NotReverted: f.data } : { NotConfirmed: f.data };
};
export const updateRun: Decoder<UpdateRun> = obj<UpdateRun>({
  plan: literal("CableBundle", "BluetoothBundle", "BluetoothKeyboard"),
  steps: arr(obj<UpdateStep>({ phase: updatePhaseValue, status: literal("Pending", "Current", "Done", "Skipped", "Failed") })),
  chips: arr(
    obj<ChipTransfer>({
      chip: chipValue,
      status: literal("Waiting", "Running", "Done", "Failed"),
      progress: flashProgress,
    }),
  ),
  wait: opt(obj<WaitNote>({ wait: updateWaitValue, message: str })),
  reverts: arr(pair(half, revertStep)),
  force: bool,
  outcome: opt(literal("Flashed", "UpToDate")),
});
const updateFailure = obj<UpdateFailure>({ kind: failureKind, half: opt(half), message: str });

const flashStateTag = tagged(["SelectingFirmware", "Complete"] as const, {
  WaitingForBootloader: obj({ target: deviceInfo }),
  Flashing: obj({ device: deviceInfo, progress: flashProgress }),
  Failed: obj({ error: str, kind: literal("Disconnected", "WrongFirmware", "AccessDenied", "NoDriver", "Other") }),
  Updating: obj({ device: deviceInfo, run: updateRun }),
  Updated: obj({ run: updateRun }),
  UpdateFailed: obj({ run: updateRun, failure: updateFailure }),
});
export const flashState: Decoder<FlashState> = (v, at) => {
  const s = flashStateTag(v, at);
  switch (s.kind) {
    case "SelectingFirmware":
    case "Complete":
      return s.kind;
    case "WaitingForBootloader":
      return { WaitingForBootloader: s.data };
    case "Flashing":
      return { Flashing: s.data };
    case "Failed":
      return { Failed: s.data };
    case "Updating":
      return { Updating: s.data };
    case "Updated":
      return { Updated: s.data };
    case "UpdateFailed":
      return { UpdateFailed: s.data };
  }
};
type DataStateName<O> = O extends object ? keyof O : never;
export type FlashStateName = Extract<FlashState, string> | DataStateName<FlashState>;
// Which state a flash is in, without its contents.
export function flashStateName(state: FlashState): FlashStateName {
  if (typeof state === "string") return state;
  if ("WaitingForBootloader" in state) return "WaitingForBootloader";
  if ("Flashing" in state) return "Flashing";
  if ("Failed" in state) return "Failed";
  if ("Updating" in state) return "Updating";
  if ("Updated" in state) return "Updated";
  return "UpdateFailed";
}

const firmwareSourceTag = tagged([] as const, {
  File: obj({ name: str }),
  Vexa: obj({ layout_id: str, revision_id: str }),
  Radio: obj({ version: str }),
});
const firmwareSource: Decoder<FirmwareSource> = (v, at) => {
  const f = firmwareSourceTag(v, at);
  switch (f.kind) {
    case "File":
      return { File: f.data };
    case "Vexa":
      return { Vexa: f.data };
    case "Radio":
      return { Radio: f.data };
  }
};
export const firmwareDescriptor: Decoder<FirmwareDescriptor> = obj<FirmwareDescriptor>({
  format: literal("DfuBinary", "EmberlokDual", "IntelHex", "Bundle"),
  source: firmwareSource,
  targets: arr(obj<FirmwareTarget>({ name: str, bytes: u64 })),
  bytes: u64,
  version: opt(str),
});
export const flashSnapshot: Decoder<FlashSnapshot> = obj<FlashSnapshot>({
  state: flashState,
  firmware: opt(firmwareDescriptor),
  revision: u64,
});
export const vexaPrepareReply: Decoder<VexaPrepareReply> = obj<VexaPrepareReply>({
  firmware: firmwareDescriptor,
  layout_id: str,
  revision_id: str,
  note: opt(str),
  current_revision_id: opt(str),
  current_note: opt(str),
  up_to_date: bool,
});
export const radioPrepareReply: Decoder<RadioPrepareReply> = obj<RadioPrepareReply>({
  firmware: firmwareDescriptor,
  version: str,
  notes: opt(str),
});

// "flash-update-progress": one chip's byte progress, [chip, progress]; every other step of an
// update arrives as "flash-state".
export const updateEvent = tagged([] as const, { Transfer: pair(chipValue, flashProgress) });

export interface DragPayload {
  paths: string[];
}
export const dragPayload = obj<DragPayload>({ paths: arr(str) });

const tracking: Decoder<Tracking> = (v, at) => {
  const t = tagged([] as const, { Active: obj({ backend: str }), Unavailable: obj({ reason: str }) })(v, at);
  return t.kind === "Active" ? { Active: t.data } : { Unavailable: t.data };
};
export const activeApp: Decoder<ActiveApp> = obj<ActiveApp>({ app: opt(str), tracking });
const appIcon: Decoder<AppIcon> = obj<AppIcon>({ name: str, path: opt(str) });
export const appInfo: Decoder<AppInfo> = obj<AppInfo>({
  id: str,
  name: str,
  icon: opt(appIcon),
  startup_wm_class: opt(str),
});
export const appEvent = tagged([] as const, { ActiveChanged: opt(str) });

export const accountInfo = obj<{ name: string }>({ name: str });

export const session: Decoder<Session> = obj<Session>({
  id: str,
  transport: literal("usb", "ble"),
  deviceName: str,
  startedAt: num,
  endedAt: opt(num),
  sampleCount: u32,
  note: opt(str),
  lastLeftSoc: opt(num),
  lastRightSoc: opt(num),
  firstLeftSoc: opt(num),
  firstRightSoc: opt(num),
});
// The recorder's state as battery_start, battery_stop, battery_live and "battery-recorder" give it:
// the running or last recording's summary, not its id.
export const recorderStatus = obj<RecorderStatus>({ session: opt(session), recording: bool, error: opt(str) });
const halfSample: Decoder<HalfSample> = obj<HalfSample>({
  soc: opt(num),
  voltage_mv: opt(num),
  current_ma: opt(num),
  temp_cdeg: opt(num),
  tte_min: opt(num),
  ttf_min: opt(num),
  chg_status: opt(num),
  chg_error: opt(num),
  chg_sensor: opt(num),
  source: opt(literal("unknown", "nrf", "esb", "wired")),
  charging: opt(bool),
  vbus: opt(bool),
});
const chargePolicy: Decoder<ChargePolicy> = obj<ChargePolicy>({
  charge_limit_ma: opt(num),
  charge_current_ma: opt(num),
  charge_state: opt(str),
});
// The native side leaves a sample's list of failed reads out when it is empty.
const readErrors: Decoder<string[]> = (v, at) => (v === undefined ? [] : arr(str)(v, at));
export const sample: Decoder<Sample> = obj<Sample>({
  t: num,
  left: halfSample,
  right: halfSample,
  combinedSoc: opt(num),
  usb: opt(chargePolicy),
  errors: readErrors,
});
export const liveState: Decoder<RecorderLive> = obj<RecorderLive>({ status: recorderStatus, samples: arr(sample) });
export const sampleEvent: Decoder<BatterySampleEvent> = obj<BatterySampleEvent>({ session_id: str, sample });
const valueStats: Decoder<ValueStats> = obj<ValueStats>({ min: opt(num), max: opt(num), avg: opt(num) });
const chargerPhase: Decoder<ChargerPhase> = literal(
  "unknown",
  "no_battery",
  "full",
  "trickle",
  "constant_current",
  "constant_voltage",
  "recharge",
  "paused_die_temp",
  "supplement",
  "idle",
);
export const sessionAnalysis: Decoder<SessionAnalysis> = obj<SessionAnalysis>({
  duration_s: num,
  first_soc: opt(num),
  last_soc: opt(num),
  soc_delta: opt(num),
  soc_rate_per_h: opt(num),
  voltage: valueStats,
  current: valueStats,
  temp: valueStats,
  mah_charged: num,
  mah_discharged: num,
  phase_seconds: arr(obj<PhaseSeconds>({ phase: chargerPhase, seconds: num })),
  projected_runtime_h: opt(num),
  unknown_samples: u32,
  sample_count: u32,
  class: literal("discharge", "charge", "mixed", "idle"),
});
export const sessionListing: Decoder<SessionListEntry> = obj<SessionListEntry>({
  session,
  stats: obj({ session_id: str, duration_s: num, left: sessionAnalysis, right: sessionAnalysis }),
});

const heatmap = obj<Heatmap>({ layers: arr(arr(u32)) });
// The native side always writes the counts; a null is read as a map without any.
export const heatmapRecord: Decoder<HeatmapRecord> = obj<HeatmapRecord>({
  enabled: bool,
  heatmap: (v, at) => opt(heatmap)(v, at) ?? { layers: [] },
});

export const keyIconUpdate = obj<{ icon: string; theme: string; svg: string }>({ icon: str, theme: str, svg: str });

export { bool, nul, str };
export type { HeatmapRecord as StoredHeatmap };

// The key-data document of get_metadata: every key code the configurator knows, and the categories.
const labels = obj<Labels>({ label: opt(str), glyph: opt(str) });
const osLabels = obj<OsLabels>({ linux: opt(labels), osx: opt(labels), win: opt(labels), others: opt(labels) });
const keyData = obj<KeyData>({
  code: str,
  label: str,
  glyph: opt(str),
  tag: opt(str),
  description: opt(str),
  key_category_id: u32,
  os: opt(osLabels),
  params: opt(obj<Params>({ layer: opt(str), max_layers: opt(u8) })),
  deleted: bool,
  modifiable: bool,
  tap: bool,
  hold: bool,
  doubleTap: bool,
  tapHold: bool,
});
export const keyDataDocument = obj<KeyDataDocument>({
  keys: arr(keyData),
  categories: arr(obj<Category>({ id: u32, code: str, name: str })),
});

// flash_check_vexa's offer of a newer revision of the keyboard's layout.
export const newerRevision = obj<NewerRevision>({ layout_id: str, revision_id: str, title: opt(str), created_at: opt(str) });

export const sessionDetail: Decoder<SessionDetail> = obj<SessionDetail>({ session, samples: arr(sample) });

// get_layout's layout as the configurator's service describes it.
const modifiers = obj<Modifiers>({
  leftCtrl: bool,
  leftShift: bool,
  leftAlt: bool,
  leftGui: bool,
  rightCtrl: bool,
  rightShift: bool,
  rightAlt: bool,
  rightGui: bool,
});
const macro = obj<Macro>({
  name: opt(str),
  keys: arr(obj<MacroStep>({ code: str, delay: opt(num), modifiers: opt(modifiers) })),
  applyAlt: bool,
  endEnter: bool,
});
const keyStep = obj<KeyStep>({
  code: str,
  color: opt(str),
  layer: opt(u8),
  macro: opt(macro),
  modifiers: opt(modifiers),
  description: opt(str),
});
const vexaKey = obj<VexaKey>({
  tap: opt(keyStep),
  hold: opt(keyStep),
  doubleTap: opt(keyStep),
  tapHold: opt(keyStep),
  customLabel: opt(str),
  aurelColor: opt(str),
  icon: opt(str),
  emoji: opt(str),
  tappingTerm: opt(u32),
});
const layer = obj<Layer>({
  hashId: opt(str),
  builtIn: opt(str),
  position: num,
  title: str,
  color: opt(str),
  keys: arr(vexaKey),
});
const revision = obj<Revision>({
  hashId: opt(str),
  title: opt(str),
  createdAt: opt(str),
  model: str,
  qmkVersion: opt(str),
  qmkUptodate: opt(bool),
  hasDeletedLayers: bool,
  md5: opt(str),
  hexUrl: opt(str),
  zipUrl: opt(str),
  layers: arr(layer),
});
export const layout: Decoder<Layout> = obj<Layout>({
  hashId: opt(str),
  title: str,
  geometry: opt(str),
  privacy: bool,
  tags: arr(obj<Tag>({ id: opt(str), hashId: opt(str), name: str })),
  lastRevisionCompiled: bool,
  isLatestRevision: bool,
  revision,
});

// What the open dialog hands back: the chosen path, the chosen paths, or null when nothing was chosen.
export const dialogChoice: Decoder<string | string[] | null> = oneOf<string | string[] | null>("a path, a list of paths or null", nul, str, arr(str));
