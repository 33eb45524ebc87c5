/*
 * Classifies a firmware file by its first bytes and splits DFU binaries at their suffixes. parse
 * hands text starting with ':' to the HEX reader and refuses a DfuSe prefix. Otherwise it takes
 * one or two images from the suffixes that find_dfu_suffixes returns.
 */
#include "dorn/core/firmware/image.h"

#include <fmt/format.h>

#include "dorn/core/firmware/dfu_bin.h"
#include "dorn/core/firmware/ihex.h"

namespace dorn::core {
namespace {

TransportError invalid_image(std::string why) { return TransportError::InvalidFirmware{std::move(why)}; }

// The image is the bytes from `from` up to the suffix's start. The suffix itself, and anything
// after the last suffix, are left out.
DfuImage slice(std::span<const uint8_t> bytes, size_t from, const DfuSuffixAt& suffix) {
  return DfuImage{{bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.begin() + static_cast<std::ptrdiff_t>(suffix.start)},
                  suffix.vid, suffix.pid};
}

}  // namespace

std::expected<FirmwareImage, TransportError> FirmwareImage::parse(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return std::unexpected(invalid_image("file is empty"));
  if (bytes.front() == ':') {
    auto image = read_intel_hex(bytes);
    if (!image) return std::unexpected(std::move(image).error());
    return FirmwareImage{IntelHex{std::move(*image)}};
  }
  // A DfuSe container holds its own target and element headers: written as raw flash they would
  // land in front of the application.
  static constexpr std::string_view kDfuSe = "DfuSe";
  if (bytes.size() >= kDfuSe.size() && std::equal(kDfuSe.begin(), kDfuSe.end(), bytes.begin()))
    return std::unexpected(invalid_image("DfuSe container files are not supported"));

  const auto suffixes = find_dfu_suffixes(bytes);
  switch (suffixes.size()) {
    case 0: return std::unexpected(invalid_image("not a valid firmware file (no DFU suffix or Intel HEX header found)"));
    case 1: return FirmwareImage{DfuBinary{slice(bytes, 0, suffixes[0])}};
    case 2:
      // The second image starts right after the first suffix. For example, with the first suffix
      // at 100 and the next at 216, it covers bytes 116 to 215.
      return FirmwareImage{EmberlokDual{slice(bytes, 0, suffixes[0]),
                                        slice(bytes, suffixes[0].start + kDfuSuffixSize, suffixes[1])}};
    default: return std::unexpected(invalid_image(fmt::format("unexpected number of DFU suffixes: {}", suffixes.size())));
  }
}

}  // namespace dorn::core
