// A board's reply to an update-session declaration or close: whatever comes reads as the session's
// state or an error with a text; the next step is always one of the five known, and a known one
// stands as sent.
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

  auto reply = read_declare_reply(std::span<const uint8_t>(copy.get(), size));
  if (!reply) {
    FUZZ_CHECK(!reply.error().text().empty());
    return 0;
  }
  FUZZ_CHECK(reply->next <= 4);
  if (reply->next >= 1 && reply->next <= 3) FUZZ_CHECK(reply->next_raw == reply->next);
  if (reply->next == 4) FUZZ_CHECK(reply->next_raw >= 4);
  if (reply->rtag) FUZZ_CHECK(reply->rtag->size() <= cbor::kMaxString);
  return 0;
}
