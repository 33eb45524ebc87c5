#pragma once
// Before a wireless update starts: can anything of the wireless keyboard be reached over the USB
// cable? Either its updater bridge opens, or a Wireless Pellion runs its firmware on USB.
#include <expected>
#include <functional>
#include <vector>

#include "dorn/core/listing.h"
#include "dorn/core/transport_error.h"
#include "dorn/wired/bridge.h"
#include "dorn/wired/error.h"

namespace dorn::update {

// The two device-layer calls the probe makes; the tests pass their own.
struct ProbeCalls {
  std::function<std::expected<wired::Bridge, wired::WiredError>()> open_bridge;
  std::function<std::expected<std::vector<core::UsbDeviceInfo>, core::TransportError>()> list_keyboards;
};

// Blocking (opens USB devices briefly). True when nothing of the keyboard is reachable over the
// cable. Never fails: an error of either call ends in one of the two answers.
[[nodiscard]] bool probe_cable_side(const ProbeCalls& calls);
// With Bridge::open and list_keyboards.
[[nodiscard]] bool probe_cable_side();

}  // namespace dorn::update
