#pragma once
// Device records and device events shared by the device watches and the live connection.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/sync.h"
#include "dorn/core/device_table.h"

namespace cvn::transport {

// The text that identifies a device: "usb:N" or "ble:N", never reused while the program runs.
using DeviceId = std::string;

enum class Transport : uint8_t { Usb, Ble };
enum class Presence : uint8_t { Connected, Nearby, Paired };

// A keyboard, or a bootloader of a given kind (BootloaderKind value).
struct DeviceKind {
  std::optional<uint8_t> bootloader;
  bool is_keyboard() const { return !bootloader; }
  bool operator==(const DeviceKind&) const = default;
};

struct Battery {
  std::optional<uint8_t> keyboard;
  std::optional<uint8_t> left;
  std::optional<uint8_t> right;
  std::optional<bool> left_charging;
  std::optional<bool> right_charging;
  bool charge_unstable = false;
  bool operator==(const Battery&) const = default;
};

struct DeviceInfo {
  DeviceId id;
  std::optional<dorn::core::KeyboardModel> model;  // none: a bootloader that belongs to no model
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

namespace device_event {
struct Connected {
  DeviceInfo device;
  bool operator==(const Connected&) const = default;
};
struct Disconnected {
  DeviceId id;
  bool operator==(const Disconnected&) const = default;
};
}  // namespace device_event
using DeviceEvent = std::variant<device_event::Connected, device_event::Disconnected>;

// Device id to record; written by one watch thread only, read by anyone (copy, then release).
using DeviceRegistry = base::RwLock<std::map<DeviceId, DeviceInfo>>;
using UsbDeviceRegistry = DeviceRegistry;

}  // namespace cvn::transport
