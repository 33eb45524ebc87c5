#include "dorn/update/ble_stm32.h"

#include <fmt/format.h>

namespace dorn::update {

std::expected<void, ErrorChain> update_stm32_over_bluetooth(std::span<const uint8_t> image,
                                                           const std::optional<std::string>&, ProgressReporter&,
                                                           base::Clock&) {
  if (image.size() > kStm32ImageLimit)
    return std::unexpected(error_from_message(
        fmt::format("The image is too large ({} bytes, maximum {}).", image.size(), kStm32ImageLimit)));
  return std::unexpected(error_from_message("The update over Bluetooth is not available in this build."));
}

}  // namespace dorn::update
