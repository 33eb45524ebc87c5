#pragma once
// The value types of the cable path to the Emberlok bridge: `WiredError` (the bridge layer's one
// error), `PipeError` (a received pipe message that was skipped), the bridge's `Event` reports, and
// two records of the wired update (`Mismatched`, `BatteryReading`).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/error_variant.h"
#include "dorn/hid_proto/message.h"
#include "dorn/smp/smp_error.h"
#include "dorn/wired/nlip.h"

namespace dorn::wired {

inline constexpr size_t kMaxPayload = 1024;

struct PipeErrorCases {
  struct PayloadTooLong { size_t len; std::string text() const; };
  struct UnknownType { uint8_t type; std::string text() const; };
  struct UnknownTarget { uint8_t target; std::string text() const; };
  struct ShortEvent { size_t len; std::string text() const; };
  using Variant = std::variant<PayloadTooLong, UnknownType, UnknownTarget, ShortEvent>;
};

struct PipeError : base::ErrorVariant<PipeErrorCases> {
  using ErrorVariant::ErrorVariant;
  bool operator==(const PipeError&) const;

  std::string debug() const;
};

// The bridge's event codes; 0 and 9 to 255 are `Unknown` (a newer firmware's).
struct EventCode {
  enum class Kind : uint8_t {
    Unknown = 0,
    I2cNack = 1,
    I2cTimeout = 2,
    I2cRecovered = 3,
    UartOverrun = 4,
    RxOverflow = 5,
    MailboxUp = 6,
    MailboxGone = 7,
    TargetNotSelected = 8,
  };
  uint8_t raw = 0;

  static EventCode from_byte(uint8_t b) { return EventCode{b}; }
  Kind kind() const { return raw >= 1 && raw <= 8 ? static_cast<Kind>(raw) : Kind::Unknown; }
  bool operator==(const EventCode&) const = default;
  std::string text() const;
  std::string debug() const;
};

struct Event {
  EventCode code;
  uint16_t detail = 0;
  bool operator==(const Event&) const = default;
  // The code's text, then the detail in parentheses.
  std::string text() const;
  std::string debug() const;
  // The bridge has lost the half's mailbox or has no half selected: the link to that half is gone.
  bool closes_link() const;
};

struct WiredErrorCases {
  struct Nlip { FrameError error; std::string text() const { return error.text(); } };
  struct Pipe { PipeError error; std::string text() const { return error.text(); } };
  struct NoBootloader { std::string text() const { return "no Norvik bootloader is plugged in"; } };
  struct Usb { std::string message; std::string text() const { return message; } };
  struct AccessDenied { std::string reason; std::string text() const; };
  struct Request { uint8_t request; std::string reason; std::string text() const; };
  struct Stalled { uint8_t request; std::string text() const; };
  struct Faulted { uint8_t request; std::string reason; std::string text() const; };
  struct ShortStatus { size_t got; std::string text() const; };
  struct StatusVersion { uint8_t got; std::string text() const; };
  struct ShortConfirm { size_t got; std::string text() const; };
  struct ShortVersion { size_t got; std::string text() const; };
  struct VersionLayout { uint8_t got; std::string text() const; };
  struct ShortHash { size_t got; std::string text() const; };
  struct FrameTooLong { size_t len, budget; std::string text() const; };
  struct Event { wired::Event event; std::string text() const; };
  struct WriteStalled { std::chrono::nanoseconds after; std::string text() const; };
  using Variant = std::variant<Nlip, Pipe, NoBootloader, Usb, AccessDenied, Request, Stalled, Faulted, ShortStatus,
                               StatusVersion, ShortConfirm, ShortVersion, VersionLayout, ShortHash, FrameTooLong,
                               Event, WriteStalled>;
};

struct WiredError : base::ErrorVariant<WiredErrorCases> {
  using ErrorVariant::ErrorVariant;

  static WiredError cancelled() { return Usb{"the update was cancelled"}; }

  std::string debug() const;
};

// How the SMP layer sees a failure of the cable: a lost mailbox, no selected half and a write that
// never completed close the link; everything else is a failure with the error's text.
[[nodiscard]] smp::LinkError to_link_error(const WiredError& e);

// The two halves run different builds.
struct Mismatched {
  std::string message;
  std::string text() const { return message; }
  std::string debug() const;
};

// One half's battery report, as the update engine reads and logs it.
struct BatteryReading {
  std::optional<uint8_t> level;
  std::optional<bool> charging;
  std::optional<bool> usb;
  std::optional<hid_proto::LinkSource> source;
  bool operator==(const BatteryReading&) const = default;
  std::string debug() const;
};

}  // namespace dorn::wired
