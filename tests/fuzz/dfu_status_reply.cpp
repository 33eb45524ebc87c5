// A status reply of the board's firmware-update service: no bytes read as nothing; any other reply
// keeps its first byte as the status, its second (when there) as the fault, and has a detail word
// exactly when six bytes or more came, little endian. The texts are never empty.
//
// Each input is copied into a buffer of exactly its size, so a read past the end is caught.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "check.h"
#include "dorn/ble/dfu/reply.h"

using namespace dorn::ble::dfu;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto copy = std::make_unique<uint8_t[]>(size);
  std::copy(data, data + size, copy.get());

  auto reply = parse_dfu_reply(std::span<const uint8_t>(copy.get(), size));
  if (size == 0) {
    FUZZ_CHECK(!reply);
    return 0;
  }
  FUZZ_CHECK(reply);
  FUZZ_CHECK(reply->status.raw == data[0]);
  FUZZ_CHECK((reply->status.kind == DfuStatus::Kind::Unknown) == (data[0] > 4));
  FUZZ_CHECK(reply->fault.raw == (size >= 2 ? data[1] : 0));
  FUZZ_CHECK((reply->fault.kind == DfuFault::Kind::Unknown) == (size >= 2 && data[1] > 6));
  FUZZ_CHECK(reply->detail.has_value() == (size >= 6));
  if (reply->detail)
    FUZZ_CHECK(*reply->detail == (uint32_t{data[2]} | uint32_t{data[3]} << 8 | uint32_t{data[4]} << 16 |
                                  uint32_t{data[5]} << 24));
  FUZZ_CHECK(!reply->status.text().empty() && !reply->fault.text().empty() && !reply->debug().empty());
  return 0;
}
