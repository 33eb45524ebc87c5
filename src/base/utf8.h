#pragma once
// UTF-8 checking and repair, as Unicode's "maximal subpart" rule (and Python's
// bytes.decode("utf-8", "replace")) defines it: overlong forms, surrogates and values past
// U+10FFFF are invalid, and each maximal invalid subsequence becomes one U+FFFD.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace base {

bool utf8_valid(std::string_view text);

// The text with every maximal invalid subpart replaced by U+FFFD.
std::string utf8_lossy(std::span<const uint8_t> bytes);
std::string utf8_lossy(std::string_view text);

}  // namespace base
