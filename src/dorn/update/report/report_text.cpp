/*
 * Builds the short human-readable pieces of the health report from raw numbers and telemetry:
 * durations, counter lists, the power gate state, battery summaries and table rows, and a freeze
 * record line. The functions keep no state and format with fmt. Charger state bits are tested in a
 * fixed priority order, so only the first matching bit names the state. Names for charger faults,
 * stalled threads and freeze flags come from hid_proto's flag tables.
 */
#include "dorn/update/report/report_text.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "dorn/hid_proto/codec.h"

namespace dorn::update::report {
namespace {

std::string join(std::span<const std::string_view> names) { return fmt::format("{}", fmt::join(names, ", ")); }

// Millivolts to volts with two decimals: 3712 gives "3.71 V".
std::string volts(uint16_t mv) { return fmt::format("{:.2f} V", mv / 1000.0); }

std::string minutes(uint16_t t) {
  // Worked case: 125 gives "2 h 05 min", 45 gives "45 min", and 0 gives "under a minute".
  if (t >= 60) return fmt::format("{} h {:02} min", t / 60, t % 60);
  if (t >= 1) return fmt::format("{} min", t);
  return "under a minute";
}

std::string level_text(const HalfFlags& half) {
  return half.level ? fmt::format("{}%", *half.level) : std::string("unknown");
}

std::string charging_words(std::optional<std::string_view> speed) {
  return speed ? fmt::format("{} charging", *speed) : std::string("charging");
}

}  // namespace

std::string format_duration_ms(uint64_t m) {
  // Worked cases: 59999 gives "60.0 s" through rounding, 61500 gives "1 min 1 s", and 3723000
  // gives "1 h 2 min".
  if (m < 1000) return fmt::format("{} ms", m);
  if (m < 60000) return fmt::format("{:.1f} s", static_cast<double>(m) / 1000.0);
  if (m < 3600000) return fmt::format("{} min {} s", m / 60000, (m / 1000) % 60);
  return fmt::format("{} h {} min", m / 3600000, (m / 60000) % 60);
}

std::string join_counts(std::span<const std::pair<std::string_view, uint16_t>> counts) {
  std::string out;
  for (const auto& [name, count] : counts) {
    // Zero counts are skipped, and the separator goes only between written entries, so all zeros
    // give an empty string.
    if (count == 0) continue;
    if (!out.empty()) out += ", ";
    out += fmt::format("{} {}", name, count);
  }
  return out;
}

std::string power_gate_text(uint8_t gate) {
  switch (gate) {
    case 0: return "waiting for a battery verdict";
    case 1: return "ok";
    case 2: return "critical battery";
    case 3: return "done (shipping)";
    // An unlisted gate value is shown by its number.
    default: return fmt::format("unknown ({})", gate);
  }
}

std::string half_summary_basic(const HalfFlags& half, std::optional<std::string_view> speed) {
  std::string text = level_text(half);
  // The charging words are added only while charging; with no speed they read plain "charging".
  if (half.charging) text += " " + charging_words(speed);
  return text;
}

std::string half_summary(const HalfFlags& half, uint8_t state, std::optional<std::string_view> speed) {
  const std::string level = level_text(half);
  std::string words;
  // Missing-battery is reported only once the charger has reported; state 0x03 gives "full", 0x09
  // with speed "fast" gives "fast charging", and state 0 with no charger report gives the level
  // alone.
  if (!(state & kBatteryDetected) && half.charger_report) words = "no battery detected";
  else if (state & kChargeComplete) words = "full";
  else if (state & kTrickleCharging) words = "trickle charging";
  else if (state & kConstantCurrent) words = charging_words(speed);
  else if (state & kConstantVoltage) words = "topping up";
  else if (state & kRecharging) words = "charging";
  else if (state & kPausedHot) words = "charging paused (hot)";
  else if (half.charger_report) words = "not charging";
  else return level;
  return level + " " + words;
}

BatteryCells battery_cells(const hid_proto::HalfCharge& b, const std::optional<ChargerReadings>& charger,
                           bool time_to_full) {
  const std::string na = "n/a";
  BatteryCells cells;
  cells[0] = b.voltage_mv ? volts(*b.voltage_mv) : na;
  // The explicit sign shows direction: "+450 mA" or "-120 mA".
  cells[1] = b.current_ma ? fmt::format("{:+} mA", *b.current_ma) : na;
  // The reading is in hundredths of a degree: 2534 gives "25.3 °C".
  cells[2] = b.temp_cdeg ? fmt::format("{:.1f} °C", *b.temp_cdeg / 100.0) : na;
  // VBUS needs both the readings and vbus_valid; VSYS needs only the readings.
  cells[3] = charger && charger->vbus_valid ? volts(charger->vbus_mv) : na;
  cells[4] = charger ? volts(charger->vsys_mv) : na;
  const bool complete = b.charger_flags && (*b.charger_flags & kChargeComplete);
  const auto& time = time_to_full ? b.ttf_min : b.tte_min;
  // The time to full is "n/a" once the charge is complete; the time to empty is shown regardless.
  cells[5] = time && !(time_to_full && complete) ? minutes(*time) : na;
  if (b.charger_flags) {
    const uint8_t s = *b.charger_flags;
    // Same priority as half_summary, but a missing battery is named whatever else is known, and
    // only the detected bit gives "charger idle".
    if (!(s & kBatteryDetected)) cells[6] = "no battery detected";
    else if (s & kChargeComplete) cells[6] = "charge complete";
    else if (s & kTrickleCharging) cells[6] = "trickle charging";
    else if (s & kConstantCurrent) cells[6] = "constant current";
    else if (s & kConstantVoltage) cells[6] = "constant voltage";
    else if (s & kRecharging) cells[6] = "recharging";
    else if (s & kPausedHot) cells[6] = "paused (die temperature)";
    else cells[6] = "charger idle";
  } else {
    cells[6] = na;
  }
  // The fault cell needs both the error and sensor bytes; both zero gives "none".
  if (!b.chg_error || !b.chg_sensor) {
    cells[7] = na;
  } else if (*b.chg_error == 0 && *b.chg_sensor == 0) {
    cells[7] = "none";
  } else {
    const auto errors = hid_proto::set_flag_names(*b.chg_error, hid_proto::kChargerErrorFlags);
    // Error bits with no known name show as hex; sensor names are added in parentheses only when
    // any are set.
    cells[7] = errors.empty() ? fmt::format("0x{:02x}", *b.chg_error) : join(errors);
    const auto sensors = hid_proto::set_flag_names(*b.chg_sensor, hid_proto::kChargerSensorFlags);
    if (!sensors.empty()) cells[7] += fmt::format(" ({})", join(sensors));
  }
  return cells;
}

namespace {

uint32_t u32_at(std::span<const uint8_t> b, size_t at) {
  // Little-endian 32-bit read with no bounds check; freeze_summary checks the record size before
  // reading its fields.
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 | static_cast<uint32_t>(b[at + 2]) << 16 |
         static_cast<uint32_t>(b[at + 3]) << 24;
}

constexpr size_t kFreezeHeader = 36;

}  // namespace

std::optional<std::string> freeze_summary(std::span<const uint8_t> record) {
  constexpr std::string_view kMagic = "NFRZ";
  // A record needs the full header and "NFRZ" at its start, or there is no summary.
  if (record.size() < kFreezeHeader || !std::equal(kMagic.begin(), kMagic.end(), record.begin())) return std::nullopt;
  // The header fields sit at bytes 8 to 11, and the uptime in milliseconds is at byte 12.
  const uint8_t kind = record[8], stalled = record[9], flags = record[10], count = record[11];
  const uint32_t u = u32_at(record, 12);
  std::string out;
  if (kind == 1) out = "freeze";
  else if (kind == 2) out = fmt::format("fatal error {}", u32_at(record, 16));
  else out = fmt::format("record kind {}", kind);
  // Worked case: an uptime of 125000 gives " at uptime 2 min 5 s"; from one hour on, hours are
  // shown too.
  const uint32_t h = u / 3600000, m = (u / 60000) % 60, s = (u / 1000) % 60;
  if (u >= 3600000) out += fmt::format(" at uptime {} h {} min {} s", h, m, s);
  else if (m != 0) out += fmt::format(" at uptime {} min {} s", m, s);
  else out += fmt::format(" at uptime {} s", s);
  if (const auto names = hid_proto::set_flag_names(stalled, hid_proto::kStalledThreadFlags); !names.empty())
    out += " · stalled " + join(names);
  if (const auto names = hid_proto::set_flag_names(flags, hid_proto::kFreezeRecordFlags); !names.empty())
    out += " · flags " + join(names);
  // The count is shown only from 2 on.
  if (count >= 2) out += fmt::format(" · {} freezes since", count);
  return out;
}

}  // namespace dorn::update::report
