// The figures of one keyboard half over a session's samples, computed in the page for the session
// it opens. The records and every sum are the native writer's own (same fields, same order of
// operations), so a session shows the same figures here as in the native session list.
import type {
  ChargerPhase,
  HalfSample,
  PhaseSeconds,
  Sample,
  SessionAnalysis,
  SessionStats,
  ValueStats,
} from "../../bridge/generated";

export type Half = "left" | "right";

// The first rule of the charger status bits that applies (an absent vbus counts as false).
export function chargerPhase(status: number, vbus: boolean | null | undefined): ChargerPhase {
  if (!(status & 1) && vbus === true) return "no_battery";
  if (status & 2) return "full";
  if (status & 4) return "trickle";
  if (status & 8) return "constant_current";
  if (status & 16) return "constant_voltage";
  if (status & 32) return "recharge";
  if (status & 64) return "paused_die_temp";
  if (status & 128) return "supplement";
  return "idle";
}

const present = (v: number | null | undefined): v is number => v !== null && v !== undefined;

class Reducer {
  min = 0;
  max = 0;
  sum = 0;
  count = 0;
  add(x: number): void {
    if (this.count === 0) {
      this.min = x;
      this.max = x;
    } else {
      this.min = Math.min(this.min, x);
      this.max = Math.max(this.max, x);
    }
    this.sum += x;
    this.count++;
  }
  stats(): ValueStats {
    if (this.count === 0) return { min: null, max: null, avg: null };
    return { min: this.min, max: this.max, avg: this.sum / this.count };
  }
}

class HalfAccumulator {
  private chargedMah = 0;
  private dischargedMah = 0;
  private readonly phases: PhaseSeconds[] = [];
  private unknown = 0;
  private count = 0;
  private readonly voltage = new Reducer();
  private readonly current = new Reducer();
  private readonly temp = new Reducer();
  private firstPoint: [number, number] | null = null;
  private lastPoint: [number, number] | null = null;
  private firstData: number | null = null;
  private lastData: number | null = null;
  private prevCurrent: [number, number] | null = null;
  private pendingPhase: [number, ChargerPhase] | null = null;

  add(t: number, h: HalfSample): void {
    if (present(h.soc)) {
      this.firstPoint ??= [t, h.soc];
      this.lastPoint = [t, h.soc];
    }
    if (present(h.voltage_mv)) this.voltage.add(h.voltage_mv);
    if (present(h.temp_cdeg)) this.temp.add(h.temp_cdeg);
    if (present(h.current_ma)) this.current.add(h.current_ma);
    const data =
      present(h.soc) || present(h.voltage_mv) || present(h.current_ma) || present(h.temp_cdeg) || present(h.chg_status);
    if (data) {
      this.firstData ??= t;
      this.lastData = t;
    } else {
      this.unknown++;
    }
    if (present(h.current_ma)) {
      if (this.prevCurrent) this.flow(this.prevCurrent[0], this.prevCurrent[1], t, h.current_ma);
      this.prevCurrent = [t, h.current_ma];
    } else {
      this.prevCurrent = null;
    }
    // The phase of the sample before this one gets the time up to this one.
    if (this.pendingPhase) {
      const s = (t - this.pendingPhase[0]) / 1000;
      if (s > 0) this.addPhase(this.pendingPhase[1], s);
    }
    this.pendingPhase = present(h.chg_status) ? [t, chargerPhase(h.chg_status, h.vbus)] : null;
    this.count++;
  }

  finish(): SessionAnalysis {
    const current = this.current.stats();
    let firstSoc: number | null = null;
    let lastSoc: number | null = null;
    let delta: number | null = null;
    let rate: number | null = null;
    let hours: number | null = null;
    if (this.firstPoint && this.lastPoint) {
      firstSoc = this.firstPoint[1];
      lastSoc = this.lastPoint[1];
      delta = lastSoc - firstSoc;
      hours = (this.lastPoint[0] - this.firstPoint[0]) / 3600000;
      if (hours > 0) rate = delta / hours;
    }
    const total = this.chargedMah + this.dischargedMah;
    let klass: SessionAnalysis["class"];
    if (total > 0 && Math.min(this.chargedMah, this.dischargedMah) / total >= 0.2) klass = "mixed";
    else if (this.current.count > 0) {
      const avg = current.avg ?? 0;
      klass = avg > 5.0 ? "charge" : avg < -5.0 ? "discharge" : "idle";
    } else if (delta !== null) klass = delta > 0 ? "charge" : delta < 0 ? "discharge" : "idle";
    else klass = "idle";
    const runtime =
      klass === "discharge" && hours !== null && hours > 0 && rate !== null && rate < 0 ? -100 / rate : null;
    return {
      duration_s: this.firstData !== null && this.lastData !== null ? (this.lastData - this.firstData) / 1000 : 0,
      first_soc: firstSoc,
      last_soc: lastSoc,
      soc_delta: delta,
      soc_rate_per_h: rate,
      voltage: this.voltage.stats(),
      current,
      temp: this.temp.stats(),
      mah_charged: this.chargedMah,
      mah_discharged: this.dischargedMah,
      phase_seconds: this.phases,
      projected_runtime_h: runtime,
      unknown_samples: this.unknown,
      sample_count: this.count,
      class: klass,
    };
  }

  private flow(tPrev: number, a: number, t: number, b: number): void {
    const dt = (t - tPrev) / 3600000;
    if (dt <= 0) return;
    if (a >= 0 && b >= 0) this.chargedMah += (a + b) * 0.5 * dt;
    else if (a <= 0 && b <= 0) this.dischargedMah += (a + b) * -0.5 * dt;
    else {
      // The current crosses zero linearly; f is the share of the interval before the crossing.
      const f = a / (a - b);
      for (const part of [a * 0.5 * dt * f, b * 0.5 * dt * (1 - f)]) {
        if (part > 0) this.chargedMah += part;
        else this.dischargedMah += -part;
      }
    }
  }

  private addPhase(phase: ChargerPhase, s: number): void {
    const entry = this.phases.find((p) => p.phase === phase);
    if (entry) entry.seconds += s;
    else this.phases.push({ phase, seconds: s });
  }
}

// One pass over the samples in their stored order.
export function analyzeSession(samples: readonly Sample[], half: Half): SessionAnalysis {
  const acc = new HalfAccumulator();
  for (const s of samples) acc.add(s.t, s[half]);
  return acc.finish();
}

// A session's figures from its samples: the span from the first to the last sample, each half.
export function sessionStats(id: string, samples: readonly Sample[]): SessionStats {
  const first = samples[0];
  const last = samples[samples.length - 1];
  return {
    session_id: id,
    duration_s: first && last ? (last.t - first.t) / 1000 : 0,
    left: analyzeSession(samples, "left"),
    right: analyzeSession(samples, "right"),
  };
}
