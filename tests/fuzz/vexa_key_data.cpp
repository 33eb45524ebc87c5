// The key-data reader on a downloaded or cached start-up document.
//
// Invariants: a failure has a message; a document that reads writes out and reads back the same;
// every table entry points into its list.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "cvn/cloud/key_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tables = cvn::cloud::read_key_data(text);
  if (!tables) {
    FUZZ_CHECK(!tables.error().message.empty());
    return 0;
  }
  for (const auto& [code, at] : tables->by_code) FUZZ_CHECK(at < tables->document.keys.size());
  for (const auto& [id, at] : tables->by_category) FUZZ_CHECK(at < tables->document.categories.size());
  base::json::Json written = base::json::to_json(tables->document);
  auto again = cvn::cloud::read_key_data(base::json::dump_compact(written));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(base::json::to_json(again->document) == written);
  return 0;
}
