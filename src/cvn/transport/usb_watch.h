#pragma once
// The USB device watch ("cvn-usb-watch"): turns the hot-plug monitor's notices into device records,
// keeps the USB device registry and sends the device events, each after the registry is updated.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/worker.h"
#include "cvn/transport/device.h"
#include "dorn/core/hotplug.h"
#include "dorn/core/usb.h"

namespace cvn::transport {

// The devices present, in order of arrival, and the counter ids are made from.
struct AttachmentList {
  struct Entry {
    uint8_t bus;
    uint8_t address;
    DeviceId id;
  };
  std::vector<Entry> entries;
  uint64_t next_id = 0;
};

struct Naming {
  std::string friendly_name;
  std::optional<uint8_t> bootloader;  // BootloaderKind; none for a keyboard
  std::optional<dorn::core::KeyboardModel> model;
};

// Allocates the id, remembers the attachment, stores a copy in the registry, returns the record.
[[nodiscard]] DeviceInfo register_usb_device(AttachmentList& list, UsbDeviceRegistry& registry, uint8_t bus, uint8_t address,
                               Naming naming, uint16_t vid, uint16_t pid, std::optional<std::string> serial,
                               std::string location);

// A bootloader's friendly name: "Wireless Pellion (Emberlok)" for that model whatever its ids, else
// its device table row's description; "Unknown" for ids that are no bootloader of the table.
[[nodiscard]] std::string bootloader_name(uint16_t vid, uint16_t pid, std::optional<dorn::core::KeyboardModel> model);

// The thread body; ends when the monitor is gone or nobody receives the events.
void usb_watch(base::Receiver<dorn::core::HotplugMessage> messages, std::shared_ptr<UsbDeviceRegistry> registry,
               base::Sender<DeviceEvent> events);

// Runs the watch on the worker "cvn-usb-watch". Stopping the hot-plug monitor's worker ends it (the
// monitor's sender goes); a stop request of its own is seen at the next notice. `on_listed` runs on
// the watch once the devices attached at the monitor's start are in the registry.
[[nodiscard]] std::expected<base::Worker, base::IoError> start_usb_watch(
    base::Receiver<dorn::core::HotplugMessage> messages, std::shared_ptr<UsbDeviceRegistry> registry,
    base::Sender<DeviceEvent> events, std::function<void()> on_listed = {});

}  // namespace cvn::transport
