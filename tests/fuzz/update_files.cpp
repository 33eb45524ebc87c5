// NRVB bundles and MCUboot images as read from a file the user picked.
//
// Each input is copied into a buffer of exactly its size, so a read past the end is caught.
// Invariants: a bundle that reads has both images non-empty, inside the file and equal to the file's
// bytes at the header's offsets, and a name of printable ASCII, and its description names the right
// half first; an image hash is 32, 48 or 64 bytes and its digests, when there are any, start with it;
// a version exists exactly for MCUboot images.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "check.h"
#include "dorn/update/bundle.h"
#include "dorn/update/mcuboot.h"

using namespace dorn::update;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto copy = std::make_unique<uint8_t[]>(size);
  std::copy_n(data, size, copy.get());
  std::span<const uint8_t> file(copy.get(), size);

  if (auto bundle = read_bundle(file)) {
    FUZZ_CHECK(!bundle->left_image.empty() && !bundle->right_image.empty());
    FUZZ_CHECK(uint64_t(bundle->left_offset) + bundle->left_length <= size);
    FUZZ_CHECK(uint64_t(bundle->right_offset) + bundle->right_length <= size);
    FUZZ_CHECK(std::ranges::equal(bundle->left_image, file.subspan(bundle->left_offset, bundle->left_length)));
    FUZZ_CHECK(std::ranges::equal(bundle->right_image, file.subspan(bundle->right_offset, bundle->right_length)));
    for (char c : bundle->name) FUZZ_CHECK(c >= 32 && c <= 126);
    FUZZ_CHECK(bundle->name.size() <= 32);
    auto d = describe_bundle_images(*bundle, {});
    FUZZ_CHECK(d.targets.size() == 2 && d.targets[0].name.starts_with("Right half") &&
               d.targets[1].name.starts_with("Left half"));
    FUZZ_CHECK(d.bytes == uint64_t(bundle->left_length) + bundle->right_length);
    FUZZ_CHECK(d.version.has_value() == !bundle->name.empty());
  } else {
    FUZZ_CHECK(!bundle.error().text().empty());
  }

  auto hash = image_hash(file);
  if (hash) FUZZ_CHECK(hash->size() == 32 || hash->size() == 48 || hash->size() == 64);
  auto digests = image_digests(file);
  FUZZ_CHECK(digests.has_value() == hash.has_value());
  if (digests) FUZZ_CHECK(std::equal(digests->hash.begin(), digests->hash.end(), hash->begin()));
  FUZZ_CHECK(image_version(file).has_value() == is_mcuboot_image(file));
  return 0;
}
