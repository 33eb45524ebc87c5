/*
 * Renders Bluetooth UUIDs and Bluetooth errors as text. `uuid_hex` writes the 128-bit value out
 * byte by byte, most significant first, and `uuid_text` cuts that into dashed groups. Each error
 * case formats its own fields in `text()`, and `debug()` visits the variant to name the case with
 * its fields.
 */
#include "dorn/core/gatt_link.h"

#include <array>

#include <fmt/format.h>

#include "base/format.h"
#include "base/overload.h"

namespace dorn::core {
namespace {

using base::Overload;

}  // namespace

std::string uuid_hex(Uuid u) {
  std::array<uint8_t, 16> bytes{};
  // Fills from the last byte backwards, shifting by 8 each step: 0x0102 gives bytes[14]=0x01,
  // bytes[15]=0x02, the rest zero.
  for (size_t i = bytes.size(); i-- > 0; u >>= 8) bytes[i] = static_cast<uint8_t>(u);
  return base::hex_text(bytes);
}

std::string uuid_text(Uuid u) {
  auto h = uuid_hex(u);
  // Offsets 0, 8, 12, 16 and 20 of the 32 digits give groups of 8, 4, 4, 4 and 12.
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

std::string BleError::Unsupported::text() const { return fmt::format("{} is not supported on this platform", what); }

std::string BleError::Missing::text() const {
  return fmt::format("{} does not carry characteristic {}", device, uuid_hex(characteristic));
}

std::string BleError::NotBonded::text() const { return fmt::format("{} is not bonded to this machine", name); }

std::string BleError::debug() const {
  return std::visit(
      Overload{
          [](const NoAdapter&) { return std::string("NoAdapter"); },
          [](const Unsupported& e) { return fmt::format("Unsupported({})", base::debug(e.what)); },
          [](const NotFound& e) { return fmt::format("NotFound({})", base::debug(e.message)); },
          [](const Missing& e) {
            // The doubled braces are fmt's escape for literal braces.
            return fmt::format("Missing {{ device: {}, characteristic: {} }}", base::debug(e.device),
                               uuid_hex(e.characteristic));
          },
          [](const NotBonded& e) { return fmt::format("NotBonded({})", base::debug(e.name)); },
          [](const Platform& e) { return fmt::format("Platform({})", base::debug(e.message)); },
      },
      value);
}

// The error is taken by value, so the caller's is moved or copied in.
std::string ble_error_text(BleError error) { return error.text(); }

}  // namespace dorn::core
