#pragma once
// What the update engine reads out of an MCUboot image (header, body, TLV areas; little-endian): the
// version in the header, the image hash in the TLV area, and the SHA-256 of the whole file. An image
// that cannot be read gives none.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace dorn::update {

inline constexpr uint32_t kImageMagic = 0x96f3b83d;

struct ImageDigests {
  std::array<uint8_t, 32> hash;    // the first 32 bytes of the image's hash entry
  std::array<uint8_t, 32> sha256;  // of the whole file

  bool operator==(const ImageDigests&) const = default;
};

// At least 32 bytes with the MCUboot magic.
[[nodiscard]] bool is_mcuboot_image(std::span<const uint8_t> image);
// The value of the first SHA-256, SHA-384 or SHA-512 entry of the TLV area.
[[nodiscard]] std::optional<std::vector<uint8_t>> image_hash(std::span<const uint8_t> image);
[[nodiscard]] std::optional<ImageDigests> image_digests(std::span<const uint8_t> image);
// "2.1.0+7".
[[nodiscard]] std::optional<std::string> image_version(std::span<const uint8_t> image);


}  // namespace dorn::update
