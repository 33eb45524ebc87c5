#pragma once
// CBOR (RFC 8949) for SMP payloads. The writer makes what the boards expect: definite lengths,
// integers in their shortest form, map entries in the order they were added. The reader takes
// definite and indefinite lengths alike, with bounds for what comes off a board: at most
// `kMaxDepth` levels of nesting, strings of at most `kMaxString` bytes (an indefinite string counted
// whole), and every length checked against the bytes left before anything is allocated, so a reply
// costs memory near its own size. A key that repeats in a map is read once: the first one counts.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace dorn::smp::cbor {

inline constexpr size_t kMaxDepth = 256;
inline constexpr size_t kMaxString = 4096;

struct Value;
using Bytes = std::vector<uint8_t>;
using Array = std::vector<Value>;
using Map = std::vector<std::pair<Value, Value>>;

// A negative integer as CBOR holds it: the value is -1 - `n`.
struct Negative {
  uint64_t n = 0;
  bool operator==(const Negative&) const = default;
};
struct Null {
  bool operator==(const Null&) const = default;
};
// A simple value other than false, true and null (undefined is 23).
struct Simple {
  uint8_t value = 0;
  bool operator==(const Simple&) const = default;
};

struct Value {
  std::variant<uint64_t, Negative, Bytes, std::string, Array, Map, bool, Null, Simple, double> v;

  Value() : v(Null{}) {}
  template <class T>
    requires std::is_constructible_v<decltype(v), T&&>
  Value(T&& x) : v(std::forward<T>(x)) {}  // NOLINT(google-explicit-constructor)
  // Any integer, signed or not, as CBOR's major type 0 or 1.
  static Value integer(int64_t i) { return i < 0 ? Value(Negative{static_cast<uint64_t>(-1 - i)}) : Value(static_cast<uint64_t>(i)); }
  static Value text(std::string_view s) { return Value(std::string(s)); }

  bool operator==(const Value&) const = default;

  template <class T>
  const T* get() const {
    return std::get_if<T>(&v);
  }
  // An integer that fits int64_t (either major type), else nothing.
  std::optional<int64_t> as_int() const;
  // The value of the first entry whose key is this text (maps only).
  const Value* find(std::string_view key) const;
};

// One item, written as the boards expect.
Bytes encode(const Value& value);
void encode_to(const Value& value, Bytes& out);

// Exactly one item; bytes after it are an error. The error is a short text for "bad CBOR ...".
std::expected<Value, std::string> decode(std::span<const uint8_t> bytes);

}  // namespace dorn::smp::cbor
