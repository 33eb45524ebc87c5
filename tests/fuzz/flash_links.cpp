// corvane://flash links, as the web site, the desktop or anyone else may hand them over.
//
// Invariants: only a link of at most 512 bytes parses; a parsed link names ids of 1 to 64 bytes of
// [A-Za-z0-9_-] and a known geometry, and the canonical link built from the result parses to the
// same result; every refusal has a text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "cvn/cloud/flash_link.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view link(reinterpret_cast<const char*>(data), size);
  auto parsed = cvn::cloud::parse_flash_link(link);
  if (!parsed) {
    FUZZ_CHECK(!parsed.error().text().empty());
    FUZZ_CHECK((parsed.error().kind == cvn::cloud::FlashLinkError::Kind::TooLong) == (size > 512));
    return 0;
  }
  FUZZ_CHECK(size <= 512);
  FUZZ_CHECK(fuzz::link_id_ok(parsed->layout) && fuzz::link_id_ok(parsed->revision));
  auto slug = cvn::cloud::slug(parsed->geometry);
  FUZZ_CHECK(cvn::cloud::geometry_from_slug(slug) == parsed->geometry);
  std::string canonical = "corvane://flash?geometry=" + std::string(slug) + "&layout=" + parsed->layout +
                          "&revision=" + parsed->revision;
  auto again = cvn::cloud::parse_flash_link(canonical);
  FUZZ_CHECK(again && *again == *parsed);
  return 0;
}
