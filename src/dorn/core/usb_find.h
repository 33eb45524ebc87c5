#pragma once
// What libusb lists and describes, beside UsbHandle: devices by vendor and product id, and the
// endpoints an interface declares.
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "dorn/core/transport_error.h"
#include "dorn/core/usb_handle.h"

namespace dorn::core {

struct UsbAddress {
  uint8_t bus = 0;
  uint8_t address = 0;
  uint16_t release = 0;  // bcdDevice: the firmware's own version, when it has no better way to say it
  bool operator==(const UsbAddress&) const = default;
};

// The attached devices with this vendor and product id, in libusb's order, with their release.
[[nodiscard]] std::expected<std::vector<UsbAddress>, UsbError> find_usb_devices(uint16_t vid, uint16_t pid);

struct UsbEndpointInfo {
  uint8_t address = 0;     // bit 7: IN
  uint8_t attributes = 0;  // bits 0-1: transfer type (2: bulk)
  uint16_t max_packet = 0;

  bool is_in() const { return address & 0x80; }
  bool is_bulk() const { return (attributes & 0x03) == 2; }
  bool operator==(const UsbEndpointInfo&) const = default;
};

// The endpoints of `interface` (its first alternate setting) in the active configuration; none
// when that configuration has no descriptor for the interface.
[[nodiscard]] std::expected<std::optional<std::vector<UsbEndpointInfo>>, UsbError> interface_endpoints(
    const UsbHandle& handle, uint8_t interface);

}  // namespace dorn::core
