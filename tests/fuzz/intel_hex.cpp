// The Intel HEX reader, as a file chosen by the user reaches it.
//
// Each input is copied into a buffer of exactly its size, so a read past the end is caught.
// Invariants: an image is never empty and never larger than the 16 MiB limit; every refusal is an
// invalid-firmware error; the whole-file reader gives the same image for input starting with ':'.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "check.h"
#include "dorn/core/firmware/ihex.h"
#include "dorn/core/firmware/image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto copy = std::make_unique<uint8_t[]>(size);
  std::copy(data, data + size, copy.get());
  const std::span<const uint8_t> bytes(copy.get(), size);

  auto image = dorn::core::read_intel_hex(bytes);
  if (image) {
    FUZZ_CHECK(!image->empty());
    FUZZ_CHECK(image->size() <= dorn::core::kHexImageLimit);
  } else {
    FUZZ_CHECK(image.error().is<dorn::core::TransportError::InvalidFirmware>());
  }
  if (size > 0 && data[0] == ':') {
    auto whole = dorn::core::FirmwareImage::parse(bytes);
    FUZZ_CHECK(whole.has_value() == image.has_value());
    if (whole) FUZZ_CHECK(whole->get<dorn::core::FirmwareImage::IntelHex>()->data == *image);
  }
  return 0;
}
