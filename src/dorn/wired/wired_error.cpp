/*
 * Gives every cable-path error and bridge event two renderings: `text()` for people and `debug()`
 * for logs and tests, written in a `Name { field: value }` style. The variant-based errors
 * dispatch through `std::visit` with `Overload`, one lambda per case. Adding a case to
 * `PipeErrorCases` or `WiredErrorCases` therefore needs a matching lambda here. `to_link_error` is
 * where a cable failure is mapped onto the SMP layer's error, and `closes_link` decides which
 * events count as a lost link.
 */
#include "dorn/wired/wired_error.h"

#include <fmt/format.h>

#include "base/format.h"
#include "base/overload.h"

namespace dorn::wired {
namespace {

using base::Overload;

// Named kinds print bare; `Other` falls out of the switch so its raw byte is shown, as in
// `Other(9)`.
std::string source_debug(hid_proto::LinkSource s) {
  using K = hid_proto::LinkSource::Kind;
  switch (s.kind()) {
    case K::Unknown: return "Unknown";
    case K::Nrf: return "Nrf";
    case K::Esb: return "Esb";
    case K::Wired: return "Wired";
    case K::Other: break;
  }
  return fmt::format("Other({})", s.raw);
}

// Formats an optional in the `Some(x)` / `None` style, with `f` turning the held value into text.
template <class T, class F>
std::string option(const std::optional<T>& v, F f) {
  return v ? fmt::format("Some({})", f(*v)) : std::string("None");
}

}  // namespace

// Two pipe errors are equal when their debug strings match, that is, when they hold the same case
// with the same field value.
bool PipeError::operator==(const PipeError& o) const { return debug() == o.debug(); }

std::string PipeError::PayloadTooLong::text() const {
  return fmt::format("a payload of {} bytes is past the {}-byte limit", len, kMaxPayload);
}

std::string PipeError::UnknownType::text() const {
  // `{:#04x}` prints the byte with its `0x` prefix padded to four characters, so 5 shows as
  // `0x05`.
  return fmt::format("{:#04x} is not a message type this host knows", type);
}

std::string PipeError::UnknownTarget::text() const { return fmt::format("{:#04x} is not a target", target); }

std::string PipeError::ShortEvent::text() const {
  return fmt::format("an event needs three bytes of payload, got {}", len);
}

// Each case prints with its field bare, e.g. `PayloadTooLong(2000)`; unlike `text`, no limit or
// wording is added.
std::string PipeError::debug() const {
  return std::visit(Overload{
                        [](const PayloadTooLong& e) { return fmt::format("PayloadTooLong({})", e.len); },
                        [](const UnknownType& e) { return fmt::format("UnknownType({})", e.type); },
                        [](const UnknownTarget& e) { return fmt::format("UnknownTarget({})", e.target); },
                        [](const ShortEvent& e) { return fmt::format("ShortEvent({})", e.len); },
                    },
                    value);
}

// Codes 1 to 8 have fixed wording. Code 0 and codes 9 to 255 are `Unknown` and are reported by
// their raw byte, so code 12 reads `event 0x0c from a newer firmware`.
std::string EventCode::text() const {
  switch (kind()) {
    case Kind::I2cNack: return "the target did not acknowledge on I2C";
    case Kind::I2cTimeout: return "the I2C transfer timed out";
    case Kind::I2cRecovered: return "the I2C bus was recovered";
    case Kind::UartOverrun: return "the UART overran";
    case Kind::RxOverflow: return "the receive buffer overflowed";
    case Kind::MailboxUp: return "the mailbox came up";
    case Kind::MailboxGone: return "the mailbox went away";
    case Kind::TargetNotSelected: return "no target is selected";
    case Kind::Unknown: break;
  }
  return fmt::format("event {:#04x} from a newer firmware", raw);
}

std::string EventCode::debug() const {
  switch (kind()) {
    case Kind::I2cNack: return "I2cNack";
    case Kind::I2cTimeout: return "I2cTimeout";
    case Kind::I2cRecovered: return "I2cRecovered";
    case Kind::UartOverrun: return "UartOverrun";
    case Kind::RxOverflow: return "RxOverflow";
    case Kind::MailboxUp: return "MailboxUp";
    case Kind::MailboxGone: return "MailboxGone";
    case Kind::TargetNotSelected: return "TargetNotSelected";
    case Kind::Unknown: break;
  }
  return fmt::format("Unknown({})", raw);
}

// An I2C NACK with detail 3 reads `the target did not acknowledge on I2C (3)`.
std::string Event::text() const { return fmt::format("{} ({})", code.text(), detail); }

std::string Event::debug() const { return fmt::format("Event {{ code: {}, detail: {} }}", code.debug(), detail); }

// Only `MailboxGone` and `TargetNotSelected` return true; I2C errors, overruns and `MailboxUp`
// leave the link open.
bool Event::closes_link() const {
  return code.kind() == EventCode::Kind::MailboxGone || code.kind() == EventCode::Kind::TargetNotSelected;
}

std::string WiredError::AccessDenied::text() const {
  return fmt::format("no permission to open the Norvik bootloader: {}", reason);
}

std::string WiredError::Request::text() const {
  return fmt::format("vendor request {:#04x} failed: {}", request, reason);
}

std::string WiredError::Stalled::text() const {
  return fmt::format("the bootloader refused vendor request {:#04x}: it stalled", request);
}

std::string WiredError::Faulted::text() const {
  return fmt::format("vendor request {:#04x} failed: {}", request, reason);
}

std::string WiredError::ShortStatus::text() const {
  // The 16 here and the 36 and 16 below match `kStatusSize`, `kConfirmResultSize` and
  // `kVersionSize`, written out as numbers.
  return fmt::format("a status response needs {} bytes, got {}", 16, got);
}

std::string WiredError::StatusVersion::text() const {
  return fmt::format("unsupported bootloader status version {} (expected {})", got, 2);
}

std::string WiredError::ShortConfirm::text() const {
  return fmt::format("a confirm result needs {} bytes, got {}", 36, got);
}

std::string WiredError::ShortVersion::text() const {
  return fmt::format("a version response needs {} bytes, got {}", 16, got);
}

std::string WiredError::VersionLayout::text() const {
  return fmt::format("unsupported bootloader version layout {} (expected {})", got, 1);
}

std::string WiredError::ShortHash::text() const {
  return fmt::format("a confirm names an image by {} bytes of hash and this one has {}", 32, got);
}

std::string WiredError::FrameTooLong::text() const {
  return fmt::format("an encoded frame of {} bytes is past the board's {}-byte message limit", len, budget);
}

std::string WiredError::Event::text() const { return fmt::format("the bridge reported {}", event.text()); }

std::string WiredError::WriteStalled::text() const {
  // The duration is truncated to whole seconds, so a stall after 2.9 s prints 2.
  return fmt::format("the bootloader stopped taking data for {} seconds",
                     std::chrono::duration_cast<std::chrono::seconds>(after).count());
}

// One lambda per `WiredErrorCases` alternative. String fields go through `base::debug`, and nested
// `FrameError`, `PipeError` and `Event` values use their own `debug()`.
std::string WiredError::debug() const {
  return std::visit(
      Overload{
          [](const Nlip& e) { return fmt::format("Nlip({})", e.error.debug()); },
          [](const Pipe& e) { return fmt::format("Pipe({})", e.error.debug()); },
          [](const NoBootloader&) { return std::string("NoBootloader"); },
          [](const Usb& e) { return fmt::format("Usb({})", base::debug(e.message)); },
          [](const AccessDenied& e) { return fmt::format("AccessDenied({})", base::debug(e.reason)); },
          [](const Request& e) {
            return fmt::format("Request {{ request: {}, reason: {} }}", e.request, base::debug(e.reason));
          },
          [](const Stalled& e) { return fmt::format("Stalled {{ request: {} }}", e.request); },
          [](const Faulted& e) {
            return fmt::format("Faulted {{ request: {}, reason: {} }}", e.request, base::debug(e.reason));
          },
          [](const ShortStatus& e) { return fmt::format("ShortStatus {{ got: {} }}", e.got); },
          [](const StatusVersion& e) { return fmt::format("StatusVersion {{ got: {} }}", e.got); },
          [](const ShortConfirm& e) { return fmt::format("ShortConfirm {{ got: {} }}", e.got); },
          [](const ShortVersion& e) { return fmt::format("ShortVersion {{ got: {} }}", e.got); },
          [](const VersionLayout& e) { return fmt::format("VersionLayout {{ got: {} }}", e.got); },
          [](const ShortHash& e) { return fmt::format("ShortHash {{ got: {} }}", e.got); },
          [](const FrameTooLong& e) { return fmt::format("FrameTooLong {{ len: {}, budget: {} }}", e.len, e.budget); },
          [](const Event& e) { return fmt::format("Event({})", e.event.debug()); },
          [](const WriteStalled& e) { return fmt::format("WriteStalled {{ after: {} }}", base::debug(e.after)); },
      },
      value);
}

// Checked in order: a link-closing event or a write stall becomes `Closed`. Every other case,
// including events such as `I2cNack`, becomes `Io` carrying the error's `text()`, so the SMP layer
// sees only the message.
smp::LinkError to_link_error(const WiredError& e) {
  if (auto* ev = e.get<WiredError::Event>(); ev && ev->event.closes_link()) return smp::LinkError::Closed{};
  if (e.is<WiredError::WriteStalled>()) return smp::LinkError::Closed{};
  return smp::LinkError::Io{e.text()};
}

std::string Mismatched::debug() const { return fmt::format("Mismatched({})", base::debug(message)); }

// Each optional field prints as `Some(...)` or `None`, e.g. `level: Some(80), charging: None`.
// Booleans print as `true` or `false`, and the source goes through `source_debug`.
std::string BatteryReading::debug() const {
  return fmt::format("BatteryReading {{ level: {}, charging: {}, usb: {}, source: {} }}",
                     option(level, [](uint8_t v) { return fmt::to_string(v); }),
                     option(charging, [](bool v) { return std::string(v ? "true" : "false"); }),
                     option(usb, [](bool v) { return std::string(v ? "true" : "false"); }),
                     option(source, source_debug));
}

}  // namespace dorn::wired
