#pragma once
// What the SMP client needs of a link to one board: a size, a way out and a way in. A GATT
// characteristic carries it over Bluetooth, the Emberlok bridge's pipe over the cable.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "dorn/smp/smp_error.h"

namespace dorn::smp {

class SmpTransport {
 public:
  virtual ~SmpTransport() = default;

  // The largest number of bytes one `send` carries.
  [[nodiscard]] virtual size_t mtu() const = 0;
  [[nodiscard]] virtual std::expected<void, LinkError> send(std::span<const uint8_t> bytes) = 0;
  // The next bytes from the board; none when `limit` passes without any.
  [[nodiscard]] virtual std::expected<std::optional<std::vector<uint8_t>>, LinkError> recv(
      std::chrono::milliseconds limit) = 0;
};

}  // namespace dorn::smp
