// The getLayout reply's envelope: {"data": {"layout": ...}, "errors": [...]} as the service (or
// something in its place) answers it.
//
// Invariants: a failure is one of the reply's own kinds (never a transport one), a rejection
// carries its errors and none of them names a private layout; a layout that reads is JSON written
// sorted and compact, which reads again as a layout to the same text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "cvn/cloud/service.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using cvn::cloud::VexaError;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto layout = cvn::cloud::read_layout_reply(text);
  if (!layout) {
    const VexaError& e = layout.error();
    FUZZ_CHECK(e.kind == VexaError::Kind::Unexpected || e.kind == VexaError::Kind::Rejected ||
               e.kind == VexaError::Kind::Private || e.kind == VexaError::Kind::NoSuchRevision);
    FUZZ_CHECK(e.kind != VexaError::Kind::Unexpected || !e.detail.empty());
    if (e.kind == VexaError::Kind::Rejected) {
      FUZZ_CHECK(!e.errors.empty());
      for (const auto& error : e.errors) FUZZ_CHECK(error.message.find("PrivateLayout") == std::string::npos);
    }
    FUZZ_CHECK(!e.text().empty());
    return 0;
  }
  FUZZ_CHECK(base::json::parse(*layout).has_value());
  const auto again = cvn::cloud::read_layout_reply(R"({"data":{"layout":)" + *layout + "}}");
  FUZZ_CHECK(again && *again == *layout);
  return 0;
}
