#pragma once
// SHA-256 of a byte run (libsodium).
#include <array>
#include <cstdint>
#include <span>

namespace base {

[[nodiscard]] std::array<uint8_t, 32> sha256(std::span<const uint8_t> bytes);

}  // namespace base
