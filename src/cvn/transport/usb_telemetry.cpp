/*
 * Reads a keyboard's battery over its vendor HID interface with one request, and pulls the battery
 * levels out of a telemetry answer. telemetry_battery reuses the session's message-to-event
 * mapping, so a telemetry message is read the same way here as in a live session.
 */
#include "cvn/transport/usb_telemetry.h"

#include <variant>

#include "cvn/transport/session_events.h"
#include "dorn/hid_proto/message.h"

namespace cvn::transport {

std::optional<Battery> telemetry_battery(dorn::hid_proto::HidMessage message) {
  if (!std::holds_alternative<dorn::hid_proto::BatteryTelemetry>(message)) return std::nullopt;
  // A telemetry message names no key: no key list is needed.
  auto event = session_event_from_message(std::move(message), {});
  if (!event) return std::nullopt;
  const auto* telemetry = std::get_if<event::Telemetry>(&*event);
  if (!telemetry) return std::nullopt;
  return telemetry->battery;
}

std::expected<Battery, dorn::core::HidExchangeError> read_usb_battery(const DeviceInfo& device, base::Clock& clock) {
  std::optional<Battery> battery;
  // Stores the battery from each message and reports whether that message carried one. A message
  // that is not telemetry resets battery to none.
  auto answer = [&](dorn::hid_proto::HidMessage&& message) {
    battery = telemetry_battery(std::move(message));
    return battery.has_value();
  };
  const dorn::core::HidTarget target{device.vid, device.pid, device.serial, device.port};
  auto done = dorn::core::hid_exchange(target, dorn::hid_proto::type_byte(dorn::hid_proto::MessageType::BatteryTelemetry), {},
                           kTelemetryWait, clock, answer);
  if (!done) return std::unexpected(done.error());
  return *battery;
}

}  // namespace cvn::transport
