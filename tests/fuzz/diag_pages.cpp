// The keyboard's answers to a health-record page request (message 17), and records joined from them.
//
// The input is a run of 32-byte messages. Invariants: a page answer's fields are the message's bytes
// at their places; pages join only when they run 0 … n-1 of one record and one length, and the record
// is as long as they say and is their data in order; whatever joins, both record decoders take it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "check.h"
#include "dorn/hid_proto/codec.h"
#include "dorn/update/report/health_records.h"

namespace {

using namespace dorn::hid_proto;
using namespace dorn::update::report;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<DiagPage> pages;
  for (size_t at = 0; at + kMessageSize <= size; at += kMessageSize) {
    auto exact = std::make_unique<uint8_t[]>(kMessageSize);
    std::copy_n(data + at, kMessageSize, exact.get());
    const std::span<const uint8_t> m(exact.get(), kMessageSize);
    const Decoded decoded = decode_message(m);
    const auto* report = decoded.message ? std::get_if<FixedReport>(&*decoded.message) : nullptr;
    FUZZ_CHECK((report != nullptr) == (m[0] == 17));
    if (!report) continue;
    const DiagPage page = diag_page(*report);
    FUZZ_CHECK(page.status == m[1] && page.age_ms == (m[2] | (m[3] << 8)));
    FUZZ_CHECK(std::equal(page.data.begin(), page.data.end(), m.begin() + 4));
    FUZZ_CHECK(page.format == m[28] && page.record == m[29] && page.page == m[30] && page.total == m[31]);
    pages.push_back(page);
  }
  const auto record = join_pages(pages);
  if (!record) return 0;
  FUZZ_CHECK(!pages.empty() && pages.size() == page_count(pages[0].total));
  FUZZ_CHECK(record->size() == pages[0].total);
  for (size_t i = 0; i < pages.size(); ++i) {
    FUZZ_CHECK(pages[i].status == 0 && pages[i].page == i && pages[i].record == pages[0].record);
  }
  for (size_t i = 0; i < record->size(); ++i) FUZZ_CHECK((*record)[i] == pages[i / kPageData].data[i % kPageData]);
  (void)decode_stm32_record(*record);
  (void)decode_left_record(*record);
  return 0;
}
