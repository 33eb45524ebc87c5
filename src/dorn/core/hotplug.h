#pragma once
// The hot-plug monitor: lists the supported devices already attached (then `Listed`), then reports
// the kernel's additions and removals of supported devices, in order, over an unbounded channel.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/worker.h"
#include "dorn/core/usb.h"

namespace dorn::core {

namespace hotplug {
struct Keyboard {
  std::optional<std::string> serial;  // none when the device has none, as in the listing
  std::string bus_id;
  std::vector<uint8_t> ports;
  uint8_t bus = 0;
  uint8_t address = 0;
  uint16_t pid = 0;
  uint8_t model = 0;
  bool operator==(const Keyboard&) const = default;
};
struct Bootloader {
  std::string bus_id;
  std::vector<uint8_t> ports;
  uint8_t bus = 0;
  uint8_t address = 0;
  uint16_t vid = 0;
  uint16_t pid = 0;
  uint8_t kind = 0;
  uint8_t model = 0;
  bool operator==(const Bootloader&) const = default;
};
struct Removed {
  uint8_t bus = 0;
  uint8_t address = 0;
  bool was_bootloader = false;
  bool operator==(const Removed&) const = default;
};
// Every supported device attached when the monitor started has been reported; sent once, after
// them, also when the listing failed.
struct Listed {
  bool operator==(const Listed&) const = default;
};
}  // namespace hotplug

using HotplugMessage = std::variant<hotplug::Keyboard, hotplug::Bootloader, hotplug::Removed, hotplug::Listed>;

// The thread body. Ends when the receiver is gone (at the next send) or when the source is stopped.
// A device whose bus and address are already reported is not reported again, so a device seen both
// by the listing and by an event that raced it is announced once and removed by one unplug.
void run_hotplug_monitor(base::Sender<HotplugMessage> tx, UsbEventSource source);

// Runs the monitor on the worker "dorn-hotplug"; a stop request wakes it through the source's stop
// signal.
[[nodiscard]] std::expected<base::Worker, base::IoError> start_hotplug_monitor(base::Sender<HotplugMessage> tx,
                                                                               UsbEventSource source);

}  // namespace dorn::core
