/*
 * Reads an MCUboot image's header and trailing TLV area with every size bounds-checked: the
 * version from fixed header bytes, the first hash entry from the TLVs, and that hash next to a
 * SHA-256 of the whole file.
 */
#include "dorn/update/mcuboot.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/sha256.h"

namespace dorn::update {

namespace {

uint16_t u16(std::span<const uint8_t> b, uint64_t at) { return uint16_t(b[at] | b[at + 1] << 8); }
uint32_t u32(std::span<const uint8_t> b, uint64_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

constexpr uint16_t kProtectedMagic = 0x6908;
constexpr uint16_t kTlvMagic = 0x6907;

}  // namespace

bool is_mcuboot_image(std::span<const uint8_t> image) {
  // At least 32 bytes, so the fixed header reads in image_version, up to byte 27, stay inside the
  // image.
  return image.size() >= 32 && u32(image, 0) == kImageMagic;
}

std::optional<std::vector<uint8_t>> image_hash(std::span<const uint8_t> image) {
  if (!is_mcuboot_image(image)) return std::nullopt;
  // Positions are 64-bit: header and image sizes near 2^32 must not wrap into the file.
  const uint64_t n = image.size();
  // The TLV area starts after the header size (u16 at 8) plus the body size (u32 at 12), so 32 and
  // 1000 give p = 1032. A protected area found there is skipped by its u16 length at 10.
  uint64_t p = uint64_t(u16(image, 8)) + u32(image, 12);
  if (p + 2 > n) return std::nullopt;
  if (u16(image, p) == kProtectedMagic) p += u16(image, 10);
  if (p + 2 > n || u16(image, p) != kTlvMagic || p + 4 > n) return std::nullopt;
  // The end is capped at the file's end, and each entry is still checked against n, so an entry
  // that runs past the file ends the search with no hash.
  const uint64_t end = std::min<uint64_t>(p + u16(image, p + 2), n);
  for (uint64_t e = p + 4; e + 4 <= end;) {
    const uint16_t type = u16(image, e);
    const uint64_t length = u16(image, e + 2);
    if (e + 4 + length > n) return std::nullopt;
    if ((type == 0x10 && length == 32) || (type == 0x11 && length == 48) || (type == 0x12 && length == 64)) {
      auto value = image.subspan(e + 4, length);
      return std::vector<uint8_t>(value.begin(), value.end());
    }
    e += 4 + length;
  }
  return std::nullopt;
}

std::optional<ImageDigests> image_digests(std::span<const uint8_t> image) {
  auto hash = image_hash(image);
  if (!hash || hash->size() < 32) return std::nullopt;
  ImageDigests digests{};
  std::copy_n(hash->begin(), 32, digests.hash.begin());
  digests.sha256 = base::sha256(image);
  return digests;
}

std::optional<std::string> image_version(std::span<const uint8_t> image) {
  if (!is_mcuboot_image(image)) return std::nullopt;
  // Bytes 20 and 21, the u16 at 22 and the u32 at 24; the values 2, 1, 0 and 7 give "2.1.0+7".
  return fmt::format("{}.{}.{}+{}", image[20], image[21], u16(image, 22), u32(image, 24));
}

}  // namespace dorn::update
