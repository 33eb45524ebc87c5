/*
 * Turns durations, strings and raw bytes into readable, escaped text for logs and error messages.
 * debug(duration) picks the largest unit the value reaches and leaves the division to
 * with_fraction. escape_control and escape_bytes run one shared byte loop, escaped, which differs
 * only in which bytes it keeps and whether a line feed gets its own escape. The hex output of both
 * escaped and hex_text comes from append_hex.
 */
#include "base/format.h"

namespace base {
namespace {

// Integer part and the fraction of `value / unit`, the fraction's trailing zeros trimmed.
std::string with_fraction(uint64_t value, uint64_t unit, int digits, std::string_view suffix) {
  std::string out = fmt::to_string(value / unit);
  uint64_t frac = value % unit;
  if (frac != 0) {
    // Zero-padded to the unit's width so the fraction keeps its place. For 1'050'000 ns with unit
    // 1'000'000, frac is 50'000, which pads to "050000", trims to "05" and gives "1.05ms".
    std::string f = fmt::format("{:0{}}", frac, digits);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  out += suffix;
  return out;
}

// Two lower-case hex digits.
void append_hex(std::string& out, uint8_t b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += kDigits[b >> 4];
  out += kDigits[b & 0x0f];
}

// Each byte that `kept` takes as itself, a line feed as "\n" when `line_feed` says so, and every other
// byte as "\x" and two lower-case hex digits.
template <class Kept>
std::string escaped(std::string_view s, bool line_feed, Kept kept) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    const auto b = static_cast<uint8_t>(c);
    if (kept(b)) {
      out += c;
    } else if (line_feed && c == '\n') {
      out += "\\n";
    } else {
      out += "\\x";
      append_hex(out, b);
    }
  }
  return out;
}

}  // namespace

std::string debug(std::chrono::nanoseconds d) {
  // A negative duration prints as "0ns".
  auto ns = static_cast<uint64_t>(d.count() < 0 ? 0 : d.count());
  if (ns >= 1'000'000'000) return with_fraction(ns, 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return with_fraction(ns, 1'000'000, 6, "ms");
  if (ns >= 1'000) return with_fraction(ns, 1'000, 3, "µs");
  return fmt::format("{}ns", ns);
}

std::string debug(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::string hex_text(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) append_hex(out, b);
  return out;
}

std::string escape_control(std::string_view s) {
  // Only bytes below 0x20 are escaped here, so DEL and bytes from 0x80 up pass through as they
  // are.
  return escaped(s, true, [](uint8_t c) { return c >= 0x20; });
}

std::string escape_bytes(std::span<const uint8_t> bytes) {
  // The bytes are viewed as chars only to reuse escaped, whose keep test reads each byte back as
  // unsigned.
  return escaped(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), false,
                 [](uint8_t c) { return c >= 0x20 && c <= 0x7E; });
}

}  // namespace base
