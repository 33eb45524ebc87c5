/*
 * Writes each byte in the set as "%" plus two upper-case hex digits and leaves other bytes
 * unchanged; percent_encode wraps append_percent_encoded in a new string.
 */
#include "base/percent.h"

namespace base {

void append_percent_encoded(std::string& out, std::string_view text, const PercentEncodeSet& set) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (char c : text) {
    const auto byte = static_cast<uint8_t>(c);
    if (set.contains(byte)) {
      out += '%';
      // High nibble first: byte 0x2F gives "%2F".
      out += kDigits[byte >> 4];
      out += kDigits[byte & 0x0f];
    } else {
      out += c;
    }
  }
}

std::string percent_encode(std::string_view text, const PercentEncodeSet& set) {
  std::string out;
  out.reserve(text.size());
  append_percent_encoded(out, text, set);
  return out;
}

}  // namespace base
