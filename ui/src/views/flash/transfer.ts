// The one update-run change the page makes itself: a chip's byte progress from
// "flash-update-progress". Every other change of a run arrives whole as "flash-state".
import type { ChipValue, FlashProgress, FlashSnapshot, UpdateRun } from "../../bridge/generated";

export function sameChip(a: ChipValue, b: ChipValue): boolean {
  if (typeof a === "string" || typeof b === "string") return a === b;
  return a.Nrf === b.Nrf;
}

function withTransfer(run: UpdateRun, chip: ChipValue, progress: FlashProgress): UpdateRun {
  const status = progress.phase === "Complete" ? "Done" : "Running";
  const record = { chip, status, progress } as const;
  const at = run.chips.findIndex((c) => sameChip(c.chip, chip));
  const chips = at < 0 ? [...run.chips, record] : run.chips.map((c, i) => (i === at ? record : c));
  return { ...run, chips };
}

// The snapshot with the chip's record (found, or appended) holding the progress; the same snapshot
// when it holds no run.
export function applyTransfer(snapshot: FlashSnapshot, chip: ChipValue, progress: FlashProgress): FlashSnapshot {
  const s = snapshot.state;
  if (typeof s === "string") return snapshot;
  if ("Updating" in s)
    return { ...snapshot, state: { Updating: { ...s.Updating, run: withTransfer(s.Updating.run, chip, progress) } } };
  if ("Updated" in s) return { ...snapshot, state: { Updated: { run: withTransfer(s.Updated.run, chip, progress) } } };
  if ("UpdateFailed" in s)
    return {
      ...snapshot,
      state: { UpdateFailed: { ...s.UpdateFailed, run: withTransfer(s.UpdateFailed.run, chip, progress) } },
    };
  return snapshot;
}
