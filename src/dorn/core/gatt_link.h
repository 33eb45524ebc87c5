#pragma once
// A link to one GATT characteristic of a connected, bonded Bluetooth board, and the Bluetooth error.
//
// The Bluetooth backend (dorn/ble) opens links; the HID worker and the SMP transport only use them.
// A live keyboard session needs two: keyboard-to-host notifications and host-to-keyboard writes.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/error_variant.h"

namespace dorn::core {

// Bluetooth UUIDs as unsigned 128-bit integers; the 16-bit standard ones sit in the base UUID.
using Uuid = unsigned __int128;

constexpr Uuid uuid_from_halves(uint64_t high, uint64_t low) { return (static_cast<Uuid>(high) << 64) | low; }
// 0000xxxx-0000-1000-8000-00805f9b34fb
constexpr Uuid bluetooth_uuid(uint16_t short_uuid) {
  return uuid_from_halves(0x0000000000001000ULL | (static_cast<uint64_t>(short_uuid) << 32), 0x800000805f9b34fbULL);
}

// 32 lower-case hexadecimal digits, zero-padded, no dashes.
std::string uuid_hex(Uuid u);
// The 8-4-4-4-12 form, lower case.
std::string uuid_text(Uuid u);

struct BleErrorCases {
  struct NoAdapter { std::string text() const { return "no Bluetooth adapter"; } };
  struct Unsupported { std::string what; std::string text() const; };
  struct NotFound { std::string message; std::string text() const { return message; } };
  struct Missing {
    std::string device;
    Uuid characteristic;
    std::string text() const;
  };
  struct NotBonded { std::string name; std::string text() const; };
  struct Platform { std::string message; std::string text() const { return message; } };
  using Variant = std::variant<NoAdapter, Unsupported, NotFound, Missing, NotBonded, Platform>;
};

struct BleError : base::ErrorVariant<BleErrorCases> {
  using ErrorVariant::ErrorVariant;
  static BleError platform(std::string message) { return Platform{std::move(message)}; }

  std::string debug() const;
};

// Consumes the error and gives its text.
std::string ble_error_text(BleError error);

class GattLink {
 public:
  virtual ~GattLink() = default;
  // The largest number of bytes one `write` may carry (ATT MTU minus 3).
  [[nodiscard]] virtual size_t mtu() const = 0;
  // The characteristic's current value.
  [[nodiscard]] virtual std::expected<std::vector<uint8_t>, BleError> read() = 0;
  [[nodiscard]] virtual std::expected<void, BleError> write(std::span<const uint8_t> bytes) = 0;
  // The next notification's bytes; none when `limit` passes without one; an error once the link ended.
  [[nodiscard]] virtual std::expected<std::optional<std::vector<uint8_t>>, BleError> recv(
      std::chrono::nanoseconds limit) = 0;
};

// The live connection's link: notifications from the keyboard-to-host characteristic, writes to the
// host-to-keyboard one. The HID worker takes the two together.
struct LiveLink {
  std::unique_ptr<GattLink> notify;
  std::unique_ptr<GattLink> write;
};

}  // namespace dorn::core
