#include "base/sha256.h"

#include <sodium.h>

namespace base {

std::array<uint8_t, 32> sha256(std::span<const uint8_t> bytes) {
  static const bool ready = sodium_init() >= 0;  // once, before the first use; idempotent
  (void)ready;
  std::array<uint8_t, 32> out{};
  crypto_hash_sha256(out.data(), bytes.data(), bytes.size());
  return out;
}

}  // namespace base
