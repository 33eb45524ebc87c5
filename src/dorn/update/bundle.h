#pragma once
// NRVB bundles (.nrvb): one update of the wireless keyboard's two halves, an MCUboot image each, with a
// short name and the fingerprint of the signing key. Little-endian, 60-byte header:
//   0 "NRVB" | 4 u16 format version (1) | 6 u16 header word (kept, not interpreted)
//   8 u32 left offset | 12 u32 left length | 16 u32 right offset | 20 u32 right length
//   24 u32 key fingerprint (0: no check) | 28 32-byte name, ended by the first zero byte
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error_variant.h"
#include "dorn/core/firmware/descriptor.h"
#include "dorn/update/errors.h"

namespace dorn::update {

inline constexpr size_t kBundleHeaderSize = 60;
// A file's first four bytes say whether it is a bundle, whatever its name.
inline constexpr std::string_view kBundleMagic = "NRVB";

struct Bundle {
  std::string name;
  uint32_t left_offset = 0;
  uint32_t left_length = 0;
  uint32_t right_offset = 0;
  uint32_t right_length = 0;
  uint32_t key_fingerprint = 0;
  uint16_t version = 1;
  uint16_t header_word = 0;
  std::vector<uint8_t> left_image;
  std::vector<uint8_t> right_image;
};

struct BundleErrorCases {
  struct TooShort { uint64_t length; std::string text() const; };
  struct BadMagic { std::string description; std::string text() const; };  // "PK.. (504b0304)"
  struct BadFormat { uint16_t version; std::string text() const; };
  struct Overrun { Half half; uint32_t offset; uint32_t size; uint64_t len; std::string text() const; };
  struct EmptyImage { Half half; std::string text() const; };
  struct KeyMismatch { Half half; uint32_t header; uint32_t image; std::string text() const; };
  using Variant = std::variant<TooShort, BadMagic, BadFormat, Overrun, EmptyImage, KeyMismatch>;
};

struct BundleError : base::ErrorVariant<BundleErrorCases> {
  using ErrorVariant::ErrorVariant;
};

// Checks in a fixed order, the first failing one wins; never reads outside `file`.
[[nodiscard]] std::expected<Bundle, BundleError> read_bundle(std::span<const uint8_t> file);

// How the flash view shows a bundle: the right half's image first, each named "Right half v2.1.0+7"
// when it is an MCUboot image, else "Right half"; the name as the version (none when empty).
[[nodiscard]] core::FirmwareDescriptor describe_bundle_images(const Bundle& bundle, core::FirmwareSource source);

// `context` ("Cannot read the bundle …") over the bundle error's text.
[[nodiscard]] ErrorChain context_error_value(std::string context, const BundleError& error);

}  // namespace dorn::update
