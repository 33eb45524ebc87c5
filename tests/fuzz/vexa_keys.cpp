// A key record, a key step or a macro (VEXA_PART: 0, 1, 2) as a layer's "keys" holds it, through
// both readers: the array collected whole and the JSON text holding the list.
//
// Invariants: a failure has a message; what reads writes out and reads back the same; when both
// readers accept the input they agree.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "check.h"
#include "cvn/cloud/layout.h"

namespace {

using cvn::cloud::Layout;

std::optional<Layout> read(const std::string& keys) {
  auto layout = cvn::cloud::parse_layout(R"({"revision":{"layers":[{"keys":)" + keys + "}]}}");
  if (!layout) {
    FUZZ_CHECK(!layout.error().message.empty());
    return std::nullopt;
  }
  auto again = cvn::cloud::parse_layout(base::json::dump_compact(base::json::to_json(*layout)));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *layout);
  return std::move(*layout);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string part(reinterpret_cast<const char*>(data), size);
  std::string list;
  switch (VEXA_PART) {
    case 0: list = "[" + part + "]"; break;
    case 1: list = R"([{"tap":)" + part + "}]"; break;
    default: list = R"([{"tap":{"macro":)" + part + "}}]"; break;
  }
  auto collected = read(list);
  // The text form needs the list as a JSON string: only valid UTF-8 can be one.
  std::string quoted;
  try {
    quoted = base::json::Json(list).dump();
  } catch (const std::exception&) {
    return 0;
  }
  auto text = read(quoted);
  if (collected && text) FUZZ_CHECK(*collected == *text);
  return 0;
}
