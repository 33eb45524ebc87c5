#pragma once
// `BluezBackend`: the Bluetooth backend on the BlueZ daemon over the system bus.
//
// Opening connects to the system bus (DBUS_SYSTEM_BUS_ADDRESS when set and valid UTF-8, else the
// standard socket), subscribes to every signal of org.bluez and starts "dorn-ble-dbus", which turns
// each into a wake-up for `watch`; releasing the backend ends that thread and lets go of the
// connection (its links keep it). BlueZ need not be on the bus yet: scans fail until it appears.
// Every scan, stop_discovery and connect_with reads the object tree anew. Waits go through the
// clock given at open.
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "base/channel.h"
#include "base/clock.h"
#include "dorn/ble/backend.h"
#include "dorn/ble/bus.h"

namespace dorn::ble {

// The address `open` connects to.
[[nodiscard]] std::string system_bus_address();

class BluezBackend final : public BleBackend {
 public:
  // None when the bus cannot be reached (logged as "no BlueZ: {}").
  [[nodiscard]] static std::unique_ptr<BluezBackend> open(base::Clock& clock = base::real_clock());
  ~BluezBackend() override;

  [[nodiscard]] std::expected<std::vector<ScannedBoard>, BleError> scan() override;
  void watch(std::chrono::nanoseconds timeout) override;
  void stop_discovery() override;
  [[nodiscard]] std::expected<std::unique_ptr<GattLink>, BleError> connect_with(const std::string& path, Uuid service,
                                                                                Uuid characteristic,
                                                                                LinkFlags flags) override;

  // The shared connection, for tests that look at what holds it.
  [[nodiscard]] const std::shared_ptr<Bus>& bus() const { return bus_; }
  [[nodiscard]] bool discovering() const { return discovering_since_.has_value(); }

  struct Wake {};

 private:
  BluezBackend(base::Receiver<Wake> wake, std::shared_ptr<Bus> bus, SubscriptionReader signals, base::Clock& clock);
  void call_on_adapters(const ObjectTree& tree, const std::string& method);
  void advance_duty_cycle(const ObjectTree& tree);
  void read_batteries(const ObjectTree& tree, ScannedBoard& board);

  base::Receiver<Wake> wake_;
  std::optional<base::SteadyTime> discovering_since_;
  std::optional<base::SteadyTime> stopped_since_;
  std::shared_ptr<Bus> bus_;
  std::map<std::string, BatteryPosition> positions_;
  std::set<std::string> notifying_;
  std::optional<SubscriptionReader> signals_;  // "dorn-ble-dbus"
  base::Clock& clock_;
};

}  // namespace dorn::ble
