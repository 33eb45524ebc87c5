#include "dorn/core/flash/halfkay.h"

#include <algorithm>

namespace dorn::core {

HalfkayReport halfkay_block_report(std::span<const uint8_t> image, uint16_t address) {
  HalfkayReport r;
  r.fill(0xFF);
  r[0] = 0;
  r[1] = static_cast<uint8_t>(address);
  r[2] = static_cast<uint8_t>(address >> 8);
  const size_t end = std::min({image.size(), size_t{address} + kHalfkayBlockSize, kHalfkayFlashEnd});
  if (address < end) std::copy(image.begin() + address, image.begin() + static_cast<std::ptrdiff_t>(end), r.begin() + 3);
  return r;
}

HalfkayReport halfkay_restart_report() {
  HalfkayReport r{};
  r[1] = 0xFF;
  r[2] = 0xFF;
  return r;
}

std::expected<void, TransportError> flash_halfkay(std::span<const uint8_t>, const std::optional<std::string>&,
                                                  const FlashProgressFn&, base::Clock&) {
  return std::unexpected(TransportError::Dfu{"HalfKay flashing is not built yet"});
}

}  // namespace dorn::core
