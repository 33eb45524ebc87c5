#pragma once
// The errors of the SMP layer: `LinkError` from a transport, `SmpError` from the client and the
// commands built on it. Both are values with the user-facing `text()` and a `debug()` form.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace dorn::smp {

struct LinkError {
  struct Io { std::string message; };
  struct Closed {};
  struct Timeout {};
  using Variant = std::variant<Io, Closed, Timeout>;
  Variant value;

  template <class V>
  LinkError(V v) : value(std::move(v)) {}  // NOLINT: each variant converts implicitly

  template <class V>
  bool is() const { return std::holds_alternative<V>(value); }
  template <class V>
  const V* get() const { return std::get_if<V>(&value); }

  std::string text() const;
  std::string debug() const;
};

// A group and command id pair, as the header carries them.
struct SmpCommand {
  uint16_t group = 0;
  uint8_t command = 0;
  bool operator==(const SmpCommand&) const = default;
};

struct SmpError {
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
  Variant value;

  template <class V>
  SmpError(V v) : value(std::move(v)) {}  // NOLINT: each variant converts implicitly
  SmpError(LinkError e) : value(Transport{std::move(e)}) {}  // NOLINT: a transport failure is an SMP failure

  template <class V>
  bool is() const { return std::holds_alternative<V>(value); }
  template <class V>
  const V* get() const { return std::get_if<V>(&value); }

  std::string text() const;
  std::string debug() const;
};

}  // namespace dorn::smp
