#pragma once
// The one way the program reaches Bluetooth LE: `BleBackend`, the records that cross it and the
// Bluetooth error. `BluezBackend` (bluez.h) is its implementation on the BlueZ daemon.
//
// Each user opens its own backend, uses it from one thread and releases it when done: the monitor
// keeps one for the life of the program; a live connection, a firmware-update client or a wireless
// update opens one for a session (scan, select_boards, stop_discovery, one connect_with per
// characteristic). A link that connect_with returned stays usable after its backend is released.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dorn/core/gatt_link.h"

namespace dorn::ble {

using core::ble_error_text;
using core::BleError;
using core::bluetooth_uuid;
using core::GattLink;
using core::Uuid;
using core::uuid_hex;
using core::uuid_text;

// The state of one battery.
struct BatterySlot {
  enum class State : uint8_t { Absent = 0, Unknown = 1, Level = 2 };
  State state = State::Absent;
  uint8_t level = 0;  // percent, 0 to 100, for Level

  static BatterySlot absent() { return {}; }
  static BatterySlot unknown() { return {State::Unknown, 0}; }
  static BatterySlot of(uint8_t level) { return {State::Level, level}; }
  bool operator==(const BatterySlot& o) const {
    return state == o.state && (state != State::Level || level == o.level);
  }
};

// Which battery a Battery Level characteristic reports.
enum class BatteryPosition : uint8_t { Keyboard = 0, Left = 1, Right = 2 };
std::string_view debug_name(BatteryPosition p);

using Batteries = std::array<BatterySlot, 3>;  // Keyboard, Left, Right

// One BlueZ device as a scan reports it.
struct ScannedBoard {
  std::string path;
  std::vector<Uuid> uuids;
  std::vector<Uuid> services;
  std::optional<std::string> name;
  std::optional<std::string> modalias;
  std::optional<int16_t> rssi;
  Batteries battery{};
  bool connected = false;
  bool paired = false;
};

struct LinkFlags {
  bool notify = false;
  bool acquire = false;
  bool with_response = false;
};

class BleBackend {
 public:
  virtual ~BleBackend() = default;
  // Every device BlueZ knows, in no defined order; Platform when the object tree cannot be read.
  [[nodiscard]] virtual std::expected<std::vector<ScannedBoard>, BleError> scan() = 0;
  // Blocks until BlueZ signals activity or `timeout` passes.
  virtual void watch(std::chrono::nanoseconds timeout) = 0;
  // Stops the discovery that scan started; failures are only logged.
  virtual void stop_discovery() = 0;
  // connect_with, notifying and acquiring.
  [[nodiscard]] std::expected<std::unique_ptr<GattLink>, BleError> connect(const std::string& path, Uuid service,
                                                                           Uuid characteristic) {
    return connect_with(path, service, characteristic, LinkFlags{true, true, false});
  }
  [[nodiscard]] virtual std::expected<std::unique_ptr<GattLink>, BleError> connect_with(const std::string& path,
                                                                                        Uuid service,
                                                                                        Uuid characteristic,
                                                                                        LinkFlags flags) = 0;
};

}  // namespace dorn::ble
