// Layout links pasted into the flash page, split into the parts that go into request addresses.
//
// Invariants: a split link starts with the site and "/", every part is 1 to 64 bytes of
// [A-Za-z0-9_-] (so no part can move a request address), a revision is never "latest", and the
// canonical link built from the parts splits to the same parts.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "cvn/cloud/flash_link.h"

namespace {

constexpr std::string_view kSite = "https://configure.test";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parts = cvn::cloud::split_layout_url(text, kSite);
  if (!parts) return 0;
  FUZZ_CHECK(text.starts_with(std::string(kSite) + "/"));
  FUZZ_CHECK(fuzz::link_id_ok(parts->slug) && fuzz::link_id_ok(parts->layout));
  FUZZ_CHECK(!parts->revision || (fuzz::link_id_ok(*parts->revision) && *parts->revision != "latest"));
  std::string canonical = std::string(kSite) + "/" + parts->slug + "/layouts/" + parts->layout;
  if (parts->revision) canonical += "/" + *parts->revision;
  auto again = cvn::cloud::split_layout_url(canonical, kSite);
  FUZZ_CHECK(again && *again == *parts);
  return 0;
}
