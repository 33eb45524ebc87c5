#pragma once
// Opening a bootloader that has just appeared. udev applies the access rules a moment after the
// device node exists, so a refused open is tried again for a while before it counts.
#include <cstdint>
#include <expected>
#include <functional>

#include "base/clock.h"
#include "dorn/core/transport_error.h"
#include "dorn/core/usb_handle.h"

namespace dorn::core {

// Whether a USB error (or the system error behind it) says permission was denied.
[[nodiscard]] bool permission_denied(const UsbError& e);

// Runs `attempt` until it ends in anything but `AccessDenied`: after a refusal it waits 250 ms and
// tries again, until 3 s have passed since the first refusal; then the last `AccessDenied` (its text
// carries the hint to install the udev rules). Every wait goes through `clock`.
[[nodiscard]] std::expected<void, TransportError> retry_while_refused(
    base::Clock& clock, const std::function<std::expected<void, TransportError>()>& attempt);

// Opens the device at `bus` and `address`, waiting out refusals as above. Any other failure is `Usb`
// with the USB error.
[[nodiscard]] std::expected<UsbHandle, TransportError> open_bootloader(uint8_t bus, uint8_t address,
                                                                       base::Clock& clock = base::real_clock());

}  // namespace dorn::core
