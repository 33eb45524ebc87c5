/*
 * Parses an NRVB bundle into a Bundle and describes it for the flash view. read_bundle checks the
 * length, magic and format version, decodes the little-endian header and name, copies each half's
 * image with take_image, and then compares the header's key fingerprint with the one marked inside
 * each image. Errors are BundleError cases whose text() gives the sentence, and
 * context_error_value puts a caller's context over that sentence. describe_bundle_images reads
 * versions from the copied images through image_version.
 */
#include "dorn/update/bundle.h"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "base/format.h"
#include "dorn/update/mcuboot.h"

namespace dorn::update {

namespace {

// Little-endian reads with no bounds check of their own, so callers keep the last byte read inside
// the span; bytes 0x01 0x02 read by le16 give 0x0201.
uint16_t le16(std::span<const uint8_t> b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }
uint32_t le32(std::span<const uint8_t> b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

constexpr std::string_view kKeyMarker = "NRVKEYFP";

std::string describe_magic(std::span<const uint8_t> first4) {
  std::string chars;
  // Printable ASCII from 33 to 126 is kept, and any other byte, space included, shows as '.',
  // followed by the hex of the same bytes.
  for (uint8_t b : first4) chars += (b >= 33 && b <= 126) ? char(b) : '.';
  return fmt::format("{} ({})", chars, base::hex_text(first4));
}

// The image's range, or the error of the half (overrun before empty).
std::expected<std::vector<uint8_t>, BundleError> take_image(std::span<const uint8_t> file, Half half,
                                                            uint32_t offset, uint32_t length) {
  // The sum is taken in 64 bits, so offset 0xFFFFFFF0 with length 0x20 counts as past the end
  // instead of wrapping to 0x10. Overrun is checked first, so a zero-length image placed past the
  // end reports Overrun.
  if (uint64_t(offset) + length > file.size())
    return std::unexpected(BundleError::Overrun{half, offset, length, file.size()});
  if (length == 0) return std::unexpected(BundleError::EmptyImage{half});
  auto range = file.subspan(offset, length);
  return std::vector<uint8_t>(range.begin(), range.end());
}

// The fingerprint after the image's first key marker, when at least 4 bytes follow it.
std::optional<uint32_t> marked_key(const std::vector<uint8_t>& image) {
  if (image.size() < kKeyMarker.size()) return std::nullopt;
  // Only the first occurrence counts; any later marker is not looked at.
  auto at = std::search(image.begin(), image.end(), kKeyMarker.begin(), kKeyMarker.end());
  if (at == image.end()) return std::nullopt;
  size_t value = size_t(at - image.begin()) + kKeyMarker.size();
  // The four fingerprint bytes must lie inside the image, or else the image counts as unmarked.
  if (value + 4 > image.size()) return std::nullopt;
  return le32(image, value);
}

}  // namespace

std::string BundleError::TooShort::text() const {
  return fmt::format("the file is too short to be a bundle ({} bytes)", length);
}

std::string BundleError::BadMagic::text() const {
  return fmt::format("not a .nrvb bundle: it starts {}, not \"NRVB\"", description);
}

std::string BundleError::BadFormat::text() const {
  return fmt::format("unsupported bundle format version {}", version);
}

std::string BundleError::Overrun::text() const {
  return fmt::format("the bundle's {} image is truncated", half_text(half));
}

std::string BundleError::EmptyImage::text() const {
  return fmt::format("the bundle's {} image is empty", half_text(half));
}

std::string BundleError::KeyMismatch::text() const {
  return fmt::format("the bundle's {} image is signed with a different key", half_text(half));
}

std::expected<Bundle, BundleError> read_bundle(std::span<const uint8_t> file) {
  // From here on the whole header is present, so every fixed read below, up to byte 59, stays
  // inside file.
  if (file.size() < kBundleHeaderSize) return std::unexpected(BundleError::TooShort{file.size()});
  if (!std::equal(kBundleMagic.begin(), kBundleMagic.end(), file.begin()))
    return std::unexpected(BundleError::BadMagic{describe_magic(file.first(4))});
  Bundle bundle;
  bundle.version = le16(file, 4);
  if (bundle.version != 1) return std::unexpected(BundleError::BadFormat{bundle.version});
  bundle.header_word = le16(file, 6);
  bundle.left_offset = le32(file, 8);
  bundle.left_length = le32(file, 12);
  bundle.right_offset = le32(file, 16);
  bundle.right_length = le32(file, 20);
  bundle.key_fingerprint = le32(file, 24);
  // Bytes 28 to 59; bytes outside 32 to 126 are dropped without ending the name.
  for (uint8_t b : file.subspan(28, 32)) {
    if (b == 0) break;
    if (b >= 32 && b <= 126) bundle.name += char(b);
  }
  // Left is checked before right, so when both halves are bad the left half's error is returned.
  auto left = take_image(file, Half::Left, bundle.left_offset, bundle.left_length);
  if (!left) return std::unexpected(std::move(left.error()));
  bundle.left_image = std::move(*left);
  auto right = take_image(file, Half::Right, bundle.right_offset, bundle.right_length);
  if (!right) return std::unexpected(std::move(right.error()));
  bundle.right_image = std::move(*right);
  if (bundle.key_fingerprint != 0) {
    // An image with no marker passes; the first half whose marked value differs from a nonzero
    // header fingerprint is reported.
    for (auto [half, image] : {std::pair{Half::Left, &bundle.left_image}, std::pair{Half::Right, &bundle.right_image}}) {
      auto key = marked_key(*image);
      if (key && *key != bundle.key_fingerprint)
        return std::unexpected(BundleError::KeyMismatch{half, bundle.key_fingerprint, *key});
    }
  }
  return bundle;
}

core::FirmwareDescriptor describe_bundle_images(const Bundle& bundle, core::FirmwareSource source) {
  auto target = [](Half half, const std::vector<uint8_t>& image) {
    std::string name = half == Half::Right ? "Right half" : "Left half";
    if (auto version = image_version(image)) name += fmt::format(" v{}", *version);
    return core::FirmwareTarget{std::move(name), image.size()};
  };
  core::FirmwareDescriptor d;
  d.format = core::FirmwareFormat::Bundle;
  d.source = std::move(source);
  d.targets = {target(Half::Right, bundle.right_image), target(Half::Left, bundle.left_image)};
  // Summed in 64 bits so that two lengths near 2^32 do not wrap; they equal the copied image
  // sizes, because take_image copies exactly the declared length.
  d.bytes = uint64_t(bundle.left_length) + bundle.right_length;
  if (!bundle.name.empty()) d.version = bundle.name;
  return d;
}

ErrorChain context_error_value(std::string context, const BundleError& error) {
  return context_error_static(error_from_message(error.text()), context);
}

}  // namespace dorn::update
