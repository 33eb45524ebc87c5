#include "cvn/transport/usb_telemetry.h"

#include <variant>

#include "cvn/transport/session_events.h"
#include "dorn/hid_proto/message.h"

namespace cvn::transport {

std::expected<Battery, dorn::core::HidExchangeError> read_usb_battery(const DeviceInfo& device, base::Clock& clock) {
  const auto keys = profile_for_model(device.model).keys;
  std::optional<Battery> battery;
  auto answer = [&](dorn::hid_proto::HidMessage&& message) {
    if (!std::holds_alternative<dorn::hid_proto::BatteryTelemetry>(message)) return false;
    auto event = session_event_from_message(std::move(message), keys);
    if (!event) return false;
    const auto* telemetry = std::get_if<event::Telemetry>(&*event);
    if (!telemetry) return false;
    battery = telemetry->battery;
    return true;
  };
  const dorn::core::HidTarget target{device.vid, device.pid, device.serial, device.port};
  auto done = dorn::core::hid_exchange(target, dorn::hid_proto::type_byte(dorn::hid_proto::MessageType::BatteryTelemetry), {},
                           kTelemetryWait, clock, answer);
  if (!done) return std::unexpected(done.error());
  return *battery;
}

}  // namespace cvn::transport
