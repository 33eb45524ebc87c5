// The keyboard's HID messages as received, and records assembled from their chunks.
//
// Each input is copied into a buffer of exactly its size, so a read past what arrived is caught.
// Invariants: decode -> encode -> decode gives the same message and answers; texts stay in their
// alphabets (layout ids valid UTF-8, addresses "XX:XX:XX:XX:XX:XX" in capital hex); an assembled
// record is as long as its chunks say and is their data in order.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "check.h"
#include "dorn/hid_proto/codec.h"

namespace {

using namespace dorn::hid_proto;

bool is_address(const std::string& s) {
  if (s.size() != 17) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool colon = i % 3 == 2;
    char c = s[i];
    if (colon ? c != ':' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

void check_message(const Decoded& d) {
  if (!d.message) return;
  if (const auto* layout = std::get_if<Layout>(&*d.message)) {
    FUZZ_CHECK(base::utf8_valid(layout->layout_id) && base::utf8_valid(layout->revision_id));
    FUZZ_CHECK(layout->layout_id.find('/') == std::string::npos);
  }
  if (const auto* slot = std::get_if<HostSlot>(&*d.message)) {
    if (slot->address) FUZZ_CHECK(is_address(*slot->address));
  }
  for (const auto& answer : d.answers) {
    auto bytes = encode_message(answer.type, answer.payload);
    FUZZ_CHECK(bytes[0] == answer.type);
    FUZZ_CHECK(std::equal(answer.payload.begin(), answer.payload.begin() + std::min<size_t>(answer.payload.size(), 31),
                          bytes.begin() + 1));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // As received: whatever length arrived.
  auto exact = std::make_unique<uint8_t[]>(size);
  std::copy_n(data, size, exact.get());
  Decoded received = decode_message(std::span<const uint8_t>(exact.get(), size));
  check_message(received);

  if (size >= kMessageSize) {
    // A full message survives being written out again.
    std::span<const uint8_t> message(exact.get(), kMessageSize);
    Decoded first = decode_message(message);
    auto written = encode_message(message[0], message.subspan(1));
    FUZZ_CHECK(std::equal(written.begin(), written.end(), message.begin()));
    Decoded second = decode_message(written);
    FUZZ_CHECK(first.message == second.message);
    FUZZ_CHECK(first.answers == second.answers);
    auto report = encode_report(message[0], message.subspan(1));
    FUZZ_CHECK(report[0] == 0 && std::equal(written.begin(), written.end(), report.begin() + 1));
  }

  // The same bytes as a run of record chunks.
  std::vector<Chunk> chunks(size / kMessageSize);
  for (size_t i = 0; i < chunks.size(); ++i) std::copy_n(data + i * kMessageSize, kMessageSize, chunks[i].begin());
  if (auto record = assemble_blob(chunks)) {
    FUZZ_CHECK(record->size() == chunks[0][31]);
    for (size_t i = 0; i < record->size(); ++i) FUZZ_CHECK((*record)[i] == chunks[i / 24][4 + i % 24]);
  }
  return 0;
}
