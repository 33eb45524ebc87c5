#pragma once
// The pieces of the cable flash that decide before anything is written: which bootloader a device
// is, whether an image belongs on it, and what a device-layer failure means for the user.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "app/flash/flash.h"

namespace corvane {

// The bootloader of a device by its USB ids; none for a device that is not one we flash.
std::optional<dorn::core::BootloaderKind> known_bootloader(uint16_t vid, uint16_t pid);
// "Keyboard in Reset Mode (STM32 DFU)", ...; empty for an unknown device.
std::string_view bootloader_description(uint16_t vid, uint16_t pid);

// Whether `image` may be written to the bootloader with these ids: an image built for another flash
// base, an Intel HEX file for a DFU device or a dual image for neither of its chips is refused with
// IncompatibleFirmware.
[[nodiscard]] std::expected<void, dorn::core::TransportError> check_image(const dorn::core::FirmwareImage& image, uint16_t vid,
                                                                              uint16_t pid);

// A device-layer error as the flash's failure: its text, and its kind by variant.
FlashFailure flash_failure(const dorn::core::TransportError& error);

}  // namespace corvane
