/*
 * Scans bytes for DFU suffixes, testing each offset k that still has 16 bytes after it for the
 * signature at k+8 and a non-zero idProduct. A 20-byte buffer is tried at offsets 0 to 4.
 */
#include "dorn/core/firmware/dfu_bin.h"

namespace dorn::core {

std::vector<DfuSuffixAt> find_dfu_suffixes(std::span<const uint8_t> b) {
  std::vector<DfuSuffixAt> out;
  size_t k = 0;
  while (k + kDfuSuffixSize <= b.size()) {
    const uint16_t pid = static_cast<uint16_t>(b[k + 2] | b[k + 3] << 8);
    if (b[k + 8] == 'U' && b[k + 9] == 'F' && b[k + 10] == 'D' && pid != 0) {
      out.push_back({k, static_cast<uint16_t>(b[k + 4] | b[k + 5] << 8), pid});
      k += kDfuSuffixSize;
    } else {
      ++k;
    }
  }
  return out;
}

}  // namespace dorn::core
