/*
 * Computes the per-half figures of a session in one pass over its samples in stored order. A
 * `HalfAccumulator` takes each sample's half through `add`, keeping running voltage, current and
 * temperature stats, the first and last charge readings, a trapezoid integral of current and the
 * seconds spent in each charger phase. Its `finish`, callable only on an rvalue and so once, then
 * derives the duration, charge rate, class and projected runtime. `analyze_session` feeds one
 * half; `analyze_halves` feeds both accumulators from a single loop over the samples.
 */
#include "app/battery/battery_analysis.h"

#include <algorithm>

namespace corvane {
namespace {

// Running min, max and sum, taken in stored order (the same sums as reducing a list afterwards).
struct Reducer {
  double min = 0, max = 0, sum = 0;
  uint64_t count = 0;

  // The first value sets both min and max, so the zero defaults never enter a result.
  void add(double x) {
    if (count == 0) {
      min = max = x;
    } else {
      min = std::min(min, x);
      max = std::max(max, x);
    }
    sum += x;
    ++count;
  }
  // Without any value all three fields stay absent; otherwise, for example, 3 and 5 give min 3,
  // max 5, avg 4.
  ValueStats stats() const {
    if (count == 0) return {};
    return ValueStats{min, max, sum / static_cast<double>(count)};
  }
};

// Later minus earlier, both as doubles first, so a clock that stepped back gives a negative span.
double span(uint64_t earlier, uint64_t later) { return static_cast<double>(later) - static_cast<double>(earlier); }

class HalfAccumulator {
 public:
  // Every call counts once in `sample_count`; a sample with none of soc, voltage, current,
  // temperature or charger status counts as unknown, whatever its vbus or time estimates hold.
  void add(uint64_t t, const HalfSample& h) {
    if (h.soc) {
      // `first_point` is set only once and `last_point` is overwritten each time, so they end as
      // the first and last charge readings.
      if (!first_point) first_point = std::pair{t, *h.soc};
      last_point = std::pair{t, *h.soc};
    }
    if (h.voltage_mv) voltage.add(*h.voltage_mv);
    if (h.temp_cdeg) temp.add(*h.temp_cdeg);
    if (h.current_ma) current.add(*h.current_ma);

    bool data = h.soc || h.voltage_mv || h.current_ma || h.temp_cdeg || h.chg_status;
    if (data) {
      if (!first_data) first_data = t;
      last_data = t;
    } else {
      ++out.unknown_samples;
    }

    // Current is integrated only between consecutive samples that both carry it; a sample without
    // current drops `prev_current`, so nothing is integrated across the gap.
    if (h.current_ma) {
      if (prev_current) flow(prev_current->first, prev_current->second, t, *h.current_ma);
      prev_current = std::pair{t, *h.current_ma};
    } else {
      prev_current.reset();
    }

    // The phase of the sample before this one gets the time up to this one.
    if (pending_phase) {
      // Equal or backward time stamps give no phase time. For example, phases at t=0 and t=2000 ms
      // with another sample at t=5000 ms give the first phase 2 s and the second 3 s.
      double s = span(pending_phase->first, t) / 1000.0;
      if (s > 0) add_phase(pending_phase->second, s);
    }
    // A sample without charger status clears the pending phase, so the interval after it goes to
    // no phase; the last sample's phase never receives time.
    if (h.chg_status)
      pending_phase = std::pair{t, charger_phase(*h.chg_status, h.vbus)};
    else
      pending_phase.reset();
    ++out.sample_count;
  }

  SessionAnalysis finish() && {
    // The span between the first and last samples that carried any data, in seconds; samples
    // without data at either end do not lengthen it.
    out.duration_s = first_data ? span(*first_data, *last_data) / 1000.0 : 0.0;
    out.voltage = voltage.stats();
    out.current = current.stats();
    out.temp = temp.stats();
    std::optional<double> hours;
    if (first_point) {
      out.first_soc = first_point->second;
      out.last_soc = last_point->second;
      // Signed subtraction, so a fall from 80 to 75 gives -5 instead of wrapping.
      out.soc_delta = static_cast<int32_t>(last_point->second) - static_cast<int32_t>(first_point->second);
      double h = span(first_point->first, last_point->first) / 3600000.0;
      hours = h;
      // A rate needs a positive span between the first and last charge readings: -5 over 2 h gives
      // -2.5 per hour.
      if (h > 0) out.soc_rate_per_h = static_cast<double>(*out.soc_delta) / h;
    }
    double total = out.mah_charged + out.mah_discharged;
    // Mixed when the smaller of charged and discharged is at least a fifth of their sum: 8 charged
    // and 2 discharged gives 0.2, which is Mixed. Otherwise the average current decides, then the
    // sign of the charge change.
    if (total > 0 && std::min(out.mah_charged, out.mah_discharged) / total >= 0.2) {
      out.klass = SessionClass::Mixed;
    } else if (current.count > 0) {
      double avg = *out.current.avg;
      out.klass = avg > 5.0 ? SessionClass::Charge : avg < -5.0 ? SessionClass::Discharge : SessionClass::Idle;
    } else if (first_point) {
      out.klass = *out.soc_delta > 0   ? SessionClass::Charge
                  : *out.soc_delta < 0 ? SessionClass::Discharge
                                       : SessionClass::Idle;
    } else {
      out.klass = SessionClass::Idle;
    }
    // -100 divided by the rate: -2.5 per hour gives 40 h. Only a Discharge class with a falling
    // charge reading gets a runtime.
    if (out.klass == SessionClass::Discharge && first_point && hours && *hours > 0 && out.soc_rate_per_h &&
        *out.soc_rate_per_h < 0)
      out.projected_runtime_h = -100.0 / *out.soc_rate_per_h;
    return std::move(out);
  }

 private:
  // Adds the trapezoid area of the current over the interval, in milliamp-hours: 100 to 200 over
  // half an hour gives 75 charged. A negative area is added to `mah_discharged` as a positive
  // amount.
  void flow(uint64_t t_prev, int16_t a_raw, uint64_t t, int16_t b_raw) {
    double dt = span(t_prev, t) / 3600000.0;
    if (dt <= 0) return;
    double a = a_raw, b = b_raw;
    if (a >= 0 && b >= 0) {
      out.mah_charged += (a + b) * 0.5 * dt;
    } else if (a <= 0 && b <= 0) {
      out.mah_discharged += (a + b) * (-0.5) * dt;
    } else {
      // The current crosses zero linearly; f is the share of the interval before the crossing.
      double f = a / (a - b);
      for (double part : {a * 0.5 * dt * f, b * 0.5 * dt * (1 - f)}) {
        if (part > 0)
          out.mah_charged += part;
        else
          out.mah_discharged += -part;
      }
    }
  }

  // A linear search keeps one entry per phase, in the order the phases first received time.
  void add_phase(ChargerPhase phase, double s) {
    for (auto& entry : out.phase_seconds) {
      if (entry.phase == phase) {
        entry.seconds += s;
        return;
      }
    }
    out.phase_seconds.push_back(PhaseSeconds{phase, s});
  }

  SessionAnalysis out;
  Reducer voltage, current, temp;
  // Pairs of time stamp and charge reading.
  std::optional<std::pair<uint64_t, uint8_t>> first_point, last_point;
  std::optional<uint64_t> first_data, last_data;
  std::optional<std::pair<uint64_t, int16_t>> prev_current;
  std::optional<std::pair<uint64_t, ChargerPhase>> pending_phase;
};

}  // namespace

// The rules are checked in order and the first match wins, so a status of 6 gives Full rather than
// Trickle. Bit 0 clear with vbus true is checked before any other bit; a status with none of the
// tested bits set gives Idle, and Unknown is never returned.
ChargerPhase charger_phase(uint8_t s, std::optional<bool> vbus) {
  if (!(s & 1) && vbus.value_or(false)) return ChargerPhase::NoBattery;
  if (s & 2) return ChargerPhase::Full;
  if (s & 4) return ChargerPhase::Trickle;
  if (s & 8) return ChargerPhase::ConstantCurrent;
  if (s & 16) return ChargerPhase::ConstantVoltage;
  if (s & 32) return ChargerPhase::Recharge;
  if (s & 64) return ChargerPhase::PausedDieTemp;
  if (s & 128) return ChargerPhase::Supplement;
  return ChargerPhase::Idle;
}

SessionAnalysis analyze_session(const std::vector<Sample>& samples, dorn::core::Half half) {
  HalfAccumulator acc;
  // Each sample's own time stamp is used for the chosen half.
  for (const Sample& s : samples) acc.add(s.t, half == dorn::core::Half::Left ? s.left : s.right);
  return std::move(acc).finish();
}

HalvesAnalysis analyze_halves(const std::vector<Sample>& samples) {
  HalfAccumulator left, right;
  for (const Sample& s : samples) {
    left.add(s.t, s.left);
    right.add(s.t, s.right);
  }
  // Each accumulator is finished once, after the loop.
  return HalvesAnalysis{std::move(left).finish(), std::move(right).finish()};
}

}  // namespace corvane
