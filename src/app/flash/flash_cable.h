#pragma once
// What a device-layer failure of the cable flash means for the user. Which bootloader a device is,
// and whether an image belongs on it, the device table answers (dorn/core/device_table.h,
// dorn/core/flash/image_check.h).

#include "app/flash/flash.h"

namespace corvane {

// A device-layer error as the flash's failure: its text, and its kind by variant.
FlashFailure flash_failure(const dorn::core::TransportError& error);

}  // namespace corvane
