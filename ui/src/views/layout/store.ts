// The layout store: the connected keyboard's layout, asked for whenever the connection's layout
// changes or the signed-in account does, the key pictures, and the records of the shown layer.
// One per application state; it outlives the view so that route changes keep what was loaded.
import { computed, effect, type ReadonlySignal, signal } from "@preact/signals";
import { boxed, str } from "../../bridge/decode";
import { listenKeyIcons } from "../../bridge/events";
import type { Layout } from "../../bridge/generated";
import { hasBridge, invokeCommand, type Result } from "../../bridge/index";
import type { Battery } from "../../bridge/payloads";
import { type ModelGeometry, modelGeometry } from "../../drawing/geometry";
import { logInPage } from "../../logs";
import type { AppState } from "../../state";
import type { WebVexa } from "../../web/vexa";
import { layout as layoutDecoder } from "../../bridge/payloads";
import {
  indexKeyData,
  type KeyIndex,
  type KeyRecordView,
  keyRecords,
  type LayoutKey,
  layoutKeyOf,
  osChoice,
  privateLayoutError,
  sameKey,
} from "./records";

export interface LayoutFailure {
  text: string;
  // The sign-in panel stands in for the board.
  private: boolean;
}

export interface LayoutStore {
  key: ReadonlySignal<LayoutKey | null>;
  layout: ReadonlySignal<Layout | null>;
  failure: ReadonlySignal<LayoutFailure | null>;
  index: ReadonlySignal<KeyIndex | null>;
  keyboardLayer: ReadonlySignal<number>;
  preview: ReturnType<typeof signal<number | null>>;
  shown: ReadonlySignal<number>;
  records: ReadonlySignal<KeyRecordView[]>;
  geometry: ReadonlySignal<ModelGeometry | null>;
  battery: ReadonlySignal<Battery | null>;
  trrs: ReadonlySignal<boolean | null>;
  held: ReadonlySignal<ReadonlySet<number>>;
  pictures: ReadonlySignal<ReadonlyMap<string, string>>;
  picture: (icon: string) => string | null;
}

const stores = new WeakMap<AppState, LayoutStore>();
const noKeys: ReadonlySet<number> = new Set();

// The bridge puts the command's name before the native side's text; the view shows the text.
function failureText(error: string): string {
  const prefix = "command get_layout failed: ";
  return error.startsWith(prefix) ? error.slice(prefix.length) : error;
}

// In a browser the page calls the service itself; that code is fetched only there.
let webService: Promise<WebVexa> | null = null;
function web(): Promise<WebVexa> {
  webService ??= import("../../web/vexa").then((m) => m.webVexa());
  return webService;
}

// A page has no settings of the desktop's to keep the staging switch in; a tester turns it on for
// the site with this key set to "true".
export const browserStagingKey = "corvane.vexa-staging";

function browserStaging(): boolean {
  try {
    return localStorage.getItem(browserStagingKey) === "true";
  } catch {
    return false;
  }
}

// The log target of the page's own entries about the service: the desktop's, so they share its topic.
const vexaTarget = "corvane::vexa";

export function layoutStore(state: AppState, userAgent: string = navigator.userAgent): LayoutStore {
  const known = stores.get(state);
  if (known) return known;
  const inBrowser = !hasBridge();
  if (inBrowser && browserStaging()) state.vexaStaging.value = true;

  const session = state.session;
  const key = computed<LayoutKey | null>(() => {
    const c = state.connection.value;
    const s = session.value;
    return layoutKeyOf(c.status === "Ready", (s?.device ?? c.device)?.model, s?.handshake ?? c.handshake);
  });
  // The same key keeps its object, so that what follows it runs only on a real change.
  let lastKey: LayoutKey | null = null;
  const stableKey = computed<LayoutKey | null>(() => {
    const next = key.value;
    if (!sameKey(lastKey, next)) lastKey = next;
    return lastKey;
  });
  const layout = signal<Layout | null>(null);
  const failure = signal<LayoutFailure | null>(null);
  let loadedFor: LayoutKey | null = null;
  let account: string | null | undefined;
  let staging: boolean | undefined;
  let asked = 0;

  const fetchLayout = async (k: LayoutKey): Promise<Result<Layout> | undefined> => {
    if (inBrowser) return (await web()).layout(k, state.vexaStaging.peek());
    const reply = await invokeCommand("get_layout", { ...k }, boxed(layoutDecoder));
    return reply?.ok ? { ok: true, value: reply.value.value } : reply;
  };
  const ask = async (k: LayoutKey) => {
    const mine = ++asked;
    const reply = await fetchLayout(k);
    if (mine !== asked || !reply) return;
    if (reply.ok) {
      layout.value = reply.value;
      failure.value = null;
    } else {
      const text = failureText(reply.error);
      // The desktop logs its own failed fetches; a page has only its own log to tell.
      if (inBrowser) {
        const detail = `layout ${k.layoutId}, revision ${k.revisionId}: ${text}`;
        logInPage(state, "Error", vexaTarget, "Couldn't load the layout from Vexa", { detail });
      }
      layout.value = null;
      // A page cannot sign in, so there the private layout is a failure like any other, with its text.
      failure.value = { text, private: !inBrowser && text === privateLayoutError };
    }
  };

  effect(() => {
    const k = stableKey.value;
    const who = state.vexaAccount.value?.name ?? null;
    const accountChanged = account !== undefined && who !== account;
    account = who;
    // In a browser the staging switch picks the service the layout comes from.
    const onStaging = inBrowser ? state.vexaStaging.value : false;
    const stagingChanged = staging !== undefined && onStaging !== staging;
    staging = onStaging;
    if (!k) return;
    if (sameKey(k, loadedFor) && !accountChanged && !stagingChanged) return;
    loadedFor = k;
    void ask(k);
  });

  // The desktop loads the key data at start; a browser asks the service once the legends are wanted,
  // and after a failure again on the next connection.
  let askingMetadata = false;
  const askMetadata = () => {
    if (!inBrowser || askingMetadata || state.metadata.peek() !== null) return;
    askingMetadata = true;
    void web()
      .then((w) => w.metadata())
      .then((m) => {
        askingMetadata = false;
        if (m.ok) {
          state.metadata.value = m.value;
          state.metadataFailure.value = null;
        } else {
          console.error(m.error);
          logInPage(state, "Warn", vexaTarget, "Couldn't load the keycode list from Vexa", { detail: m.error });
          state.metadataFailure.value = m.error;
        }
      });
  };
  askMetadata();
  let hadKey = stableKey.peek() !== null;
  effect(() => {
    const hasKey = stableKey.value !== null;
    if (hasKey && !hadKey) askMetadata();
    hadKey = hasKey;
  });
  const index = computed(() => (state.metadata.value ? indexKeyData(state.metadata.value) : null));
  const keyboardLayer = computed(() => session.value?.layer ?? state.connection.value.layer ?? 0);
  const preview = signal<number | null>(null);
  // A layer change on the keyboard ends a preview.
  let lastLayer = keyboardLayer.peek();
  effect(() => {
    const now = keyboardLayer.value;
    if (now !== lastLayer) preview.value = null;
    lastLayer = now;
  });
  const shown = computed(() => preview.value ?? keyboardLayer.value);
  const os = osChoice(userAgent);
  const geometry = computed(() => modelGeometry((session.value?.device ?? state.connection.value.device)?.model ?? null));
  const records = computed(() => {
    const g = geometry.value;
    return keyRecords({
      layers: layout.value?.revision.layers ?? null,
      shown: shown.value,
      index: index.value,
      keyCount: g?.keys.length ?? 0,
      os,
      typeColors: state.keyTypeColors.value,
      geometry: g?.slug ?? null,
    });
  });
  // Each of these changes only with its own value, so a key event redraws the one key it names.
  const held = computed(() => session.value?.held ?? noKeys);
  const battery = computed(() => session.value?.battery ?? null);
  const trrs = computed(() => session.value?.trrs ?? state.connection.value.trrs);

  // Key pictures by name and theme, asked for once each; the native side tells of newer ones. A
  // picture that cannot be had leaves the key's text legend.
  const pictures = signal<ReadonlyMap<string, string>>(new Map());
  const requested = new Set<string>();
  const slot = (icon: string, theme: string) => `${theme}\n${icon}`;
  void listenKeyIcons((u) => {
    const next = new Map(pictures.value);
    next.set(slot(u.icon, u.theme), u.svg);
    pictures.value = next;
  });
  const picture = (icon: string): string | null => {
    const theme = state.theme.value;
    const at = slot(icon, theme);
    const svg = pictures.value.get(at);
    if (svg !== undefined) return svg;
    if (!requested.has(at)) {
      requested.add(at);
      const asking: Promise<Result<string> | undefined> = inBrowser
        ? web().then((w) => w.keyIcon(icon, theme))
        : invokeCommand("get_key_icon", { icon, theme }, boxed(str)).then((r) => (r?.ok ? { ok: true, value: r.value.value } : r));
      void asking.then((r) => {
        if (!r?.ok) return;
        const next = new Map(pictures.value);
        next.set(at, r.value);
        pictures.value = next;
      });
    }
    return null;
  };

  const store: LayoutStore = {
    key: stableKey,
    layout,
    failure,
    index,
    keyboardLayer,
    preview,
    shown,
    records,
    geometry,
    battery,
    trrs,
    held,
    pictures,
    picture,
  };
  stores.set(state, store);
  return store;
}
