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
  struct Io { std::string message; std::string text() const { return message; } };
  struct Closed { std::string text() const { return "the link is closed"; } };
  struct Timeout { std::string text() const { return "the link timed out"; } };
  using Variant = std::variant<Io, Closed, Timeout>;
};

struct LinkError : base::ErrorVariant<LinkErrorCases> {
  using ErrorVariant::ErrorVariant;

  std::string debug() const;
};

// A group and command id pair, as the header carries them.
struct SmpCommand {
  uint16_t group = 0;
  uint8_t command = 0;
  bool operator==(const SmpCommand&) const = default;
};

struct SmpErrorCases {
  struct Transport { LinkError error; std::string text() const { return error.text(); } };
  struct NoBoard { std::optional<std::string> query; std::string text() const; };
  struct Ambiguous { std::vector<std::string> labels; std::string text() const; };
  struct ShortHeader { size_t got; std::string text() const; };
  struct BadOp { uint8_t op; std::string text() const; };
  struct PayloadTooLong { size_t len; std::string text() const; };
  struct MtuTooSmall { size_t mtu; std::string text() const; };
  struct ChunkTooSmall { size_t request_limit; std::string text() const; };
  struct Mismatch { SmpCommand expected, got; std::string text() const; };
  struct Timeout { std::chrono::nanoseconds after; std::string text() const; };
  struct Cbor { std::string message; std::string text() const; };
  struct Malformed { std::string message; std::string text() const { return message; } };
  struct Remote { uint16_t group; std::string meaning; int64_t rc; std::string text() const; };
  struct BadOffset { uint32_t off, total; std::string text() const; };
  struct Stalled { uint32_t offset; std::string text() const; };
  struct ImageTooLarge { size_t size; std::string text() const; };
  struct EmptyImage { std::string text() const { return "the image is empty"; } };

  using Variant = std::variant<Transport, NoBoard, Ambiguous, ShortHeader, BadOp, PayloadTooLong, MtuTooSmall,
                               ChunkTooSmall, Mismatch, Timeout, Cbor, Malformed, Remote, BadOffset, Stalled,
                               ImageTooLarge, EmptyImage>;
};

struct SmpError : base::ErrorVariant<SmpErrorCases> {
  using ErrorVariant::ErrorVariant;
  SmpError(LinkError e) : ErrorVariant(Transport{std::move(e)}) {}  // NOLINT: a transport failure is an SMP failure

  std::string debug() const;
};

}  // namespace dorn::smp
