// Generated from the native command table by scripts/gen-bridge-map: do not edit.
// Every command the page can call with its arguments and reply, and every event with its payload.

export interface OpenDialogOptions {
  title: string;
  multiple: boolean;
  directory: boolean;
  filters: FileFilter[];
}

export interface FileFilter {
  name: string;
  extensions: string[];
}

export interface Settings {
  pinned: PinKey | null;
  update_check: boolean | null;
  key_type_colors: boolean | null;
  theme: Theme | null;
  smart_layers: SmartLayers;
  known_ble: string[];
  start_minimized: boolean;
  vexa_staging: boolean;
  dismissed_radio: string | null;
  tray: boolean | null;
}

export interface PinKey {
  pid: number;
  layout_id: string;
  bond?: string | null;
}

export type Theme = "light" | "dark";

export interface SmartLayers {
  enabled: boolean;
  links: SmartLayerLink[];
}

export interface SmartLayerLink {
  layer: number;
  app: string;
  name?: string | null;
}

export interface StartupState {
  at_login: boolean;
  minimized: boolean;
  tray: boolean;
}

export interface LogSnapshot {
  started_ms: number;
  entries: LogEntry[];
}

export interface LogEntry {
  seq: number;
  at_ms: number;
  level: LogLevel;
  target: string;
  message: string;
  detail: string | null;
  device: string | null;
}

export type LogLevel = "Error" | "Warn" | "Info" | "Debug" | "Trace";

export interface DeviceInfo {
  id: string;
  model: KeyboardModel | null;
  kind: DeviceKind;
  friendly_name: string;
  vid: number;
  pid: number;
  serial: string | null;
  port: string | null;
  transport: Transport;
  presence: Presence;
  battery: Battery;
  bond: string | null;
}

export type KeyboardModel = "SkelmirQv" | "FennicQv" | "Quarrender" | "Pellion" | "WirelessPellion";

export type BootloaderKind = "Stm32Dfu" | "EmberlokStm32" | "EmberlokGd32" | "EmberlokV2" | "Halfkay";

export type DeviceKind = "Keyboard" | { Bootloader: BootloaderKind };

export type Transport = "Usb" | "Ble";

export type Presence = "Connected" | "Nearby" | "Paired";

export interface Battery {
  keyboard: number | null;
  left: number | null;
  right: number | null;
  left_charging: boolean | null;
  right_charging: boolean | null;
  charge_unstable: boolean;
}

export interface ConnectionStatus {
  status: ConnectionPhase;
  device: DeviceInfo | null;
  handshake: Handshake | null;
  layer: number | null;
  error: ConnectionError | null;
  trrs: boolean | null;
}

export type ConnectionPhase = "Disconnected" | "Connecting" | "Ready";

export interface Handshake {
  layout_id: string;
  revision_id: string;
  protocol_version: number | null;
}

export type ConnectionError = "DeviceNotFound" | "Unsupported" | "Wireless" | "WirelessFirmware" | "PractiqUnavailable" | "PairingFailed" | { AccessDenied: string } | { Transport: string };

export interface AccountInfo {
  name: string;
}

export interface Layout {
  hashId: string | null;
  title: string;
  geometry: string | null;
  privacy: boolean;
  tags: Tag[];
  lastRevisionCompiled: boolean;
  isLatestRevision: boolean;
  revision: Revision;
}

export interface Tag {
  id: string | null;
  hashId: string | null;
  name: string;
}

export interface Revision {
  hashId: string | null;
  title: string | null;
  createdAt: string | null;
  model: string;
  qmkVersion: string | null;
  qmkUptodate: boolean | null;
  hasDeletedLayers: boolean;
  md5: string | null;
  hexUrl: string | null;
  zipUrl: string | null;
  layers: Layer[];
}

export interface Layer {
  hashId: string | null;
  builtIn: string | null;
  position: number;
  title: string;
  color: string | null;
  keys: VexaKey[];
}

export interface VexaKey {
  tap: KeyStep | null;
  hold: KeyStep | null;
  doubleTap: KeyStep | null;
  tapHold: KeyStep | null;
  customLabel: string | null;
  aurelColor: string | null;
  icon: string | null;
  emoji: string | null;
  tappingTerm: number | null;
}

export interface KeyStep {
  code: string;
  color: string | null;
  layer: number | null;
  macro: Macro | null;
  modifiers: Modifiers | null;
  description: string | null;
}

export interface Macro {
  name: string | null;
  keys: MacroStep[];
  applyAlt: boolean;
  endEnter: boolean;
}

export interface MacroStep {
  code: string;
  delay: number | null;
  modifiers: Modifiers | null;
}

export interface Modifiers {
  leftCtrl: boolean;
  leftShift: boolean;
  leftAlt: boolean;
  leftGui: boolean;
  rightCtrl: boolean;
  rightShift: boolean;
  rightAlt: boolean;
  rightGui: boolean;
}

export interface KeyDataDocument {
  keys: KeyData[];
  categories: Category[];
}

export interface KeyData {
  code: string;
  label: string;
  glyph: string | null;
  tag: string | null;
  description: string | null;
  key_category_id: number;
  os: OsLabels | null;
  params: Params | null;
  deleted: boolean;
  modifiable: boolean;
  tap: boolean;
  hold: boolean;
  doubleTap: boolean;
  tapHold: boolean;
}

export interface OsLabels {
  linux: Labels | null;
  osx: Labels | null;
  win: Labels | null;
  others: Labels | null;
}

export interface Labels {
  label: string | null;
  glyph: string | null;
}

export interface Params {
  layer: string | null;
  max_layers: number | null;
}

export interface Category {
  id: number;
  code: string;
  name: string;
}

export type VexaSource = "latestForConnected" | { latestForConnected: null }
  | { url: string } | { link: { pid: number; link: string } };

export interface VexaPrepareReply {
  firmware: FirmwareDescriptor;
  layout_id: string;
  revision_id: string;
  note: string | null;
  current_revision_id: string | null;
  current_note: string | null;
  up_to_date: boolean;
}

export interface FirmwareDescriptor {
  format: FirmwareFormat;
  source: FirmwareSource;
  targets: FirmwareTarget[];
  bytes: number;
  version: string | null;
}

export type FirmwareFormat = "DfuBinary" | "EmberlokDual" | "IntelHex" | "Bundle";

export type FirmwareSource = { File: { name: string } }
  | { Vexa: { layout_id: string; revision_id: string } } | { Radio: { version: string } };

export interface FirmwareTarget {
  name: string;
  bytes: number;
}

export interface NewerRevision {
  layout_id: string;
  revision_id: string;
  title: string | null;
  created_at: string | null;
}

export interface FlashSnapshot {
  state: FlashState;
  firmware: FirmwareDescriptor | null;
  revision: number;
}

export interface FlashProgress {
  phase: FlashPhase;
  bytes: number;
  total: number;
}

export type FlashPhase = "Starting" | "Erasing" | "Writing" | "Resetting" | "Complete";

export type FlashErrorKind = "Disconnected" | "WrongFirmware" | "AccessDenied" | "NoDriver" | "Other";

export interface UpdateRun {
  plan: UpdatePlan;
  steps: UpdateStep[];
  chips: ChipTransfer[];
  wait: WaitNote | null;
  reverts: ([Half, RevertStep])[];
  force: boolean;
  outcome: UpdateOutcome | null;
}

export type UpdatePlan = "CableBundle" | "BluetoothBundle" | "BluetoothKeyboard";

export interface UpdateStep {
  phase: UpdatePhaseValue;
  status: StepStatus;
}

export type UpdatePhase = "Connecting" | "Reading" | "OpeningSession" | "Declaring" | "Writing" | "Restarting" | "WaitingForRight" | "Verifying" | "Confirming" | "Confirmed" | "Reverting" | "WaitingForKeyboard";

export type Half = "Left" | "Right";

export type UpdatePhaseValue = UpdatePhase | { Writing: Half } | { Restarting: Half };

export type StepStatus = "Pending" | "Current" | "Done" | "Skipped" | "Failed";

export interface ChipTransfer {
  chip: ChipValue;
  status: TransferStatus;
  progress: FlashProgress;
}

export type Chip = "Stm32" | "Nrf";

export type ChipValue = Chip | { Nrf: Half };

export type TransferStatus = "Waiting" | "Running" | "Done" | "Failed";

export interface WaitNote {
  wait: UpdateWaitValue;
  message: string;
}

export type UpdateWait = "Connecting" | "RightRestart" | "HalvesRestart" | "Confirming" | "Bootloader" | "RightHalf" | "RightHalfCable" | "KeyboardRestart";

export type UpdateWaitValue = UpdateWait | { Connecting: Half };

export type RevertStep = "Unreachable" | "Restarting" | { Failed: string };

export type UpdateOutcome = "Flashed" | "UpToDate";

export interface UpdateFailure {
  kind: UpdateFailureKind;
  half: Half | null;
  message: string;
}

export type UpdateFailureKindName = "Bundle" | "NoBootloader" | "AccessDenied" | "LowBattery" | "RadioLinkDown" | "Downgrade" | "Rejected" | "HalfGone" | "Reverted" | "NotReverted" | "NotConfirmed" | "NotBackOnUsb" | "Cancelled" | "Other";

export type UpdateFailureKind = UpdateFailureKindName | { NotReverted: { halves: Half[] } } | { NotConfirmed: { halves: Half[] } };

export type FlashState = "SelectingFirmware" | "Complete"
  | { WaitingForBootloader: { target: DeviceInfo } }
  | { Flashing: { device: DeviceInfo; progress: FlashProgress } }
  | { Failed: { error: string; kind: FlashErrorKind } }
  | { Updating: { device: DeviceInfo; run: UpdateRun } }
  | { Updated: { run: UpdateRun } }
  | { UpdateFailed: { run: UpdateRun; failure: UpdateFailure } };

export interface RadioOffer {
  device_id: string;
  version: string;
  notes: string | null;
  needs_cable: boolean;
}

export interface RadioPrepareReply {
  firmware: FirmwareDescriptor;
  version: string;
  notes: string | null;
}

export interface RecorderStatus {
  session: Session | null;
  recording: boolean;
  error: string | null;
}

export interface Session {
  id: string;
  transport: SessionTransport;
  deviceName: string;
  startedAt: number;
  endedAt?: number | null;
  sampleCount: number;
  note?: string | null;
  lastLeftSoc?: number | null;
  lastRightSoc?: number | null;
  firstLeftSoc?: number | null;
  firstRightSoc?: number | null;
}

export type SessionTransport = "usb" | "ble";

export interface RecorderLive {
  status: RecorderStatus;
  samples: Sample[];
}

export interface Sample {
  t: number;
  left: HalfSample;
  right: HalfSample;
  combinedSoc?: number | null;
  usb?: ChargePolicy | null;
  errors: string[];
}

export interface HalfSample {
  soc?: number | null;
  voltage_mv?: number | null;
  current_ma?: number | null;
  temp_cdeg?: number | null;
  tte_min?: number | null;
  ttf_min?: number | null;
  chg_status?: number | null;
  chg_error?: number | null;
  chg_sensor?: number | null;
  source?: LinkSource | null;
  charging?: boolean | null;
  vbus?: boolean | null;
}

export type LinkSource = "unknown" | "nrf" | "esb" | "wired";

export interface ChargePolicy {
  charge_limit_ma?: number | null;
  charge_current_ma?: number | null;
  charge_state?: string | null;
}

export interface SessionDetail {
  session: Session;
  samples: Sample[];
}

export interface SessionListEntry {
  session: Session;
  stats: SessionStats;
}

export interface SessionStats {
  session_id: string;
  duration_s: number;
  left: SessionAnalysis;
  right: SessionAnalysis;
}

export interface SessionAnalysis {
  duration_s: number;
  first_soc: number | null;
  last_soc: number | null;
  soc_delta: number | null;
  soc_rate_per_h: number | null;
  voltage: ValueStats;
  current: ValueStats;
  temp: ValueStats;
  mah_charged: number;
  mah_discharged: number;
  phase_seconds: PhaseSeconds[];
  projected_runtime_h: number | null;
  unknown_samples: number;
  sample_count: number;
  class: SessionClass;
}

export interface ValueStats {
  min: number | null;
  max: number | null;
  avg: number | null;
}

export interface PhaseSeconds {
  phase: ChargerPhase;
  seconds: number;
}

export type ChargerPhase = "unknown" | "no_battery" | "full" | "trickle" | "constant_current" | "constant_voltage" | "recharge" | "paused_die_temp" | "supplement" | "idle";

export type SessionClass = "discharge" | "charge" | "mixed" | "idle";

export interface HeatmapRecord {
  enabled: boolean;
  heatmap: Heatmap;
}

export interface Heatmap {
  layers: number[][];
}

export interface FreezeNotice {
  device_id: string;
  freezes: number;
}

export interface UpdateInfo {
  version: string;
  currentVersion: string;
  notes: string | null;
}

export interface AppInfo {
  id: string;
  name: string;
  icon: AppIcon | null;
  startup_wm_class: string | null;
}

export interface AppIcon {
  name: string;
  path: string | null;
}

export interface ActiveApp {
  app: string | null;
  tracking: Tracking;
}

export type Tracking = { Active: { backend: string } } | { Unavailable: { reason: string } };

export type CloseReason = "Requested" | "DeviceLost" | { Failed: ConnectionError };

export type ConnectionEvent =
  | { Opened: DeviceInfo }
  | { Moved: DeviceInfo }
  | { Handshake: Handshake }
  | { ProtocolVersion: number }
  | { LayerChanged: number }
  | { Key: { index: number; pressed: boolean } }
  | "SmartLayerToggle"
  | "SmartLayerTrigger"
  | "PairingFailed"
  | { Telemetry: { battery: Battery; trrs: boolean | null } }
  | { RadioInfo: { left: { version: string; hash: number[]; confirmed: boolean } | null; right: { tag: number[]; confirmed: boolean } | null } }
  | { FreezeRecord: { unread: boolean; freezes: number } }
  | { Closed: { reason: CloseReason } };

export type DeviceEvent = { Connected: DeviceInfo } | { Disconnected: string };

export interface KeyIconUpdate {
  icon: string;
  theme: string;
  svg: string;
}

export interface BatterySampleEvent {
  session_id: string;
  sample: Sample;
}

export interface DragPayload {
  paths: string[];
}

export type FlashUpdateProgress = { Transfer: [ChipValue, FlashProgress] };

export interface DownloadProgress {
  downloaded: number;
  total: number | null;
}

export interface AppEvent {
  ActiveChanged: string | null;
}

export interface Commands {
  "plugin:app|version": { args: Record<string, never>; reply: string };
  "plugin:app|name": { args: Record<string, never>; reply: string };
  "plugin:app|identifier": { args: Record<string, never>; reply: string };
  "plugin:window|set_always_on_top": { args: { value: boolean; }; reply: null };
  "plugin:opener|open_url": { args: { url: string; }; reply: null };
  "plugin:opener|reveal_item_in_dir": { args: { path: string; }; reply: null };
  "plugin:dialog|open": { args: { options?: OpenDialogOptions | null; }; reply: string | string[] | null };
  "plugin:event|emit": { args: { event: string; payload?: unknown | null; }; reply: null };
  "get_settings": { args: Record<string, never>; reply: Settings };
  "set_pinned": { args: { pinned?: PinKey | null; }; reply: Settings };
  "set_update_check": { args: { enabled: boolean; }; reply: Settings };
  "set_theme": { args: { theme: Theme; }; reply: Settings };
  "set_start_minimized": { args: { enabled: boolean; }; reply: Settings };
  "set_vexa_staging": { args: { enabled: boolean; }; reply: Settings };
  "set_key_type_colors": { args: { enabled: boolean; }; reply: Settings };
  "get_startup": { args: Record<string, never>; reply: StartupState };
  "set_start_at_login": { args: { enabled: boolean; }; reply: boolean };
  "link_smart_layer": { args: { layer: number; app: string; name?: string | null; }; reply: Settings };
  "set_smart_layers_enabled": { args: { enabled: boolean; }; reply: Settings };
  "unlink_smart_layer": { args: { app: string; }; reply: Settings };
  "set_tray": { args: { enabled: boolean; }; reply: Settings };
  "clear_app_data": { args: Record<string, never>; reply: null };
  "get_logs": { args: Record<string, never>; reply: LogSnapshot };
  "copy_logs": { args: { exportedAt: string; startedAt: string; }; reply: null };
  "save_logs": { args: { fileName: string; exportedAt: string; startedAt: string; }; reply: boolean };
  "list_devices": { args: Record<string, never>; reply: DeviceInfo[] };
  "connect_device": { args: { id: string; }; reply: ConnectionStatus };
  "disconnect_device": { args: Record<string, never>; reply: ConnectionStatus };
  "get_connection": { args: Record<string, never>; reply: ConnectionStatus };
  "vexa_account": { args: Record<string, never>; reply: AccountInfo | null };
  "vexa_sign_in": { args: { phrase: string; }; reply: AccountInfo };
  "vexa_sign_out": { args: Record<string, never>; reply: null };
  "get_layout": { args: { layoutId: string; revisionId: string; geometry: string; }; reply: Layout };
  "get_metadata": { args: Record<string, never>; reply: KeyDataDocument };
  "get_key_icon": { args: { icon: string; theme: string; }; reply: string };
  "flash_prepare_vexa": { args: { source: VexaSource; }; reply: VexaPrepareReply };
  "flash_check_vexa": { args: Record<string, never>; reply: NewerRevision | null };
  "flash_prepare_file": { args: { path: string; }; reply: FirmwareDescriptor };
  "flash_start": { args: { deviceId: string; force?: boolean | null; }; reply: FlashSnapshot };
  "flash_cancel": { args: Record<string, never>; reply: FlashSnapshot };
  "flash_hold": { args: { deviceId?: string | null; }; reply: null };
  "flash_reset": { args: Record<string, never>; reply: FlashSnapshot };
  "get_flash": { args: Record<string, never>; reply: FlashSnapshot };
  "get_radio_offer": { args: Record<string, never>; reply: RadioOffer | null };
  "last_radio_offer": { args: Record<string, never>; reply: RadioOffer | null };
  "dismiss_radio_offer": { args: { version: string; }; reply: null };
  "flash_prepare_radio": { args: Record<string, never>; reply: RadioPrepareReply };
  "battery_start": { args: Record<string, never>; reply: RecorderStatus };
  "battery_stop": { args: Record<string, never>; reply: RecorderStatus };
  "battery_live": { args: Record<string, never>; reply: RecorderLive };
  "battery_session": { args: { id: string; }; reply: SessionDetail | null };
  "battery_sessions": { args: Record<string, never>; reply: SessionListEntry[] };
  "battery_delete": { args: { id: string; }; reply: null };
  "battery_export": { args: { id: string; csv: boolean; }; reply: boolean };
  "battery_import": { args: Record<string, never>; reply: Session | null };
  "get_heatmap": { args: { layoutId: string; revisionId: string; }; reply: HeatmapRecord };
  "put_heatmap": { args: { layoutId: string; revisionId: string; record: HeatmapRecord; }; reply: null };
  "get_freeze_notice": { args: Record<string, never>; reply: FreezeNotice | null };
  "save_freeze_report": { args: { written: string; stamp: string; }; reply: string };
  "send_freeze_report": { args: { written: string; stamp: string; }; reply: string };
  "app_version": { args: Record<string, never>; reply: string };
  "check_for_update": { args: Record<string, never>; reply: UpdateInfo | null };
  "get_pending_update": { args: Record<string, never>; reply: UpdateInfo | null };
  "install_update": { args: Record<string, never>; reply: unknown };
  "take_flash_link": { args: Record<string, never>; reply: string | null };
  "list_apps": { args: Record<string, never>; reply: AppInfo[] };
  "list_running_apps": { args: Record<string, never>; reply: AppInfo[] | null };
  "get_active_app": { args: Record<string, never>; reply: ActiveApp };
}

export interface Events {
  "log-entry": LogEntry;
  "connection-event": ConnectionEvent;
  "device-event": DeviceEvent;
  "pinned": PinKey;
  "smart-layers": SmartLayers;
  "freeze-notice": FreezeNotice | null;
  "key-icon-updated": KeyIconUpdate;
  "battery-sample": BatterySampleEvent;
  "battery-recorder": RecorderStatus;
  "open-live-view": null;
  "drag-enter": DragPayload;
  "drag-over": DragPayload;
  "drag-leave": DragPayload | null;
  "drag-drop": DragPayload;
  "flash-state": FlashSnapshot;
  "flash-progress": FlashProgress;
  "flash-update-progress": FlashUpdateProgress;
  "radio-offer": RadioOffer | null;
  "update-progress": DownloadProgress;
  "flash-link": null;
  "active-app": AppEvent;
}
