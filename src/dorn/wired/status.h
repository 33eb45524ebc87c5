#pragma once
// The Emberlok bridge's vocabulary: its addressees, the vendor request codes, and the replies the
// host decodes (status, confirm result, version record).
//
// Status (request 0x83, 16 bytes, little-endian numbers):
//   0 layout version (2)   1 session state   2 target (0..3)   3 left half   4 right half
//   5-6 error   7 i2c kHz of older bridges   8 recover count   9 rx drops   10-11 max payload
//   12 protocol version   13-14 i2c kHz (0: take byte 7)   15 unused
// Confirm result (request 0x87, 36 bytes): state, rc, status, half (1 left, 2 right), 32-byte hash.
// Version record (request 0x92, 16 bytes): layout (1), major, minor, patch, flags (bit 0 dirty,
//   bit 1 diagnostics build), 11 bytes of build text ending at the first zero byte.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "dorn/core/half.h"
#include "dorn/wired/wired_error.h"

namespace dorn::wired {

enum class BridgeTarget : uint8_t { Selected = 0, Left = 1, Right = 2, Stm32 = 3 };
[[nodiscard]] std::optional<BridgeTarget> target_from_byte(uint8_t b);
std::string_view to_string(BridgeTarget t);

// The keyboard's halves.
using Half = dorn::core::Half;
std::string_view to_string(Half h);  // "left", "right"

// Vendor requests on interface 1.
enum class Request : uint8_t {
  Begin = 0x80,
  Select = 0x81,
  End = 0x82,
  Status = 0x83,
  ReleaseMd = 0x84,
  ResetTarget = 0x85,
  Confirm = 0x86,
  ConfirmResult = 0x87,
  Version = 0x92,
};
constexpr uint8_t code(Request r) { return static_cast<uint8_t>(r); }

// A reply byte whose first values are named; any other value is kept as `Unrecognised`.
template <class Names>
struct Coded {
  using Kind = typename Names::Kind;
  uint8_t raw = 0;

  bool known() const { return raw < std::size(Names::kNames); }
  bool is(Kind k) const { return raw == static_cast<uint8_t>(k); }
  bool operator==(const Coded&) const = default;
  std::string debug() const {
    if (known()) return std::string(Names::kNames[raw]);
    return "Unrecognised(" + std::to_string(raw) + ")";
  }
};

struct SessionStateNames {
  enum class Kind : uint8_t { Idle, Active, Fault, Pending };
  static constexpr std::string_view kNames[] = {"Idle", "Active", "Fault", "Pending"};
};
struct HalfStateNames {
  enum class Kind : uint8_t { Unknown, App, McuBoot, Stale };
  static constexpr std::string_view kNames[] = {"Unknown", "App", "McuBoot", "Stale"};
};
struct ConfirmStateNames {
  enum class Kind : uint8_t { Idle, Busy, Done };
  static constexpr std::string_view kNames[] = {"Idle", "Busy", "Done"};
};
struct ConfirmCodeNames {
  enum class Kind : uint8_t { Ok, Timeout, Transport, BadReply };
  static constexpr std::string_view kNames[] = {"Ok", "Timeout", "Transport", "BadReply"};
};
struct ConfirmStatusNames {
  enum class Kind : uint8_t { Ok, Already, Mismatch, Unreadable, WriteFail, Running };
  static constexpr std::string_view kNames[] = {"Ok", "Already", "Mismatch", "Unreadable", "WriteFail", "Running"};
};
using SessionState = Coded<SessionStateNames>;
using HalfState = Coded<HalfStateNames>;
using ConfirmState = Coded<ConfirmStateNames>;
using ConfirmCode = Coded<ConfirmCodeNames>;
using ConfirmStatus = Coded<ConfirmStatusNames>;

enum class ConfirmMode : uint8_t { Read = 0, Commit = 1 };
std::string_view to_string(ConfirmMode m);

inline constexpr size_t kStatusSize = 16;
inline constexpr size_t kConfirmResultSize = 36;
inline constexpr size_t kVersionSize = 16;
inline constexpr size_t kHashSize = 32;

struct Status {
  SessionState state;
  BridgeTarget target = BridgeTarget::Selected;
  HalfState left_state;
  HalfState right_state;
  uint16_t error = 0;
  uint16_t i2c_khz = 0;
  uint8_t recover_count = 0;
  uint8_t rx_drops = 0;
  uint16_t max_payload = 0;
  uint8_t proto_version = 0;
  bool operator==(const Status&) const = default;
  std::string debug() const;
};

struct ConfirmResult {
  ConfirmState state;
  ConfirmCode rc;
  ConfirmStatus status;
  std::optional<Half> target;
  std::array<uint8_t, kHashSize> hash{};
  bool operator==(const ConfirmResult&) const = default;
  std::string debug() const;
};

struct BridgeVersion {
  uint8_t major = 0, minor = 0, patch = 0;
  uint8_t flags = 0;
  std::string build;
  bool operator==(const BridgeVersion&) const = default;
  // "1.4.0 (a1b2c3d-dirty, diag)"
  std::string text() const;
};

[[nodiscard]] std::expected<Status, WiredError> decode_status(std::span<const uint8_t> reply);
[[nodiscard]] std::expected<ConfirmResult, WiredError> decode_confirm_result(std::span<const uint8_t> reply);
[[nodiscard]] std::expected<BridgeVersion, WiredError> decode_version(std::span<const uint8_t> reply);

// The pipe-message payload size to use for a status's `max_payload`: the value when it is 1 to
// 1024, else 1024 with a warning.
[[nodiscard]] uint16_t payload_limit(uint16_t max_payload);

}  // namespace dorn::wired
