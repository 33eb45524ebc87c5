#include "dorn/update/ble_run.h"

namespace dorn::update {

std::expected<UpdateOutcome, ErrorChain> update_over_bluetooth(const UpdateOptions& options, ProgressReporter& reporter,
                                                              const Bundle&, SessionHandle&) {
  auto state = read_half_image_state(BleRunContext{options, reporter}, Half::Left, false);
  if (!state) return std::unexpected(state.error());
  return std::unexpected(error_from_message("The update over Bluetooth is not available in this build."));
}

}  // namespace dorn::update
