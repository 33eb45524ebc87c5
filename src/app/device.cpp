#include "app/device.h"

#include <fmt/format.h>

#include "base/activity_log.h"

namespace corvane {
namespace {

using base::json::Json;

template <class T>
Json or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

Json model_json(uint8_t index) {
  if (index > 4) return nullptr;
  switch (static_cast<KeyboardModel>(index)) {
    case KeyboardModel::SkelmirQv: return "SkelmirQv";
    case KeyboardModel::FennicQv: return "FennicQv";
    case KeyboardModel::Quarrender: return "Quarrender";
    case KeyboardModel::Pellion: return "Pellion";
    case KeyboardModel::WirelessPellion: return "WirelessPellion";
  }
  return nullptr;
}

Json bootloader_json(uint8_t kind) {
  switch (static_cast<BootloaderKind>(kind)) {
    case BootloaderKind::Stm32Dfu: return "Stm32Dfu";
    case BootloaderKind::EmberlokStm32: return "EmberlokStm32";
    case BootloaderKind::EmberlokGd32: return "EmberlokGd32";
    case BootloaderKind::EmberlokV2: return "EmberlokV2";
    case BootloaderKind::Halfkay: return "Halfkay";
  }
  return nullptr;
}

const char* presence_name(Presence p) {
  switch (p) {
    case Presence::Connected: return "Connected";
    case Presence::Nearby: return "Nearby";
    case Presence::Paired: return "Paired";
  }
  return "";
}

}  // namespace

Json serialize_device(const DeviceInfo& d) {
  Json kind = d.kind.is_keyboard() ? Json("Keyboard") : Json{{"Bootloader", bootloader_json(*d.kind.bootloader)}};
  Json battery = {{"keyboard", or_null(d.battery.keyboard)},
                  {"left", or_null(d.battery.left)},
                  {"right", or_null(d.battery.right)},
                  {"left_charging", or_null(d.battery.left_charging)},
                  {"right_charging", or_null(d.battery.right_charging)},
                  {"charge_unstable", d.battery.charge_unstable}};
  return Json{{"id", d.id},
              {"model", model_json(d.model)},
              {"kind", std::move(kind)},
              {"friendly_name", d.friendly_name},
              {"vid", d.vid},
              {"pid", d.pid},
              {"serial", or_null(d.serial)},
              {"port", or_null(d.port)},
              {"transport", d.transport == Transport::Usb ? "Usb" : "Ble"},
              {"presence", presence_name(d.presence)},
              {"battery", std::move(battery)},
              {"bond", or_null(d.bond)}};
}

std::vector<DeviceInfo> DeviceMap::snapshot() const {
  auto guard = devices.read();
  std::vector<DeviceInfo> out;
  out.reserve(guard->size());
  for (const auto& [id, info] : *guard) out.push_back(info);
  return out;
}

std::optional<DeviceInfo> DeviceMap::apply(const DeviceEvent& event) {
  auto guard = devices.write();
  std::optional<DeviceInfo> previous;
  if (auto* connected = std::get_if<cvn::transport::device_event::Connected>(&event)) {
    if (auto it = guard->find(connected->device.id); it != guard->end()) previous = std::move(it->second);
    (*guard)[connected->device.id] = connected->device;
  } else {
    const auto& id = std::get<cvn::transport::device_event::Disconnected>(event).id;
    if (auto it = guard->find(id); it != guard->end()) {
      previous = std::move(it->second);
      guard->erase(it);
    }
  }
  return previous;
}

std::string device_display_name(const DeviceInfo& d) {
  if (d.model <= 4) {
    switch (static_cast<KeyboardModel>(d.model)) {
      case KeyboardModel::SkelmirQv: return "Skelmir QV";
      case KeyboardModel::FennicQv: return "Fennic QV";
      case KeyboardModel::Quarrender: return "Quarrender";
      case KeyboardModel::Pellion: return "Pellion";
      case KeyboardModel::WirelessPellion: return "Wireless Pellion";
    }
  }
  return d.kind.is_keyboard() ? d.friendly_name : "Keyboard";
}

void log_device_event(const DeviceEvent& event, const std::optional<DeviceInfo>& previous) {
  auto push = [](const DeviceInfo& d, std::string_view id, std::string message) {
    auto entry = base::new_log_entry(base::LogLevel::Info,
                                     d.transport == Transport::Ble ? "corvane::bluetooth" : "corvane::keyboard", message);
    entry.device = std::string(id);
    base::push_log_entry(std::move(entry));
  };
  if (auto* connected = std::get_if<cvn::transport::device_event::Connected>(&event)) {
    const DeviceInfo& d = connected->device;
    // Bluetooth sightings (found, out of range, back, battery) come with the Bluetooth watch.
    if (d.transport != Transport::Usb) return;
    push(d, d.id, d.kind.is_keyboard() ? fmt::format("{} plugged in on USB", device_display_name(d))
                                       : fmt::format("{} plugged in, in reset mode and ready to flash", device_display_name(d)));
    return;
  }
  if (!previous) return;
  const auto& id = std::get<cvn::transport::device_event::Disconnected>(event).id;
  const std::string name = device_display_name(*previous);
  push(*previous, id, previous->transport == Transport::Ble ? name + " is gone from Bluetooth" : name + " unplugged");
}

using base::json::Json;

CommandRows device_commands() {
  CommandRows rows;
  rows.push_back(command<base::json::Json>(
      "list_devices", Pool::Main,
      [](const DeviceMap& devices) {
        Json list = Json::array();
        for (const auto& d : devices.snapshot()) list.push_back(serialize_device(d));
        return CommandResult(std::move(list));
      },
      State<DeviceMap>{"devices"}));
  return rows;
}

}  // namespace corvane
