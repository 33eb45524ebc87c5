// The SMP payload reader: whatever it reads writes back in the shortest form and reads again to the
// same item, and nothing it accepts breaks its bounds (nesting, string size).
//
// Each input is copied into a buffer of exactly its size, so a read past the end is caught.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "check.h"
#include "dorn/smp/cbor.h"

namespace cbor = dorn::smp::cbor;

namespace {

void check_bounds(const cbor::Value& v, size_t depth) {
  FUZZ_CHECK(depth <= cbor::kMaxDepth);
  if (auto* s = v.get<std::string>()) FUZZ_CHECK(s->size() <= cbor::kMaxString);
  if (auto* b = v.get<cbor::Bytes>()) FUZZ_CHECK(b->size() <= cbor::kMaxString);
  if (auto* a = v.get<cbor::Array>())
    for (const auto& e : *a) check_bounds(e, depth + 1);
  if (auto* m = v.get<cbor::Map>()) {
    for (size_t i = 0; i < m->size(); ++i) {
      check_bounds((*m)[i].first, depth + 1);
      check_bounds((*m)[i].second, depth + 1);
      for (size_t j = 0; j < i; ++j) FUZZ_CHECK(!((*m)[j].first == (*m)[i].first));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto copy = std::make_unique<uint8_t[]>(size);
  std::copy(data, data + size, copy.get());
  auto value = cbor::decode(std::span<const uint8_t>(copy.get(), size));
  if (!value) {
    FUZZ_CHECK(!value.error().empty());
    return 0;
  }
  check_bounds(*value, 1);
  const cbor::Bytes once = cbor::encode(*value);
  auto again = cbor::decode(once);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(cbor::encode(*again) == once);  // bytes, so that NaN compares too
  return 0;
}
