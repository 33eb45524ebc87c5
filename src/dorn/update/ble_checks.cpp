#include "dorn/update/ble_checks.h"

namespace dorn::update {

std::expected<UpdateOutcome, ErrorChain> finish_bluetooth_update(const BleRunContext&, const Bundle&,
                                                                const BleRunStart&, SessionHandle&) {
  return std::unexpected(error_from_message("The update over Bluetooth is not available in this build."));
}

}  // namespace dorn::update
