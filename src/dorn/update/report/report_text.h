#pragma once
// The small texts of the device and diagnostic report: durations, counter lists, the power gate's
// verdict, tags, and one half's battery state (its summary on the report's first line and its cells
// in the battery table).
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "dorn/hid_proto/message.h"

namespace dorn::update::report {

// "999 ms", "1.0 s" … "60.0 s", "1 min 0 s", "1 h 0 min".
[[nodiscard]] std::string format_duration_ms(uint64_t ms);
// The non-zero counts as "name count", joined with ", "; empty when all are 0.
[[nodiscard]] std::string join_counts(std::span<const std::pair<std::string_view, uint16_t>> counts);
[[nodiscard]] std::string power_gate_text(uint8_t gate);

// Charger state bits, as the charge telemetry carries them.
inline constexpr uint8_t kBatteryDetected = 0x01;
inline constexpr uint8_t kChargeComplete = 0x02;
inline constexpr uint8_t kTrickleCharging = 0x04;
inline constexpr uint8_t kConstantCurrent = 0x08;
inline constexpr uint8_t kConstantVoltage = 0x10;
inline constexpr uint8_t kRecharging = 0x20;
inline constexpr uint8_t kPausedHot = 0x40;

// What a half's telemetry says of its charge.
struct HalfFlags {
  std::optional<uint8_t> level;  // percent, when known
  bool charging = false;
  bool charger_report = false;  // the half's charger has reported
};

// "80%", "80% fast charging", "unknown charging"; `speed` is "fast", "slow" or none.
[[nodiscard]] std::string half_summary_basic(const HalfFlags& half, std::optional<std::string_view> speed);
// The level, then what the charger does: "80% full", "55% topping up", "no battery detected" …
[[nodiscard]] std::string half_summary(const HalfFlags& half, uint8_t charger_state,
                                       std::optional<std::string_view> speed);

// A half's charger readings, when the keyboard reports them.
struct ChargerReadings {
  uint16_t vbus_mv = 0;
  bool vbus_valid = false;
  uint16_t vsys_mv = 0;
};

// One row of the battery table: cell voltage, current, temperature, VBUS, VSYS, time, charger, fault.
using BatteryCells = std::array<std::string, 8>;
// `time_to_full` picks the time column (time to full, "n/a" once the charge is complete) over the
// time to empty.
[[nodiscard]] BatteryCells battery_cells(const hid_proto::HalfCharge& battery,
                                         const std::optional<ChargerReadings>& charger, bool time_to_full);

// One line about the left half's freeze record (its 36-byte header); none when the record is shorter
// or is not a freeze record.
[[nodiscard]] std::optional<std::string> freeze_summary(std::span<const uint8_t> record);

}  // namespace dorn::update::report
