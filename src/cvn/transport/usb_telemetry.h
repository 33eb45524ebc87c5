#pragma once
// The battery of a keyboard nobody is connected to, read over its vendor HID interface with one
// telemetry request.
#include <chrono>
#include <expected>

#include "base/clock.h"
#include "cvn/transport/device.h"
#include "dorn/core/hid_exchange.h"

namespace cvn::transport {

// How long a telemetry read waits for the keyboard's answer.
inline constexpr std::chrono::milliseconds kTelemetryWait{500};

// Writes the telemetry request (type 13, no payload) to the record's keyboard, chosen by its serial
// number, else by its port, and waits up to 500 ms on `clock` for the battery telemetry; other
// messages are dropped. The record's vendor and product id, serial and port name the keyboard.
[[nodiscard]] std::expected<Battery, dorn::core::HidExchangeError> read_usb_battery(const DeviceInfo& device, base::Clock& clock);

}  // namespace cvn::transport
