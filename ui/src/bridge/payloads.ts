// The records the page reads from replies and events. Where the generated map types a record, the
// decoder is checked against it; the others are read from the native JSON forms.
import type {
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
import { any, arr, bool, type Decoder, literal, nul, num, obj, opt, pair, str, tagged, u16, u32, u64, u8 } from "./decode";

export type {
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

export const connectionError = tagged(
  ["DeviceNotFound", "Unsupported", "Wireless", "WirelessFirmware", "PractiqUnavailable", "PairingFailed"] as const,
  { AccessDenied: str, Transport: str },
);
export type ConnectionError = ReturnType<typeof connectionError>;

export const handshake = obj<Handshake>({ layout_id: str, revision_id: str, protocol_version: opt(u8) });
export interface Handshake {
  layout_id: string;
  revision_id: string;
  protocol_version: number | null;
}

export type ConnectionStatus = "Disconnected" | "Connecting" | "Ready";
export interface ConnectionSnapshot {
  status: ConnectionStatus;
  device: DeviceInfo | null;
  handshake: Handshake | null;
  layer: number | null;
  error: ConnectionError | null;
  trrs: boolean | null;
}

export const connectionSnapshot: Decoder<ConnectionSnapshot> = obj<ConnectionSnapshot>({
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

export interface RadioOffer {
  device_id: string;
  needs_cable: boolean;
  version: string;
  notes: string | null; // a release without notes
}
export const radioOffer = obj<RadioOffer>({ device_id: str, needs_cable: bool, version: str, notes: opt(str) });

export interface UpdateInfo {
  version: string;
  currentVersion: string;
  notes: string;
}
export const updateInfo = obj<UpdateInfo>({ version: str, currentVersion: str, notes: (v, at) => opt(str)(v, at) ?? "" });

export interface DownloadProgress {
  downloaded: number;
  total: number | null;
}
export const downloadProgress = obj<DownloadProgress>({ downloaded: u64, total: opt(u64) });

export interface FlashProgress {
  phase: "Starting" | "Erasing" | "Writing" | "Resetting" | "Complete";
  bytes: number;
  total: number;
}
export const flashProgress = obj<FlashProgress>({
  phase: literal("Starting", "Erasing", "Writing", "Resetting", "Complete"),
  bytes: u64,
  total: u64,
});

// The flash view reads the states' contents; the shell needs only which state it is.
export const flashState = tagged(["SelectingFirmware", "Complete"] as const, {
  WaitingForBootloader: any,
  Flashing: any,
  Failed: any,
  Updating: any,
  Updated: any,
  UpdateFailed: any,
});
export type FlashState = ReturnType<typeof flashState>;
export interface FlashSnapshot {
  state: FlashState;
  firmware: unknown;
  revision: number;
}
export const flashSnapshot = obj<FlashSnapshot>({ state: flashState, firmware: any, revision: u64 });

// "flash-update-progress": one chip's byte progress, [chip, progress]; every other step of an
// update arrives as "flash-state".
export const updateEvent = tagged([] as const, { Transfer: pair(any, flashProgress) });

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
export const liveState = obj<{ status: RecorderStatus; samples: unknown[] }>({ status: recorderStatus, samples: arr(any) });
export const sampleEvent = obj<{ session_id: string; sample: unknown }>({ session_id: str, sample: any });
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

export const heatmapRecord: Decoder<{ enabled: boolean; heatmap: { layers: number[][] } | null }> = obj({
  enabled: bool,
  heatmap: opt(obj({ layers: arr(arr(u32)) })),
});

export const keyIconUpdate = obj<{ icon: string; theme: string; svg: string }>({ icon: str, theme: str, svg: str });

export { any, bool, nul, str };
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
