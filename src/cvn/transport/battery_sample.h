#pragma once
// One battery sample as the session's telemetry job builds it from the keyboard's two answers.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dorn/hid_proto/message.h"

namespace cvn::transport {

struct HalfSample {
  std::optional<uint8_t> soc;
  std::optional<uint16_t> voltage_mv;
  std::optional<int16_t> current_ma;
  std::optional<int16_t> temp_cdeg;
  std::optional<uint16_t> tte_min;
  std::optional<uint16_t> ttf_min;
  std::optional<uint8_t> chg_status;
  std::optional<uint8_t> chg_error;
  std::optional<uint8_t> chg_sensor;
  std::optional<bool> charging;
  std::optional<bool> vbus;
  std::optional<dorn::hid_proto::LinkSource> source;  // Unknown, Nrf, Esb or Wired only
  bool operator==(const HalfSample&) const = default;
};

struct ChargePolicy {
  std::optional<std::string> charge_state;
  std::optional<uint16_t> charge_limit_ma;
  std::optional<uint16_t> charge_current_ma;
  bool operator==(const ChargePolicy&) const = default;
};

struct Sample {
  uint64_t t = 0;
  HalfSample left;
  HalfSample right;
  std::optional<ChargePolicy> usb;
  std::optional<uint8_t> combinedSoc;
  std::vector<std::string> errors;
  bool operator==(const Sample&) const = default;
};

// The sample from the kept telemetry (T) and charge telemetry (C) answers, either possibly missing.
[[nodiscard]] Sample build_sample(uint64_t t, const std::optional<dorn::hid_proto::BatteryTelemetry>& telemetry,
                    const std::optional<dorn::hid_proto::ChargeTelemetry>& charge, std::vector<std::string> errors);

// "battery", "floor", "charging", "full", or "state N".
std::string charge_state_text(uint8_t code);

}  // namespace cvn::transport
