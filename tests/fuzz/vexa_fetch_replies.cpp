// The flash side's small service replies: the latest revision ({"latest": text}) and a revision's
// title ({"data": {"layout": {"revision": {"title": text}}}}), both read from the same bytes.
//
// Invariants: a failure has a cause; what reads, written anew as its reply, reads back the same.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "check.h"
#include "dorn/vexa_api/queries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using base::json::Json;
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  const auto latest = dorn::vexa_api::read_latest_body(body);
  if (!latest) {
    FUZZ_CHECK(!latest.error().empty());
  } else {
    const auto again = dorn::vexa_api::read_latest_body(Json{{"latest", *latest}}.dump());
    FUZZ_CHECK(again && *again == *latest);
  }

  const auto title = dorn::vexa_api::read_title_body(body);
  if (!title) {
    FUZZ_CHECK(!title.error().empty());
  } else if (*title) {
    Json reply = {{"data", {{"layout", {{"revision", {{"title", **title}}}}}}}};
    const auto again = dorn::vexa_api::read_title_body(reply.dump());
    FUZZ_CHECK(again && *again == *title);
  }
  return 0;
}
