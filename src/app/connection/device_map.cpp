/*
 * Keeps the seen devices by id behind a read/write lock and derives from them what connecting
 * needs. It provides copies, the twin linking a Wireless Pellion's cable with its Bluetooth
 * record, and the devices that may be connected. apply updates the table from transport events and
 * returns the replaced record, which log_device_event compares against to log only changes.
 * Battery readings from a live session enter through set_battery, which logs and re-emits the
 * device. Display names, battery text, the shared HID open lock and the list_devices command
 * complete it.
 */
#include "app/connection/device_map.h"

#include <fmt/format.h>

#include "app/connection/connection.h"
#include "app/connection/listeners.h"
#include "base/activity_log.h"
#include "base/log.h"

namespace corvane {
namespace {

using base::json::Json;

}  // namespace

Json serialize_device(const DeviceInfo& d) { return base::json::to_json(d); }

// Copies under the read lock so callers iterate without holding it; the order follows the map's
// keys.
std::vector<DeviceInfo> DeviceMap::snapshot() const {
  auto guard = devices.read();
  std::vector<DeviceInfo> out;
  out.reserve(guard->size());
  for (const auto& [id, info] : *guard) out.push_back(info);
  return out;
}

// Connected replaces the record and Disconnected erases it. The returned record is the one before
// the event, empty for a first sighting or an unknown id.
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
  if (d.model) {
    switch (*d.model) {
      case dorn::core::KeyboardModel::SkelmirQv: return "Skelmir QV";
      case dorn::core::KeyboardModel::FennicQv: return "Fennic QV";
      case dorn::core::KeyboardModel::Quarrender: return "Quarrender";
      case dorn::core::KeyboardModel::Pellion: return "Pellion";
      case dorn::core::KeyboardModel::WirelessPellion: return "Wireless Pellion";
    }
  }
  // Without a known model a keyboard shows its friendly name, and anything else, such as a
  // bootloader, shows "Keyboard".
  return d.kind.is_keyboard() ? d.friendly_name : "Keyboard";
}

// sightings remembers, per Bluetooth id, whether it was in range and its last battery, so repeated
// Connected events log only what changed. Example: first seen paired logs "is paired but not in
// range"; a later in-range event logs "is back in range".
void log_device_event(Sightings& sightings, const DeviceEvent& event, const std::optional<DeviceInfo>& previous) {
  auto push = [](bool ble, std::string_view id, base::LogLevel level, std::string message) {
    auto entry = base::new_log_entry(level, ble ? "corvane::bluetooth" : "corvane::keyboard", message);
    entry.device = std::string(id);
    base::push_log_entry(std::move(entry));
  };
  if (auto* connected = std::get_if<cvn::transport::device_event::Connected>(&event)) {
    const DeviceInfo& d = connected->device;
    const std::string name = device_display_name(d);
    if (d.transport == Transport::Usb) {
      push(false, d.id, base::LogLevel::Info,
           d.kind.is_keyboard() ? fmt::format("{} plugged in on USB", name)
                                : fmt::format("{} plugged in, in reset mode and ready to flash", name));
      return;
    }
    const bool in_range = d.presence != Presence::Paired;
    std::optional<std::pair<bool, Battery>> before;
    if (auto it = sightings.find(d.id); it != sightings.end()) before = it->second;
    sightings[d.id] = {in_range, d.battery};
    // The battery is also logged on a first sighting.
    bool battery_line = !before || before->second != d.battery;
    if (!before) {
      push(true, d.id, base::LogLevel::Info,
           in_range ? fmt::format("{} found over Bluetooth", name) : fmt::format("{} is paired but not in range", name));
    } else if (before->first && !in_range) {
      push(true, d.id, base::LogLevel::Warn, fmt::format("{} went out of range", name));
    } else if (!before->first && in_range) {
      push(true, d.id, base::LogLevel::Info, fmt::format("{} is back in range", name));
    }
    if (battery_line)
      if (auto label = battery_label(name, d.battery)) push(true, d.id, base::LogLevel::Info, *label);
    return;
  }
  const auto& id = std::get<cvn::transport::device_event::Disconnected>(event).id;
  // Forgetting the sighting means a later return is logged as newly found.
  sightings.erase(id);
  if (!previous) return;
  const std::string name = device_display_name(*previous);
  const bool ble = previous->transport == Transport::Ble;
  push(ble, id, base::LogLevel::Info, ble ? name + " is gone from Bluetooth" : name + " unplugged");
}

std::optional<std::string> battery_label(std::string_view name, const Battery& b) {
  // "(charging)" appears only when the flag is exactly true; unknown counts as not charging.
  auto suffix = [](const std::optional<bool>& charging) { return charging == true ? " (charging)" : ""; };
  // Per-half levels take precedence over a whole-keyboard level. Example: left 80 charging and
  // right 75 give "… left 80% (charging), right 75%". With no level known the result is empty.
  if (b.left && b.right)
    return fmt::format("{} battery: left {}%{}, right {}%{}", name, *b.left, suffix(b.left_charging), *b.right,
                       suffix(b.right_charging));
  if (b.left) return fmt::format("{} battery: left {}%{}", name, *b.left, suffix(b.left_charging));
  if (b.right) return fmt::format("{} battery: right {}%{}", name, *b.right, suffix(b.right_charging));
  if (b.keyboard) return fmt::format("{} battery: {}%", name, *b.keyboard);
  return std::nullopt;
}

namespace {

// A Wireless Pellion cable, or any USB device in EmberlokV2 bootloader, counts as the cable half.
bool usb_side(const DeviceInfo& d) {
  return d.transport == Transport::Usb &&
         (d.model == dorn::core::KeyboardModel::WirelessPellion ||
          d.kind.bootloader == static_cast<uint8_t>(dorn::core::BootloaderKind::EmberlokV2));
}
bool ble_side(const DeviceInfo& d) { return d.transport == Transport::Ble && d.model == dorn::core::KeyboardModel::WirelessPellion; }

}  // namespace

// Pairs halves only when the table, with device standing in for its own id, holds exactly one
// cable half and one Bluetooth half, and the cable half is a keyboard. Returns the other half when
// device is one of the two.
std::optional<DeviceInfo> find_twin(const std::map<DeviceId, DeviceInfo>& records, const DeviceInfo& device) {
  std::vector<const DeviceInfo*> usb, ble;
  auto count = [&](const DeviceInfo& d) {
    if (usb_side(d)) usb.push_back(&d);
    if (ble_side(d)) ble.push_back(&d);
  };
  // The stored record under device's id is skipped, so device counts in its given form.
  for (const auto& [id, d] : records)
    if (id != device.id) count(d);
  count(device);
  if (usb.size() != 1 || ble.size() != 1 || !usb[0]->kind.is_keyboard()) return std::nullopt;
  if (device.id == usb[0]->id) return *ble[0];
  if (device.id == ble[0]->id) return *usb[0];
  return std::nullopt;
}

std::optional<DeviceInfo> DeviceMap::get(const DeviceId& id) const {
  auto guard = devices.read();
  if (auto it = guard->find(id); it != guard->end()) return it->second;
  return std::nullopt;
}

std::optional<DeviceInfo> DeviceMap::twin_of(const DeviceInfo& device) const {
  auto guard = devices.read();
  return find_twin(*guard, device);
}

// Lists every USB keyboard, plus each in-range Wireless Pellion over Bluetooth that has no twin,
// so a keyboard seen on both transports is offered through its cable.
std::vector<DeviceInfo> DeviceMap::connectable() const {
  auto guard = devices.read();
  std::vector<const DeviceInfo*> usb, ble;
  for (const auto& [id, d] : *guard) {
    if (usb_side(d)) usb.push_back(&d);
    if (ble_side(d)) ble.push_back(&d);
  }
  std::optional<DeviceId> excluded;
  // A bootloader cable blocks the twin, so its Bluetooth half would otherwise be listed; it is
  // left out unless it is already Connected.
  if (usb.size() == 1 && ble.size() == 1 &&
      usb[0]->kind.bootloader == static_cast<uint8_t>(dorn::core::BootloaderKind::EmberlokV2) &&
      ble[0]->presence != Presence::Connected)
    excluded = ble[0]->id;
  std::vector<DeviceInfo> out;
  for (const auto& [id, d] : *guard) {
    if (d.transport == Transport::Usb ? d.kind.is_keyboard()
                                      : d.model == dorn::core::KeyboardModel::WirelessPellion && d.presence != Presence::Paired &&
                                            id != excluded && !find_twin(*guard, d))
      out.push_back(d);
  }
  return out;
}

void emit_device_event(const framework::App& app, const DeviceEvent& event) {
  send_event(app, "device-event", base::json::to_json(event));
}

void set_battery(const framework::App& app, const DeviceId& id, const Battery& battery) {
  std::optional<DeviceInfo> copy;
  {
    auto guard = app.state<DeviceMap>().devices.write();
    auto it = guard->find(id);
    // An unknown id or an unchanged battery logs and emits nothing.
    if (it == guard->end() || it->second.battery == battery) return;
    it->second.battery = battery;
    copy = it->second;
  }
  if (auto label = battery_label(device_display_name(*copy), battery)) {
    auto entry = base::new_log_entry(base::LogLevel::Info,
                                     copy->transport == Transport::Ble ? "corvane::bluetooth" : "corvane::keyboard",
                                     *label);
    entry.device = id;
    base::push_log_entry(std::move(entry));
  }
  // The session's battery change: its emit is the connection's.
  send_event(app, "device-event", base::json::to_json(DeviceEvent{cvn::transport::device_event::Connected{std::move(*copy)}}),
             "corvane_lib::connection");
  tell_devices_changed(app);  // the tray's line of the wireless model shows its halves' battery
}

std::mutex& hid_open_lock() {
  // A function-local static, so one mutex is shared by the whole process.
  static std::mutex lock;
  return lock;
}

CommandRows device_commands() {
  CommandRows rows;
  // list_devices answers on the Main pool with a snapshot of the table.
  rows.push_back(command<std::vector<DeviceInfo>>(
      "list_devices", Pool::Main, [](const DeviceMap& devices) { return devices.snapshot(); },
      State<DeviceMap>{"devices"}));
  return rows;
}

}  // namespace corvane

// Keys the object by the variant's name: {"Connected": device} or {"Disconnected": id}.
base::json::Json base::json::Codec<cvn::transport::DeviceEvent>::write(const cvn::transport::DeviceEvent& e) {
  if (auto* c = std::get_if<cvn::transport::device_event::Connected>(&e)) return Json{{"Connected", to_json(c->device)}};
  return Json{{"Disconnected", std::get<cvn::transport::device_event::Disconnected>(e).id}};
}
