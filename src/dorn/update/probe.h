#pragma once
// Looking at a wireless keyboard around an update.
//
// Before a wireless update: can anything of the keyboard be reached over the USB cable? Either its
// updater bridge opens, or a Wireless Pellion runs its firmware on USB.
//
// The radio probe: a short question-and-answer exchange over the keyboard's HID link, one request
// after the other, each reply awaited for a fixed time:
//   13 telemetry (500 ms; without it the probe gives nothing and asks no more)
//   14 charge telemetry (500 ms)
//   15 the two-block report (500 ms; asked for on demand)
//   18 radio information (1.5 s; on demand, protocol 6 and later)
//   19 [slot] host slots from 0 up (500 ms each; on demand, protocol 6 and later), at most 5 and no
//      more than the first reply's slot count
// The keyboard announces its protocol version unasked (0xFD or 0xFE); every wait notes it. The radio
// and host-slot questions need it: when neither the caller nor an earlier wait knows it, the probe
// listens 500 ms for it first. A closed link ends the current wait as a silent keyboard would.
//
// Also here, for the cable run: reading a version text, and the sentence for a half's answer code.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "dorn/core/half.h"
#include "dorn/core/hid_worker.h"
#include "dorn/core/listing.h"
#include "dorn/core/transport_error.h"
#include "dorn/hid_proto/message.h"
#include "dorn/wired/bridge.h"
#include "dorn/wired/wired_error.h"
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

// The radio information: not asked (or the keyboard's protocol is older than 6, or unknown), asked
// and not answered in time, or the keyboard's answer.
struct RadioSkipped {
  bool operator==(const RadioSkipped&) const = default;
};
struct RadioNoAnswer {
  bool operator==(const RadioNoAnswer&) const = default;
};
using RadioState = std::variant<RadioSkipped, RadioNoAnswer, hid_proto::RadioInfo>;

struct ProbeReport {
  hid_proto::BatteryTelemetry telemetry;
  std::optional<hid_proto::ChargeTelemetry> charge;
  std::optional<hid_proto::TwoBlocks> extra;
  RadioState radio;
  std::vector<hid_proto::HostSlot> host_slots;  // slot order, at most kMaxHostSlots
  bool operator==(const ProbeReport&) const = default;
};

inline constexpr size_t kMaxHostSlots = 5;

// The optional questions; the cable entry asks none, the diagnostics report all three.
struct ProbeQuestions {
  bool extra = false;       // request 15
  bool radio = false;       // request 18
  bool host_slots = false;  // requests 19
};

// Takes the messages the probe reads and does not keep (a live session's own handling).
using ProbeSink = std::function<void(hid_proto::HidMessage)>;

// Blocks the calling thread for up to about 6 s with every question asked, 1 s with none. Nothing
// when the telemetry does not come; every later silence only leaves its part of the report empty.
// The probe is the link's only reader meanwhile; it never closes the link. Messages that are not the
// awaited reply go to `sink`, or are dropped without one.
[[nodiscard]] std::optional<ProbeReport> probe_radio_info(core::HidLink& link, std::optional<uint8_t> known_version,
                                                          ProbeQuestions ask, const ProbeSink& sink = {},
                                                          base::Clock& clock = base::real_clock());

// One half's battery reading out of the telemetry.
[[nodiscard]] wired::BatteryReading battery_reading(const hid_proto::BatteryTelemetry& telemetry, core::Half half);
// A half that has not reported yet: no level, no charging state and no USB state.
[[nodiscard]] bool reports_nothing(const wired::BatteryReading& reading);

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
