// The application-wide state the shell creates once and hands to every view.
import { signal, type Signal } from "@preact/signals";
import { createContext } from "preact";
import { useContext } from "preact/hooks";
import { GrowingList } from "./growing";
import type {
  AppInfo,
  Battery,
  ConnectionSnapshot,
  DeviceInfo,
  FlashProgress,
  FlashSnapshot,
  FreezeNotice,
  Handshake,
  KeyDataDocument,
  LogEntry,
  PinKey,
  RadioInfo,
  RadioOffer,
  RecorderStatus,
  Sample,
  SmartLayers,
  UpdateInfo,
} from "./bridge/payloads";
import { createHeatmapState } from "./views/heatmap/store";
import type { Tracking } from "./bridge/generated";

export type Theme = "light" | "dark";

// The activity log keeps this many entries for the page; the oldest go first.
export const logLimit = 5000;

// The values of the live session, as its events tell them.
export interface LiveSession {
  device: DeviceInfo;
  handshake: Handshake | null;
  protocolVersion: number | null;
  layer: number | null;
  held: ReadonlySet<number>;
  battery: Battery | null;
  trrs: boolean | null;
  radio: RadioInfo | null;
  freeze: { freezes: number; unread: boolean } | null;
  pairingFailed: boolean;
  smartToggles: number;
  smartTriggers: number;
}

export type CardAttempt = { id: string; phase: "connecting" | "failed" } | null;

export type UpdatePhase =
  | { kind: "closed" }
  | { kind: "prompt" }
  | { kind: "looking" }
  | { kind: "available"; info: UpdateInfo }
  | { kind: "downloading"; downloaded: number | null; total: number | null }
  | { kind: "downloaded" }
  | { kind: "debug"; path: string }
  | { kind: "failed"; error: string };

export const disconnected: ConnectionSnapshot = {
  status: "Disconnected",
  device: null,
  handshake: null,
  layer: null,
  error: null,
  trrs: null,
};

export function createAppState(theme: Theme) {
  return {
    devices: signal<ReadonlyMap<string, DeviceInfo>>(new Map()),
    pinned: signal<PinKey | null>(null),
    pinLoaded: signal(false),
    connection: signal<ConnectionSnapshot>(disconnected),
    // Numbers of the snapshot requests: a reply older than an applied one is dropped.
    snapshotAsked: { value: 0 },
    snapshotApplied: { value: 0 },
    session: signal<LiveSession | null>(null),
    attempt: signal<CardAttempt>(null),
    links: signal<string[]>([]),
    flash: signal<FlashSnapshot | null>(null),
    flashProgress: signal<FlashProgress | null>(null),
    dragPaths: signal<string[] | null>(null),
    droppedPaths: signal<string[] | null>(null),
    theme: signal<Theme>(theme),
    scan: signal<"looking" | "failed">("looking"),
    apps: signal<AppInfo[]>([]),
    activeApp: signal<string | null>(null),
    // How the desktop reports the focused application: null until `get_active_app` answers.
    tracking: signal<Tracking | null>(null),
    // An "active-app" event arrived: the focus it set is newer than any `get_active_app` reply.
    activeAppEventSeen: { value: false },
    keyTypeColors: signal(false),
    logs: new GrowingList<LogEntry>(logLimit),
    logsOpen: signal(false),
    vexaAccount: signal<{ name: string } | null>(null),
    metadata: signal<KeyDataDocument | null>(null),
    // The text of get_metadata's failure, for the views that draw legends.
    metadataFailure: signal<string | null>(null),
    vexaStaging: signal(false),
    smartLayers: signal<SmartLayers>({ enabled: false, links: [] }),
    recorder: signal<RecorderStatus | null>(null),
    samples: new GrowingList<Sample>(),
    disconnectRequested: signal(false),
    reveal: signal<string | null>(null),
    screen: signal<"empty" | "list">("empty"),
    update: signal<UpdatePhase>({ kind: "closed" }),
    pendingUpdate: signal<UpdateInfo | null>(null),
    freezeNotice: signal<FreezeNotice | null>(null),
    radioOffer: signal<RadioOffer | null>(null),
    // The radio offer the user chose to install, for the flash view.
    radioUpdate: signal<RadioOffer | null>(null),
    liveViewRequest: signal(0),
    announcement: signal(""),
    windowPinned: signal(false),
    heatmap: createHeatmapState(),
    // The keyboard picked for flashing on the keyboards view; the connected one when none is.
    flashChoice: signal<string | null>(null),
  };
}

export type AppState = ReturnType<typeof createAppState>;

export const AppContext = createContext<AppState | null>(null);

export function useApp(): AppState {
  const state = useContext(AppContext);
  if (!state) throw new Error("the application state is missing");
  return state;
}

export type { Signal };
