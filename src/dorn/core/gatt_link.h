#pragma once
// The link a Bluetooth live session reads and writes through: one GATT characteristic pair of the
// keyboard. The Bluetooth backend provides the implementation; the HID worker only needs these two
// operations.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace dorn::core {

struct BleError {
  std::string message;
  std::string text() const { return message; }
};

class GattLink {
 public:
  virtual ~GattLink() = default;
  // Writes to the link's write characteristic.
  [[nodiscard]] virtual std::expected<void, BleError> write(std::span<const uint8_t> bytes) = 0;
  // The next notification's bytes; none when `limit` passes without one; an error once the link ended.
  [[nodiscard]] virtual std::expected<std::optional<std::vector<uint8_t>>, BleError> recv(std::chrono::milliseconds limit) = 0;
};

}  // namespace dorn::core
