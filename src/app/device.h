#pragma once
// The device map of the live connection: every keyboard or bootloader seen on USB or Bluetooth,
// by device id. The device layer fills it; the shell reads it for `list_devices`.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json.h"
#include "app/boxed.h"
#include "base/sync.h"
#include "framework/app.h"

namespace corvane {

using DeviceId = std::string;

enum class KeyboardModel : uint8_t { SkelmirQv = 0, FennicQv = 1, Quarrender = 2, Pellion = 3, WirelessPellion = 4 };
enum class BootloaderKind : uint8_t { Stm32Dfu = 0, EmberlokStm32 = 1, EmberlokGd32 = 2, EmberlokV2 = 3, Halfkay = 4 };
enum class Transport : uint8_t { Usb = 0, Ble = 1 };
enum class Presence : uint8_t { Connected = 0, Nearby = 1, Paired = 2 };

struct Keyboard {};
struct Bootloader {
  BootloaderKind kind;
};
using DeviceKind = std::variant<Keyboard, Bootloader>;

struct Battery {
  std::optional<uint8_t> keyboard, left, right;
  std::optional<bool> left_charging, right_charging;
  bool charge_unstable = false;
  bool operator==(const Battery&) const = default;
};

struct DeviceInfo {
  DeviceId id;
  std::optional<KeyboardModel> model;
  DeviceKind kind = Keyboard{};
  std::string friendly_name;
  uint16_t vid = 0;
  uint16_t pid = 0;
  std::optional<std::string> serial;
  std::optional<std::string> port;
  Transport transport = Transport::Usb;
  Presence presence = Presence::Connected;
  Battery battery;
  std::optional<std::string> bond;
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
