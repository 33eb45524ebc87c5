// The battery telemetry page: the live recorder with its tiles, half cards and charts; the recorded
// sessions; one session with its figures, charts and samples; statistics across sessions.
import { useSignal } from "@preact/signals";
import type { ComponentChildren } from "preact";
import { useEffect } from "preact/hooks";
import { hasBridge } from "../../bridge";
import type { HalfSample, Sample, SessionAnalysis, SessionClass, SessionListEntry } from "../../bridge/generated";
import { formatOneDecimal, localClock, localStamp } from "../../format";
import { navigate } from "../../router";
import { useApp } from "../../state";
import { chargerPhase } from "./analysis";
import { BatteryCharts } from "./BatteryChart";
import { windowed } from "./chart";
import {
  celsius,
  dash,
  duration,
  milliamps,
  minutes,
  phaseWords,
  rate,
  socChange,
  sourceWords,
  volts,
} from "./format";
import {
  batteryUiState,
  deleteSession,
  exportSession,
  importSession,
  loadSessions,
  openSession,
  startRecording,
  stopRecording,
} from "./store";

const transportName = (t: string) => (t === "ble" ? "Bluetooth" : "USB");

function Tile(props: { label: string; value: ComponentChildren; sub?: ComponentChildren | undefined }) {
  return (
    <div class="battery-tile">
      <div class="battery-tile-label">{props.label}</div>
      <div class="battery-tile-value">{props.value}</div>
      {props.sub !== undefined && <div class="battery-tile-sub">{props.sub}</div>}
    </div>
  );
}

function Message() {
  const message = batteryUiState(useApp()).message.value;
  if (!message) return null;
  return <p class={message.error ? "battery-error" : "battery-note"}>{message.text}</p>;
}

function phaseWord(h: HalfSample): string {
  return h.chg_status === null || h.chg_status === undefined ? dash : phaseWords[chargerPhase(h.chg_status, h.vbus)];
}

function Row(props: { label: string; value: ComponentChildren }) {
  return (
    <>
      <dt>{props.label}</dt>
      <dd>{props.value}</dd>
    </>
  );
}

function HalfCard(props: { title: string; half: HalfSample | undefined }) {
  const h = props.half ?? {};
  const yesNo = (v: boolean | null | undefined) => (v === null || v === undefined ? dash : v ? "yes" : "no");
  return (
    <section class="battery-card">
      <h3>{props.title}</h3>
      <dl class="battery-values">
        <Row label="Charge" value={h.soc === null || h.soc === undefined ? dash : `${h.soc} %`} />
        <Row label="Voltage" value={volts(h.voltage_mv)} />
        <Row label="Current" value={milliamps(h.current_ma, true)} />
        <Row label="Temperature" value={celsius(h.temp_cdeg)} />
        <Row label="Time to empty" value={minutes(h.tte_min)} />
        <Row label="Time to full" value={minutes(h.ttf_min)} />
        <Row label="Charger" value={phaseWord(h)} />
        <Row label="Charging" value={yesNo(h.charging)} />
        <Row label="Link" value={h.source ? sourceWords[h.source] : dash} />
        <Row label="Supply" value={h.vbus === null || h.vbus === undefined ? dash : h.vbus ? "source attached" : "no source"} />
      </dl>
      {h.chg_error ? <p class="battery-error">fault: {h.chg_error}</p> : null}
    </section>
  );
}

function LiveTab() {
  const state = useApp();
  const store = batteryUiState(state);
  const windowChoice = useSignal<"All" | "30m" | "5m">("5m");
  const now = useSignal(Date.now());
  useEffect(() => {
    const timer = setInterval(() => (now.value = Date.now()), 1000);
    return () => clearInterval(timer);
  }, []);
  const status = state.recorder.value;
  const samples = state.samples.value as readonly Sample[];
  const session = status?.session ?? null;
  const recording = status?.recording ?? false;
  const device = state.session.value?.device ?? state.connection.value.device;
  const wireless = state.connection.value.status !== "Disconnected" && device?.model === "WirelessPellion";
  const last = samples[samples.length - 1];
  const elapsed = session ? ((recording ? now.value : (session.endedAt ?? now.value)) - session.startedAt) / 1000 : null;
  const policy = last?.usb ?? null;
  // The recorder runs in the desktop app; a page has none to start.
  const desktop = hasBridge();
  return (
    <>
      <section class="battery-card battery-recorder">
        <p class="battery-state">
          {recording ? "Recording" : session ? "Stopped" : "Not recording"}
          {session && <span class="battery-started"> · Started {localStamp(session.startedAt)}</span>}
        </p>
        {recording ? (
          <button type="button" class="btn" onClick={() => void stopRecording(state)}>
            Stop recording
          </button>
        ) : (
          <button type="button" class="btn btn-primary" disabled={!desktop} onClick={() => void startRecording(state, store)}>
            Start recording
          </button>
        )}
        {!desktop && <p class="battery-hint">Battery recording needs the desktop app.</p>}
        {desktop && !wireless && <p class="battery-hint">Connect a Wireless Pellion to record.</p>}
        {status?.error && <p class="battery-error">{status.error}</p>}
        <Message />
      </section>
      {recording && samples.length === 0 && <p class="battery-hint">Waiting for samples.</p>}
      <div class="battery-tiles">
        <Tile label="Transport" value={session ? transportName(session.transport) : dash} />
        <Tile label="Elapsed" value={elapsed === null ? dash : duration(elapsed)} />
        <Tile label="Samples" value={samples.length} />
        <Tile label="Last sample" value={last ? localClock(last.t) : dash} />
        <Tile label="Combined" value={last?.combinedSoc == null ? dash : `${last.combinedSoc} %`} />
        <Tile label="Battery Service" value={state.session.value?.battery?.keyboard == null ? dash : `${state.session.value.battery.keyboard} %`} />
      </div>
      <div class="battery-halves">
        <HalfCard title="Left half" half={last?.left} />
        <HalfCard title="Right half" half={last?.right} />
      </div>
      <section class="battery-card">
        <h2>Charging</h2>
        <dl class="battery-values">
          <Row label="Input limit" value={milliamps(policy?.charge_limit_ma)} />
          <Row label="Charge current" value={milliamps(policy?.charge_current_ma)} />
          <Row label="Charge state" value={policy?.charge_state ?? dash} />
        </dl>
      </section>
      <h2>Charts</h2>
      <div class="segmented" role="group" aria-label="Time window">
        {(["All", "30m", "5m"] as const).map((w) => (
          <button
            key={w}
            type="button"
            class={windowChoice.value === w ? "is-on" : undefined}
            aria-pressed={windowChoice.value === w}
            onClick={() => (windowChoice.value = w)}
          >
            {w}
          </button>
        ))}
      </div>
      <BatteryCharts samples={windowed(samples, windowChoice.value)} />
    </>
  );
}

// The class pill of a session: that of the half that moved more charge (the left on a tie).
function sessionClass(entry: SessionListEntry): SessionClass {
  const moved = (a: SessionAnalysis) => a.mah_charged + a.mah_discharged;
  return moved(entry.stats.right) > moved(entry.stats.left) ? entry.stats.right.class : entry.stats.left.class;
}

function sessionDuration(entry: SessionListEntry): number {
  if (entry.stats.duration_s > 0) return entry.stats.duration_s;
  const { startedAt, endedAt } = entry.session;
  return endedAt === null || endedAt === undefined ? 0 : (endedAt - startedAt) / 1000;
}

const classPill = (c: SessionClass) => <span class={`battery-class is-${c}`}>{c}</span>;

function SessionsTab() {
  const state = useApp();
  const store = batteryUiState(state);
  useEffect(() => void loadSessions(store), []);
  const list = store.sessions.value;
  const total = (list ?? []).reduce((sum, e) => sum + sessionDuration(e), 0);
  // Reading a file in takes the desktop app's file dialog and session store.
  const desktop = hasBridge();
  return (
    <>
      <div class="battery-section-head">
        <h2>Sessions</h2>
        <button
          type="button"
          class="btn"
          disabled={!desktop}
          aria-describedby={desktop ? undefined : "battery-import-why"}
          onClick={() => void importSession(store)}
        >
          Import JSON
        </button>
      </div>
      {!desktop && (
        <p class="battery-hint" id="battery-import-why">
          Importing sessions needs the desktop app.
        </p>
      )}
      <Message />
      {list === null ? (
        <p class="battery-hint">Loading…</p>
      ) : list.length === 0 ? (
        <p class="battery-hint">No sessions recorded yet.</p>
      ) : (
        <>
          <p class="battery-summary">
            {list.length} sessions · {duration(total)} recorded
          </p>
          <ul class="battery-sessions">
            {list.map((e) => (
              <li key={e.session.id} class="battery-session">
                <a class="battery-session-title" href={`/battery/sessions/${encodeURIComponent(e.session.id)}`}>
                  {localStamp(e.session.startedAt)}
                </a>
                <span class="battery-pill">{transportName(e.session.transport)}</span>
                <p class="battery-meta">
                  {e.session.deviceName} · {duration(sessionDuration(e))} · {e.session.sampleCount} samples
                </p>
                {classPill(sessionClass(e))}
                <p class="battery-half-line">
                  <span class="battery-dot is-left" aria-hidden="true" /> Left {socChange(e.session.firstLeftSoc, e.session.lastLeftSoc)}
                </p>
                <p class="battery-half-line">
                  <span class="battery-dot is-right" aria-hidden="true" /> Right {socChange(e.session.firstRightSoc, e.session.lastRightSoc)}
                </p>
                <button type="button" class="btn btn-small" onClick={() => void deleteSession(store, e.session.id)}>
                  Delete
                </button>
              </li>
            ))}
          </ul>
        </>
      )}
    </>
  );
}

function range(stats: { min: number | null; max: number | null }, write: (v: number) => string): string {
  return stats.min === null || stats.max === null ? dash : `${write(stats.min)} … ${write(stats.max)}`;
}

function HalfFigures(props: { title: string; a: SessionAnalysis }) {
  const a = props.a;
  const points = a.soc_delta === null ? dash : `${a.soc_delta > 0 ? "+" : ""}${a.soc_delta} points`;
  const share = a.sample_count > 0 ? formatOneDecimal((a.unknown_samples / a.sample_count) * 100) : "0.0";
  return (
    <section class="battery-card">
      <div class="battery-card-head">
        <h3>{props.title}</h3>
        {classPill(a.class)}
      </div>
      <div class="battery-tiles">
        <Tile label="Duration" value={duration(a.duration_s)} />
        <Tile label="Charge" value={socChange(a.first_soc, a.last_soc)} sub={points} />
        <Tile label="Charge rate" value={rate(a.soc_rate_per_h)} />
        <Tile label="Voltage" value={volts(a.voltage.avg)} sub={range(a.voltage, (v) => volts(v))} />
        <Tile label="Current" value={milliamps(a.current.avg)} sub={range(a.current, (v) => milliamps(v))} />
        <Tile label="Temperature" value={celsius(a.temp.avg)} sub={range(a.temp, (v) => celsius(v))} />
        <Tile label="Discharged" value={`${formatOneDecimal(a.mah_discharged)} mAh`} />
        <Tile label="Charged" value={`${formatOneDecimal(a.mah_charged)} mAh`} />
        <Tile
          label="Projected runtime"
          value={a.projected_runtime_h === null ? dash : duration(a.projected_runtime_h * 3600)}
          sub={a.projected_runtime_h === null ? undefined : "full battery at this rate"}
        />
        <Tile label="Unknown samples" value={`${a.unknown_samples} of ${a.sample_count}`} sub={`${share} %`} />
      </div>
    </section>
  );
}

const pageSize = 100;

function SamplesTable(props: { samples: readonly Sample[] }) {
  const page = useSignal(0);
  const pages = Math.max(1, Math.ceil(props.samples.length / pageSize));
  const shown = props.samples.slice(page.value * pageSize, (page.value + 1) * pageSize);
  const row = (s: Sample, half: "left" | "right") => {
    const h = s[half];
    return (
      <tr key={`${s.t}-${half}`}>
        <td>{half === "left" ? localClock(s.t) : ""}</td>
        <td>{half === "left" ? "Left" : "Right"}</td>
        <td>{h.soc === null || h.soc === undefined ? dash : `${h.soc} %`}</td>
        <td>{volts(h.voltage_mv)}</td>
        <td>{milliamps(h.current_ma, true)}</td>
        <td>{celsius(h.temp_cdeg)}</td>
        <td>{phaseWord(h)}</td>
        <td>{minutes(h.tte_min)}</td>
        <td>{minutes(h.ttf_min)}</td>
        <td>{h.chg_error ? h.chg_error : dash}</td>
      </tr>
    );
  };
  return (
    <>
      <div class="battery-table-wrap">
        <table class="battery-table">
          <thead>
            <tr>
              {["Time", "Half", "Charge", "Voltage", "Current", "Temp", "Phase", "To empty", "To full", "Fault"].map((h) => (
                <th key={h}>{h}</th>
              ))}
            </tr>
          </thead>
          <tbody>{shown.flatMap((s) => [row(s, "left"), row(s, "right")])}</tbody>
        </table>
      </div>
      {pages > 1 && (
        <div class="battery-pager">
          <button type="button" class="btn btn-small" disabled={page.value === 0} onClick={() => page.value--}>
            Previous
          </button>
          <span>
            Page {page.value + 1} of {pages} · {props.samples.length} samples
          </span>
          <button type="button" class="btn btn-small" disabled={page.value >= pages - 1} onClick={() => page.value++}>
            Next
          </button>
        </div>
      )}
    </>
  );
}

function SessionView(props: { id: string }) {
  const state = useApp();
  const store = batteryUiState(state);
  const confirming = useSignal(false);
  useEffect(() => void openSession(store, props.id), [props.id]);
  const open = store.open.value;
  if (open === "loading") return <p class="battery-hint">Loading…</p>;
  if (open === "missing") return <p class="battery-hint">Session not found.</p>;
  const { session, samples, stats } = open;
  const errors = samples.filter((s) => s.errors.length > 0).length;
  const ended = session.endedAt === null || session.endedAt === undefined ? "" : ` · ended ${localStamp(session.endedAt)}`;
  return (
    <>
      <h2>{localStamp(session.startedAt)}</h2>
      <p class="battery-meta">
        {session.deviceName} · {transportName(session.transport)} · {session.sampleCount} samples{ended}
      </p>
      <div class="battery-actions">
        <button type="button" class="btn" onClick={() => void exportSession(store, session.id, false)}>
          Export JSON
        </button>
        <button type="button" class="btn" onClick={() => void exportSession(store, session.id, true)}>
          Export CSV
        </button>
        <button type="button" class="btn" onClick={() => (confirming.value = true)}>
          Delete
        </button>
      </div>
      {confirming.value && (
        <div class="battery-confirm" role="alertdialog" aria-label="Delete this session?">
          <p>Delete this session?</p>
          <button
            type="button"
            class="btn btn-small btn-danger"
            onClick={() =>
              void deleteSession(store, session.id).then((deleted) => {
                if (deleted) navigate("/battery/sessions");
              })
            }
          >
            Delete
          </button>
          <button type="button" class="btn btn-small" onClick={() => (confirming.value = false)}>
            Cancel
          </button>
        </div>
      )}
      <Message />
      <div class="battery-halves">
        <HalfFigures title="Left half" a={stats.left} />
        <HalfFigures title="Right half" a={stats.right} />
      </div>
      <p class="battery-read-errors">
        Read errors: {errors} samples with a failed read
      </p>
      <h2>Charts</h2>
      {samples.length < 2 ? <p class="battery-hint">Not enough samples to chart.</p> : <BatteryCharts samples={samples} />}
      <h2>Samples</h2>
      <SamplesTable samples={samples} />
    </>
  );
}

// A mean weighted by each half's hours, over the sessions of a class with a positive duration.
function weighted(list: SessionListEntry[], half: "left" | "right", klass: SessionClass, pick: (a: SessionAnalysis) => number | null): number | null {
  let sum = 0;
  let hours = 0;
  for (const e of list) {
    const a = e.stats[half];
    const v = pick(a);
    if (a.class !== klass || a.duration_s <= 0 || v === null) continue;
    sum += v * (a.duration_s / 3600);
    hours += a.duration_s / 3600;
  }
  return hours > 0 ? sum / hours : null;
}

function HalfStatsCard(props: { title: string; half: "left" | "right"; list: SessionListEntry[] }) {
  const { half, list } = props;
  const halves = list.map((e) => e.stats[half]);
  const count = (c: SessionClass) => halves.filter((a) => a.class === c).length;
  const total = halves.reduce((s, a) => s + a.duration_s, 0);
  const runtimes = halves.flatMap((a) => (a.projected_runtime_h === null ? [] : [a.projected_runtime_h]));
  const best = runtimes.length ? Math.max(...runtimes) : null;
  const worst = runtimes.length ? Math.min(...runtimes) : null;
  const mins = halves.flatMap((a) => (a.temp.min === null ? [] : [a.temp.min]));
  const maxs = halves.flatMap((a) => (a.temp.max === null ? [] : [a.temp.max]));
  const current = (v: number | null) => milliamps(v);
  return (
    <section class="battery-card">
      <div class="battery-card-head">
        <h3>{props.title}</h3>
        <span>{duration(total)} recorded</span>
      </div>
      <div class="battery-tiles">
        <Tile label="Discharge sessions" value={count("discharge")} />
        <Tile label="Charge sessions" value={count("charge")} />
        <Tile label="Mixed sessions" value={count("mixed")} />
        <Tile label="Idle sessions" value={count("idle")} />
        <Tile label="Avg discharge rate" value={rate(weighted(list, half, "discharge", (a) => a.soc_rate_per_h))} />
        <Tile label="Avg charge rate" value={rate(weighted(list, half, "charge", (a) => a.soc_rate_per_h))} />
        <Tile label="Avg discharge current" value={current(weighted(list, half, "discharge", (a) => a.current.avg))} />
        <Tile label="Avg charge current" value={current(weighted(list, half, "charge", (a) => a.current.avg))} />
        <Tile label="Total discharged" value={`${formatOneDecimal(halves.reduce((s, a) => s + a.mah_discharged, 0))} mAh`} />
        <Tile label="Total charged" value={`${formatOneDecimal(halves.reduce((s, a) => s + a.mah_charged, 0))} mAh`} />
        <Tile
          label="Projected runtime"
          value={best === null ? dash : duration(best * 3600)}
          sub={worst === null ? "best" : `best · worst ${duration(worst * 3600)}`}
        />
        <Tile
          label="Temperature range"
          value={mins.length && maxs.length ? `${celsius(Math.min(...mins))} … ${celsius(Math.max(...maxs))}` : dash}
        />
      </div>
    </section>
  );
}

function StatsTab() {
  const state = useApp();
  const store = batteryUiState(state);
  useEffect(() => void loadSessions(store), []);
  const list = store.sessions.value;
  if (list === null) return <p class="battery-hint">Loading…</p>;
  return (
    <>
      <div class="battery-halves">
        <HalfStatsCard title="Left half" half="left" list={list} />
        <HalfStatsCard title="Right half" half="right" list={list} />
      </div>
      <h2>All sessions</h2>
      {list.length === 0 ? (
        <p class="battery-hint">Nothing recorded yet.</p>
      ) : (
        <div class="battery-table-wrap">
          <table class="battery-table">
            <thead>
              <tr>
                {["Started", "Transport", "Duration", "Class", "Left", "Right", "Left avg", "Right avg"].map((h) => (
                  <th key={h}>{h}</th>
                ))}
              </tr>
            </thead>
            <tbody>
              {list.map((e) => (
                <tr key={e.session.id}>
                  <td>
                    <a href={`/battery/sessions/${encodeURIComponent(e.session.id)}`}>{localStamp(e.session.startedAt)}</a>
                  </td>
                  <td>{transportName(e.session.transport)}</td>
                  <td>{duration(sessionDuration(e))}</td>
                  <td>{classPill(sessionClass(e))}</td>
                  <td>{socChange(e.session.firstLeftSoc, e.session.lastLeftSoc)}</td>
                  <td>{socChange(e.session.firstRightSoc, e.session.lastRightSoc)}</td>
                  <td>{milliamps(e.stats.left.current.avg)}</td>
                  <td>{milliamps(e.stats.right.current.avg)}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
    </>
  );
}

export type BatteryRoute = { tab: "live" } | { tab: "sessions" } | { tab: "stats" } | { tab: "session"; id: string };

export function BatteryView(props: { route: BatteryRoute }) {
  const r = props.route;
  const tabs: Array<[string, string, boolean]> = [
    ["Live", "/battery", r.tab === "live"],
    ["Sessions", "/battery/sessions", r.tab === "sessions" || r.tab === "session"],
    ["Stats", "/battery/stats", r.tab === "stats"],
  ];
  return (
    <section class="page battery">
      <header class="page-header battery-header">
        <h1>Battery telemetry</h1>
      </header>
      <nav class="battery-tabs" aria-label="Battery views">
        {tabs.map(([label, href, on]) => (
          <a key={href} class={`battery-tab${on ? " is-active" : ""}`} href={href} aria-current={on ? "page" : undefined}>
            {label}
          </a>
        ))}
      </nav>
      {r.tab === "live" && <LiveTab />}
      {r.tab === "sessions" && <SessionsTab />}
      {r.tab === "stats" && <StatsTab />}
      {r.tab === "session" && <SessionView id={r.id} />}
    </section>
  );
}
