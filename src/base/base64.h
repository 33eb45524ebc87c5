#pragma once
// Standard base64 (A–Z, a–z, 0–9, "+", "/", "=" padding), strict on the way in: the length is a
// multiple of four, only the last group may carry padding, and padding is canonical (the bits it
// leaves over are zero). A refusal says which byte broke the rule and where.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base {

[[nodiscard]] std::string base64_encode(std::span<const uint8_t> bytes);
// The decoded bytes, or a description of the first fault ("invalid symbol 33 at offset 5").
[[nodiscard]] std::expected<std::vector<uint8_t>, std::string> base64_decode(std::string_view text);

}  // namespace base
