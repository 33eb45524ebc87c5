#pragma once
// Opening a bootloader that has just appeared. udev applies the access rules a moment after the
// device node exists, so a refused open is tried again for a while before it counts.
#include <cstdint>
#include <expected>

#include "base/clock.h"
#include "dorn/core/transport_error.h"
#include "dorn/core/usb_handle.h"

namespace dorn::core {

// Opens the device at `bus` and `address`. While permission is denied it tries again every 250 ms,
// until 3 s have passed since the first refusal: then `AccessDenied` with the last USB error (its text
// carries the hint to install the udev rules). Any other failure is `Usb` with the USB error.
[[nodiscard]] std::expected<UsbHandle, TransportError> open_bootloader(uint8_t bus, uint8_t address,
                                                                       base::Clock& clock = base::real_clock());

}  // namespace dorn::core
