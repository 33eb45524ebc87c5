#pragma once
// Whether a firmware image belongs on a bootloader of the device table, asked before anything is
// written: an image built for another flash base would brick the keyboard.
#include <expected>

#include "dorn/core/device_table.h"
#include "dorn/core/firmware/image.h"
#include "dorn/core/transport_error.h"

namespace dorn::core {

// `IncompatibleFirmware` (with the row's description) for an Intel HEX file on anything but HalfKay,
// a dual image for neither of its chips, a DFU file whose ids name a bootloader of another flash
// base, and a Quarrender image for the other revision's loader; any other image passes.
[[nodiscard]] std::expected<void, TransportError> check_image(const FirmwareImage& image,
                                                              const SupportedDevice& bootloader);

}  // namespace dorn::core
