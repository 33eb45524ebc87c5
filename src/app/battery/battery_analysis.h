/*
 * Declares the figures of one keyboard half over a session, the charger phase and session class
 * they use, and the JSON names each is written with. `SessionAnalysis` is filled by the
 * accumulator in battery_analysis.cpp; its counters, sums and phase list come from one pass over
 * the samples and its class and rates from `finish`. `SessionAnalysis` carries the JSON field name
 * "class" for its `klass` member.
 */
#pragma once
// The figures of one keyboard half over a session's samples, as the session list shows them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/battery/battery_records.h"
#include "dorn/core/half.h"

namespace corvane {

// `Unknown` is only the default of `PhaseSeconds`; `charger_phase` never yields it.
enum class ChargerPhase : uint8_t {
  Unknown, NoBattery, Full, Trickle, ConstantCurrent, ConstantVoltage, Recharge, PausedDieTemp, Supplement, Idle
};

enum class SessionClass : uint8_t { Discharge, Charge, Mixed, Idle };

// All three present when the half has at least one reading of the quantity.
struct ValueStats {
  // Filled by the analysis's running min, max and average; they are set or absent together.
  std::optional<double> min, max, avg;
};

struct PhaseSeconds {
  ChargerPhase phase = ChargerPhase::Unknown;
  double seconds = 0;
};

struct SessionAnalysis {
  // Seconds between the first and last samples with any data; negative when their time stamps went
  // back.
  double duration_s = 0;
  std::optional<uint8_t> first_soc;
  std::optional<uint8_t> last_soc;
  // Last minus first charge reading, signed; absent together with the two readings when the half
  // never reported a charge level.
  std::optional<int32_t> soc_delta;
  // Absent when the charge readings span no positive time.
  std::optional<double> soc_rate_per_h;
  ValueStats voltage, current, temp;
  // Both sums are non-negative amounts; the sign of the current decides which one grows.
  double mah_charged = 0;
  double mah_discharged = 0;
  std::vector<PhaseSeconds> phase_seconds;  // in the order the phases first received time
  // Set only for a Discharge class with a falling charge rate.
  std::optional<double> projected_runtime_h;
  // Samples with none of charge, voltage, current, temperature or charger status; they still count
  // in `sample_count`.
  uint32_t unknown_samples = 0;
  uint32_t sample_count = 0;
  SessionClass klass = SessionClass::Idle;
};

// The first rule of the charger status bits that applies (absent vbus counts as false).
ChargerPhase charger_phase(uint8_t chg_status, std::optional<bool> vbus);

// One pass over the samples in stored order; sums are taken in that order.
SessionAnalysis analyze_session(const std::vector<Sample>& samples, dorn::core::Half half);

// Both halves from one read of the samples.
struct HalvesAnalysis {
  SessionAnalysis left, right;
};
// Gives the same figures as calling `analyze_session` once per half.
HalvesAnalysis analyze_halves(const std::vector<Sample>& samples);

}  // namespace corvane

// The text on the right of each pair is the name written to JSON; renaming one changes what
// readers of the figures receive.
template <>
struct base::json::DescribeEnum<corvane::ChargerPhase> {
  using P = corvane::ChargerPhase;
  static constexpr std::string_view name = "ChargerPhase";
  static constexpr std::array variants{
      std::pair{P::Unknown, std::string_view{"unknown"}},
      std::pair{P::NoBattery, std::string_view{"no_battery"}},
      std::pair{P::Full, std::string_view{"full"}},
      std::pair{P::Trickle, std::string_view{"trickle"}},
      std::pair{P::ConstantCurrent, std::string_view{"constant_current"}},
      std::pair{P::ConstantVoltage, std::string_view{"constant_voltage"}},
      std::pair{P::Recharge, std::string_view{"recharge"}},
      std::pair{P::PausedDieTemp, std::string_view{"paused_die_temp"}},
      std::pair{P::Supplement, std::string_view{"supplement"}},
      std::pair{P::Idle, std::string_view{"idle"}},
  };
};

template <>
struct base::json::DescribeEnum<corvane::SessionClass> {
  using C = corvane::SessionClass;
  static constexpr std::string_view name = "SessionClass";
  static constexpr std::array variants{
      std::pair{C::Discharge, std::string_view{"discharge"}}, std::pair{C::Charge, std::string_view{"charge"}},
      std::pair{C::Mixed, std::string_view{"mixed"}}, std::pair{C::Idle, std::string_view{"idle"}}};
};

template <>
struct base::json::Describe<corvane::ValueStats> {
  using S = corvane::ValueStats;
  static constexpr std::string_view name = "ValueStats";
  static constexpr auto fields = std::tuple{field("min", &S::min), field("max", &S::max), field("avg", &S::avg)};
};

template <>
struct base::json::Describe<corvane::PhaseSeconds> {
  using S = corvane::PhaseSeconds;
  static constexpr std::string_view name = "PhaseSeconds";
  static constexpr auto fields = std::tuple{field("phase", &S::phase), field("seconds", &S::seconds)};
};

// The member `klass` is written under the name "class".
template <>
struct base::json::Describe<corvane::SessionAnalysis> {
  using S = corvane::SessionAnalysis;
  static constexpr std::string_view name = "SessionAnalysis";
  static constexpr auto fields = std::tuple{
      field("duration_s", &S::duration_s),
      field("first_soc", &S::first_soc),
      field("last_soc", &S::last_soc),
      field("soc_delta", &S::soc_delta),
      field("soc_rate_per_h", &S::soc_rate_per_h),
      field("voltage", &S::voltage),
      field("current", &S::current),
      field("temp", &S::temp),
      field("mah_charged", &S::mah_charged),
      field("mah_discharged", &S::mah_discharged),
      field("phase_seconds", &S::phase_seconds),
      field("projected_runtime_h", &S::projected_runtime_h),
      field("unknown_samples", &S::unknown_samples),
      field("sample_count", &S::sample_count),
      field("class", &S::klass),
  };
};
