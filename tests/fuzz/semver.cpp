// The semantic-version reader, as the update feed uses it (a leading "v" allowed).
//
// The input is the feed's "version" text. Invariants: a version read is equal to itself and reads
// the same with a leading "v"; with build metadata added it keeps its place in the order; a
// pre-release of it comes before it.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "base/semver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using base::compare;
  const auto parse_semver = [](std::string_view t) { return base::parse_semver(t, base::VersionPrefix::V); };
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto version = parse_semver(text);
  if (!version) return 0;
  FUZZ_CHECK(compare(*version, *version) == std::strong_ordering::equal);
  if (!text.starts_with('v')) {
    const auto prefixed = parse_semver("v" + text);
    FUZZ_CHECK(prefixed && compare(*prefixed, *version) == std::strong_ordering::equal);
  }
  if (text.find('+') == std::string::npos) {
    const auto built = parse_semver(text + "+b.1");
    FUZZ_CHECK(built && compare(*built, *version) == std::strong_ordering::equal);
    if (version->pre_release.empty()) {
      const auto pre = parse_semver(text + "-0");
      FUZZ_CHECK(pre && compare(*pre, *version) == std::strong_ordering::less);
      FUZZ_CHECK(compare(*version, *pre) == std::strong_ordering::greater);
    }
  }
  return 0;
}
