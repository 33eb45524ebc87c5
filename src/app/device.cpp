/*
 * Keeps the device map in step with device events, names devices for the user, and logs arrivals
 * and departures. DeviceMap::apply changes the map under the write lock and hands back the record
 * it replaced or removed, which log_device_event uses to name a departed device. snapshot, and
 * list_devices through it, read the same map under the read lock.
 */
#include "app/device.h"

#include <fmt/format.h>

#include "base/activity_log.h"

namespace corvane {
namespace {

using base::json::Json;

}  // namespace

Json serialize_device(const DeviceInfo& d) { return base::json::to_json(d); }

// Records are copied out, so the caller holds no lock once this returns.
std::vector<DeviceInfo> DeviceMap::snapshot() const {
  auto guard = devices.read();
  std::vector<DeviceInfo> out;
  out.reserve(guard->size());
  for (const auto& [id, info] : *guard) out.push_back(info);
  return out;
}

// Returns the record this event displaced: for Connected, the old record under the same id (none
// on a first arrival); for Disconnected, the removed record (none for an id not in the map, which
// then stays unchanged).
std::optional<DeviceInfo> DeviceMap::apply(const DeviceEvent& event) {
  auto guard = devices.write();
  std::optional<DeviceInfo> previous;
  if (auto* connected = std::get_if<cvn::transport::device_event::Connected>(&event)) {
    // The old record is moved out before the assignment below overwrites it.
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

// Known models get a fixed name. Without a model, a keyboard keeps its own friendly_name and any
// other device reads as "Keyboard".
std::string device_display_name(const DeviceInfo& d) {
  if (d.model) {
    switch (*d.model) {
      case KeyboardModel::SkelmirQv: return "Skelmir QV";
      case KeyboardModel::FennicQv: return "Fennic QV";
      case KeyboardModel::Quarrender: return "Quarrender";
      case KeyboardModel::Pellion: return "Pellion";
      case KeyboardModel::WirelessPellion: return "Wireless Pellion";
    }
  }
  return d.kind.is_keyboard() ? d.friendly_name : "Keyboard";
}

// The log target follows the device's transport: Bluetooth records go to the Bluetooth target, all
// others to the keyboard one.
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
  // The event carries only the id, so the departed record supplies the name and transport. An id
  // that was not in the map logs nothing.
  if (!previous) return;
  const auto& id = std::get<cvn::transport::device_event::Disconnected>(event).id;
  const std::string name = device_display_name(*previous);
  push(*previous, id, previous->transport == Transport::Ble ? name + " is gone from Bluetooth" : name + " unplugged");
}

CommandRows device_commands() {
  CommandRows rows;
  rows.push_back(command<std::vector<DeviceInfo>>(
      "list_devices", Pool::Main, [](const DeviceMap& devices) { return devices.snapshot(); },
      State<DeviceMap>{"devices"}));
  return rows;
}

}  // namespace corvane
