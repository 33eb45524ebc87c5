// The one-line summary of the left half's freeze record (its 36-byte header).
//
// The input is the record. Invariants: a summary comes exactly when the record holds the header and
// starts with the magic; it names the kind first, and has its stalled, flags and freeze-count parts
// exactly when the header's bytes call for them; it is valid UTF-8.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "base/utf8.h"
#include "check.h"
#include "dorn/update/report/report_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto exact = std::make_unique<uint8_t[]>(size);
  std::copy_n(data, size, exact.get());
  const std::span<const uint8_t> record(exact.get(), size);
  const auto summary = dorn::update::report::freeze_summary(record);
  const bool is_freeze_record = size >= 36 && std::string_view(reinterpret_cast<const char*>(data), 4) == "NFRZ";
  FUZZ_CHECK(summary.has_value() == is_freeze_record);
  if (!summary) return 0;
  const std::string_view text = *summary;
  FUZZ_CHECK(base::utf8_valid(text));
  const uint8_t kind = record[8];
  FUZZ_CHECK(text.starts_with(kind == 1 ? "freeze at uptime " : kind == 2 ? "fatal error " : "record kind "));
  FUZZ_CHECK((text.find(" · stalled ") != std::string_view::npos) == ((record[9] & 0x0F) != 0));
  FUZZ_CHECK((text.find(" · flags ") != std::string_view::npos) == ((record[10] & 0x05) != 0));
  FUZZ_CHECK(text.ends_with(" freezes since") == (record[11] >= 2));
  return 0;
}
