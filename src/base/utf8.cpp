#include "base/utf8.h"

namespace base {
namespace {

struct Step {
  size_t length;  // bytes taken: the whole character, or the maximal invalid subpart
  bool valid;
};

Step next(std::span<const uint8_t> s, size_t i) {
  const uint8_t b = s[i];
  if (b < 0x80) return {1, true};
  int need = 0;
  uint8_t lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) need = 1;
  else if (b == 0xE0) need = 2, lo = 0xA0;
  else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) need = 2;
  else if (b == 0xED) need = 2, hi = 0x9F;
  else if (b == 0xF0) need = 3, lo = 0x90;
  else if (b >= 0xF1 && b <= 0xF3) need = 3;
  else if (b == 0xF4) need = 3, hi = 0x8F;
  else return {1, false};
  size_t j = i + 1;
  int k = 0;
  for (; k < need && j < s.size(); ++k, ++j) {
    const uint8_t c = s[j];
    const bool ok = k == 0 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
    if (!ok) break;
  }
  return {j - i, k == need};
}

std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace

bool utf8_valid(std::string_view text) {
  auto s = bytes_of(text);
  for (size_t i = 0; i < s.size();) {
    Step step = next(s, i);
    if (!step.valid) return false;
    i += step.length;
  }
  return true;
}

std::string utf8_lossy(std::span<const uint8_t> s) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    Step step = next(s, i);
    if (step.valid)
      out.append(reinterpret_cast<const char*>(s.data() + i), step.length);
    else
      out += kReplacement;
    i += step.length;
  }
  return out;
}

std::string utf8_lossy(std::string_view text) { return utf8_lossy(bytes_of(text)); }

}  // namespace base
