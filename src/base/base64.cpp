/*
 * Encodes and decodes standard base64 through a 64-symbol alphabet and a 256-entry reverse table
 * built at compile time. The encoder packs each three bytes into 24 bits and emits four 6-bit
 * symbols, padding a short tail with "="; the decoder reverses this one four-symbol group at a
 * time, refusing any byte outside the alphabet, misplaced padding or non-zero leftover bits.
 */
#include "base/base64.h"

#include <array>

#include <fmt/format.h>

namespace base {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Marks bytes outside the alphabet; no real index reaches it, as there are only 64 symbols.
constexpr uint8_t kInvalid = 0xFF;

constexpr std::array<uint8_t, 256> make_values() {
  std::array<uint8_t, 256> v{};
  v.fill(kInvalid);
  // Each symbol's byte maps to its index, 0 to 63; every other byte stays kInvalid.
  for (size_t i = 0; i < kAlphabet.size(); ++i) v[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
  return v;
}
constexpr auto kValues = make_values();

}  // namespace

std::string base64_encode(std::span<const uint8_t> bytes) {
  std::string out;
  // Four symbols per started group of three bytes: 5 bytes give (5 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Bytes 0x4D 0x61 0x6E give v = 0x4D616E, split into the 6-bit indices 19, 22, 5 and 46.
    uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One leftover byte yields two symbols and "=="; two leftover bytes yield three symbols and "=".
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= uint32_t{bytes[i + 1]} << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::expected<std::vector<uint8_t>, std::string> base64_decode(std::string_view text) {
  // Unpadded text is refused here: six symbols fail rather than decoding one group and a fragment.
  if (text.size() % 4 != 0) return std::unexpected(fmt::format("invalid length {}", text.size()));
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (size_t g = 0; g < text.size(); g += 4) {
    const bool last = g + 4 == text.size();
    uint32_t v = 0;
    // Each "=" still shifts v by six, so the group's data always sits in the top 24 bits.
    size_t pad = 0;
    for (size_t k = 0; k < 4; ++k) {
      const auto c = static_cast<uint8_t>(text[g + k]);
      if (c == '=') {
        // Padding only in the last group's last two places, and nothing but padding after it.
        if (!last || k < 2) return std::unexpected(fmt::format("invalid padding at offset {}", g + k));
        ++pad;
        v <<= 6;
        continue;
      }
      if (pad > 0) return std::unexpected(fmt::format("invalid symbol {} after padding at offset {}", c, g + k));
      if (kValues[c] == kInvalid) return std::unexpected(fmt::format("invalid symbol {} at offset {}", c, g + k));
      v = (v << 6) | kValues[c];
    }
    // Canonical padding: the bits the last symbol carries beyond the data are zero.
    if ((pad == 1 && (v & 0xFF) != 0) || (pad == 2 && (v & 0xFFFF) != 0)) {
      // The last data symbol sits at g + 2 with one pad and g + 1 with two.
      const size_t at = g + 3 - pad;
      return std::unexpected(
          fmt::format("invalid last symbol {} at offset {}", static_cast<uint8_t>(text[at]), at));
    }
    // A group with no padding keeps three bytes, one pad keeps two, and two pads keep one.
    out.push_back(static_cast<uint8_t>(v >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(v >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(v));
  }
  return out;
}

}  // namespace base
