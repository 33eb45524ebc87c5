// The update feed's answer reader.
//
// The input is the feed's body (read up to its cap before this). Invariants: an offer's version
// is a semantic version newer than the running one, and it is no offer to a program already at
// that version; the reading does not depend on the running version except for that comparison.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "cvn/selfupdate/feed.h"
#include "cvn/selfupdate/self_update.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace cvn::selfupdate;
  if (size > kFeedCap) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  static const SemVer running = *parse_version("1.4.0");
  const auto read = read_feed(body, running);
  const auto lowest = read_feed(body, *parse_version("0.0.0-0"));
  if (!read) {
    FUZZ_CHECK(!read.error().text.empty());
    FUZZ_CHECK(!lowest && lowest.error().kind == read.error().kind && lowest.error().text == read.error().text);
    return 0;
  }
  FUZZ_CHECK(lowest);
  if (!*read) return 0;
  const auto offered = parse_version((*read)->version);
  FUZZ_CHECK(offered && base::compare(*offered, running) == std::strong_ordering::greater);
  FUZZ_CHECK(*lowest && (*lowest)->version == (*read)->version && (*lowest)->url == (*read)->url &&
             (*lowest)->signature == (*read)->signature && (*lowest)->notes == (*read)->notes);
  const auto again = read_feed(body, *offered);
  FUZZ_CHECK(again && !*again);
  return 0;
}
