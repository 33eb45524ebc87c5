#pragma once
// The battery of a keyboard nobody is connected to, read over its vendor HID interface with one
// telemetry request.
#include <chrono>
#include <expected>
#include <optional>

#include "base/clock.h"
#include "cvn/transport/device.h"
#include "dorn/core/hid_exchange.h"
#include "dorn/hid_proto/message.h"

namespace cvn::transport {

// How long a telemetry read waits for the keyboard's answer.
inline constexpr std::chrono::milliseconds kTelemetryWait{500};

// The battery a telemetry answer carries; none for any other message.
[[nodiscard]] std::optional<Battery> telemetry_battery(dorn::hid_proto::HidMessage message);

// Writes the telemetry request (type 13, no payload) to the record's keyboard, chosen by its serial
// number, else by its port, and waits up to 500 ms on `clock` for the battery telemetry; other
// messages are dropped. The record's vendor and product id, serial and port name the keyboard.
[[nodiscard]] std::expected<Battery, dorn::core::HidExchangeError> read_usb_battery(const DeviceInfo& device, base::Clock& clock);

}  // namespace cvn::transport
