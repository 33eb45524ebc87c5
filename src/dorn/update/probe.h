#pragma once
// Before a wireless update: can anything of the keyboard be reached over the USB cable? Either its
// updater bridge opens, or a Wireless Pellion runs its firmware on USB.
//
// Also here, for the cable run: reading a version text, and the sentence for a half's answer code.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dorn/core/half.h"
#include "dorn/core/listing.h"
#include "dorn/core/transport_error.h"
#include "dorn/wired/bridge.h"
#include "dorn/wired/error.h"
#include "dorn/wired/status.h"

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

struct Version {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t patch = 0;
  auto operator<=>(const Version&) const = default;
};

// "2.1.0", "2.1.0-rc.1", "2.1.0+abc" and "10.20.30.40" (parts after the third ignored) read; fewer
// than three parts, or a part that is not a decimal number of 32 bits, do not.
[[nodiscard]] std::optional<Version> parse_version(std::string_view text);

// The sentence for what the bridge answered for a half; nothing for Ok.
[[nodiscard]] std::optional<std::string> half_result_text(wired::ConfirmCode rc, core::Half half);

}  // namespace dorn::update
