#pragma once
// A small MCUboot image for the update tests: the header, `body` bytes of `fill`-seeded data and the
// TLV area with its SHA-256 entry, as MCUboot's image format lays them out.
#include <array>
#include <cstdint>
#include <vector>

#include "base/sha256.h"
#include "dorn/update/mcuboot.h"

namespace sim {

// Version `version` (major, minor, revision) and `build`; `fill` tells images of one version apart.
inline std::vector<uint8_t> mcuboot_image(std::array<uint8_t, 3> version, uint32_t build = 0, uint8_t fill = 0x5A,
                                          uint32_t body = 96) {
  using Bytes = std::vector<uint8_t>;
  auto le16 = [](Bytes& b, uint16_t v) { b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8)}); };
  auto le32 = [&](Bytes& b, uint32_t v) { le16(b, uint16_t(v)), le16(b, uint16_t(v >> 16)); };
  Bytes img;
  le32(img, dorn::update::kImageMagic), le32(img, 0), le16(img, 32), le16(img, 0), le32(img, body), le32(img, 0);
  img.insert(img.end(), {version[0], version[1], version[2], 0});
  le32(img, build);
  img.resize(32, 0);
  for (uint32_t i = 0; i < body; ++i) img.push_back(uint8_t(fill + i * 7));
  const auto digest = base::sha256(img);
  le16(img, 0x6907), le16(img, 4 + 4 + 32), le16(img, 0x10), le16(img, 32);
  img.insert(img.end(), digest.begin(), digest.end());
  return img;
}

}  // namespace sim
