/*
 * Filters enumerated USB devices down to the supported ones and reports each one as a
 * UsbDeviceInfo.
 */
#include "dorn/core/listing.h"

#include "dorn/core/device_table.h"

namespace dorn::core {

std::vector<UsbDeviceInfo> supported_devices(const std::vector<UsbDevice>& devices) {
  std::vector<UsbDeviceInfo> out;
  for (const auto& d : devices) {
    auto cls = classify_device(d.vid, d.pid);
    if (!cls) continue;
    // Bootloaders keep their own vid, report no serial and use their kind as mode; keyboards are
    // reported under kNorvikVid whatever vid they enumerated with.
    if (cls->is_bootloader()) out.push_back(UsbDeviceInfo{std::nullopt, d.vid, d.pid, cls->model, cls->kind});
    else out.push_back(UsbDeviceInfo{d.serial, kNorvikVid, d.pid, cls->model, kNotBootloader});
  }
  return out;
}

std::expected<std::vector<UsbDeviceInfo>, TransportError> list_keyboards() {
  auto devices = list_usb_devices();
  if (!devices) return std::unexpected(TransportError{TransportError::Usb{devices.error()}});
  return supported_devices(*devices);
}

}  // namespace dorn::core
