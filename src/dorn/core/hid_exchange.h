#pragma once
// One request to a keyboard's vendor HID interface and the wait for its answer, for readers that
// hold the keyboard only for a moment (the battery reads of keyboards nobody is connected to). No HID
// worker runs: the interface is opened, asked once and closed again.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "base/clock.h"
#include "dorn/hid_proto/message.h"

namespace dorn::core {

// Which keyboard to ask: its vendor and product id, and what tells two of one kind apart.
struct HidTarget {
  uint16_t vid = 0;
  uint16_t pid = 0;
  std::optional<std::string> serial;
  std::optional<std::string> location;  // the USB device's bus and port chain ("1-2.3")
};

struct HidExchangeError {
  enum class Kind : uint8_t {
    NotFound,  // no vendor interface of the keyboard
    Open,      // the HID layer failed to start, open or write; `text` is its error text
    NoAnswer,  // nothing wanted arrived within the wait, or a read failed
  };
  Kind kind = Kind::NotFound;
  std::string text;
  bool operator==(const HidExchangeError&) const = default;
};

// Takes a decoded message: true when it is the answer and the wait is over.
using HidAnswer = std::function<bool(hid_proto::HidMessage&&)>;

// Chooses the keyboard's vendor interface (usage page 0xFF60): the one whose serial number is the
// target's; with no serial or none matching, the one at the target's location as `open_hid` picks
// it. Opens it, writes one output report (report id 0, `type`, `payload`) and reads the input
// reports until `answer` takes one or `wait` has passed on `clock`. Reports that do not decode, and
// messages `answer` refuses, are dropped without ending the wait. Everything opened is closed again
// before it returns; the HID library stays started.
[[nodiscard]] std::expected<void, HidExchangeError> hid_exchange(const HidTarget& target, uint8_t type,
                                                                 std::span<const uint8_t> payload,
                                                                 std::chrono::milliseconds wait, base::Clock& clock,
                                                                 const HidAnswer& answer);

}  // namespace dorn::core
