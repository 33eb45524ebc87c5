#pragma once
// Debug forms used in log and error texts: durations as "15s" or "500ms", quoted strings,
// "Some(..)"/"None", and bytes as hex text. One hex number needs nothing of ours:
// fmt::format("{:#04x}", 5) is "0x05".

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

namespace base {

// Seconds with the fraction trimmed ("15s", "1.5s"), else milli-, micro- or nanoseconds ("500ms",
// "250µs", "12ns").
std::string debug(std::chrono::nanoseconds d);

template <class Rep, class Period>
  requires(!std::is_same_v<std::chrono::duration<Rep, Period>, std::chrono::nanoseconds>)
std::string debug(std::chrono::duration<Rep, Period> d) {
  return debug(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}

// Between double quotes, with backslash escapes for quotes, backslashes and control characters.
std::string debug(std::string_view s);
inline std::string debug(const std::string& s) { return debug(std::string_view(s)); }
inline std::string debug(const char* s) { return debug(std::string_view(s)); }

template <class T>
  requires std::is_arithmetic_v<T>
std::string debug(T v) {
  if constexpr (std::is_same_v<T, bool>)
    return v ? "true" : "false";
  else
    return fmt::to_string(v);
}

template <class T>
std::string debug(const std::optional<T>& v) {
  if (!v) return "None";
  return "Some(" + debug(*v) + ")";
}

// Two lower-case hex digits a byte, no separators ("00ab0f"); no bytes give "".
std::string hex_text(std::span<const uint8_t> bytes);

// For one-line output (standard error, the log export): a line feed becomes "\n" and every other
// control character below 0x20 "\xNN", so text that came from a device cannot start a
// line of its own.
std::string escape_control(std::string_view s);

// Bytes that came from a device, for a log line: printable ASCII (0x20 to 0x7E) as itself and every
// other byte as "\xNN" (a line feed too).
std::string escape_bytes(std::span<const uint8_t> bytes);

}  // namespace base
