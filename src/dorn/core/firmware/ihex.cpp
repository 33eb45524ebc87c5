/*
 * Reads Intel HEX text into a flat flash image. read_intel_hex checks UTF-8 once, splits the text
 * on '\n' and trims each line. It then decodes the hex pairs and verifies the checksum before it
 * reads any field. Data records are copied to the current base plus their address, in a buffer
 * padded with 0xFF. Extended-address records replace that base for the records that follow.
 */
#include "dorn/core/firmware/ihex.h"

#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "base/utf8.h"

namespace dorn::core {
namespace {

TransportError invalid(std::string why) { return TransportError::InvalidFirmware{std::move(why)}; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes the digits after ':'; none on an odd count or a non-hex pair.
std::optional<std::vector<uint8_t>> decode(std::string_view digits) {
  // An odd number of digits cannot form whole bytes, so the record is refused before any pair is
  // read.
  if (digits.size() % 2) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(digits.size() / 2);
  for (size_t i = 0; i < digits.size(); i += 2) {
    const int hi = hex_digit(digits[i]), lo = hex_digit(digits[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

bool is_space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point starting at `i` of valid UTF-8 and its length.
std::pair<uint32_t, size_t> code_point(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  // No continuation byte is checked, because the caller has already validated the whole text as
  // UTF-8. The lead byte alone fixes the length.
  const uint8_t c = b(i);
  if (c < 0x80) return {c, 1};
  if (c < 0xE0) return {(c & 0x1Fu) << 6 | (b(i + 1) & 0x3Fu), 2};
  if (c < 0xF0) return {(c & 0x0Fu) << 12 | (b(i + 1) & 0x3Fu) << 6 | (b(i + 2) & 0x3Fu), 3};
  return {(c & 0x07u) << 18 | (b(i + 1) & 0x3Fu) << 12 | (b(i + 2) & 0x3Fu) << 6 | (b(i + 3) & 0x3Fu), 4};
}

// Trims Unicode white space from both ends of valid UTF-8.
std::string_view trim(std::string_view s) {
  while (!s.empty()) {
    auto [c, n] = code_point(s, 0);
    if (!is_space(c)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // Steps back over continuation bytes (10xxxxxx) to the lead byte of the last code point. This
    // way a multi-byte space at the end is removed whole, and so is a '\r' before the newline.
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80) --start;
    if (!is_space(code_point(s, start).first)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

}  // namespace

std::expected<std::vector<uint8_t>, TransportError> read_intel_hex(std::span<const uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!base::utf8_valid(text)) return std::unexpected(invalid("invalid UTF-8 in HEX file"));

  std::vector<uint8_t> image;
  uint32_t base_address = 0;
  size_t line_no = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    ++line_no;
    line = trim(line);
    if (line.empty()) continue;
    if (line.front() != ':') return std::unexpected(invalid(fmt::format("line {}: expected ':' prefix", line_no)));
    // Eleven characters are ':' plus the ten digits of count, address, type and checksum with no
    // data. So r below always holds at least five bytes, and carried cannot underflow.
    if (line.size() < 11) return std::unexpected(invalid(fmt::format("line {}: too short", line_no)));
    auto rec = decode(line.substr(1));
    if (!rec) return std::unexpected(invalid(fmt::format("line {}: invalid hex", line_no)));
    uint8_t sum = 0;
    // Every decoded byte, checksum included, is summed modulo 256. For example, 01 00 00 00 0A F5
    // sums to 0x100 and passes.
    for (uint8_t b : *rec) sum = static_cast<uint8_t>(sum + b);
    if (sum != 0) return std::unexpected(invalid(fmt::format("line {}: bad checksum", line_no)));

    const auto& r = *rec;
    const size_t count = r[0];
    const uint16_t address = static_cast<uint16_t>(r[1] << 8 | r[2]);
    const uint8_t type = r[3];
    if (type > 5) return std::unexpected(invalid(fmt::format("line {}: unknown record type {:#04x}", line_no, type)));
    // Between the type byte and the checksum byte: a count claiming more is refused, never read past.
    const size_t carried = r.size() - 5;
    if ((type == 0 || type == 2 || type == 4) && count > carried)
      return std::unexpected(invalid(fmt::format("line {}: byte count {} exceeds the record's {} data bytes", line_no, count, carried)));
    switch (type) {
      case 0: {
        if (count == 0) break;
        const uint32_t target = base_address + address;  // modulo 2^32
        // The end is computed in 64 bits, so target plus count cannot wrap before the limit test.
        // For example, 16 bytes at 0x00FFFFF0 end exactly at 16 MiB and are accepted.
        const uint64_t end = uint64_t{target} + count;
        if (end > kHexImageLimit)
          return std::unexpected(invalid(fmt::format("line {}: address {:#010x} is beyond the 16 MiB image limit", line_no, target)));
        // The image only grows. A record at a lower address therefore overwrites in place, and a
        // later overlapping record replaces the earlier bytes.
        if (image.size() < end) image.resize(static_cast<size_t>(end), 0xFF);
        std::copy(r.begin() + 4, r.begin() + 4 + static_cast<std::ptrdiff_t>(count), image.begin() + target);
        break;
      }
      case 1:
        pos = text.size();
        break;
      case 2:
        // A segment value of 0x1000 gives base 0x10000. A record with any other count leaves the
        // base unchanged.
        if (count == 2) base_address = static_cast<uint32_t>(r[4] << 8 | r[5]) << 4;
        break;
      case 4:
        if (count == 2) base_address = static_cast<uint32_t>(r[4] << 8 | r[5]) << 16;
        break;
      default:  // 3 and 5: start addresses mean nothing to a flash image
        break;
    }
  }
  // Reached when no data record with a non-zero count was seen, including files with only address
  // or end records.
  if (image.empty()) return std::unexpected(invalid("HEX file contains no data records"));
  return image;
}

}  // namespace dorn::core
