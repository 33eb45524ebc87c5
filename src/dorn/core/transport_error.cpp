/*
 * Formats transport errors as user text (text()) and as structured debug strings (debug()), and
 * maps errno codes to UsbError kinds. TransportError::debug visits every alternative of its
 * variant, so each new alternative needs a branch there. source_text exposes the wrapped error's
 * text for the alternatives that carry one.
 */
#include "dorn/core/transport_error.h"

#include <cerrno>

#include <fmt/format.h>

#include "base/format.h"
#include "base/overload.h"

namespace dorn::core {
namespace {

// The names match the enumerator spellings used in debug output; a value outside the enumeration
// falls through to "Other".
std::string_view kind_name(UsbError::Kind k) {
  switch (k) {
    case UsbError::Kind::Disconnected: return "Disconnected";
    case UsbError::Kind::Busy: return "Busy";
    case UsbError::Kind::PermissionDenied: return "PermissionDenied";
    case UsbError::Kind::NotFound: return "NotFound";
    case UsbError::Kind::Unsupported: return "Unsupported";
    case UsbError::Kind::Other: return "Other";
  }
  return "Other";
}

std::string io_debug(const base::IoError& e) {
  // Doubled braces are literal braces in fmt, so code 2 gives "Os { code: 2, message: ... }", with
  // the text as base::debug renders it.
  return fmt::format("Os {{ code: {}, message: {} }}", e.code, base::debug(e.text()));
}

using base::Overload;

}  // namespace

// Maps errno values onto the kinds that callers branch on. The code itself is kept unchanged, so
// an unmapped value such as EIO gives Kind::Other with code EIO.
UsbError UsbError::from_errno(std::string message, int code) {
  Kind kind = Kind::Other;
  switch (code) {
    case ENODEV: case ESHUTDOWN: kind = Kind::Disconnected; break;
    case EBUSY: kind = Kind::Busy; break;
    case EACCES: case EPERM: kind = Kind::PermissionDenied; break;
    case ENOENT: kind = Kind::NotFound; break;
    case ENOSYS: case EOPNOTSUPP: kind = Kind::Unsupported; break;
    default: break;
  }
  return UsbError{std::move(message), code, kind};
}

std::string UsbError::text() const {
  // Code 0 means there is no system error, so the bare message is shown; otherwise, for example
  // with code 5, the text becomes "message (errno 5)".
  if (code == 0) return message;
  return fmt::format("{} ({})", message, fmt::format("errno {}", code));
}

std::string UsbError::debug() const {
  return fmt::format("Error {{ kind: {}, code: {}, message: {} }}", kind_name(kind), code, base::debug(message));
}

std::string UsbTransferError::text() const {
  // Only Unknown shows the errno, because every other kind already names its cause; the trailing
  // empty return covers values outside the enumeration.
  switch (kind) {
    case Kind::Cancelled: return "transfer was cancelled";
    case Kind::Stall: return "endpoint stalled";
    case Kind::Disconnected: return "device disconnected";
    case Kind::Fault: return "hardware fault or protocol violation";
    case Kind::InvalidArgument: return "invalid or unsupported argument";
    case Kind::Unknown: return fmt::format("unknown ({})", fmt::format("errno {}", code));
  }
  return {};
}

std::string UsbTransferError::debug() const {
  switch (kind) {
    case Kind::Cancelled: return "Cancelled";
    case Kind::Stall: return "Stall";
    case Kind::Disconnected: return "Disconnected";
    case Kind::Fault: return "Fault";
    case Kind::InvalidArgument: return "InvalidArgument";
    case Kind::Unknown: return fmt::format("Unknown({})", code);
  }
  return {};
}

std::string HidError::debug() const {
  // The io source appears only when the HID error came with a nonzero system error.
  if (io) return fmt::format("HidError {{ message: {}, source: {} }}", base::debug(message), io_debug(*io));
  return fmt::format("HidError {{ message: {} }}", base::debug(message));
}

std::string TransportError::Usb::text() const { return fmt::format("USB error: {}", error.text()); }
std::string TransportError::Transfer::text() const { return fmt::format("USB transfer error: {}", error.text()); }
std::string TransportError::Hid::text() const { return fmt::format("HID error: {}", error.text()); }
std::string TransportError::Dfu::text() const { return fmt::format("DFU error: {}", what); }
std::string TransportError::InvalidFirmware::text() const { return fmt::format("Invalid firmware: {}", why); }

std::string TransportError::IncompatibleFirmware::text() const {
  return fmt::format("Incompatible firmware: {} cannot be flashed on {}", firmware_desc, device_desc);
}

std::string TransportError::UnsupportedDevice::text() const {
  // Ids are zero-padded to four hex digits, so a vid of 0x12 prints as VID=0x0012.
  return fmt::format("Unsupported device: VID=0x{:04x} PID=0x{:04x}", vid, pid);
}

// The hint in kUdevRulesHint is appended after the underlying USB error text.
std::string TransportError::AccessDenied::text() const {
  return fmt::format("No permission to open the Norvik bootloader ({}). {}", error.text(), kUdevRulesHint);
}

std::string TransportError::Network::text() const { return fmt::format("Network error: {}", what); }

std::string TransportError::Io::text() const {
  return fmt::format("IO error reading {}: {}", path.string(), source.text());
}

// Overload selects the lambda for the held alternative. Timeout and NoKeyboardFound carry no data
// and print only their names.
std::string TransportError::debug() const {
  return std::visit(
      Overload{
          [](const Usb& e) { return fmt::format("Usb({})", e.error.debug()); },
          [](const Transfer& e) { return fmt::format("Transfer({})", e.error.debug()); },
          [](const Hid& e) { return fmt::format("Hid({})", e.error.debug()); },
          [](const Dfu& e) { return fmt::format("Dfu({})", base::debug(e.what)); },
          [](const InvalidFirmware& e) { return fmt::format("InvalidFirmware({})", base::debug(e.why)); },
          [](const IncompatibleFirmware& e) {
            return fmt::format("IncompatibleFirmware {{ firmware_desc: {}, device_desc: {} }}",
                               base::debug(e.firmware_desc), base::debug(e.device_desc));
          },
          [](const UnsupportedDevice& e) {
            return fmt::format("UnsupportedDevice {{ vid: {}, pid: {} }}", e.vid, e.pid);
          },
          [](const AccessDenied& e) { return fmt::format("AccessDenied({})", e.error.debug()); },
          [](const Timeout&) { return std::string("Timeout"); },
          [](const NoKeyboardFound&) { return std::string("NoKeyboardFound"); },
          [](const Network& e) { return fmt::format("Network({})", base::debug(e.what)); },
          [](const Io& e) {
            return fmt::format("Io {{ path: {}, source: {} }}", base::debug(e.path.string()), io_debug(e.source));
          },
      },
      value);
}

// Only Usb, Transfer, Hid and Io wrap another error; every other alternative gives none.
std::optional<std::string> TransportError::source_text() const {
  if (auto* e = get<Usb>()) return e->error.text();
  if (auto* e = get<Transfer>()) return e->error.text();
  if (auto* e = get<Hid>()) return e->error.text();
  if (auto* e = get<Io>()) return e->source.text();
  return std::nullopt;
}

}  // namespace dorn::core
