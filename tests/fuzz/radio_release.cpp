// The radio firmware feed's reply, and version texts from it.
//
// Invariants: a reply that reads writes back as an object that reads to the same release; one that
// does not read has an error text. Split at the first line feed into two texts, no two versions are
// each newer than the other, and none is newer than itself.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "dorn/update/release.h"

using namespace dorn::update;

namespace {
bool same(const Release& a, const Release& b) {
  return a.version == b.version && a.notes == b.notes && a.url == b.url && a.signature == b.signature;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto release = read_release(text)) {
    auto again = read_release(base::json::dump_compact(base::json::to_json(*release)));
    FUZZ_CHECK(again && same(*again, *release));
  } else {
    FUZZ_CHECK(!release.error().text().empty());
  }

  size_t line = text.find('\n');
  std::string_view a = text.substr(0, line);
  std::string_view b = line == std::string_view::npos ? text : text.substr(line + 1);
  auto ab = is_newer_version(a, b);
  auto ba = is_newer_version(b, a);
  FUZZ_CHECK(ab.has_value() == ba.has_value());
  if (ab) FUZZ_CHECK(!(*ab && *ba));
  if (auto self = is_newer_version(a, a)) FUZZ_CHECK(!*self);
  return 0;
}
