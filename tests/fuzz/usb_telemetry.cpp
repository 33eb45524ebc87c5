// The answer a keyboard plugged in by cable gives to a telemetry request, read into its battery.
//
// Each input is a message as received, copied into a buffer of exactly its size, so a read past the
// end is caught. Invariants: a battery comes exactly from a battery telemetry message; its levels
// are the message's, at most 100; it names no whole-keyboard level; its charging flags are the
// message's.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <variant>

#include "check.h"
#include "cvn/transport/usb_telemetry.h"
#include "dorn/hid_proto/codec.h"

namespace hp = dorn::hid_proto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto exact = std::make_unique<uint8_t[]>(size);
  std::copy(data, data + size, exact.get());
  auto decoded = hp::decode_message(std::span<const uint8_t>(exact.get(), size));
  if (!decoded.message) return 0;
  const hp::HidMessage message = *decoded.message;
  const auto battery = cvn::transport::telemetry_battery(std::move(*decoded.message));
  const auto* telemetry = std::get_if<hp::BatteryTelemetry>(&message);
  FUZZ_CHECK(battery.has_value() == (telemetry != nullptr));
  if (!battery) return 0;
  FUZZ_CHECK(!battery->keyboard);
  FUZZ_CHECK(battery->left == telemetry->left_level && battery->right == telemetry->right_level);
  FUZZ_CHECK(!battery->left || *battery->left <= 100);
  FUZZ_CHECK(!battery->right || *battery->right <= 100);
  FUZZ_CHECK(battery->left_charging == telemetry->left_charging && battery->right_charging == telemetry->right_charging);
  return 0;
}
