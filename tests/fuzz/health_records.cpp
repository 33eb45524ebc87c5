// The keyboard's health records as the decoders of both MCUs' records take them (HEALTH_RECORD 0: the
// STM32's, 1: the left nRF's), and the sections written from them.
//
// Each input is copied into a buffer of exactly its size, so a read past the record is caught.
// Invariants: a record decodes exactly when its version is 1 and it and its body are long enough;
// otherwise the sentence names its version and length; a section is its title and lines of two
// spaces' indent, in UTF-8.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <fmt/format.h>

#include "base/utf8.h"
#include "check.h"
#include "dorn/update/report/health_records.h"

namespace {

using namespace dorn::update::report;

void check_section(const std::string& text) {
  FUZZ_CHECK(base::utf8_valid(text));
  FUZZ_CHECK(text.starts_with("\nT\n") && text.ends_with("\n"));
  size_t at = 3;
  while (at < text.size()) {
    FUZZ_CHECK(text.compare(at, 2, "  ") == 0);
    at = text.find('\n', at) + 1;
  }
}

template <class Record>
void check(std::span<const uint8_t> bytes, const std::variant<Record, std::string>& decoded, size_t length,
           void (*write)(std::string&, std::string_view, const std::variant<Record, RecordAbsent, ReadFailed>&)) {
  const bool readable = bytes.size() >= length && bytes[0] == 1 && bytes[1] >= length - 2;
  FUZZ_CHECK(std::holds_alternative<Record>(decoded) == readable);
  std::string text;
  if (const auto* record = std::get_if<Record>(&decoded)) {
    write(text, "T", *record);
  } else {
    const auto& sentence = std::get<std::string>(decoded);
    FUZZ_CHECK(sentence == fmt::format("record format {} ({} bytes) not understood; update dorn",
                                       bytes.empty() ? 0 : bytes[0], bytes.size()));
    write(text, "T", ReadFailed{sentence});
  }
  check_section(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto exact = std::make_unique<uint8_t[]>(size);
  std::copy_n(data, size, exact.get());
  const std::span<const uint8_t> bytes(exact.get(), size);
#if HEALTH_RECORD == 0
  check<Stm32Record>(bytes, decode_stm32_record(bytes), 48, write_stm32_section);
#else
  check<LeftRecord>(bytes, decode_left_record(bytes), 90, write_left_section);
#endif
  return 0;
}
