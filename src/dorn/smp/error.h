#pragma once
// The errors of the SMP layer: `LinkError` from a transport, `SmpError` from the client and the
// commands built on it. Both are values with the user-facing `text()` and a `debug()` form.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error_variant.h"

namespace dorn::smp {

struct LinkErrorCases {
  struct Io { std::string message; };
  struct Closed {};
  struct Timeout {};
  using Variant = std::variant<Io, Closed, Timeout>;
};

struct LinkError : base::ErrorVariant<LinkErrorCases> {
  using ErrorVariant::ErrorVariant;

  std::string text() const;
  std::string debug() const;
};

// A group and command id pair, as the header carries them.
struct SmpCommand {
  uint16_t group = 0;
  uint8_t command = 0;
  bool operator==(const SmpCommand&) const = default;
};

struct SmpErrorCases {
  struct Transport { LinkError error; };
  struct NoBoard { std::optional<std::string> query; };
  struct Ambiguous { std::vector<std::string> labels; };
  struct ShortHeader { size_t got; };
  struct BadOp { uint8_t op; };
  struct PayloadTooLong { size_t len; };
  struct MtuTooSmall { size_t mtu; };
  struct ChunkTooSmall { size_t request_limit; };
  struct Mismatch { SmpCommand expected, got; };
  struct Timeout { std::chrono::nanoseconds after; };
  struct Cbor { std::string message; };
  struct Malformed { std::string message; };
  struct Remote { uint16_t group; std::string meaning; int64_t rc; };
  struct BadOffset { uint32_t off, total; };
  struct Stalled { uint32_t offset; };
  struct ImageTooLarge { size_t size; };
  struct EmptyImage {};

  using Variant = std::variant<Transport, NoBoard, Ambiguous, ShortHeader, BadOp, PayloadTooLong, MtuTooSmall,
                               ChunkTooSmall, Mismatch, Timeout, Cbor, Malformed, Remote, BadOffset, Stalled,
                               ImageTooLarge, EmptyImage>;
};

struct SmpError : base::ErrorVariant<SmpErrorCases> {
  using ErrorVariant::ErrorVariant;
  SmpError(LinkError e) : ErrorVariant(Transport{std::move(e)}) {}  // NOLINT: a transport failure is an SMP failure

  std::string text() const;
  std::string debug() const;
};

}  // namespace dorn::smp
