#pragma once
// The Bluetooth monitor: the thread "dorn-ble" scans BlueZ again and again and reports every change
// among the maker's boards to its one consumer (the Bluetooth device watch) as MonitorEvents.
//
// A pass: scan; on success turn each board into a BoardStatus, report Added for a new id, Changed
// for a different status, and Removed on the second consecutive successful scan without a known
// board; then watch for 3 s. A failed scan is logged once per run of failures and skipped.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "base/channel.h"
#include "dorn/ble/backend.h"

namespace dorn::ble {

enum class Presence : uint8_t { Connected = 0, Nearby = 1, Paired = 2 };
std::string_view presence_name(Presence p);

struct BoardStatus {
  std::string id;  // the board's D-Bus object path
  std::optional<std::string> name;
  std::optional<std::string> address;
  Batteries battery{};
  Presence presence = Presence::Paired;
  uint8_t model = 255;
  bool operator==(const BoardStatus&) const = default;
};

namespace monitor_event {
struct Added {
  BoardStatus status;
};
struct Changed {
  BoardStatus status;
};
struct Removed {
  std::string id;
};
}  // namespace monitor_event
using MonitorEvent = std::variant<monitor_event::Added, monitor_event::Changed, monitor_event::Removed>;

// Opens a backend and starts "dorn-ble" on it; the queue is closed from the start without one.
[[nodiscard]] base::Receiver<MonitorEvent> start_monitor();
// The same with a backend of the caller's (tests).
[[nodiscard]] base::Receiver<MonitorEvent> start_monitor(std::unique_ptr<BleBackend> backend);

// One monitor's memory between passes; `pass` turns one scan into the events to deliver.
class MonitorState {
 public:
  // Events of a successful scan, in delivery order.
  [[nodiscard]] std::vector<MonitorEvent> pass(const std::vector<ScannedBoard>& boards);
  // A failed scan: true when it should be logged (the first of a run).
  bool failed();

 private:
  std::map<std::string, BoardStatus> known_;
  std::map<std::string, uint8_t> missing_;
  bool failing_ = false;
};

// The body of "dorn-ble"; returns when the consumer is gone.
void run_monitor(std::unique_ptr<BleBackend> backend, base::Sender<MonitorEvent> events);

[[nodiscard]] std::optional<BoardStatus> board_status_from(const ScannedBoard& board);
// "AA:BB:CC:DD:EE:FF" from an object path ending in dev_aa_bb_..., or from "BluetoothLE#...-aa:bb:...".
[[nodiscard]] std::optional<std::string> address_from_id(std::string_view id);
// The KeyboardModel number of a "usb:vXXXXpYYYY..." modalias by the device table's keyboard rows,
// kNoModel (255) when it names none of them.
[[nodiscard]] uint8_t model_from_modalias(std::string_view modalias);

}  // namespace dorn::ble
