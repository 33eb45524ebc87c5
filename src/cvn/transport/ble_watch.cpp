/*
 * Turns the Bluetooth monitor's reports into device records and events on a detached thread.
 * apply_monitor_event maps each board's monitor id to a lasting "ble:N" id through a list the
 * thread owns. It writes both shared registries and only then hands the event back for ble_watch
 * to send.
 */
#include "cvn/transport/ble_watch.h"

#include <algorithm>

#include "base/format.h"
#include "base/guard.h"
#include "base/sha256.h"
#include "base/worker.h"
#include "dorn/core/device_table.h"

namespace cvn::transport {
namespace {

namespace ble = dorn::ble;
constexpr std::string_view kLog = "cvn_transport::native::ble";

// A slot gives a level only in the Level state; any other state leaves that battery field empty.
std::optional<uint8_t> level(const ble::BatterySlot& slot) {
  if (slot.state == ble::BatterySlot::State::Level) return slot.level;
  return std::nullopt;
}

// The monitor's presence by name.
Presence presence(ble::Presence p) {
  switch (p) {
    case ble::Presence::Connected: return Presence::Connected;
    case ble::Presence::Nearby: return Presence::Nearby;
    case ble::Presence::Paired: return Presence::Paired;
  }
  // Reached only for a value outside the three named ones, which is then read as Paired.
  return Presence::Paired;
}

}  // namespace

std::string bond_key(std::string_view address) {
  // The address text's bytes are hashed as they are, so one address always gives one key.
  const auto digest = base::sha256({reinterpret_cast<const uint8_t*>(address.data()), address.size()});
  return base::hex_text(std::span(digest).first(16));
}

DeviceInfo ble_device_record(const DeviceId& id, const ble::BoardStatus& status) {
  DeviceInfo d;
  d.id = id;
  d.model = dorn::core::keyboard_model(status.model);
  // A default DeviceKind has no bootloader, so every Bluetooth record is a keyboard.
  d.kind = DeviceKind{};
  d.friendly_name = std::string(dorn::core::model_name(status.model).value_or("Norvik keyboard"));
  d.vid = dorn::core::kNorvikVid;
  d.pid = 0;
  d.transport = Transport::Ble;
  d.presence = presence(status.presence);
  // Slots 0, 1 and 2 feed the keyboard, left and right levels, in that order.
  d.battery.keyboard = level(status.battery[0]);
  d.battery.left = level(status.battery[1]);
  d.battery.right = level(status.battery[2]);
  if (status.address) d.bond = bond_key(*status.address);
  return d;
}

std::optional<DeviceEvent> apply_monitor_event(BleBoardList& list, BleDeviceRegistry& devices,
                                               BleBoardRegistry& boards, const dorn::ble::MonitorEvent& event) {
  auto find = [&](const std::string& board) {
    return std::find_if(list.entries.begin(), list.entries.end(), [&](const auto& e) { return e.board == board; });
  };
  if (auto* removed = std::get_if<ble::monitor_event::Removed>(&event)) {
    auto it = find(removed->id);
    // Removing a board never reported, or already removed, changes nothing and sends no event.
    if (it == list.entries.end()) return std::nullopt;
    DeviceId id = it->id;
    list.entries.erase(it);
    devices.write()->erase(id);
    boards.write()->erase(id);
    return device_event::Disconnected{id};
  }
  // An event that is neither Removed nor Added is read as Changed; both refresh the record and
  // give a Connected event.
  const auto& status = std::holds_alternative<ble::monitor_event::Added>(event)
                           ? std::get<ble::monitor_event::Added>(event).status
                           : std::get<ble::monitor_event::Changed>(event).status;
  auto it = find(status.id);
  DeviceId id;
  if (it != list.entries.end()) {
    id = it->id;
  } else {
    // Boards reported first, second, then the first again after removal get ble:0, ble:1 and
    // ble:2.
    id = "ble:" + std::to_string(list.next_id++);
    list.entries.push_back({status.id, id});
  }
  // Both registries are written before the event leaves, so a receiver of Connected can already
  // look the id up.
  auto record = ble_device_record(id, status);
  (*boards.write())[id] = status.id;
  (*devices.write())[id] = record;
  return device_event::Connected{std::move(record)};
}

void ble_watch(std::vector<std::string> known_ble, base::Receiver<dorn::ble::MonitorEvent> monitor,
               std::shared_ptr<BleDeviceRegistry> devices, std::shared_ptr<BleBoardRegistry> boards,
               base::Sender<DeviceEvent> events) {
  // The settings' list of known boards is handed over here; nothing in the watch depends on it yet.
  (void)known_ble;
  // The list lives only in this call, so ids begin at ble:0 each time the watch runs.
  BleBoardList list;
  for (;;) {
    auto event = monitor.recv();
    if (!event) return;
    auto out = apply_monitor_event(list, *devices, *boards, *event);
    // A failed send means no receiver is left, which ends the watch.
    if (out && !events.send(std::move(*out))) return;
  }
}

std::expected<void, base::IoError> start_ble_watch(std::vector<std::string> known_ble,
                                                   std::shared_ptr<BleDeviceRegistry> devices,
                                                   std::shared_ptr<BleBoardRegistry> boards,
                                                   base::Sender<DeviceEvent> events) {
  auto worker = base::Worker::spawn(
      "cvn-ble-watch", [known = std::move(known_ble), devices = std::move(devices), boards = std::move(boards),
                        events = std::move(events)](base::StopToken) mutable {
        base::guarded(kLog, "thread cvn-ble-watch", [&] {
          ble_watch(std::move(known), ble::start_monitor(), std::move(devices), std::move(boards), std::move(events));
        });
      });
  // Only a failure to spawn is reported; the worker is detached, so nothing joins it.
  if (!worker) return std::unexpected(worker.error());
  worker->detach();
  return {};
}

std::optional<std::string> lookup_ble_board(const BleBoardRegistry& boards, const DeviceId& id) {
  auto read = boards.read();
  auto it = read->find(id);
  if (it == read->end()) return std::nullopt;
  return it->second;
}

}  // namespace cvn::transport
