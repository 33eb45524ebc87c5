#pragma once
// The one error of the device layer's USB and HID side and of cable flashing.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error_variant.h"
#include "base/result.h"

namespace dorn::core {

// Said after every refusal to open a keyboard or bootloader node: where the installed rules are and
// whom they give access to. One sentence, ending in its full stop.
inline constexpr std::string_view kUdevRulesHint =
    "The Norvik udev rules (/usr/lib/udev/rules.d/50-norvik.rules, installed with the package) give access to "
    "the user at the seat (uaccess), so a remote session has none.";

// An error of the USB access layer (sysfs, udev, usbfs).
struct UsbError {
  enum class Kind { Disconnected, Busy, PermissionDenied, NotFound, Unsupported, Other };
  std::string message;
  int code = 0;  // errno, 0 when there is none
  Kind kind = Kind::Other;

  static UsbError from_errno(std::string message, int code);
  // The message, then " (errno N)" when there is a number.
  std::string text() const;
  std::string debug() const;
};

// A failed USB transfer.
struct UsbTransferError {
  enum class Kind { Cancelled, Stall, Disconnected, Fault, InvalidArgument, Unknown };
  Kind kind = Kind::Unknown;
  uint32_t code = 0;  // errno for Unknown

  std::string text() const;
  std::string debug() const;
};

// An error of the HID library, with the system error behind it when there is one.
struct HidError {
  std::string message;
  std::optional<base::IoError> io;

  std::string text() const { return message; }
  std::string debug() const;
};

struct TransportErrorCases {
  struct Usb { UsbError error; std::string text() const; };
  struct Transfer { UsbTransferError error; std::string text() const; };
  struct Hid { HidError error; std::string text() const; };
  struct Dfu { std::string what; std::string text() const; };
  struct InvalidFirmware { std::string why; std::string text() const; };
  struct IncompatibleFirmware { std::string firmware_desc, device_desc; std::string text() const; };
  struct UnsupportedDevice { uint16_t vid, pid; std::string text() const; };
  struct AccessDenied { UsbError error; std::string text() const; };
  struct Timeout { std::string text() const { return "Timeout waiting for bootloader"; } };
  struct NoKeyboardFound { std::string text() const { return "No Norvik keyboard found"; } };
  struct Network { std::string what; std::string text() const; };
  struct Io { std::filesystem::path path; base::IoError source; std::string text() const; };

  using Variant = std::variant<Usb, Transfer, Hid, Dfu, InvalidFirmware, IncompatibleFirmware, UnsupportedDevice,
                               AccessDenied, Timeout, NoKeyboardFound, Network, Io>;
};

struct TransportError : base::ErrorVariant<TransportErrorCases> {
  using ErrorVariant::ErrorVariant;

  std::string debug() const;
  // The text of the underlying cause (Usb, Transfer, Hid, Io), none for the others.
  [[nodiscard]] std::optional<std::string> source_text() const;
};

}  // namespace dorn::core
