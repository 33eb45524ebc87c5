// The activity-log sheet: the native log live over every view, filtered to problems or all, copied
// or saved for support. Long lists stay cheap: entries arriving together are drawn together, at the
// next frame and, while they keep coming, no more often than every `drawGapMs`; the rows go in
// blocks of consecutive entries, and a block whose entries did not change is not drawn again.
import { effect } from "@preact/signals";
import { Component } from "preact";
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import * as cmd from "../../bridge/commands";
import { hasBridge } from "../../bridge";
import type { LogEntry } from "../../bridge/payloads";
import type { GrowingList } from "../../growing";
import { CloseIcon } from "../../icons";
import { isProblem } from "../../logs";
import { type AppState, useApp } from "../../state";
import {
  exportStamp,
  levelClass,
  levelPrefix,
  localClock,
  logFileName,
  problemCount,
  sinceLine,
  supportEmail,
  topicLabel,
} from "./logs";
import "./logs.css";

// How long a button shows its result before its label comes back.
export const resultMs = 2500;
const blockSize = 32;

type Outcome = "idle" | "done" | "failed";

// A button's passing result: set, then back to idle after `resultMs`.
function useOutcome(): [Outcome, (o: Outcome) => void] {
  const [outcome, setOutcome] = useState<Outcome>("idle");
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => void (timer.current !== null && clearTimeout(timer.current)), []);
  const show = (o: Outcome) => {
    if (timer.current !== null) clearTimeout(timer.current);
    setOutcome(o);
    timer.current = setTimeout(() => {
      timer.current = null;
      setOutcome("idle");
    }, resultMs);
  };
  return [outcome, show];
}

// The list's version as last drawn. A change is drawn at the next frame; while entries keep coming,
// the next draw waits until `drawGapMs` after the last one, so a stream costs a draw (its style,
// layout, paint and scroll) per slice of arrivals instead of per frame, and a lone entry still
// shows at once.
export const drawGapMs = 100;
function useDrawnVersion(list: GrowingList<LogEntry>): number {
  const [drawn, setDrawn] = useState(() => list.version.peek());
  useEffect(() => {
    let frame: number | null = null;
    let timer: ReturnType<typeof setTimeout> | null = null;
    let last = Number.NEGATIVE_INFINITY;
    const draw = () => {
      frame = requestAnimationFrame(() => {
        frame = null;
        last = performance.now();
        setDrawn(list.version.peek());
      });
    };
    const stop = effect(() => {
      void list.version.value;
      if (frame !== null || timer !== null) return;
      const wait = last + drawGapMs - performance.now();
      if (wait <= 0) draw();
      else
        timer = setTimeout(() => {
          timer = null;
          draw();
        }, wait);
    });
    return () => {
      stop();
      if (frame !== null) cancelAnimationFrame(frame);
      if (timer !== null) clearTimeout(timer);
    };
  }, [list]);
  return drawn;
}

interface RowProps {
  entry: LogEntry;
  isNew: boolean;
  target: boolean;
}

// A logged entry never changes: its row is drawn again only when its marks change, so a block that
// gains or loses entries at its ends leaves its other rows alone.
class Row extends Component<RowProps> {
  override shouldComponentUpdate(next: RowProps): boolean {
    const a = this.props;
    return a.entry !== next.entry || a.isNew !== next.isNew || a.target !== next.target;
  }
  override render() {
    const { entry: e, isNew, target } = this.props;
    const at = new Date(e.at_ms);
    const prefix = levelPrefix(e.level);
    return (
      <div
        role="listitem"
        id={`log-entry-${e.seq}`}
        class={`entry ${levelClass(e.level)}${isNew ? " is-new" : ""}${target ? " is-target" : ""}`}
      >
        <span class="level-mark">{prefix && <span class="sr-only">{prefix}</span>}</span>
        <time dateTime={at.toISOString()}>{localClock(at)}</time>
        <span class="topic">{topicLabel(e.target)}</span>
        <span class="msg">{e.message}</span>
        {e.detail !== null && e.detail !== "" && <span class="detail">{e.detail}</span>}
      </div>
    );
  }
}

interface BlockProps {
  entries: readonly LogEntry[];
  seen: number | null;
  target: number | null;
}

// Entries never change once logged: a block with the same first and last entry and the same marks
// draws the same rows. Each block is laid out on its own (and skipped while out of view), so an
// entry arriving or the oldest going does not lay the whole list out again.
class Block extends Component<BlockProps> {
  override shouldComponentUpdate(next: BlockProps): boolean {
    const a = this.props;
    return (
      a.entries.length !== next.entries.length ||
      a.entries[0] !== next.entries[0] ||
      a.entries.at(-1) !== next.entries.at(-1) ||
      a.seen !== next.seen ||
      a.target !== next.target
    );
  }
  override render() {
    const { entries, seen, target } = this.props;
    return (
      <div class="log-block">
        {entries.map((e) => (
          <Row key={e.seq} entry={e} isNew={seen !== null && e.seq > seen} target={e.seq === target} />
        ))}
      </div>
    );
  }
}

// The shown entries cut where `seq` crosses a multiple of the block size, so appending touches only
// the last block and dropping the oldest only the first.
export function blocks(entries: readonly LogEntry[]): Array<{ key: number; entries: LogEntry[] }> {
  const out: Array<{ key: number; entries: LogEntry[] }> = [];
  for (const e of entries) {
    const key = Math.floor(e.seq / blockSize);
    const last = out.at(-1);
    if (last && last.key === key) last.entries.push(e);
    else out.push({ key, entries: [e] });
  }
  return out;
}

// `drawn` is the version of the entries to draw: they grow in place, so the array alone would look
// unchanged.
function LogList(props: { state: AppState; drawn: number }) {
  const { state } = props;
  const sheet = state.logSheet;
  const all = state.logs.peek();
  const shown = sheet.filter.value === "all" ? all : all.filter(isProblem);
  const wrap = useRef<HTMLDivElement>(null);
  const atEnd = useRef(true);
  const lastSeq = useRef<number | null>(null);
  const [jump, setJump] = useState(false);
  const target = sheet.target.value;
  const seen = sheet.seen.value;
  const newest = shown.at(-1)?.seq ?? null;

  const toEnd = () => {
    const w = wrap.current;
    if (w) w.scrollTop = w.scrollHeight;
    atEnd.current = true;
    setJump(false);
  };

  // On opening: to the entry a failure note aimed at, else to the newest.
  useLayoutEffect(() => {
    const aimed = target !== null ? document.getElementById(`log-entry-${target}`) : null;
    if (aimed) {
      aimed.scrollIntoView?.({ block: "center" });
      atEnd.current = false;
    } else toEnd();
  }, [target]);

  // Arrivals: followed while the list sits at its end, announced by "New entries" otherwise.
  useLayoutEffect(() => {
    const before = lastSeq.current;
    lastSeq.current = newest;
    if (newest === null || before === null || newest <= before) return;
    if (atEnd.current) toEnd();
    else setJump(true);
  }, [newest]);

  const onScroll = () => {
    const w = wrap.current;
    if (!w) return;
    atEnd.current = w.scrollTop + w.clientHeight >= w.scrollHeight - 8;
    if (atEnd.current) setJump(false);
  };

  const empty = sheet.filter.value === "problems" ? "No problems since Corvane started." : "Nothing logged yet.";
  return (
    <div class="log-body">
      <div class="log-wrap" ref={wrap} onScroll={onScroll}>
        {shown.length === 0 ? (
          <p class="log-empty">{empty}</p>
        ) : (
          <div class="log-list" role="list" aria-labelledby="logs-title">
            {blocks(shown).map((b) => (
              <Block key={b.key} entries={b.entries} seen={seen} target={target} />
            ))}
          </div>
        )}
      </div>
      {jump && (
        <button type="button" class="jump" onClick={toEnd}>
          New entries <span aria-hidden="true">↓</span>
        </button>
      )}
    </div>
  );
}

function ExpandIcon(props: { full: boolean }) {
  return (
    <svg class="icon" viewBox="0 0 16 16" width="16" height="16" aria-hidden="true" focusable="false">
      <path
        d={props.full ? "M4 10l4-4 4 4" : "M4 6l4 4 4-4"}
        fill="none"
        stroke="currentColor"
        stroke-width="1.6"
        stroke-linecap="round"
        stroke-linejoin="round"
      />
    </svg>
  );
}

export function LogSheet() {
  const state = useApp();
  const sheet = state.logSheet;
  const drawn = useDrawnVersion(state.logs);
  const all = state.logs.peek();
  const filter = sheet.filter.value;
  const full = sheet.full.value;
  const startedMs = sheet.startedMs.value;
  const [copied, showCopied] = useOutcome();
  const [saved, showSaved] = useOutcome();
  const box = useRef<HTMLElement>(null);

  useEffect(() => {
    box.current?.focus();
  }, []);

  const announce = (text: string) => (state.announcement.value = text);
  const stamps = () => {
    const now = new Date();
    return { now, exportedAt: exportStamp(now), startedAt: startedMs === null ? "" : exportStamp(new Date(startedMs)) };
  };
  const copy = async () => {
    const { exportedAt, startedAt } = stamps();
    const r = await cmd.copyLogs(startedAt, exportedAt);
    if (!r) return;
    if (!r.ok) console.error(r.error);
    showCopied(r.ok ? "done" : "failed");
    announce(r.ok ? "Logs copied." : "Couldn't copy the logs.");
  };
  const save = async () => {
    const { now, exportedAt, startedAt } = stamps();
    const r = await cmd.saveLogs(logFileName(now), startedAt, exportedAt);
    if (!r) return;
    if (r.ok && !r.value) return; // the dialog was cancelled
    if (!r.ok) console.error(r.error);
    showSaved(r.ok ? "done" : "failed");
    announce(r.ok ? "Logs saved." : "Couldn't save the logs.");
  };
  const desktop = hasBridge();

  return (
    <aside
      ref={box}
      class={`sheet logs is-open${full ? " is-full" : ""}`}
      role="dialog"
      aria-labelledby="logs-title"
      tabIndex={-1}
    >
      <header class="sheet-head">
        <div class="sheet-heading">
          <h2 id="logs-title">Logs</h2>
          <p class="sheet-since">{sinceLine(startedMs, all.length, new Date())}</p>
        </div>
        <div class="sheet-tools">
          <div class="filter" role="group" aria-label="Show">
            <button
              type="button"
              class={filter === "problems" ? "is-active" : ""}
              aria-pressed={filter === "problems"}
              onClick={() => (sheet.filter.value = "problems")}
            >
              Problems <span class="count">{problemCount(all)}</span>
            </button>
            <button
              type="button"
              class={filter === "all" ? "is-active" : ""}
              aria-pressed={filter === "all"}
              onClick={() => (sheet.filter.value = "all")}
            >
              All
            </button>
          </div>
          {desktop && (
            <button type="button" class={`btn btn-small copy-logs is-${copied}`} onClick={() => void copy()}>
              {copied === "done" ? "Copied" : copied === "failed" ? "Couldn't copy" : <>Copy<span class="label-long"> all</span></>}
            </button>
          )}
          {desktop && (
            <button type="button" class={`btn btn-small save-logs is-${saved}`} onClick={() => void save()}>
              {saved === "done" ? "Saved" : saved === "failed" ? "Couldn't save" : <>Save<span class="label-long"> to file</span></>}
            </button>
          )}
          <button
            type="button"
            class="icon-button"
            title={full ? "Shrink logs" : "Expand logs"}
            aria-label={full ? "Shrink logs" : "Expand logs"}
            aria-expanded={full}
            onClick={() => (sheet.full.value = !full)}
          >
            <ExpandIcon full={full} />
          </button>
          <button
            type="button"
            class="icon-button"
            title="Close logs"
            aria-label="Close logs"
            onClick={() => (state.logsOpen.value = false)}
          >
            <CloseIcon />
          </button>
        </div>
      </header>
      <LogList state={state} drawn={drawn} />
      <p class="sheet-foot">
        Something not working? Copy the logs and send them to <a href={`mailto:${supportEmail}`}>{supportEmail}</a>.
      </p>
    </aside>
  );
}
