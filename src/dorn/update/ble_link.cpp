#include "dorn/update/ble_link.h"

namespace dorn::update {

std::expected<smp::SmpClient, ErrorChain> open_smp_link(const UpdateOptions&, Half half) {
  return std::unexpected(error_from_message(half == Half::Left ? "Could not reach the board over Bluetooth"
                                                               : "Could not reach the right half over Bluetooth"));
}

std::expected<std::vector<smp::ImageSlot>, ErrorChain> read_half_image_state(const BleRunContext& run, Half half,
                                                                             bool) {
  auto client = open_smp_link(run.options, half);
  if (!client) return std::unexpected(client.error());
  auto slots = smp::read_image_state(*client);
  if (!slots) return std::unexpected(error_from_value(std::move(slots.error())));
  return std::move(*slots);
}

void close_update_session(const BleRunContext&, const SessionHandle&) {}

}  // namespace dorn::update
