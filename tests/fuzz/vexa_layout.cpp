// The layout reader on whatever the service (or a damaged cache file) may hold.
//
// Invariants: a failure has a message; a layout that reads, written out as the interface gets it,
// reads back to the same layout.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "cvn/cloud/layout.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto layout = cvn::cloud::parse_layout(text);
  if (!layout) {
    FUZZ_CHECK(!layout.error().message.empty());
    return 0;
  }
  auto again = cvn::cloud::parse_layout(base::json::dump_compact(base::json::to_json(*layout)));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *layout);
  return 0;
}
