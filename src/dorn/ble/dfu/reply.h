#pragma once
// What the firmware-update service's status characteristic says: the STM32's state, its fault and
// an optional detail word, read from a notification or a direct read. Nothing here touches a link,
// so the parser builds on its own.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace dorn::ble::dfu {

struct DfuStatus {
  enum class Kind : uint8_t { Idle, Ready, Done, Error, NotReady, Unknown };
  Kind kind = Kind::Idle;
  uint8_t raw = 0;  // the byte it came from

  [[nodiscard]] static DfuStatus from_code(uint8_t code);
  // "idle", …, "a state this dorn does not know (9)".
  [[nodiscard]] std::string text() const;
  // "Idle", …, "Unknown(9)".
  [[nodiscard]] std::string debug() const;
  bool operator==(const DfuStatus& o) const { return kind == o.kind && (kind != Kind::Unknown || raw == o.raw); }
  bool operator==(Kind k) const { return kind == k; }
};

struct DfuFault {
  enum class Kind : uint8_t { None, Erase, Write, Locked, BadLength, Verify, Enter, Unknown };
  Kind kind = Kind::None;
  uint8_t raw = 0;

  [[nodiscard]] static DfuFault from_code(uint8_t code);
  // "no fault", …, "an unrecognised fault (200)".
  [[nodiscard]] std::string text() const;
  // "None", …, "Unknown(200)".
  [[nodiscard]] std::string debug() const;
  bool operator==(const DfuFault& o) const { return kind == o.kind && (kind != Kind::Unknown || raw == o.raw); }
  bool operator==(Kind k) const { return kind == k; }
};

struct DfuReply {
  DfuStatus status;
  DfuFault fault;
  std::optional<uint32_t> detail;  // image bytes done, while the image streams

  // "DfuReply { status: Ready, fault: None, detail: Some(512) }".
  [[nodiscard]] std::string debug() const;
  bool operator==(const DfuReply&) const = default;
};

// Byte 0 the status, byte 1 (when there) the fault, bytes 2-5 (when all there) the detail, little
// endian; anything after is ignored. None for no bytes at all.
[[nodiscard]] std::optional<DfuReply> parse_dfu_reply(std::span<const uint8_t> bytes);

}  // namespace dorn::ble::dfu
