/*
 * Adapts a GATT link to the SMP transport: sends and receives pass straight through, and any link
 * failure becomes an `Io` error carrying the link error's own text.
 */
#include "dorn/smp/gatt_transport.h"

namespace dorn::smp {

std::expected<void, LinkError> GattSmpTransport::send(std::span<const uint8_t> bytes) {
  if (auto written = link_->write(bytes); !written) return std::unexpected(LinkError::Io{written.error().text()});
  return {};
}

std::expected<std::optional<std::vector<uint8_t>>, LinkError> GattSmpTransport::recv(std::chrono::milliseconds limit) {
  auto got = link_->recv(limit);
  if (!got) return std::unexpected(LinkError::Io{got.error().text()});
  return std::move(*got);
}

}  // namespace dorn::smp
