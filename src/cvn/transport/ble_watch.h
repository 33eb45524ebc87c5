#pragma once
// The Bluetooth device watch ("cvn-ble-watch"): turns the Bluetooth monitor's reports into device
// records ("ble:N"), keeps the Bluetooth device registry and the board registry (device id to the
// board's D-Bus object path, which the Bluetooth users connect to) and sends the device events,
// each after both registries are up to date.
//
// Boards are known by the monitor's id (the object path); a board that goes and comes back gets a
// new device id but the same bond key (the first 128 bits of SHA-256 of its address text). A board
// whose path yields no address has no bond key.
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/result.h"
#include "base/sync.h"
#include "cvn/transport/device.h"
#include "dorn/ble/monitor.h"

namespace cvn::transport {

using BleDeviceRegistry = DeviceRegistry;
// Device id to the board's object path.
using BleBoardRegistry = base::RwLock<std::map<DeviceId, std::string>>;

// The boards present, in order of first report, and the counter ids are made from.
struct BleBoardList {
  struct Entry {
    std::string board;  // the monitor's id
    DeviceId id;
  };
  std::vector<Entry> entries;
  uint64_t next_id = 0;
};

// 32 lower-case hexadecimal digits: the first 16 bytes of SHA-256 of the address text.
[[nodiscard]] std::string bond_key(std::string_view address);
// The record of a board as the device map keeps it.
[[nodiscard]] DeviceInfo ble_device_record(const DeviceId& id, const dorn::ble::BoardStatus& status);

// Applies one monitor event to the list and both registries; the device event to send, if any.
[[nodiscard]] std::optional<DeviceEvent> apply_monitor_event(BleBoardList& list, BleDeviceRegistry& devices,
                                                             BleBoardRegistry& boards, const dorn::ble::MonitorEvent& event);

// The thread body; ends when the monitor's queue ends or nobody receives the events.
void ble_watch(std::vector<std::string> known_ble, base::Receiver<dorn::ble::MonitorEvent> monitor,
               std::shared_ptr<BleDeviceRegistry> devices, std::shared_ptr<BleBoardRegistry> boards,
               base::Sender<DeviceEvent> events);

// Starts "cvn-ble-watch" (detached), which starts the Bluetooth monitor and follows it. Without
// Bluetooth the monitor's queue is closed and the watch ends at once, closing `events`.
[[nodiscard]] std::expected<void, base::IoError> start_ble_watch(std::vector<std::string> known_ble,
                                                                 std::shared_ptr<BleDeviceRegistry> devices,
                                                                 std::shared_ptr<BleBoardRegistry> boards,
                                                                 base::Sender<DeviceEvent> events);

// The board's object path for a Bluetooth device id.
[[nodiscard]] std::optional<std::string> lookup_ble_board(const BleBoardRegistry& boards, const DeviceId& id);

}  // namespace cvn::transport
