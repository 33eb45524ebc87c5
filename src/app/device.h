#pragma once
// The device map of the live connection: every keyboard or bootloader seen on USB or Bluetooth,
// by device id. The device layer fills it; the shell reads it for `list_devices`.

#include <expected>
#include <string>
#include <vector>

#include "app/command_result.h"
#include "base/json.h"
#include "cvn/transport/device.h"
#include "framework/app.h"

namespace corvane {

// The device layer's records and numberings, used by the shell under these names.
using cvn::transport::Battery;
using cvn::transport::BootloaderKind;
using cvn::transport::DeviceId;
using cvn::transport::DeviceInfo;
using cvn::transport::DeviceKind;
using cvn::transport::KeyboardModel;
using cvn::transport::Presence;
using cvn::transport::Transport;

// The record as the interface receives it, keys in declaration order.
base::json::Json serialize_device(const DeviceInfo& device);

struct DeviceMap {
  static constexpr std::string_view kTypePath = "corvane_lib::device::DeviceMap";
  cvn::transport::DeviceRegistry devices;

  // Copies of every record in ascending id order, taken under the read lock.
  std::vector<DeviceInfo> snapshot() const;
};

// The device layer's start (a setup step): the USB hot-plug watch, the USB and Bluetooth device
// watches, `DeviceMap` and the two device-event loops. An error ends setup.
std::expected<void, std::string> start_device_monitor(const framework::App& app);

// list_devices: every record of the map in ascending id order.
CommandRows device_commands();

}  // namespace corvane
