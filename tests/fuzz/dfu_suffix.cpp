// The DFU suffix search and the DFU file reader built on it.
//
// Each input is copied into a buffer of exactly its size, so a read past the end is caught.
// Invariants: suffixes lie inside the file, in order, never overlapping, each with the "UFD"
// signature and a non-zero product id; a file that is not HEX or a DfuSe container reads to as many
// images as there are suffixes (one or two), each the bytes between the suffixes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "check.h"
#include "dorn/core/firmware/dfu_bin.h"
#include "dorn/core/firmware/image.h"

using dorn::core::FirmwareImage;
using dorn::core::kDfuSuffixSize;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto copy = std::make_unique<uint8_t[]>(size);
  std::copy(data, data + size, copy.get());
  const std::span<const uint8_t> bytes(copy.get(), size);

  const auto found = dorn::core::find_dfu_suffixes(bytes);
  size_t next = 0;
  for (const auto& s : found) {
    FUZZ_CHECK(s.start >= next);
    FUZZ_CHECK(s.start + kDfuSuffixSize <= size);
    FUZZ_CHECK(bytes[s.start + 8] == 'U' && bytes[s.start + 9] == 'F' && bytes[s.start + 10] == 'D');
    FUZZ_CHECK(s.pid != 0);
    next = s.start + kDfuSuffixSize;
  }

  const bool hex = size > 0 && data[0] == ':';
  const bool dfuse = std::string_view(reinterpret_cast<const char*>(data), size).starts_with("DfuSe");
  if (hex || dfuse || size == 0) return 0;
  auto image = FirmwareImage::parse(bytes);
  FUZZ_CHECK(image.has_value() == (found.size() == 1 || found.size() == 2));
  if (!image) return 0;
  if (auto* one = image->get<FirmwareImage::DfuBinary>()) {
    FUZZ_CHECK(found.size() == 1 && one->image.data.size() == found[0].start && one->image.pid == found[0].pid);
  } else {
    auto* two = image->get<FirmwareImage::EmberlokDual>();
    FUZZ_CHECK(two && found.size() == 2);
    FUZZ_CHECK(two->first.data.size() == found[0].start);
    FUZZ_CHECK(two->second.data.size() == found[1].start - found[0].start - kDfuSuffixSize);
  }
  return 0;
}
