#pragma once
// One-shot listing of the supported devices attached now.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "dorn/core/transport_error.h"
#include "dorn/core/usb.h"

namespace dorn::core {

struct UsbDeviceInfo {
  std::optional<std::string> serial;  // keyboards only
  uint16_t vid = 0;
  uint16_t pid = 0;
  uint8_t model = 0;
  uint8_t mode = 0;  // BootloaderKind, or kNotBootloader for a keyboard running its firmware
  bool operator==(const UsbDeviceInfo&) const = default;
};

// Supported devices among `devices`, in their order.
[[nodiscard]] std::vector<UsbDeviceInfo> supported_devices(const std::vector<UsbDevice>& devices);

// Every supported device attached now; `Usb` when the USB devices cannot be enumerated.
[[nodiscard]] std::expected<std::vector<UsbDeviceInfo>, TransportError> list_keyboards();

}  // namespace dorn::core
