#pragma once
// The device map of the live connection: every keyboard or bootloader seen on USB or Bluetooth,
// by device id. The device layer fills it; the shell reads it for `list_devices`.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "app/boxed.h"
#include "base/sync.h"
#include "framework/app.h"

namespace corvane {

using DeviceId = std::string;

// Model indexes (KeyboardModel) and bootloader kinds (BootloaderKind) as the device table numbers them.
enum class KeyboardModel : uint8_t { SkelmirQv = 0, FennicQv = 1, Quarrender = 2, Pellion = 3, WirelessPellion = 4 };
enum class BootloaderKind : uint8_t { Stm32Dfu = 0, EmberlokStm32 = 1, EmberlokGd32 = 2, EmberlokV2 = 3, Halfkay = 4 };
enum class Transport : uint8_t { Usb, Ble };
enum class Presence : uint8_t { Connected, Nearby, Paired };

// A keyboard, or a bootloader of a given kind (a BootloaderKind value).
struct DeviceKind {
  std::optional<uint8_t> bootloader;
  bool is_keyboard() const { return !bootloader; }
  bool operator==(const DeviceKind&) const = default;
};

struct Battery {
  std::optional<uint8_t> keyboard, left, right;
  std::optional<bool> left_charging, right_charging;
  bool charge_unstable = false;
  bool operator==(const Battery&) const = default;
};

struct DeviceInfo {
  DeviceId id;
  uint8_t model = 255;  // KeyboardModel index; 255 or above 4: none
  DeviceKind kind;
  std::string friendly_name;
  uint16_t vid = 0;
  uint16_t pid = 0;
  std::optional<std::string> serial;
  std::optional<std::string> port;
  Transport transport = Transport::Usb;
  Presence presence = Presence::Connected;
  Battery battery;
  std::optional<std::string> bond;
  bool operator==(const DeviceInfo&) const = default;
};

// The record as the interface receives it, keys in declaration order.
base::json::Json serialize_device(const DeviceInfo& device);

struct DeviceMap {
  static constexpr std::string_view kTypePath = "corvane_lib::device::DeviceMap";
  Boxed<base::RwLock<std::map<DeviceId, DeviceInfo>>> devices;

  // Copies of every record in ascending id order, taken under the read lock.
  std::vector<DeviceInfo> snapshot() const;
};

// The device layer's start (a setup step): the USB hot-plug watch, the USB and Bluetooth device
// watches, `DeviceMap` and the two device-event loops. An error ends setup.
std::expected<void, std::string> start_device_monitor(const framework::App& app);

}  // namespace corvane
