// The home view: every keyboard and bootloader the program knows, how each is reached, its battery,
// connecting, and the keyboard to connect automatically.
import type { ComponentChildren } from "preact";
import type { Battery, ConnectionError, DeviceInfo, PinKey } from "../bridge/payloads";
import { hasBridge } from "../bridge";
import {
  connect,
  deviceName,
  findTwin,
  isBootloader,
  matchesPin,
  mergePinKey,
  modelSlugs,
  pinKeyOf,
  setPin,
} from "../connection";
import { batteryWarning, halfText, halvesOf } from "../halves";
import { openLogs, relatedProblem } from "../logs";
import { navigate } from "../router";
import { type AppState, useApp } from "../state";

export interface Card {
  id: string; // the record a connection starts from (the cable when there is one)
  members: DeviceInfo[];
  name: string;
  link: "usb" | "bluetooth" | "both" | "away" | "bootloader";
  battery: Battery | null;
  pin: PinKey | null;
}

// One card per keyboard: a Wireless Pellion listed over both links makes one.
export function cardsOf(devices: ReadonlyMap<string, DeviceInfo>): Card[] {
  const records = [...devices.values()];
  const seen = new Set<string>();
  const cards: Card[] = [];
  for (const d of records) {
    if (seen.has(d.id)) continue;
    const twin = findTwin(records, d);
    const members = twin ? [d, twin] : [d];
    for (const m of members) seen.add(m.id);
    const usb = members.find((m) => m.transport === "Usb");
    const ble = members.find((m) => m.transport === "Ble");
    const link: Card["link"] = isBootloader(d)
      ? "bootloader"
      : usb && ble
        ? "both"
        : ble
          ? ble.presence === "Paired"
            ? "away"
            : "bluetooth"
          : "usb";
    const withBattery = members.find((m) => hasLevel(m.battery));
    const keys = [usb, ble].flatMap((m) => (m ? [pinKeyOf(m)] : [])).filter((k): k is PinKey => k !== null);
    const [firstKey, ...rest] = keys;
    const pin = firstKey ? rest.reduce(mergePinKey, firstKey) : null;
    cards.push({
      id: (usb ?? d).id,
      members,
      name: deviceName(usb ?? d),
      link,
      battery: withBattery ? withBattery.battery : null,
      pin: isBootloader(d) ? null : pin,
    });
  }
  return cards;
}

function hasLevel(b: Battery): boolean {
  return b.left !== null || b.right !== null || b.keyboard !== null;
}

export const errorTexts = {
  DeviceNotFound: "The keyboard is no longer connected.",
  Unsupported: "This device does not support Practiq. Flash keyboards in reset mode first.",
  Wireless: "This keyboard has no live connection.",
  WirelessFirmware: "The keyboard's firmware has no live connection.",
  PractiqUnavailable: "The keyboard did not answer. Enable Practiq in Vexa, then flash the layout again.",
  PairingFailed: "The keyboard rejected the pairing handshake.",
} as const;

// What a failed connection tells the user.
export function connectionErrorText(e: ConnectionError): string {
  return typeof e === "string" ? errorTexts[e] : "AccessDenied" in e ? e.AccessDenied : e.Transport;
}

// The status sits in a slot of its own that keeps its height, so the cards never jump when a
// connection starts or ends.
export function StatusSlot() {
  return (
    <div class="status-slot">
      <StatusBlock />
    </div>
  );
}

function StatusBlock() {
  const state = useApp();
  const s = state.connection.value;
  const name = s.device ? deviceName(s.device) : "the keyboard";
  if (s.error) {
    const text = connectionErrorText(s.error);
    return (
      <div class="status status-alert" role="alert">
        <p class="status-title">Could not connect to {name}</p>
        <p class="status-detail">{text}</p>
      </div>
    );
  }
  if (s.status === "Connecting") {
    return (
      <div class="status status-ok" role="status">
        <p class="status-title">Connecting to {name}…</p>
      </div>
    );
  }
  if (s.status === "Ready" && s.handshake) {
    return (
      <div class="status status-ok" role="status">
        <p class="status-title">Connected to {name}</p>
        <p class="status-detail">
          Layout {s.handshake.layout_id} · revision {s.handshake.revision_id}
        </p>
      </div>
    );
  }
  return null;
}

function LinkKind(props: { link: Card["link"] }) {
  switch (props.link) {
    case "usb":
      return (
        <span class="link-kind">
          <span class="glyph glyph-plug" aria-hidden="true" />
          USB
        </span>
      );
    case "bluetooth":
      return <span class="link-kind">Bluetooth</span>;
    case "both":
      return (
        <span class="link-kind">
          Bluetooth<span class="sep" aria-hidden="true" />
          USB
        </span>
      );
    case "away":
      return (
        <span class="link-kind">
          <span class="glyph glyph-bt-off" aria-hidden="true" />
          Bluetooth · not in range
        </span>
      );
    case "bootloader":
      return (
        <span class="link-kind">
          <span class="glyph glyph-bolt" aria-hidden="true" />
          Ready to flash
        </span>
      );
  }
}

type CardPhase = "idle" | "connecting" | "connected" | "failed";

function phaseOf(state: AppState, card: Card): CardPhase {
  const attempt = state.attempt.value;
  const ids = card.members.map((m) => m.id);
  if (attempt && ids.includes(attempt.id) && attempt.phase === "failed") return "failed";
  const s = state.connection.value;
  const live = s.device !== null && ids.includes(s.device.id);
  if (live && s.status === "Ready") return "connected";
  if ((attempt && ids.includes(attempt.id)) || (live && s.status === "Connecting")) return "connecting";
  return "idle";
}

const autoNeedsDesktop = "Connecting automatically needs the desktop app.";

export function BoardCard(props: { card: Card }) {
  const state = useApp();
  const { card } = props;
  const first = card.members[0];
  const model = first?.model ?? null;
  const phase = phaseOf(state, card);
  // The pin lives in the desktop app's settings; a page says so where the box is greyed out.
  const desktop = hasBridge();
  const pinned = state.pinned.value;
  const isAuto = pinned !== null && card.members.some((m) => matchesPin(m, pinned));
  const halves = halvesOf(card.battery);
  const warning = batteryWarning(card.battery);
  const unstable = card.members.some((m) => m.battery.charge_unstable);
  const cableOnly = card.link === "bluetooth" && card.members.every((m) => m.model !== "WirelessPellion");
  const note =
    card.link === "away" ? "Switch it on or bring it closer." : cableOnly ? "To connect, plug in its USB cable." : null;
  const classes = ["board", isAuto ? "is-auto" : "", card.link === "away" ? "is-away" : ""].filter(Boolean).join(" ");
  const status =
    phase === "connected"
      ? "connected"
      : phase === "connecting"
        ? "connecting"
        : phase === "failed"
          ? "could not connect"
          : card.link === "away"
            ? "not in range"
            : "available";
  return (
    <li class={classes} data-id={card.id}>
      {model && (
        <span class="art">
          <img class="board-art" src={`/boards/${modelSlugs[model]}.png`} width={112} height={112} alt="" />
        </span>
      )}
      <h2 class="board-link">
        <span class="board-name">{card.name}</span>
        <span class="sr-only">, {status}</span>
      </h2>
      <div class="board-details">
        <LinkKind link={card.link} />
        {halves.map((h) => {
          const pill = h.side === "left" ? "L" : h.side === "right" ? "R" : null;
          const t = halfText(h);
          return (
            <span key={pill ?? "kb"} class={`pill${t.low ? " is-low" : ""}`} aria-label={t.label}>
              {pill && <span class="pill-label">{pill}</span>} {h.level}%
              {h.charging && <span class="glyph glyph-charging" aria-hidden="true" />}
            </span>
          );
        })}
      </div>
      {note && (
        <p class="board-note" id={`board-${card.id}-why`}>
          {note}
        </p>
      )}
      {warning && <p class="board-note is-alert">{warning}</p>}
      {unstable && <p class="board-note is-alert">Charging unstable on this USB port. Try another port.</p>}
      {phase === "failed" && (
        <p class="board-note is-alert" role="alert" id={`board-${card.id}-err`}>
          Couldn't connect. Check the{" "}
          <button
            type="button"
            class="text-button"
            onClick={() => openLogs(state, relatedProblem(state.logs.peek(), card.id))}
          >
            logs
          </button>
          .
        </p>
      )}
      {phase === "connecting" && <p class="board-note">Connecting to {card.name}…</p>}
      <div class="board-actions">
        {card.link === "bootloader" ? (
          <button
            type="button"
            class="btn btn-primary"
            onClick={() => {
              state.flashChoice.value = first?.id ?? null;
              navigate("/flash");
            }}
          >
            <span class="glyph glyph-bolt" aria-hidden="true" />
            Flash
          </button>
        ) : (
          <ConnectButton card={card} phase={phase} />
        )}
        {card.link !== "bootloader" && (
          <label class="auto" title={desktop ? undefined : autoNeedsDesktop}>
            <input
              type="checkbox"
              title={desktop ? undefined : autoNeedsDesktop}
              checked={state.pinLoaded.value && isAuto}
              disabled={!state.pinLoaded.value || card.pin === null || !desktop}
              aria-describedby={note ? `board-${card.id}-why` : undefined}
              onChange={(e) => void setPin(state, e.currentTarget.checked ? card.pin : null)}
            />
            Connect automatically
          </label>
        )}
      </div>
    </li>
  );
}

function ConnectButton(props: { card: Card; phase: CardPhase }) {
  const state = useApp();
  const { phase } = props;
  const label = phase === "failed" ? "Retry" : phase === "connected" ? "Connected" : phase === "connecting" ? "Connecting…" : "Connect";
  const cls = `btn btn-primary${phase === "connecting" ? " is-busy" : ""}${phase === "connected" ? " is-done" : ""}`;
  const glyph = phase === "failed" ? "retry" : phase === "connected" ? "check" : phase === "connecting" ? "spinner" : null;
  return (
    <button
      type="button"
      class={cls}
      disabled={phase === "connecting" || phase === "connected"}
      aria-describedby={phase === "failed" ? `board-${props.card.id}-err` : undefined}
      onClick={() => void connect(state, props.card.id)}
    >
      {glyph && <span class={`glyph glyph-${glyph}`} aria-hidden="true" />}
      {label}
    </button>
  );
}

export function Brand() {
  return (
    <div class="brand-block">
      <svg class="pin-mark" viewBox="0 0 24 24" width="40" height="40" aria-hidden="true">
        <path d="M12 2 20 8v8l-8 6-8-6V8z" fill="var(--accent)" />
        <path d="M12 7 16 10v4l-4 3-4-3v-4z" fill="var(--bg)" />
      </svg>
      <h1 class="wordmark">Corvane</h1>
    </div>
  );
}

// Where a browser without HID is sent to choose one that has it.
export const webHidSupportUrl = "https://caniuse.com/webhid";

function NoHidSplash() {
  return (
    <section class="keyboards">
      <div class="splash">
        <svg class="splash-mark" viewBox="0 0 24 24" width="64" height="64" aria-hidden="true">
          <path d="M12 2 20 8v8l-8 6-8-6V8z" fill="var(--accent)" />
        </svg>
        <p class="splash-wordmark">Corvane</p>
        <p class="splash-status">This browser cannot reach keyboards · Try Chrome</p>
        <a href={webHidSupportUrl} target="_blank" rel="noopener noreferrer">
          Which browsers support WebHID
        </a>
      </div>
    </section>
  );
}

export function KeyboardsView() {
  const state = useApp();
  if (!hasBridge()) return <NoHidSplash />;
  const cards = cardsOf(state.devices.value);
  if (cards.length === 0) {
    return (
      <LookingScreen>
        {state.scan.value === "failed" ? (
          <p class="looking is-alert" role="alert">
            Can't look for keyboards. Restart Corvane.
          </p>
        ) : (
          <p class="looking">
            <span class="spinner" aria-hidden="true" />
            Looking for compatible keyboards
          </p>
        )}
      </LookingScreen>
    );
  }
  return <CardsScreen cards={cards} status={<StatusSlot />} />;
}

// The screen before any keyboard is known: the brand and what the view says about looking.
export function LookingScreen(props: { children: ComponentChildren }) {
  return (
    <section class="keyboards">
      <div class="kb-screen kb-looking">
        <Brand />
        {props.children}
      </div>
    </section>
  );
}

// The keyboards to choose from, under the connection's status; `after` follows the list.
export function CardsScreen(props: { cards: Card[]; status: ComponentChildren; after?: ComponentChildren }) {
  const { cards } = props;
  return (
    <section class="keyboards">
      <div class={`kb-screen${cards.length > 1 ? " is-many" : ""}`}>
        <h1 class="picker-title">Corvane wants to connect</h1>
        {props.status}
        <ul class="boards">
          {cards.map((c) => (
            <BoardCard key={c.id} card={c} />
          ))}
        </ul>
        {props.after}
      </div>
    </section>
  );
}
