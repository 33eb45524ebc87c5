#pragma once
// The DFU suffix search (the suffix layout is in image.h).
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace dorn::core {

inline constexpr size_t kDfuSuffixSize = 16;

// A suffix found in a file: where it starts and the ids it names.
struct DfuSuffixAt {
  size_t start = 0;
  uint16_t vid = 0;
  uint16_t pid = 0;
  bool operator==(const DfuSuffixAt&) const = default;
};

// Every suffix in file order, never overlapping: one forward pass that skips a whole suffix after a
// match. A block whose idProduct is 0 is not a suffix.
[[nodiscard]] std::vector<DfuSuffixAt> find_dfu_suffixes(std::span<const uint8_t> bytes);

}  // namespace dorn::core
