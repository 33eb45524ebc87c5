#pragma once
// The device record the USB watch makes of a virtual keyboard on the cable.
#include <string>

#include "app/connection/device_map.h"
#include "sim/hidraw_keyboard.h"

namespace corvane::testing {

inline DeviceInfo plugged_record(std::string id, sim::HidrawKeyboard& kb, dorn::core::KeyboardModel model) {
  DeviceInfo d;
  d.id = std::move(id);
  d.model = model;
  d.friendly_name = kb.keyboard().spec().name;
  d.vid = kb.usb().vid;
  d.pid = kb.usb().pid;
  d.serial = kb.keyboard().spec().serial;
  d.port = kb.usb().sysname();
  return d;
}

}  // namespace corvane::testing
