#pragma once
// The wireless keyboard's STM32 over Bluetooth: a plain DFU image written through the board's
// firmware-update service, with its progress as the flash run's events.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "base/clock.h"
#include "dorn/ble/dfu/dfu_client.h"
#include "dorn/core/firmware/image.h"
#include "dorn/update/errors.h"
#include "dorn/update/records.h"

namespace dorn::update {

// The largest image the STM32 takes over Bluetooth.
inline constexpr size_t kStm32ImageLimit = 245760;

// Whether `image` is for the wireless keyboard's STM32: a one-image DFU file whose product id is one of
// the Wireless Pellion's in the device table (its Emberlok's or its own; the vendor id is not looked
// at). Such an image goes over Bluetooth, or through the bootloader flash when the keyboard is on
// the cable.
[[nodiscard]] bool is_wireless_stm32_image(const core::FirmwareImage& image);

// The debug line of a step of bringing the STM32 into its bootloader.
void log_stm32_reboot_step(const ble::dfu::BootloaderStep& step);

// The steps once the board's links are open: the STM32 brought into its bootloader, the image
// written, the progress reported from the board's replies. Blocking; waits go through `clock`.
[[nodiscard]] std::expected<void, ErrorChain> update_stm32_through(ble::dfu::DfuClient& client,
                                                                  std::span<const uint8_t> image,
                                                                  ProgressReporter& reporter, base::Clock& clock);

// Blocking. `query` names the bonded board; waits go through `clock`.
[[nodiscard]] std::expected<void, ErrorChain> update_stm32_over_bluetooth(std::span<const uint8_t> image,
                                                                         const std::optional<std::string>& query,
                                                                         ProgressReporter& reporter,
                                                                         base::Clock& clock);

}  // namespace dorn::update
