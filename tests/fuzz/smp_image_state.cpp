// A board's image-state reply: whatever comes reads as a listing or an error with a text. A listing
// from bytes that are no whole CBOR item must come from the repair of a cut listing (which ends in
// break bytes); a whole item with an "images" array and no refusal gives one slot per element; each
// slot names exactly its set flags.
//
// Each input is copied into a buffer of exactly its size, so a read past the end is caught.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "check.h"
#include "dorn/smp/img.h"

using namespace dorn::smp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto copy = std::make_unique<uint8_t[]>(size);
  std::copy(data, data + size, copy.get());
  const std::span<const uint8_t> payload(copy.get(), size);

  auto slots = read_image_listing(payload);
  if (!slots) {
    FUZZ_CHECK(!slots.error().text().empty());
    return 0;
  }
  for (const auto& s : *slots)
    FUZZ_CHECK(s.flags().size() == size_t{s.active} + s.confirmed + s.pending + s.permanent + s.bootable);

  auto whole = cbor::decode(payload);
  if (!whole) {
    FUZZ_CHECK(size > 0 && payload.back() == 0xFF);
    return 0;
  }
  const auto* images = whole->find("images");
  if (images && images->get<cbor::Array>() && check_reply_rc(*whole, 1))
    FUZZ_CHECK(slots->size() == images->get<cbor::Array>()->size());
  return 0;
}
